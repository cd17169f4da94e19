/*
 * alerts.js: an incoming call as an agent with the console in a background
 * tab notices it. While a call rings the tab's title names it ("来电 1002 -
 * …"). Once the agent has allowed it with a click on the top bar's
 * "来电提醒" badge (browsers give notifications and sound only after one),
 * the ringing call also raises a desktop notification and rings with a tone
 * of the page's own until it is answered, refused or ends. The choice is
 * kept in the browser for the next visit.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var store = SipApp.store;

  var KEY = 'sip-phone.console.ringAlert';
  // the title without the call: the top bar sets it
  var baseTitle = document.title;
  // the call whose alert is on
  var alerting = '';
  var note = null;
  var audio = null; // { ctx, timer }
  var ctx = null;

  function stored() {
    try {
      return window.localStorage.getItem(KEY) === 'on';
    } catch (e) {
      return false;
    }
  }
  function store_(on) {
    try {
      window.localStorage.setItem(KEY, on ? 'on' : 'off');
    } catch (e) {
      /* a page without storage keeps the choice for this visit */
    }
  }
  var enabled = stored();

  function ringingCall() {
    var c = store.state.call;
    return c && c.direction === 'incoming' && c.state === 'ringing' && !c.autoAnswer ? c : null;
  }

  function caller(c) {
    var number = c.remote || '';
    var name = c.remoteName || (c.contact && c.contact.name) || '';
    return name && name !== number ? number + ' ' + name : number || '未知号码';
  }

  function drawTitle() {
    var c = ringingCall();
    document.title = c ? '来电 ' + caller(c) + ' - ' + baseTitle : baseTitle;
  }

  function canNotify() {
    return typeof window.Notification === 'function' && window.Notification.permission === 'granted';
  }

  // The page's own ring: 450 Hz, one second on, then three off, as long as
  // the call rings. An audio context runs only after a click on the page:
  // the one that allowed the alert, or any later one on a new visit.
  function audioContext() {
    var AC = window.AudioContext || window.webkitAudioContext;
    if (!AC) return null;
    if (!ctx) ctx = new AC();
    if (ctx.state === 'suspended' && ctx.resume) ctx.resume().catch(function () {});
    return ctx;
  }
  function burst(ac) {
    var osc = ac.createOscillator();
    var gain = ac.createGain();
    var t = ac.currentTime;
    osc.frequency.value = 450;
    gain.gain.setValueAtTime(0, t);
    gain.gain.linearRampToValueAtTime(0.25, t + 0.02);
    gain.gain.setValueAtTime(0.25, t + 0.98);
    gain.gain.linearRampToValueAtTime(0, t + 1);
    osc.connect(gain);
    gain.connect(ac.destination);
    osc.start(t);
    osc.stop(t + 1.05);
  }
  function startSound() {
    var ac = audioContext();
    if (!ac || audio) return;
    burst(ac);
    audio = { timer: setInterval(function () { burst(ac); }, 4000) };
  }
  function stopSound() {
    if (!audio) return;
    clearInterval(audio.timer);
    audio = null;
  }

  function startAlert(c) {
    if (!enabled) return;
    startSound();
    if (!canNotify()) return;
    try {
      note = new window.Notification('来电 ' + caller(c), { body: '点击回到软电话控制台接听', tag: 'sip-phone-call', requireInteraction: true });
      note.onclick = function () {
        window.focus();
        if (note) note.close();
      };
    } catch (e) {
      note = null;
    }
  }
  function stopAlert() {
    stopSound();
    if (note) {
      note.close();
      note = null;
    }
  }

  function onCall() {
    var c = ringingCall();
    var id = c ? c.id || '?' : '';
    if (id !== alerting) {
      if (alerting) stopAlert();
      alerting = id;
      if (c) startAlert(c);
    }
    drawTitle();
  }

  function drawBadge() {
    var b = document.getElementById('badge-alert');
    if (!b) return;
    b.textContent = enabled ? '来电提醒：开' : '来电提醒：关';
    b.className = 'badge clickable' + (enabled ? ' green' : '');
    b.title = enabled
      ? '来电时弹出桌面通知并响铃' + (canNotify() ? '' : '（浏览器未允许桌面通知，只响铃）') + '；点击关闭'
      : '点击开启：来电时弹出桌面通知并响铃';
  }

  // The click that allows the alert: the browser's question about
  // notifications and the audio context both need one.
  function toggle() {
    enabled = !enabled;
    store_(enabled);
    if (enabled) {
      audioContext();
      if (typeof window.Notification === 'function' && window.Notification.permission === 'default') {
        var asked = window.Notification.requestPermission(drawBadge);
        if (asked && asked.then) asked.then(drawBadge, drawBadge);
      }
      SipApp.ui.toast('已开启来电提醒', 'ok');
      var c = ringingCall();
      if (c) startSound();
    } else {
      stopAlert();
      SipApp.ui.toast('已关闭来电提醒');
    }
    drawBadge();
  }

  function mount() {
    var b = document.getElementById('badge-alert');
    if (b) b.addEventListener('click', toggle);
    // A new visit's sound starts with its first click on the page.
    document.addEventListener('pointerdown', function () {
      if (enabled && ctx && ctx.state === 'suspended') ctx.resume().catch(function () {});
    }, true);
    store.on('call', onCall);
    store.on('disconnected', onCall);
    drawBadge();
    drawTitle();
  }

  SipApp.alerts = {
    mount: mount,
    // The title the top bar wants; a ringing call's name goes before it.
    setTitle: function (t) {
      baseTitle = t;
      drawTitle();
    }
  };
})();
