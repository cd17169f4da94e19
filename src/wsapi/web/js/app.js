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
 *   message) -> Promise<boolean>, form(title, fields) -> Promise<values|null>
 *   (fields: {name, label, type text|password|number|select|checkbox|textarea,
 *   value, placeholder, options [{value, label}]}), placePopup(node, x, y),
 *   pointOf(event) -> {x, y}.
 * - SipApp.dom: el(tag, attrs, ...children) (string children become text
 *   nodes: data is never inserted as markup), append, clear, $, $all.
 * - SipApp.fmt: time(ms) "YYYY-MM-DD HH:MM:SS" or "—", duration(seconds)
 *   mm:ss / h:mm:ss.
 * - SipApp.util: errText(e), isOffline(e), reportError(e, prefix) (toasts
 *   unless offline), debounce(fn, ms).
 * - SipApp.display: norm(number), selfNumber(), isSelf(number); the history
 *   view adds peerText(record) itself.
 * - SipApp.dialpad.open(mode "call"|"consult"|"transfer"|"conference", x, y).
 * - Shared CSS classes (css/app.css): card, card-title, toolbar, btn,
 *   btn primary, btn danger, btn small, badge (green|amber|red), tag, hint,
 *   field, list (tables), empty, muted-text, star.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var dom = SipApp.dom;
  var store = SipApp.store;
  var VIEWS = ['call', 'history', 'contacts', 'settings', 'diag'];
  var current = null;

  function viewFromHash() {
    var m = /^#\/([a-z]+)/.exec(location.hash || '');
    var name = m ? m[1] : '';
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

  function go(name) {
    if (('#/' + name) !== location.hash) location.hash = '#/' + name;
    else showView(name);
  }

  SipApp.app = {
    current: function () { return current; },
    go: go
  };

  function start() {
    store.connect();
    VIEWS.forEach(function (n) { hook(n, 'mount'); });
    if (SipApp.topbar) SipApp.topbar.mount();
    if (SipApp.callbar) SipApp.callbar.mount();
    if (SipApp.dialpad) SipApp.dialpad.bind();
    window.addEventListener('hashchange', function () { showView(viewFromHash()); });
    store.on('connected', function () { if (current) hook(current, 'show'); });
    showView(viewFromHash());
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
