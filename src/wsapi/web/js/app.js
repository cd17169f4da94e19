/*
 * app.js: start-up, routing between the views and the top bar.
 *
 * How the views meet the page (every view module keeps to this):
 *
 * - index.html loads, in this order: /sdk/sip-phone-bootstrap.js, css/app.css
 *   (all styling; the management views' rules go at its end, below the line
 *   "==== management views", which the shell's rules never cross), then
 *   js/common.js, icons.js,
 *   store.js, callui.js, dialpad.js, callbar.js, views/call.js,
 *   views/history.js, views/contacts.js, views/settings.js, views/diag.js and
 *   app.js last.
 * - The views are call (default), history, contacts, settings and diag,
 *   chosen by the fragment "#/<name>". Each has an empty
 *   <section id="view-<name>" class="view"> that its module fills, and a
 *   navigation link <a data-view="<name>" href="#/<name>">.
 * - A view module registers SipApp.views.<name> = { mount(section), show(),
 *   hide() }. mount runs once at start-up (build and bind the controls, no
 *   requests); show runs whenever the view is switched to and again on every
 *   (re)connection while it is shown (load the data); hide when it is left.
 *   SipApp.app.current() names the view shown.
 * - SipApp.store: `sdk` (the bootstrap facade; every SDK method), `state`
 *   {connected, register, call, panel, version, os, arch, instance,
 *   updatePrimarySite, recentDial, autoAnswer, update, contactCount, agent},
 *   on(name, fn) / off(name, fn) with the names connected, disconnected,
 *   state, register, call, callEnded {event, last, data}, panel, agent,
 *   autoAnswer, update, updateConfig, config, contacts, calllog, transform,
 *   videoWeb, cti, ctiResult, sdkEvent {event, data}, audio.ready, cti.failed.
 * - SipApp.ui: toast(text, kind "ok"|"err"|undefined), confirm(title,
 *   message) -> Promise<boolean>, form(title, fields, {submit}) ->
 *   Promise<values|null> (fields: {name, label, type
 *   text|password|number|select|checkbox|textarea, value, placeholder,
 *   options [{value, label}]}; submit(values) -> Promise: the form stays open
 *   until it resolves, and shows the text it rejects with; Enter outside a
 *   textarea submits), placePopup(node, x, y), pointOf(event) -> {x, y}.
 * - SipApp.dom: el(tag, attrs, ...children) (string children become text
 *   nodes: data is never inserted as markup), append, clear, $, $all.
 * - SipApp.fmt: time(ms) "YYYY-MM-DD HH:MM:SS" or "—", duration(seconds)
 *   mm:ss / h:mm:ss.
 * - SipApp.util: errText(e), isOffline(e), reportError(e, prefix) (toasts
 *   unless offline: for the page's own loads), reportActionError(e, prefix,
 *   notDone) (always toasts: for what the user asked for; offline it says
 *   "未连接软电话，" and what was not done), actionText(e, prefix, notDone),
 *   notConnected(), act(fn(sdk), onOk, prefix, notDone) (an action with
 *   those errors, refused at once without a connection), debounce(fn, ms).
 * - SipApp.display: norm(number), selfNumber(), isSelf(number); the history
 *   view adds peerText(record) itself.
 * - SipApp.dialpad.open(mode "call"|"consult"|"transfer"|"conference", x, y, avoid).
 * - Shared CSS classes (css/app.css): card, card-title, toolbar, btn,
 *   btn primary, btn danger, btn small, badge (green|amber|red), tag, hint,
 *   field, list (tables), empty, muted-text, star.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var dom = SipApp.dom;
  var store = SipApp.store;
  var ui = SipApp.ui;
  var VIEWS = ['call', 'history', 'contacts', 'settings', 'diag'];
  var current = null;

  function viewFromHash() {
    var m = /^#\/([a-z]+)/.exec(location.hash || '');
    // "/history" and its siblings serve this page too: without a fragment
    // the path names the view.
    var name = m ? m[1] : location.hash ? '' : location.pathname.slice(1);
    return VIEWS.indexOf(name) >= 0 ? name : 'call';
  }

  function hook(name, which) {
    var v = SipApp.views[name];
    if (!v || typeof v[which] !== 'function') return;
    try {
      v[which](document.getElementById('view-' + name));
    } catch (e) {
      console.error('[console] view ' + name + '.' + which + ' failed', e);
    }
  }

  function showView(name) {
    if (VIEWS.indexOf(name) < 0) name = 'call';
    if (current && current !== name) hook(current, 'hide');
    current = name;
    VIEWS.forEach(function (n) {
      var sec = document.getElementById('view-' + n);
      if (sec) sec.hidden = n !== name;
    });
    dom.$all('#nav [data-view]').forEach(function (a) {
      a.classList.toggle('active', a.dataset.view === name);
    });
    hook(name, 'show');
  }

  // Switches at once (the update badge scrolls to a card of the view it
  // switches to); the fragment follows.
  function go(name) {
    if (name !== current) showView(name);
    if (('#/' + name) !== location.hash) location.hash = '#/' + name;
  }

  SipApp.app = {
    current: function () { return current; },
    go: go
  };

  // ---- top bar ----
  var MODE_TEXT = { normal: '普通', dial_out: '外呼', monitor: '班长' };

  function sdk() {
    return store.sdk;
  }

  function setBadge(node, text, color) {
    node.textContent = text;
    node.className = 'badge' + (color ? ' ' + color : '') + (node.dataset.click ? ' clickable' : '');
  }

  var topbar = {
    mount: function () {
      var reg = document.getElementById('badge-reg');
      var agent = document.getElementById('badge-agent');
      var upd = document.getElementById('badge-update');
      reg.dataset.click = '1';
      agent.dataset.click = '1';
      upd.dataset.click = '1';
      reg.addEventListener('click', function () {
        if (!store.state.connected) return;
        var s = store.state.register.state;
        if (s === 'registered' || s === 'registering') SipApp.callui.plain(function () { return sdk().unregister(); }, '已退出账号');
        else SipApp.callui.plain(function () { return sdk().register(); }, '正在登录');
      });
      agent.addEventListener('click', function () {
        var a = store.state.agent;
        if (!store.state.connected || !a.online) return;
        if (a.leave) SipApp.callui.plain(function () { return sdk().resume(); }, '已复席');
        else if (a.busy || a.isWork) SipApp.callui.plain(function () { return sdk().setIdle(); }, '已置闲');
        else SipApp.callui.plain(function () { return sdk().setBusy(); }, '已置忙');
      });
      upd.addEventListener('click', function () {
        var u = store.state.update || {};
        go('call');
        var call = SipApp.views.call;
        if (!call || !call.revealUpdate()) {
          ui.toast('暂未获取到更新详情，请稍后重试');
          return;
        }
        if (u.phase === 'available') call.startUpdate();
      });
      ['connected', 'disconnected', 'state', 'register', 'agent', 'update'].forEach(function (n) { store.on(n, topbar.draw); });
      topbar.draw();
    },
    draw: function () {
      var st = store.state;
      var v = st.version || '';
      dom.$('#brand-version').textContent = v;
      SipApp.alerts.setTitle(v ? 'RAVI 软电话控制台 · ' + v : 'RAVI 软电话控制台');
      setBadge(dom.$('#badge-conn'), st.connected ? '已连接' : '未连接', st.connected ? 'green' : 'red');
      var reg = dom.$('#badge-reg');
      var r = st.register || {};
      var regColor = { registered: 'green', registering: 'amber', failed: 'red' }[r.state] || '';
      if (!st.connected) regColor = 'red';
      setBadge(reg, { registered: '已注册', registering: '注册中', failed: '注册失败' }[r.state] || '未注册', regColor);
      var hint = r.state === 'registered' ? '点击退出账号' : r.state === 'registering' ? '点击停止登录' : '点击登录账号';
      var lines = [(r.reason ? r.reason + ' · ' : '') + hint];
      (r.registrars || []).forEach(function (x) {
        if (x && x.server) lines.push(x.server + (x.ok ? ' √' : ' ×'));
      });
      reg.title = lines.join('\n');
      dom.$('#local-account').textContent = r.account || '—';
      dom.$('#local-account').title = r.account || '';
      var agent = dom.$('#badge-agent');
      var a = st.agent || {};
      agent.hidden = !(st.connected && a.online);
      if (!agent.hidden) {
        var status = a.leave ? '离席' : a.isWork ? '整理中' : a.busy ? '置忙' : '空闲';
        var text = '坐席' + (MODE_TEXT[a.mode] ? '·' + MODE_TEXT[a.mode] : '') + '·' + status;
        setBadge(agent, text, a.leave || a.busy || a.isWork ? 'amber' : 'green');
        agent.title = a.displayName || '';
      }
      var upd = dom.$('#badge-update');
      var u = st.update || {};
      var uv = (u.info && u.info.version) || '';
      var ut = null;
      var uc = '';
      if (u.phase === 'available') {
        ut = '发现新版本' + (uv ? ' v' + uv : '');
        uc = 'amber';
      } else if (u.phase === 'downloading') {
        ut = '更新下载中 ' + Math.round(Number(u.progress) || 0) + '%';
      } else if (u.phase === 'ready') {
        ut = '更新待安装' + (uv ? ' v' + uv : '');
        uc = 'green';
      } else if (u.phase === 'failed') {
        ut = '更新失败';
        uc = 'red';
      }
      upd.hidden = !ut;
      if (ut) setBadge(upd, ut, uc);
    }
  };
  SipApp.topbar = topbar;

  function start() {
    store.connect();
    VIEWS.forEach(function (n) { hook(n, 'mount'); });
    if (SipApp.topbar) SipApp.topbar.mount();
    if (SipApp.callbar) SipApp.callbar.mount();
    SipApp.alerts.mount();
    if (SipApp.dialpad) SipApp.dialpad.bind();
    window.addEventListener('hashchange', function () {
      var v = viewFromHash();
      if (v !== current) showView(v);
    });
    store.on('connected', function () { if (current) hook(current, 'show'); });
    showView(viewFromHash());
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
