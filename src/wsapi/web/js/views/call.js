/*
 * views/call.js: the 通话 view: the connection card, the call card (status,
 * parties, controls, speaker and microphone, auto answer), the video card
 * and the update card.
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
  var icons = SipApp.icons;

  function sdk() {
    return store.sdk;
  }

  var REG_TEXT = { registered: '已注册', registering: '注册中', failed: '注册失败' };

  function regText(r) {
    return REG_TEXT[r && r.state] || '未注册';
  }

  // The state line of the connection card.
  function stateLine() {
    var st = store.state;
    if (!st.connected) return '未连接到软电话（请确认软电话正在运行）';
    var r = st.register || {};
    if (r.reason) return '注册状态：' + regText(r) + '（' + r.reason + '）';
    return '注册状态：' + regText(r);
  }

  // ---- the cards ----
  var n = {};

  function buildConnectionCard() {
    n.wsUrl = el('span', { class: 'text' }, location.origin.replace(/^http/, 'ws') + '/ws');
    n.account = el('span', { class: 'text' }, '—');
    n.stateLine = el('div', { class: 'state-line text' });
    return el('div', { class: 'card', id: 'card-connection' },
      el('div', { class: 'card-title' }, '连接'),
      el('div', { class: 'kv' }, el('span', null, 'WebSocket'), n.wsUrl, el('span', null, '本机账号'), n.account),
      n.stateLine);
  }

  function drawConnection() {
    var st = store.state;
    n.account.textContent = (st.register && st.register.account) || '—';
    n.stateLine.textContent = stateLine();
    n.stateLine.classList.toggle('muted-text', st.connected);
  }

  // Speaker and microphone: a mute button and a slider that sends 120 ms
  // after the last move and at once when released.
  function mediaRow(kind) {
    var speaker = kind === 'speaker';
    // on: the sound flows; off: muted
    var t = icons.toggle({
      on: speaker ? 'speakerOn' : 'micOn',
      off: speaker ? 'speakerOff' : 'micOff',
      titleOn: speaker ? '静音扬声器' : '静音麦克风',
      titleOff: speaker ? '取消静音扬声器' : '取消静音麦克风',
      onClick: function (on) {
        callui.plain(function () { return speaker ? sdk().muteSpeaker(on) : sdk().muteMic(on); });
      }
    });
    // The microphone's gain goes to 200 %: its middle, 100 %, is the sound
    // as the microphone gives it, marked on the track and said by the value.
    var slider = el('input', { type: 'range', min: 0, max: speaker ? 100 : 200, step: 5, 'aria-label': speaker ? '扬声器音量' : '麦克风增益',
                               title: speaker ? '扬声器音量 0–100%' : '麦克风增益 0–200%，100% 为原声', list: speaker ? null : 'mic-gain-marks' });
    var value = el('span', { class: 'value' });
    var show = function (v) {
      value.textContent = v + '%';
      value.title = speaker ? '' : Number(v) === 100 ? '原声' : Number(v) > 100 ? '放大' : '减弱';
    };
    var send = function () {
      var v = Number(slider.value);
      callui.plain(function () { return speaker ? sdk().setSpeakerVolume(v) : sdk().setMicGain(v); });
    };
    var later = util.debounce(send, 120);
    var dragging = false;
    slider.addEventListener('input', function () {
      dragging = true;
      show(slider.value);
      later();
    });
    slider.addEventListener('change', function () {
      dragging = false;
      later.cancel();
      send();
    });
    var row = el('div', { class: 'media-row' }, t.el, el('span', null, speaker ? '扬声器' : '麦克风'), slider, value);
    if (!speaker) row.appendChild(el('datalist', { id: 'mic-gain-marks' }, el('option', { value: '100', label: '原声' })));
    return {
      el: row,
      set: function (call) {
        var muted = speaker ? !!call.speakerMuted : !!call.micMuted;
        t.set(!muted);
        if (dragging) return;
        var v = speaker ? (muted ? 0 : Number(call.speakerVolume) || 0) : Number(call.micGain) || 0;
        slider.value = String(v);
        show(v);
      }
    };
  }

  function buildCallCard() {
    n.callBody = el('div', { class: 'call-body' });
    n.speaker = mediaRow('speaker');
    n.mic = mediaRow('mic');
    n.videoToggle = icons.toggle({
      on: 'videoOn',
      off: 'videoOff',
      titleOn: '关闭视频',
      titleOff: '打开视频',
      onClick: function (on) {
        callui.plain(function () { return sdk().setVideo(!on); });
      }
    });
    n.media = el('div', { class: 'media' }, n.speaker.el, n.mic.el, el('div', { class: 'media-row' }, n.videoToggle.el, el('span', null, '视频')));
    n.autoAnswer = el('input', { type: 'checkbox', id: 'auto-answer' });
    n.autoAnswer.addEventListener('change', function () {
      var want = n.autoAnswer.checked;
      callui.plain(function () { return sdk().setAutoAnswer(want); }).then(function (r) {
        if (r === undefined) n.autoAnswer.checked = !!store.state.autoAnswer;
      });
    });
    return el('div', { class: 'card', id: 'card-call' },
      el('div', { class: 'card-title' }, '通话'),
      n.callBody,
      n.media,
      el('label', { class: 'field' }, n.autoAnswer, '自动接听'));
  }

  var timerNode = null;

  function drawCall() {
    var call = store.state.call;
    dom.clear(n.callBody);
    timerNode = null;
    if (!call) {
      n.media.hidden = true;
      n.callBody.appendChild(el('div', { class: 'empty' }, '当前没有进行中的通话'));
      n.callBody.appendChild(el('button', {
        type: 'button', class: 'btn primary', id: 'call-dial', 'data-opens-dialog': '1',
        onclick: function (ev) {
          var p = ui.pointOf(ev);
          SipApp.dialpad.open('call', p.x, p.y);
        }
      }, icons.svg('phone'), '呼叫'));
      return;
    }
    timerNode = el('span', { class: 'call-timer' }, SipApp.callbar.timerText());
    n.callBody.appendChild(el('div', { class: 'call-status' }, icons.svg(callui.statusIcon(call)),
      el('span', { class: 'status-text' }, callui.displayStatus(call)), timerNode));
    var parties = el('div', { class: 'parties' });
    callui.displayRows(call).forEach(function (r) { parties.appendChild(callui.partyRow(r)); });
    n.callBody.appendChild(parties);
    var controls = el('div', { class: 'controls' });
    callui.panelControls(call).forEach(function (d) { controls.appendChild(callui.button(d)); });
    n.callBody.appendChild(controls);
    var established = call.state === 'established';
    n.media.hidden = !established;
    if (established) {
      n.speaker.set(call);
      n.mic.set(call);
      var showVideo = !!call.hasVideo;
      n.videoToggle.el.parentNode.hidden = !showVideo;
      n.videoToggle.set(!!(call.video && call.video.enabled));
    }
  }

  function drawAutoAnswer() {
    n.autoAnswer.checked = !!store.state.autoAnswer;
  }

  // ---- video card ----
  var video = { subscribed: false, stats: { remote: null, local: null }, transforms: null };

  function select(name, label, values) {
    var s = el('select', { name: name, 'aria-label': label }, el('option', { value: '' }, '自动'));
    values.forEach(function (v) { s.appendChild(el('option', { value: String(v) }, String(v))); });
    return el('label', null, el('span', null, label), s);
  }

  function videoBox(channel, title) {
    var v = el('video', { muted: true, autoplay: true, playsinline: true, 'aria-label': title });
    v.muted = true;
    var stats = el('span', { class: 'badge' }, '—');
    var rot = el('button', { type: 'button', class: 'btn small', title: '旋转', disabled: true, onclick: function () {
      callui.plain(function () { return sdk().rotateVideo(channel); }).then(drawTransforms);
    } }, icons.svg('rotate'), '旋转');
    var mir = el('button', { type: 'button', class: 'btn small', title: '镜像', disabled: true, onclick: function () {
      callui.plain(function () { return sdk().mirrorVideo(channel); }).then(drawTransforms);
    } }, icons.svg('mirror'), '镜像');
    n['video_' + channel] = { video: v, stats: stats, rot: rot, mir: mir };
    return el('div', { class: 'video-box' }, el('div', { class: 'video-head' }, el('span', null, title), stats, rot, mir), v);
  }

  function buildVideoCard() {
    n.vMaxW = select('maxWidth', '最大宽度', [160, 320, 480, 640, 960, 1280]);
    n.vMaxH = select('maxHeight', '最大高度', [120, 240, 360, 480, 720, 960]);
    n.vFps = select('fps', '帧率', [5, 10, 15, 25, 30]);
    n.vQuality = select('quality', '画质', [30, 50, 70, 85, 95]);
    n.vLocal = el('input', { type: 'checkbox', checked: true });
    n.vKeep = el('input', { type: 'checkbox' });
    n.vBadge = el('span', { class: 'badge' }, '未订阅');
    n.vButton = el('button', { type: 'button', class: 'btn primary', onclick: toggleVideo }, '订阅视频');
    return el('div', { class: 'card', id: 'card-video' },
      el('div', { class: 'card-title' }, '视频', n.vBadge),
      el('div', { class: 'video-opts' }, n.vMaxW, n.vMaxH, n.vFps, n.vQuality,
        el('label', null, n.vLocal, '本地画面'), el('label', null, n.vKeep, '保留软电话窗口')),
      el('div', { class: 'toolbar' }, n.vButton),
      el('div', { class: 'video-grid' }, videoBox('remote', '对方画面'), videoBox('local', '本地画面')));
  }

  function numberOf(label) {
    var v = label.querySelector('select').value;
    return v ? Number(v) : undefined;
  }

  function statsText(s) {
    if (!s) return '—';
    return (s.width || 0) + '×' + (s.height || 0) + ' · ' + Math.round(s.fps || 0) + ' fps · ' + Math.round(s.kbps || 0) + ' kbit/s';
  }

  function toggleVideo() {
    if (video.subscribed) {
      callui.plain(function () { return sdk().unsubscribeVideo(); }).then(function (r) {
        if (r === undefined) return;
        video.subscribed = false;
        drawVideo();
        ui.toast('已取消订阅', 'ok');
      });
      return;
    }
    var opts = {
      remote: { el: n.video_remote.video, onStats: function (s) { n.video_remote.stats.textContent = statsText(s); } },
      maxWidth: numberOf(n.vMaxW),
      maxHeight: numberOf(n.vMaxH),
      fps: numberOf(n.vFps),
      quality: numberOf(n.vQuality)
    };
    Object.keys(opts).forEach(function (k) { if (opts[k] === undefined) delete opts[k]; });
    if (n.vLocal.checked) opts.local = { el: n.video_local.video, onStats: function (s) { n.video_local.stats.textContent = statsText(s); } };
    if (n.vKeep.checked) opts.keepWindow = true;
    util.attempt(function () { return sdk().subscribeVideo(opts); }).then(
      function (res) {
        video.subscribed = true;
        if (res && typeof res.transforms === 'function') video.transforms = res.transforms();
        drawVideo();
        ui.toast('视频已订阅', 'ok');
      },
      function (e) {
        util.reportActionError(e, '视频订阅失败：', '未订阅视频');
      }
    );
  }

  function drawTransforms(t) {
    if (t && t.remote) video.transforms = t;
    var tr = video.transforms || {};
    ['remote', 'local'].forEach(function (ch) {
      var x = tr[ch] || {};
      var box = n['video_' + ch];
      icons.mark(box.rot, !!x.rotation);
      icons.mark(box.mir, !!x.mirror);
    });
  }

  function drawVideo() {
    n.vBadge.textContent = video.subscribed ? '已订阅' : '未订阅';
    n.vBadge.className = 'badge' + (video.subscribed ? ' green' : '');
    n.vButton.textContent = video.subscribed ? '取消订阅' : '订阅视频';
    ['remote', 'local'].forEach(function (ch) {
      var box = n['video_' + ch];
      box.rot.disabled = !video.subscribed;
      box.mir.disabled = !video.subscribed;
      if (!video.subscribed) box.stats.textContent = '—';
    });
    drawTransforms();
  }

  // ---- update card ----
  function updateText(u) {
    var info = u.info || {};
    var v = info.version || '';
    switch (u.phase) {
      case 'available':
        return '发现新版本 v' + v + (u.host ? '（来自 ' + u.host + '）' : '') + '，可下载安装。';
      case 'downloading':
        return '正在下载 v' + v + '：' + (Number(u.progress) || 0).toFixed(1) + '%';
      case 'ready':
        return 'v' + v + ' 已下载完成' + (u.waitingCall ? '（通话结束后自动重启）' : '') + '，可安装并重启。';
      case 'failed':
        return '更新失败：' + (u.error || '未知原因');
      default:
        return '更新状态：' + u.phase + '（v' + v + '）';
    }
  }

  function startUpdate() {
    var u = store.state.update || {};
    var v = (u.info && u.info.version) || '';
    return callui.plain(function () { return sdk().startUpdate(); }, '开始下载更新' + (v ? ' v' + v : ''));
  }

  function buildUpdateCard() {
    n.updText = el('div', { class: 'text' });
    n.updButtons = el('div', { class: 'toolbar' });
    n.update = el('div', { class: 'card', id: 'card-update', hidden: true }, el('div', { class: 'card-title' }, '软件更新'), n.updText, n.updButtons);
    return n.update;
  }

  function drawUpdate() {
    var u = store.state.update;
    var show = !!(u && u.phase && u.phase !== 'idle');
    n.update.hidden = !show;
    dom.clear(n.updButtons);
    if (!show) return;
    n.updText.textContent = updateText(u);
    if (u.phase === 'available') n.updButtons.appendChild(el('button', { type: 'button', class: 'btn primary', onclick: startUpdate }, '下载'));
    if (u.phase === 'downloading')
      n.updButtons.appendChild(el('button', { type: 'button', class: 'btn', onclick: function () { callui.plain(function () { return sdk().cancelUpdate(); }); } }, '取消下载'));
    if (u.phase === 'ready')
      n.updButtons.appendChild(el('button', { type: 'button', class: 'btn primary', onclick: function () {
        ui.confirm('安装并重启', '软电话会替换自身程序并重启，通话会被挂断。继续？').then(function (ok) {
          if (ok) callui.plain(function () { return sdk().applyUpdate(); }, '正在安装并重启，页面稍后会断开');
        });
      } }, '安装并重启'));
  }

  // Switches here, scrolls the update card into view and flashes it; false
  // without a card to show.
  function revealUpdate() {
    if (!n.update || n.update.hidden) return false;
    n.update.scrollIntoView({ block: 'center', behavior: 'smooth' });
    n.update.classList.remove('flash');
    void n.update.offsetWidth;
    n.update.classList.add('flash');
    setTimeout(function () { n.update.classList.remove('flash'); }, 2600);
    return true;
  }

  // ---- the view ----
  function mount(section) {
    section.appendChild(el('div', { class: 'grid' }, el('div', { class: 'col' }, buildConnectionCard(), buildCallCard(), buildUpdateCard()),
      el('div', { class: 'col' }, buildVideoCard())));
    store.on('connected', function () {
      drawConnection();
      video.subscribed = !!(sdk() && sdk().videoSubscribed);
      drawVideo();
    });
    store.on('disconnected', function () {
      drawConnection();
      video.subscribed = false;
      drawVideo();
    });
    store.on('register', drawConnection);
    ['call', 'panel', 'agent', 'register', 'ctiBusy'].forEach(function (name) { store.on(name, drawCall); });
    store.on('autoAnswer', drawAutoAnswer);
    store.on('update', drawUpdate);
    store.on('transform', drawTransforms);
    SipApp.callbar.onTimer(function (t) {
      if (timerNode) timerNode.textContent = t;
    });
    store.on('callEnded', function (e) {
      if (e.event !== 'call.failed' || (e.data && e.data.ctiManaged)) return;
      // the phone's words for the reason, as its desktop window shows them
      var d = e.data || {};
      ui.toast('呼叫失败：' + (d.reasonText || d.reason || '未知原因'), 'err');
    });
    store.on('cti.failed', function (d) {
      d = d || {};
      if (d.message) ui.toast(d.message, d.kind === 'call' ? 'err' : undefined);
    });
    drawConnection();
    drawCall();
    drawAutoAnswer();
    drawVideo();
    drawUpdate();
  }

  SipApp.views.call = {
    mount: mount,
    show: function () {
      drawConnection();
      drawCall();
    },
    hide: function () {},
    revealUpdate: revealUpdate,
    startUpdate: startUpdate,
    regText: regText
  };
})();
