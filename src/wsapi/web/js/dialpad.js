/*
 * dialpad.js: the dial dialog (a new call, a consultation, a transfer or a
 * new conference member, typed on its pad or picked from the online agents)
 * and the small DTMF pad of a running call.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var dom = SipApp.dom;
  var el = dom.el;
  var store = SipApp.store;
  var ui = SipApp.ui;
  var util = SipApp.util;
  var callui = SipApp.callui;
  var display = SipApp.display;

  var NOT_DIALED = '呼叫未发出';
  var KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'];
  // the longest number the dial field takes
  var MAX_NUMBER = 64;
  // the pad shows the last digits sent, as many as fit its line
  var MAX_SENT_SHOWN = 16;

  var STATUS_TEXT = {
    free: '空闲', dialing: '呼叫中', ringing: '振铃中', talking: '通话中', free_offhook: '摘机中', busy: '置忙',
    work: '整理中', leave: '离席', not_ready: '示忙', miss_phone: '话机未连接', offline: '离线'
  };

  function sdk() {
    return store.sdk;
  }

  var s = {
    mode: 'call',
    agents: [],
    loading: false,
    filter: '',
    open: null, // the node shown: the dialog or the pad
    tab: 'pad',
    sent: '' // the digits the open pad sent
  };
  var n = {};

  // ---- actions ----
  // The actions of a mode for a number: [{key, label, img, run(number, name)}].
  function actionsFor(mode) {
    var cti = function (key, label, img, okText, fn) {
      return {
        key: key,
        label: label,
        img: img,
        run: function (num) {
          return callui.runCTI('dial:' + key, function () { return fn(num); }, okText).then(function (ok) {
            if (ok) close();
          });
        }
      };
    };
    var call = function (key, label, img, video) {
      return {
        key: key,
        label: label,
        img: img,
        run: function (num, name) {
          var opts = {};
          if (video) opts.video = true;
          if (name) opts.name = name;
          return callui.plain(function () { return sdk().dial(num, opts); }, null, NOT_DIALED).then(function (r) {
            if (r !== undefined) close();
          });
        }
      };
    };
    switch (mode) {
      case 'consult':
        return [cti('consult', '咨询', 'consult', '已发起咨询', function (x) { return sdk().consult(x); }),
                cti('consultThreeWay', '三方通话', 'threeway', '已发起三方通话', function (x) { return sdk().consultThreeWay(x); })];
      case 'transfer':
        return [cti('transfer', '直接转移', 'transfer', '已发起直接转移', function (x) { return sdk().transfer(x); }),
                cti('consultTransfer', '咨询转移', 'consult-transfer', '已发起咨询转移', function (x) { return sdk().consultTransfer(x); })];
      case 'conference':
        return [cti('addMember', '加入会议', 'add-member', '已邀请加入会议', function (x) { return sdk().addConferenceMembers([x]); })];
      default:
        return [call('dial', '呼叫', 'phone-out', false), call('dialVideo', '视频呼叫', 'video-out', true)];
    }
  }

  // The heading of each mode: its icon and its name.
  var MODE_HEAD = {
    call: ['phone', '呼叫'],
    consult: ['consult', '咨询'],
    transfer: ['transfer', '转移'],
    conference: ['conference', '添加成员']
  };

  function drawHead() {
    var h = MODE_HEAD[s.mode] || MODE_HEAD.call;
    dom.clear(n.head);
    n.head.appendChild(SipApp.icons.svg(h[0]));
    n.head.appendChild(el('span', null, h[1]));
  }

  // The number to dial: the field's text, trimmed, with full-width digits,
  // * # and + as their plain forms, and a telephone number written in
  // groups ("138 0013 8000", "010-6552-9988") taken without its separators.
  // Anything else (a SIP address, a name) goes as typed.
  function number() {
    var t = String(n.input.value || '').trim().replace(/[\uFF10-\uFF19\uFF0A\uFF03\uFF0B]/g, function (ch) {
      return String.fromCharCode(ch.charCodeAt(0) - 0xFEE0);
    });
    if (/^\+?\(?[0-9*#][0-9*# \u3000\-.()]*$/.test(t)) t = t.replace(/[ \u3000\-.()]/g, '');
    return t;
  }

  function runAction(a) {
    var num = number();
    if (!num) {
      ui.toast('请输入号码', 'err');
      return;
    }
    a.run(num);
  }

  function runFirst() {
    var a = actionsFor(s.mode)[0];
    if (a) runAction(a);
  }

  function actionButton(a, fn) {
    var busy = callui.busyKey() === 'dial:' + a.key;
    var b = el('button', { type: 'button', class: 'btn small', dataset: { action: a.key } });
    if (busy) {
      b.appendChild(el('span', { class: 'spin', 'aria-hidden': 'true' }));
      b.disabled = true;
    } else {
      b.appendChild(el('img', { src: '/img/' + a.img + '.png', alt: '' }));
    }
    b.appendChild(document.createTextNode(a.label));
    b.addEventListener('click', fn);
    return b;
  }

  function drawActions() {
    dom.clear(n.actions);
    actionsFor(s.mode).forEach(function (a, i) {
      var b = actionButton(a, function () { runAction(a); });
      b.className = 'btn ' + (i === 0 ? 'primary' : '');
      n.actions.appendChild(b);
    });
  }

  // ---- suggestions ----
  var contactSeq = 0;

  function hideSuggest() {
    n.suggest.hidden = true;
    dom.clear(n.suggest);
  }

  function pick(num) {
    n.input.value = num;
    hideSuggest();
    n.input.focus();
  }

  function drawSuggest(recent, contacts) {
    dom.clear(n.suggest);
    if (recent.length) {
      n.suggest.appendChild(el('div', { class: 'suggest-head' }, '最近呼叫'));
      recent.forEach(function (r) {
        n.suggest.appendChild(el('div', { class: 'suggest-item', onmousedown: function (ev) { ev.preventDefault(); pick(r); } }, r));
      });
    }
    if (contacts.length) {
      n.suggest.appendChild(el('div', { class: 'suggest-head' }, '通信录'));
      contacts.forEach(function (c) {
        var text = (c.number || '') + (c.name ? ' ' + c.name : '') + (c.note ? ' - ' + c.note : '');
        n.suggest.appendChild(el('div', { class: 'suggest-item', onmousedown: function (ev) { ev.preventDefault(); pick(c.number || ''); } },
          text, c.starred ? el('span', { class: 'star' }, ' ★') : null));
      });
    }
    n.suggest.hidden = !recent.length && !contacts.length;
  }

  function recentMatches(q) {
    var low = q.toLowerCase();
    return (store.state.recentDial || []).filter(function (r) {
      return typeof r === 'string' && r && r.toLowerCase().indexOf(low) >= 0;
    }).slice(0, 5);
  }

  var lastRecent = [];
  var lastContacts = [];

  function suggestNow() {
    var q = n.input.value.trim();
    lastRecent = recentMatches(q);
    drawSuggest(lastRecent, lastContacts);
    fetchContacts(q);
  }

  var fetchContacts = util.debounce(function (q) {
    var seq = ++contactSeq;
    if (!store.state.connected || !q) {
      lastContacts = [];
      drawSuggest(lastRecent, lastContacts);
      return;
    }
    Promise.resolve(sdk().listContacts({ query: q })).then(
      function (res) {
        if (seq !== contactSeq || !s.open || s.open !== n.dialog) return;
        lastContacts = ((res && res.contacts) || []).slice(0, 6);
        if (document.activeElement === n.input) drawSuggest(lastRecent, lastContacts);
      },
      function (e) {
        if (util.isOffline(e)) return;
        console.log('[console] 通信录联想失败：' + util.errText(e));
      }
    );
  }, 200);

  // ---- agents ----
  function agentOnline() {
    return !!(store.state.connected && store.state.agent && store.state.agent.online);
  }

  function loadAgents() {
    if (!agentOnline()) {
      s.agents = [];
      drawAgents();
      return;
    }
    s.loading = true;
    drawAgents();
    Promise.resolve(sdk().listAgents()).then(
      function (res) {
        s.loading = false;
        s.agents = (res && res.agents) || [];
        drawAgents();
      },
      function (e) {
        if (e && e.code === 'cti_busy' && s.open === n.dialog && s.tab === 'agents') {
          setTimeout(function () {
            if (s.open === n.dialog && s.tab === 'agents') loadAgents();
          }, 600);
          return;
        }
        s.loading = false;
        drawAgents();
        if (!util.isOffline(e)) ui.toast('获取在线座席失败：' + util.errText(e), 'err');
      }
    );
  }

  function skillGroups(acd) {
    return String(acd || '').split(',').map(function (x) { return x.trim(); }).filter(Boolean);
  }

  function seatPicture(status) {
    if (status === 'free') return 'agent-seat-green';
    if (status === 'dialing' || status === 'ringing' || status === 'talking') return 'agent-seat-yellow';
    return 'agent-seat-red';
  }

  // The call-mode action a status offers, as an icon before its text: a
  // ringing agent's call can be taken over, a talking one monitored.
  function statusIcon(status) {
    if (s.mode !== 'call') return null;
    if (status === 'ringing') return SipApp.icons.svg('takeover');
    if (status === 'talking' && store.state.agent && store.state.agent.mode === 'monitor') return SipApp.icons.svg('monitor');
    return null;
  }

  function statusText(status) {
    if (!status) return '未知';
    return STATUS_TEXT[status] || String(status);
  }

  function visibleAgents() {
    var f = s.filter.trim().toLowerCase();
    return s.agents.filter(function (a) {
      if (!a || display.isSelf(a.agent)) return false;
      if (!f) return true;
      var hay = [a.agent, a.displayName].concat(skillGroups(a.acd)).map(function (x) { return String(x || '').toLowerCase(); });
      return hay.some(function (x) { return x.indexOf(f) >= 0; });
    });
  }

  function agentButtons(a) {
    var out = [];
    var status = a.agentStatus;
    var num = a.agent || '';
    var acts = actionsFor(s.mode);
    if (s.mode !== 'call') {
      if (status === 'free') acts.forEach(function (x) { out.push(actionButton(x, function () { x.run(num); })); });
      return out;
    }
    if (status === 'free') {
      acts.forEach(function (x) { out.push(actionButton(x, function () { x.run(num, a.displayName || ''); })); });
    } else if (status === 'talking' && store.state.agent.mode === 'monitor') {
      var mon = { key: 'monitor', label: '监听', img: 'monitor' };
      out.push(actionButton(mon, function () {
        callui.runCTI('dial:monitor', function () { return sdk().monitor(num); }, '已发起监听').then(function (ok) { if (ok) close(); });
      }));
    } else if (status === 'ringing') {
      var take = { key: 'takeover', label: '代接', img: 'takeover' };
      out.push(actionButton(take, function () {
        callui.runCTI('dial:takeover', function () { return sdk().takeover(num); }, '已发起代接').then(function (ok) { if (ok) close(); });
      }));
    }
    return out;
  }

  function drawAgents() {
    if (!n.agentList) return;
    dom.clear(n.agentList);
    if (s.loading) {
      n.agentList.appendChild(el('div', { class: 'empty' }, '正在获取座席列表…'));
      return;
    }
    var list = visibleAgents();
    if (!list.length) {
      n.agentList.appendChild(el('div', { class: 'empty' }, '暂无在线座席'));
      return;
    }
    list.forEach(function (a) {
      var groups = skillGroups(a.acd);
      var main = el('div', { class: 'agent-main' },
        el('span', { class: 'party-number' }, a.agent || ''), ' ',
        a.displayName ? el('span', { class: 'party-name' }, a.displayName) : null, ' ',
        el('span', { class: 'agent-status' }, statusIcon(a.agentStatus), statusText(a.agentStatus)), ' ',
        groups.length ? el('span', { class: 'tag', title: groups[0] }, groups[0]) : null, ' ',
        groups.length > 1 ? el('span', { class: 'tag', title: groups.slice(1).join(', ') }, 'more') : null);
      var row = el('div', { class: 'agent-row' },
        el('img', { class: 'seat', src: '/img/' + seatPicture(a.agentStatus) + '.png', alt: '' }), main,
        el('span', { class: 'party-buttons' }, agentButtons(a)));
      n.agentList.appendChild(row);
    });
  }

  // ---- tabs ----
  function selectTab(tab) {
    if (tab === 'agents' && !agentOnline()) tab = 'pad';
    s.tab = tab;
    n.tabPad.classList.toggle('active', tab === 'pad');
    n.tabAgents.classList.toggle('active', tab === 'agents');
    n.padPane.hidden = tab !== 'pad';
    n.agentPane.hidden = tab !== 'agents';
    if (tab === 'agents') loadAgents();
  }

  // ---- pop-ups ----
  function onOutside(ev) {
    if (!s.open) return;
    if (s.open.contains(ev.target)) return;
    if (ev.target.closest && ev.target.closest('[data-opens-dialog]')) return;
    if (s.open === n.dialog) close();
    else closeDtmf();
  }

  function onKey(ev) {
    if (!s.open) return;
    if (ev.key === 'Escape') {
      if (document.querySelector('.modal-mask')) return;
      if (s.open === n.dialog) close();
      else closeDtmf();
      return;
    }
    var t = document.activeElement;
    var typing = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT');
    if (typing) return;
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    if (s.open === n.pad) {
      if (KEYS.indexOf(ev.key) >= 0) {
        ev.preventDefault();
        sendKey(ev.key);
      }
      return;
    }
    if (s.open !== n.dialog || s.tab !== 'pad') return;
    if (KEYS.indexOf(ev.key) >= 0) {
      ev.preventDefault();
      n.input.value += ev.key;
    } else if (ev.key === 'Backspace') {
      ev.preventDefault();
      n.input.value = n.input.value.slice(0, -1);
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      runFirst();
    }
  }

  function listen(on) {
    var f = on ? 'addEventListener' : 'removeEventListener';
    document[f]('mousedown', onOutside, true);
    document[f]('keydown', onKey);
  }

  // A pop-up placed at (x, y) moves off the row of controls `avoid` (the
  // one its button stands in, with hold and hang-up): below it, as high as
  // the window leaves, scrolling inside when that is too little, or above
  // it when there is more room there.
  function keepClear(node, avoid) {
    var r = avoid && avoid.getBoundingClientRect ? avoid.getBoundingClientRect() : null;
    var p = node.getBoundingClientRect();
    if (!r || !(p.top < r.bottom && p.bottom > r.top && p.left < r.right && p.right > r.left)) return;
    var below = window.innerHeight - r.bottom - 12;
    var above = r.top - 12;
    var fitBelow = p.height <= below || below >= above;
    var room = Math.max(0, fitBelow ? below : above);
    var top = fitBelow ? r.bottom + 4 : r.top - 4 - Math.min(p.height, room);
    node.style.top = Math.round(top) + 'px';
    node.style.maxHeight = Math.floor(room) + 'px';
    // scrolling only when cut: the dial dialog's suggestions hang below it
    node.style.overflowY = room < p.height ? 'auto' : '';
  }

  function open(mode, x, y, avoid) {
    s.mode = ['call', 'consult', 'transfer', 'conference'].indexOf(mode) >= 0 ? mode : 'call';
    closeDtmf();
    n.input.value = '';
    s.filter = '';
    n.filter.value = '';
    lastContacts = [];
    lastRecent = [];
    hideSuggest();
    drawHead();
    drawActions();
    n.tabAgents.hidden = !agentOnline();
    selectTab('pad');
    n.dialog.dataset.mode = s.mode;
    n.dialog.style.maxHeight = '';
    n.dialog.style.overflowY = '';
    ui.placePopup(n.dialog, x, y);
    keepClear(n.dialog, avoid);
    if (s.open !== n.dialog) listen(true);
    s.open = n.dialog;
  }

  function close() {
    if (!n.dialog) return;
    n.dialog.hidden = true;
    hideSuggest();
    if (s.open === n.dialog) {
      s.open = null;
      listen(false);
    }
  }

  // The pad opens at (x, y), but never over the row of controls `avoid`.
  function openDtmf(x, y, avoid) {
    if (!store.state.call) return;
    close();
    if (s.open !== n.pad) s.sent = '';
    n.sent.textContent = s.sent;
    n.pad.style.maxHeight = '';
    ui.placePopup(n.pad, x, y);
    keepClear(n.pad, avoid);
    if (s.open !== n.pad) listen(true);
    s.open = n.pad;
  }

  // One key of the pad, from a click or the keyboard: sent as a tone; the
  // digits sent show above the keys.
  function sendKey(k) {
    return callui.plain(function () { return sdk().sendDTMF(k); }).then(function (r) {
      if (r === undefined) return;
      s.sent = (s.sent + k).slice(-MAX_SENT_SHOWN);
      n.sent.textContent = s.sent;
    });
  }

  function closeDtmf() {
    if (!n.pad) return;
    n.pad.hidden = true;
    if (s.open === n.pad) {
      s.open = null;
      listen(false);
    }
  }

  function keypad(onKeyPress) {
    var g = el('div', { class: 'keys' });
    KEYS.forEach(function (k) {
      g.appendChild(el('button', { type: 'button', dataset: { key: k }, onclick: function () { onKeyPress(k); } }, k));
    });
    return g;
  }

  // Builds both pop-ups; once at start-up.
  function bind() {
    n.dialog = document.getElementById('dial-dialog');
    n.pad = document.getElementById('dtmf-pad');
    n.tabPad = el('button', { type: 'button', onclick: function () { selectTab('pad'); } }, SipApp.icons.svg('dialpad'), '拨号盘');
    n.head = el('div', { class: 'dial-head' });
    n.tabAgents = el('button', { type: 'button', onclick: function () { selectTab('agents'); } }, '在线座席');
    // a number longer than any the phone dials is not typed on
    n.input = el('input', { type: 'text', class: 'dial-input', placeholder: '号码或姓名', autocomplete: 'off', 'aria-label': '号码', maxlength: String(MAX_NUMBER) });
    n.suggest = el('div', { class: 'suggest', hidden: true });
    n.actions = el('div', { class: 'dial-actions' });
    n.padPane = el('div', { class: 'pad-pane' },
      el('div', { class: 'dial-input-wrap' }, n.input, n.suggest),
      keypad(function (k) { n.input.value += k; }),
      n.actions);
    n.filter = el('input', { type: 'search', placeholder: '筛选号码、姓名或技能组', 'aria-label': '筛选座席' });
    n.agentList = el('div', { class: 'agent-list' });
    n.agentPane = el('div', { class: 'agent-pane', hidden: true },
      el('div', { class: 'toolbar' }, n.filter, el('button', { type: 'button', class: 'btn small', onclick: loadAgents }, '刷新')),
      n.agentList);
    n.dialog.appendChild(n.head);
    n.dialog.appendChild(el('div', { class: 'tabs' }, n.tabPad, n.tabAgents));
    n.dialog.appendChild(n.padPane);
    n.dialog.appendChild(n.agentPane);

    var blurTimer = null;
    n.input.addEventListener('input', suggestNow);
    n.input.addEventListener('focus', function () {
      if (blurTimer) clearTimeout(blurTimer);
      suggestNow();
    });
    n.input.addEventListener('blur', function () {
      blurTimer = setTimeout(hideSuggest, 150);
    });
    n.input.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        ev.stopPropagation();
        hideSuggest();
        runFirst();
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        close();
      }
    });
    var refilter = util.debounce(function () {
      s.filter = n.filter.value;
      drawAgents();
    }, 200);
    n.filter.addEventListener('input', refilter);

    n.sent = el('div', { class: 'dtmf-sent', 'aria-live': 'polite', title: '已发送的按键' });
    n.pad.appendChild(el('div', { class: 'card-title pad-title' }, '按键',
      el('button', { type: 'button', class: 'icon-btn pad-close', title: '关闭', 'aria-label': '关闭', onclick: closeDtmf },
        SipApp.icons.svg('close'))));
    n.pad.appendChild(n.sent);
    n.pad.appendChild(keypad(sendKey));

    store.on('ctiBusy', function () {
      if (s.open === n.dialog) {
        drawActions();
        if (s.tab === 'agents') drawAgents();
      }
    });
    store.on('agent', function () {
      if (!n.dialog.hidden) {
        n.tabAgents.hidden = !agentOnline();
        if (s.tab === 'agents' && !agentOnline()) selectTab('pad');
      }
    });
    store.on('call', function (c) {
      if (!c) closeDtmf();
    });
  }

  SipApp.dialpad = {
    open: open,
    close: close,
    openDtmf: openDtmf,
    closeDtmf: closeDtmf,
    bind: bind,
    mode: function () { return s.mode; }
  };
})();
