/*
 * views/history.js: 通话记录. Pages of 50 records from the call history,
 * filtered by number or contact (the phone finds the calls of the contacts
 * the text finds), with call-back, delete, delete-selected and clear.
 * Reloads while shown when the history changes or a call ends. Also gives
 * the page the peer display rule, SipApp.display.peerText.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var el = SipApp.dom.el;
  var clear = SipApp.dom.clear;
  var ui = SipApp.ui;
  var util = SipApp.util;
  var fmt = SipApp.fmt;
  var store = SipApp.store;
  var icons = SipApp.icons;

  var PAGE = 50;

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  // The peer of a record: {text, star}. The name in use is the call's
  // peerName, else the record's displayName. With an address-book match the
  // number and its label (that name, else the entry's name, then " - " and
  // the note); without one that name or the SIP remoteName, and the number
  // in full-width parentheses; "—" when there is neither.
  function peerText(r) {
    var number = str(r && r.remote);
    var inUse = str(r && r.peerName) || str(r && r.displayName);
    var c = r && r.contact;
    if (c) {
      var label = inUse || str(c.name);
      if (c.note) label += ' - ' + c.note;
      return { text: !label || label === number ? number : number + ' ' + label, star: !!c.starred };
    }
    var name = inUse || str(r && r.remoteName);
    if (name && name !== number) return { text: number ? name + '（' + number + '）' : name, star: false };
    return { text: number || '—', star: false };
  }
  SipApp.display = SipApp.display || {};
  SipApp.display.peerText = peerText;

  var records = [];
  var total = 0;
  var hasMore = false;
  var filtered = false; // the records shown were asked for with a filter
  var selected = new Set();
  var seq = 0;
  var shown = false;
  var w = {};

  function online() {
    return !!(store.state.connected && store.sdk);
  }

  // "date time" as two unbreakable parts: in a narrow column the time goes
  // under the date, never a number broken in two.
  function timeCell(t) {
    var at = t.indexOf(' ');
    if (at < 0) return t;
    return [el('span', null, t.slice(0, at)), ' ', el('span', null, t.slice(at + 1))];
  }

  function result(r) {
    if (r.missed) return '未接';
    if (r.answeredAt) return '已接通';
    if (r.endedAt) return '未接通';
    return '进行中';
  }

  // A call the phone was stopped in has no known end: its record was
  // closed at the answer, or at the start when never answered, so the time
  // that followed is unknown, not 0.
  function interrupted(r) {
    return r.reason === 'interrupted';
  }

  // Start to answer, or start to end when never answered; "—" without a
  // start or while still waiting.
  function waitText(r) {
    if (!r.startedAt) return '—';
    if (!r.answeredAt && interrupted(r)) return '未知';
    var until = r.answeredAt || r.endedAt;
    return until ? fmt.duration((until - r.startedAt) / 1000) : '—';
  }

  function talkText(r) {
    if (r.answeredAt && interrupted(r)) return '未知';
    return r.answeredAt && r.endedAt ? fmt.duration((r.endedAt - r.answeredAt) / 1000) : '—';
  }

  // offset 0 loads from the start and clears the selection; otherwise the
  // page is appended.
  function load(offset) {
    if (!online()) return;
    var from = offset || 0;
    var mine = ++seq;
    var filter = w.filter.value.trim();
    store.sdk.queryCallLog({ remote: filter, limit: PAGE, offset: from }).then(
      function (res) {
        if (mine !== seq) return;
        filtered = filter !== '';
        var page = res && Array.isArray(res.records) ? res.records : [];
        if (from === 0) {
          records = page;
          selected.clear();
        } else {
          records = records.concat(page);
        }
        total = res && typeof res.total === 'number' ? res.total : records.length;
        hasMore = !!(res && res.hasMore);
        draw();
      },
      function (e) {
        util.reportError(e, '读取通话记录失败：');
      }
    );
  }

  function dial(r, video) {
    util.act(function (sdk) {
      return sdk.dial(r.remote, { video: video, name: r.displayName || undefined });
    }, null, '呼叫失败：', '呼叫未发出');
  }

  function row(r) {
    var incoming = r.direction === 'incoming';
    var missed = !!r.missed;
    var peer = peerText(r);
    var res = result(r);
    var box = el('input', {
      type: 'checkbox',
      checked: selected.has(r.callId),
      'aria-label': '选择',
      onchange: function () {
        if (box.checked) selected.add(r.callId);
        else selected.delete(r.callId);
        drawButtons();
      }
    });
    return el(
      'tr',
      { class: missed ? 'mv-missed' : null, dataset: { callId: str(r.callId) } },
      el('td', { class: 'mv-sel' }, box),
      el(
        'td',
        { class: 'mv-dir' },
        el('span', {
          class: 'mv-arrow' + (incoming ? ' mv-in' : ' mv-out') + (missed ? ' mv-red' : ''),
          title: (incoming ? '呼入' : '呼出') + (missed ? '（未接）' : '')
        }, icons.svg(incoming ? 'callIn' : 'callOut')),
        r.hasVideo ? el('span', { class: 'mv-cam', title: '视频通话' }, icons.svg('videoOn')) : null
      ),
      el('td', { class: 'mv-peer mv-grow' + (missed ? ' mv-red' : '') },
        el('span', { class: 'mv-clamp text', title: peer.text }, peer.text, peer.star ? el('span', { class: 'star', title: '常用联系人' }, ' ★') : null)),
      el('td', { class: 'mv-time' }, timeCell(fmt.time(r.startedAt))),
      el('td', { class: 'mv-num', title: !r.answeredAt && interrupted(r) ? '软电话意外退出，时长未知' : null }, waitText(r)),
      el('td', { class: 'mv-num', title: r.answeredAt && interrupted(r) ? '软电话意外退出，时长未知' : null }, talkText(r)),
      el('td', { class: 'mv-result' + (missed ? ' mv-red' : ''), title: res === '进行中' && r.reason ? r.reason : null }, res),
      el(
        'td',
        { class: 'mv-actions' },
        icons.button('phone', '呼叫', null, function () { dial(r, false); }),
        icons.button('videoOn', '视频', null, function () { dial(r, true); }),
        icons.button('trash', '删除', 'danger', function () { remove([r.callId]); })
      )
    );
  }

  function drawButtons() {
    w.delSel.textContent = selected.size ? '删除选中（' + selected.size + '）' : '删除选中';
    w.delSel.disabled = selected.size === 0;
    w.all.checked = records.length > 0 && records.every(function (r) { return selected.has(r.callId); });
  }

  function draw() {
    clear(w.body);
    records.forEach(function (r) { w.body.appendChild(row(r)); });
    var none = filtered ? '没有匹配的通话记录' : '没有通话记录';
    w.footer.textContent = total === 0 ? none : '共 ' + total + ' 条（已加载 ' + records.length + '）';
    w.more.hidden = !hasMore;
    drawButtons();
  }

  function remove(ids) {
    if (!ids.length) return;
    ui.confirm('删除通话记录', '删除 ' + ids.length + ' 条记录？此操作不可撤销。').then(function (yes) {
      if (!yes) return;
      util.act(function (sdk) { return sdk.deleteCallLog(ids); }, function (res) {
        ui.toast('已删除 ' + (res && typeof res.deleted === 'number' ? res.deleted : ids.length) + ' 条', 'ok');
        load();
      }, '删除失败：', '未删除');
    });
  }

  function clearAll() {
    ui.confirm('清空通话记录', '将删除全部通话记录，此操作不可撤销。').then(function (yes) {
      if (!yes) return;
      util.act(function (sdk) { return sdk.clearCallLog(); }, function (res) {
        ui.toast('已清空 ' + (res && typeof res.deleted === 'number' ? res.deleted : 0) + ' 条', 'ok');
        load();
      }, '清空失败：', '未清空');
    });
  }

  function mount(section) {
    w.filter = el('input', { type: 'search', class: 'mv-search', placeholder: '按号码或联系人筛选', 'aria-label': '筛选' });
    w.filter.addEventListener('input', util.debounce(function () { load(); }, 300));
    w.delSel = el('button', { type: 'button', class: 'btn danger', onclick: function () { remove(Array.from(selected)); } }, '删除选中');
    w.all = el('input', {
      type: 'checkbox',
      'aria-label': '全选',
      onchange: function () {
        records.forEach(function (r) {
          if (w.all.checked) selected.add(r.callId);
          else selected.delete(r.callId);
        });
        draw();
      }
    });
    w.body = el('tbody');
    w.footer = el('span', { class: 'mv-footer' });
    w.more = el('button', { type: 'button', class: 'btn', hidden: true, onclick: function () { load(records.length); } }, '加载更多');
    clear(section).appendChild(
      el(
        'div',
        { class: 'card mv-view mv-history' },
        el('div', { class: 'card-title' }, '通话记录'),
        el(
          'div',
          { class: 'toolbar' },
          w.filter,
          el('button', { type: 'button', class: 'btn', onclick: function () { load(); } }, '刷新'),
          w.delSel,
          el('button', { type: 'button', class: 'btn danger', onclick: clearAll }, '清空')
        ),
        el(
          'div',
          { class: 'mv-table' },
          el(
            'table',
            { class: 'list' },
            el(
              'thead',
              null,
              el('tr', null, el('th', { class: 'mv-sel' }, w.all), el('th', { class: 'mv-dir' }, ''), el('th', null, '对方'),
                el('th', { class: 'mv-timecol' }, '开始时间'), el('th', { class: 'mv-shortcol' }, '等待'),
                el('th', { class: 'mv-shortcol' }, '通话时长'), el('th', { class: 'mv-resultcol' }, '结果'),
                el('th', { class: 'mv-actions' }, '操作'))
            ),
            w.body
          )
        ),
        el('div', { class: 'mv-foot' }, w.footer, w.more)
      )
    );
    draw();
    function reloadShown() {
      if (shown) load();
    }
    store.on('calllog', reloadShown);
    store.on('callEnded', reloadShown);
  }

  SipApp.views.history = {
    mount: mount,
    show: function () {
      shown = true;
      load();
    },
    hide: function () {
      shown = false;
    }
  };
})();
