/*
 * callbar.js: the bar under the top bar that every view shows while a call
 * exists, so that answering and hanging up stay reachable everywhere (a
 * headless phone has no desktop call panel). It also owns the talk timer
 * the call card shows.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var dom = SipApp.dom;
  var el = dom.el;
  var store = SipApp.store;
  var callui = SipApp.callui;
  var fmt = SipApp.fmt;

  // ---- talk timer ----
  var timer = { callId: null, since: 0, fromAnswer: false, tick: null, listeners: [] };

  function timerText() {
    if (!timer.since) return '';
    return fmt.duration((Date.now() - timer.since) / 1000);
  }

  function followTimer(call) {
    var established = call && call.state === 'established';
    var answeredAt = established && call.answeredAt > 0 ? call.answeredAt : 0;
    if (established && timer.since && timer.callId === call.id && (timer.fromAnswer || !answeredAt)) return;
    if (!established) {
      if (timer.tick) clearInterval(timer.tick);
      timer.tick = null;
      timer.since = 0;
      timer.callId = null;
      notifyTimer();
      return;
    }
    timer.callId = call.id;
    // From the answer as the phone recorded it, so that a page loaded
    // during the call shows the whole talk time.
    timer.since = answeredAt ? Math.min(answeredAt, Date.now()) : Date.now();
    timer.fromAnswer = !!answeredAt;
    if (timer.tick) clearInterval(timer.tick);
    timer.tick = setInterval(notifyTimer, 1000);
    notifyTimer();
  }

  function notifyTimer() {
    var t = timerText();
    timer.listeners.forEach(function (fn) { fn(t); });
  }

  function onTimer(fn) {
    timer.listeners.push(fn);
  }

  // ---- the bar ----
  var bar = null;
  var hostHover = false;
  var timerNode = null;

  function draw() {
    if (!bar) return;
    var call = store.state.call;
    dom.clear(bar);
    timerNode = null;
    if (!call) {
      bar.hidden = true;
      bar.classList.remove('ringing');
      return;
    }
    bar.hidden = false;
    bar.classList.toggle('ringing', call.state === 'ringing' && call.direction === 'incoming');
    var left = el('div', { class: 'callbar-parties' }, SipApp.icons.svg(callui.statusIcon(call)),
      el('span', { class: 'callbar-status', title: callui.displayStatus(call) }, callui.displayStatus(call)));
    var rows = callui.displayRows(call);
    var panel = store.state.panel || {};
    var conf = panel.conferencePanel;
    var ctiConf = !conf && call.cti && call.cti.talkState === 'conference';
    if (conf || ctiConf) {
      var host = rows.filter(function (r) { return r.host; })[0] || { number: (conf && conf.owner) || (call.cti && call.cti.owner) || '', name: '', host: true };
      var hostBlock = el('div', { class: 'callbar-host' }, callui.partyRow({ number: host.number, name: host.name, host: true }));
      var pop = el('div', { class: 'member-pop' });
      if (rows.length) rows.forEach(function (r) { pop.appendChild(callui.partyRow(r)); });
      else pop.appendChild(el('div', { class: 'empty' }, '暂无成员'));
      pop.hidden = !hostHover;
      hostBlock.appendChild(pop);
      hostBlock.addEventListener('mouseenter', function () {
        hostHover = true;
        pop.hidden = false;
      });
      hostBlock.addEventListener('mouseleave', function () {
        hostHover = false;
        pop.hidden = true;
      });
      left.appendChild(hostBlock);
    } else {
      hostHover = false;
      rows.forEach(function (r) { left.appendChild(callui.partyRow(r)); });
    }
    timerNode = el('div', { class: 'callbar-timer' }, timerText());
    var right = el('div', { class: 'callbar-controls' });
    callui.panelControls(call).forEach(function (d) { right.appendChild(callui.button(d)); });
    bar.appendChild(left);
    bar.appendChild(timerNode);
    bar.appendChild(right);
  }

  function mount() {
    bar = document.getElementById('callbar');
    ['call', 'panel', 'agent', 'register', 'ctiBusy'].forEach(function (n) { store.on(n, draw); });
    store.on('call', followTimer);
    onTimer(function (t) {
      if (timerNode) timerNode.textContent = t;
    });
    draw();
  }

  SipApp.callbar = { mount: mount, draw: draw, onTimer: onTimer, timerText: timerText };
})();
