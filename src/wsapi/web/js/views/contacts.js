/*
 * views/contacts.js: 通信录. The contacts of the current search (the phone
 * filters and sorts them), the 常用联系人 / 所有联系人 tabs, rows drawn in
 * batches of 50, single and batch star / delete, the edit form, and the file
 * operations over the HTTP contact routes (CSV and JSON, import and export).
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

  var BATCH = 50;
  var list = [];
  var total = 0;
  var tab = 'starred';
  var drawn = 0;
  var selected = new Set();
  var seq = 0;
  var shown = false;
  var w = {};

  function online() {
    return !!(store.state.connected && store.sdk);
  }

  function count(res, key, fallback) {
    return res && typeof res[key] === 'number' ? res[key] : fallback;
  }

  function rows() {
    return tab === 'starred' ? list.filter(function (c) { return c.starred; }) : list;
  }

  function load() {
    if (!online()) return;
    var mine = ++seq;
    var q = w.search.value.trim();
    store.sdk.listContacts(q ? { query: q } : {}).then(
      function (res) {
        if (mine !== seq) return;
        list = res && Array.isArray(res.contacts) ? res.contacts : [];
        total = count(res, 'total', list.length);
        selected.clear();
        draw(true);
      },
      function (e) {
        util.reportError(e, '读取通信录失败：');
      }
    );
  }

  function setTab(t) {
    tab = t;
    selected.clear();
    draw(true);
  }

  function dial(c, video) {
    util.act(function (sdk) {
      return sdk.dial(c.number, { video: video, name: c.name || undefined });
    }, null, '呼叫失败：', '呼叫未发出');
  }

  // A data text cut to a few lines, whole in its tooltip.
  function clamped(text) {
    var t = text === undefined || text === null ? '' : String(text);
    return el('span', { class: 'mv-clamp text', title: t || null }, t);
  }

  function row(c) {
    var box = el('input', {
      type: 'checkbox',
      checked: selected.has(c.number),
      'aria-label': '选择',
      onchange: function () {
        if (box.checked) selected.add(c.number);
        else selected.delete(c.number);
        drawButtons();
      }
    });
    return el(
      'tr',
      null,
      el('td', { class: 'mv-sel' }, box),
      el(
        'td',
        { class: 'mv-starcol' },
        el('button', {
          type: 'button',
          class: 'mv-star' + (c.starred ? ' star' : ''),
          title: c.starred ? '取消常用' : '设为常用',
          'aria-label': c.starred ? '取消常用' : '设为常用',
          'aria-pressed': c.starred ? 'true' : 'false',
          onclick: function () { star([c.number], !c.starred, false); }
        }, icons.svg('star'))
      ),
      el('td', { class: 'mv-number' }, clamped(c.number)),
      el('td', { class: 'mv-name mv-grow' }, clamped(c.name)),
      el('td', { class: 'mv-note mv-grow' }, clamped(c.note)),
      el(
        'td',
        { class: 'mv-actions' },
        icons.button('phone', '呼叫', null, function () { dial(c, false); }),
        icons.button('videoOn', '视频', null, function () { dial(c, true); }),
        el('button', { type: 'button', class: 'btn small', onclick: function () { edit(c); } }, '编辑'),
        icons.button('trash', '删除', 'danger', function () {
          ui.confirm('删除联系人', '删除联系人「' + (c.name || c.number) + '」？').then(function (yes) {
            if (yes) removeNumbers([c.number]);
          });
        })
      )
    );
  }

  function drawButtons() {
    var none = selected.size === 0;
    w.star.disabled = none;
    w.unstar.disabled = none;
    w.del.disabled = none;
    w.del.textContent = none ? '删除选中' : '删除选中（' + selected.size + '）';
    var visible = rows().slice(0, drawn);
    w.all.checked = visible.length > 0 && visible.every(function (c) { return selected.has(c.number); });
  }

  // fresh: from the first batch again.
  function draw(fresh) {
    var all = rows();
    if (fresh) drawn = BATCH;
    var upto = Math.min(drawn, all.length);
    clear(w.body);
    for (var i = 0; i < upto; i++) w.body.appendChild(row(all[i]));
    w.tabStar.classList.toggle('active', tab === 'starred');
    w.tabAll.classList.toggle('active', tab === 'all');
    if (w.search.value.trim()) {
      w.footer.textContent = '匹配 ' + all.length + ' 位（共 ' + total + ' 位，当前显示 ' + upto + ' 位）';
    } else {
      w.footer.textContent = '共 ' + total + ' 位联系人（当前显示 ' + all.length + ' 位）';
    }
    w.more.hidden = upto >= all.length;
    drawButtons();
  }

  // The form stays open until the phone has saved the entry: a failure,
  // also without a connection, shows in it with everything typed kept.
  function edit(c) {
    ui.form(c ? '编辑联系人' : '新增联系人', [
      { name: 'number', label: '号码', value: c ? c.number : '', placeholder: '必填，如 1001' },
      { name: 'name', label: '名称', value: c ? c.name : '' },
      { name: 'note', label: '备注', value: c ? c.note : '' },
      { name: 'starred', label: '设为常用', type: 'checkbox', value: c ? c.starred : false }
    ], {
      submit: function (f) {
        var contact = { number: f.number.trim(), name: f.name.trim(), note: f.note.trim(), starred: !!f.starred };
        return util.attempt(function () {
          if (!online()) throw util.notConnected();
          return store.sdk.saveContact(contact, c ? c.number : undefined);
        }).catch(function (e) {
          throw new Error(util.actionText(e, '保存失败：', '未保存'));
        });
      }
    }).then(function (f) {
      if (!f) return;
      ui.toast('已保存', 'ok');
      // A new entry the agent did not star is shown where it is listed.
      if (!c && !f.starred && tab === 'starred') tab = 'all';
      load();
    });
  }

  // batch: the toolbar buttons, which toast the updated count.
  function star(numbers, on, batch) {
    if (!numbers.length) return;
    util.act(function (sdk) { return sdk.setContactsStarred(numbers, on); }, function (res) {
      if (batch) ui.toast((on ? '已设为常用 ' : '已取消常用 ') + count(res, 'updated', numbers.length) + ' 条', 'ok');
      load();
    }, '保存失败：', '未保存');
  }

  function removeNumbers(numbers) {
    util.act(function (sdk) { return sdk.deleteContacts(numbers); }, function (res) {
      ui.toast('已删除 ' + count(res, 'deleted', numbers.length) + ' 位', 'ok');
      load();
    }, '删除失败：', '未删除');
  }

  function removeSelected() {
    var numbers = Array.from(selected);
    if (!numbers.length) return;
    ui.confirm('删除联系人', '删除选中的 ' + numbers.length + ' 位联系人？').then(function (yes) {
      if (yes) removeNumbers(numbers);
    });
  }

  function clearAll() {
    ui.confirm('清空通信录', '将删除全部联系人，此操作不可撤销。').then(function (yes) {
      if (!yes) return;
      util.act(function (sdk) { return sdk.clearContacts(); }, function (res) {
        ui.toast('已清空 ' + count(res, 'deleted', 0) + ' 位', 'ok');
        load();
      }, '清空失败：', '未清空');
    });
  }

  // ---- files

  function today() {
    var d = new Date();
    return '' + d.getFullYear() + fmt.pad2(d.getMonth() + 1) + fmt.pad2(d.getDate());
  }

  function saveText(name, text, type) {
    var href = URL.createObjectURL(new Blob([text], { type: type }));
    var a = el('a', { href: href, download: name, style: 'display:none' });
    document.body.appendChild(a);
    a.click();
    a.parentNode.removeChild(a);
    setTimeout(function () { URL.revokeObjectURL(href); }, 5000);
  }

  // The file chosen in the browser's picker; null when none was chosen.
  function pickFile(accept) {
    return new Promise(function (resolve) {
      var input = el('input', { type: 'file', accept: accept, style: 'display:none' });
      var settled = false;
      function done(f) {
        if (settled) return;
        settled = true;
        window.removeEventListener('focus', onFocus);
        if (input.parentNode) input.parentNode.removeChild(input);
        resolve(f);
      }
      function onFocus() {
        setTimeout(function () {
          if (!input.files || !input.files.length) done(null);
        }, 500);
      }
      input.addEventListener('change', function () {
        done(input.files && input.files[0] ? input.files[0] : null);
      });
      document.body.appendChild(input);
      window.addEventListener('focus', onFocus);
      input.click();
    });
  }

  function imported(res) {
    var r = res || {};
    ui.toast('导入完成：新增 ' + (r.added || 0) + '，更新 ' + (r.updated || 0) + '，跳过 ' + (r.skipped || 0), 'ok');
    load();
  }

  function exportCSV() {
    util.act(function (sdk) { return sdk.downloadContacts('contacts-' + today() + '.csv'); }, function (r) {
      ui.toast('已导出 ' + ((r && r.count) || 0) + ' 位联系人', 'ok');
    }, '导出失败：', '未导出');
  }

  function importCSV() {
    if (!online()) return util.reportActionError(util.notConnected(), '', '未导入');
    store.sdk.importContactsFromFile().then(imported, function (e) {
      if (!(e && e.code === 'cancelled')) util.reportActionError(e, '导入失败：', '未导入');
    });
  }

  function exportJSON() {
    util.act(function (sdk) { return sdk.exportContactsJSON(); }, function (data) {
      saveText('contacts.json', JSON.stringify(data, null, 2), 'application/json');
    }, '导出失败：', '未导出');
  }

  function importJSON() {
    if (!online()) return util.reportActionError(util.notConnected(), '', '未导入');
    var sdk = store.sdk;
    pickFile('.json,application/json')
      .then(function (file) {
        if (!file) return;
        return file.text().then(function (text) {
          return sdk.importContactsJSON(text).then(imported);
        });
      })
      .catch(function (e) {
        util.reportActionError(e, '导入失败：', '未导入');
      });
  }

  function mount(section) {
    w.search = el('input', { type: 'search', class: 'mv-search', placeholder: '搜索姓名、拼音、首字母、号码或备注', 'aria-label': '搜索' });
    w.search.addEventListener('input', util.debounce(function () { load(); }, 200));
    w.tabStar = el('button', { type: 'button', onclick: function () { setTab('starred'); } }, '常用联系人');
    w.tabAll = el('button', { type: 'button', onclick: function () { setTab('all'); } }, '所有联系人');
    w.star = el('button', { type: 'button', class: 'btn', onclick: function () { star(Array.from(selected), true, true); } }, '设为常用');
    w.unstar = el('button', { type: 'button', class: 'btn', onclick: function () { star(Array.from(selected), false, true); } }, '取消常用');
    w.del = el('button', { type: 'button', class: 'btn danger', onclick: removeSelected }, '删除选中');
    w.all = el('input', {
      type: 'checkbox',
      'aria-label': '全选',
      onchange: function () {
        rows().slice(0, drawn).forEach(function (c) {
          if (w.all.checked) selected.add(c.number);
          else selected.delete(c.number);
        });
        draw(false);
      }
    });
    w.body = el('tbody');
    w.footer = el('span', { class: 'mv-footer' });
    w.more = el('button', { type: 'button', class: 'btn', onclick: function () { drawn += BATCH; draw(false); } }, '显示更多');
    clear(section).appendChild(
      el(
        'div',
        { class: 'card mv-view mv-contacts' },
        el('div', { class: 'card-title' }, '通信录'),
        el('div', { class: 'tabs' }, w.tabStar, w.tabAll),
        el(
          'div',
          { class: 'toolbar' },
          w.search,
          el('button', { type: 'button', class: 'btn primary', onclick: function () { edit(null); } }, '新增'),
          w.star,
          w.unstar,
          w.del,
          el('button', { type: 'button', class: 'btn danger', onclick: clearAll }, '清空')
        ),
        el(
          'div',
          { class: 'toolbar' },
          el('button', { type: 'button', class: 'btn', onclick: exportCSV }, '导出 CSV'),
          el('button', { type: 'button', class: 'btn', onclick: importCSV }, '导入 CSV'),
          el('button', { type: 'button', class: 'btn', onclick: exportJSON }, '导出 JSON'),
          el('button', { type: 'button', class: 'btn', onclick: importJSON }, '导入 JSON')
        ),
        el(
          'div',
          { class: 'mv-table' },
          el(
            'table',
            { class: 'list' },
            el('thead', null, el('tr', null, el('th', { class: 'mv-sel' }, w.all), el('th', { class: 'mv-starcol' }, '★'),
              el('th', { class: 'mv-numcol' }, '号码'), el('th', null, '名称'), el('th', null, '备注'), el('th', { class: 'mv-actions' }, '操作'))),
            w.body
          )
        ),
        el('div', { class: 'mv-foot' }, w.footer, w.more)
      )
    );
    draw(true);
    store.on('contacts', function () {
      if (shown) load();
    });
  }

  SipApp.views.contacts = {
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
