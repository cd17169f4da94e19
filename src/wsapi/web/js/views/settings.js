/*
 * views/settings.js: 配置. Cards for the account, audio, video, log,
 * application (auto-start, web port, remote access, restart) and update
 * settings, each filled from the settings snapshot and saved on its own
 * with the matching request. A stored device id that the phone no longer
 * lists stays selectable, so that saving never changes it silently.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var el = SipApp.dom.el;
  var append = SipApp.dom.append;
  var clear = SipApp.dom.clear;
  var ui = SipApp.ui;
  var util = SipApp.util;
  var store = SipApp.store;

  function sdk() {
    return store.sdk;
  }

  function connected() {
    return !!(store.state.connected && store.sdk);
  }

  function failed(prefix, e) {
    util.reportError(e, prefix);
  }

  // What was not done when a save, a switch, a restart or a check the user
  // asked for found no phone.
  var NOT_DONE = { '保存失败：': '未保存', '设置失败：': '未保存', '重启失败：': '未重启', '检查失败：': '未检查更新' };

  function actionFailed(prefix, e) {
    util.reportActionError(e, prefix, NOT_DONE[prefix]);
  }

  function toast(text, kind) {
    ui.toast(text, kind);
  }

  function button(text, onclick, cls) {
    return el('button', { type: 'button', class: 'btn' + (cls ? ' ' + cls : ''), onclick: onclick }, text);
  }

  function field(label, input, cls) {
    return el('label', { class: 'mv-field' + (cls ? ' ' + cls : '') }, el('span', null, label), input);
  }

  function check(label, input) {
    return el('label', { class: 'mv-check' }, input, ' ' + label);
  }

  function textInput(attrs) {
    return el('input', Object.assign({ type: 'text' }, attrs || {}));
  }

  function card(title, children) {
    return el('div', { class: 'card' }, el('div', { class: 'card-title' }, title), children);
  }

  // options: [[value, label]]
  function setOptions(select, options, value) {
    clear(select);
    options.forEach(function (o) {
      select.appendChild(el('option', { value: o[0] }, o[1]));
    });
    select.value = value;
  }

  function num(v, fallback) {
    var n = parseInt(String(v === undefined || v === null ? '' : v).trim(), 10);
    return isNaN(n) ? fallback : n;
  }

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function diagChanged(snap) {
    var d = SipApp.views.diag;
    if (d && typeof d.settingsChanged === 'function') d.settingsChanged(snap);
  }

  var v = { shown: false };
  var snap = null;
  var audioLists = null;
  var cameraList = null;
  var w = {};

  var TRANSPORTS = [['udp', 'udp（默认）'], ['tcp', 'tcp'], ['tls', 'tls（信令加密，SIPS）']];
  var SRTP = [['off', '关闭'], ['supported', '支持（默认）'], ['preferred', '建议'], ['required', '必要']];
  var LEVELS = [['debug', 'debug'], ['info', 'info'], ['warn', 'warn'], ['error', 'error']];
  var REMOTE_WARNING = '远程网页须携带访问令牌：勾选后监听 0.0.0.0，同网段的设备凭令牌即可拨号、读通信录/通话记录、改配置；重启、更新、端口与日志目录仍仅限本机。确定开启？';

  // -- account
  function accountCard() {
    var a = (w.acc = {});
    a.enabled = el('input', { type: 'checkbox', name: 'enabled' });
    a.server = textInput({ name: 'server', placeholder: '如 sip.example.com' });
    a.port = textInput({ name: 'port', inputmode: 'numeric', placeholder: '5060' });
    a.account = textInput({ name: 'account' });
    a.authUser = textInput({ name: 'authUser', placeholder: '留空 = 账号' });
    a.displayName = textInput({ name: 'displayName' });
    a.password = el('input', { type: 'password', name: 'password', autocomplete: 'new-password', placeholder: '未设置' });
    a.transport = el('select', { name: 'transport', onchange: tlsHint });
    setOptions(a.transport, TRANSPORTS, 'udp');
    a.srtp = el('select', { name: 'srtp' });
    setOptions(a.srtp, SRTP, 'supported');
    a.expires = textInput({ name: 'expires', inputmode: 'numeric', placeholder: '300' });
    a.domain = textInput({ name: 'domain' });
    a.publicIP = textInput({ name: 'publicIP' });
    a.proxy = textInput({ name: 'proxy' });
    a.stunServer = textInput({ name: 'stunServer' });
    a.slaves = el('textarea', { name: 'slaves', rows: '3', placeholder: '每行一个：host[:端口][;域名]' });
    a.preferPrimary = el('input', { type: 'checkbox', name: 'preferPrimary' });
    a.rport = el('input', { type: 'checkbox', name: 'rport' });
    a.stunEnabled = el('input', { type: 'checkbox', name: 'stunEnabled' });
    a.tlsVerify = el('input', { type: 'checkbox', name: 'tlsVerify' });
    a.clearPassword = el('input', { type: 'checkbox', name: 'clearPassword' });
    a.hint = el('div', { class: 'hint' });
    a.save = button('保存并注册', saveAccount, 'primary');
    tlsHint();
    return card('账户', [
      check('启用该账户', a.enabled),
      el('div', { class: 'mv-grid' }, [
        field('服务器', a.server), field('端口', a.port), field('账号', a.account), field('认证 ID', a.authUser),
        field('显示名', a.displayName), field('密码', a.password), field('传输', a.transport), field('媒体加密', a.srtp),
        field('注册有效期（秒）', a.expires), field('域名', a.domain), field('声明 IP', a.publicIP), field('出站代理', a.proxy),
        field('STUN 服务器', a.stunServer), field('备用服务器', a.slaves, 'mv-wide'),
      ]),
      el('div', { class: 'mv-checks' }, [
        check('优先使用主节点', a.preferPrimary), check('启用 rport（NAT 穿透）', a.rport),
        check('启用 STUN 公网地址探测', a.stunEnabled), check('校验服务器证书（仅 TLS）', a.tlsVerify),
        check('清除已保存的密码', a.clearPassword),
      ]),
      a.hint,
      el('div', { class: 'mv-actions-row' }, a.save),
    ]);
  }

  function tlsHint() {
    var a = w.acc;
    var tls = a.transport.value === 'tls';
    a.tlsVerify.disabled = !tls;
    a.hint.textContent = tls ? 'TLS 只加密信令；通话媒体（声音/视频）是否加密由「媒体加密」决定。' : '保存后会立即按新配置重新注册。';
  }

  function slavesText(list) {
    return (list || []).map(function (s) {
      return str(s.server) + (s.port ? ':' + s.port : '') + (s.domain ? ';' + s.domain : '');
    }).join('\n');
  }

  // "host[:端口][;域名]" per line; a port that is no number counts as 0.
  function parseSlaves(text) {
    var out = [];
    String(text || '').split(/\r?\n/).forEach(function (line) {
      var l = line.trim();
      if (!l) return;
      var semi = l.indexOf(';');
      var hp = (semi >= 0 ? l.slice(0, semi) : l).trim();
      var domain = semi >= 0 ? l.slice(semi + 1).trim() : '';
      var host = hp;
      var port = 0;
      var colon = hp.lastIndexOf(':');
      if (colon >= 0 && hp.indexOf(':') === colon) {
        host = hp.slice(0, colon).trim();
        var p = hp.slice(colon + 1).trim();
        port = /^\d+$/.test(p) ? parseInt(p, 10) : 0;
      }
      if (!host) return;
      out.push({ server: host, port: port, domain: domain });
    });
    return out;
  }

  function fillAccount(acc) {
    var a = w.acc;
    var x = acc || {};
    a.enabled.checked = !!x.enabled;
    ['server', 'account', 'authUser', 'displayName', 'domain', 'publicIP', 'proxy', 'stunServer'].forEach(function (k) {
      a[k].value = str(x[k]);
    });
    a.port.value = x.port ? String(x.port) : '';
    a.expires.value = String(x.expires || 300);
    a.transport.value = TRANSPORTS.some(function (t) {
      return t[0] === x.transport;
    }) ? x.transport : 'udp';
    a.srtp.value = SRTP.some(function (t) {
      return t[0] === x.srtp;
    }) ? x.srtp : 'supported';
    a.slaves.value = slavesText(x.slaves);
    a.preferPrimary.checked = !!x.preferPrimary;
    a.rport.checked = !!x.rport;
    a.stunEnabled.checked = !!x.stunEnabled;
    a.tlsVerify.checked = !!x.tlsVerify;
    a.clearPassword.checked = false;
    a.password.value = '';
    a.password.placeholder = x.passwordSet ? '已设置，留空表示不修改' : '未设置';
    tlsHint();
  }

  function saveAccount() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('保存失败：', util.notConnected());
    var a = w.acc;
    var patch = {
      enabled: a.enabled.checked,
      server: a.server.value.trim(),
      port: num(a.port.value, 0),
      account: a.account.value.trim(),
      authUser: a.authUser.value.trim(),
      displayName: a.displayName.value.trim(),
      transport: a.transport.value,
      srtp: a.srtp.value,
      expires: num(a.expires.value, 300),
      domain: a.domain.value.trim(),
      publicIP: a.publicIP.value.trim(),
      proxy: a.proxy.value.trim(),
      stunServer: a.stunServer.value.trim(),
      slaves: parseSlaves(a.slaves.value),
      preferPrimary: a.preferPrimary.checked,
      rport: a.rport.checked,
      stunEnabled: a.stunEnabled.checked,
      tlsVerify: a.tlsVerify.checked,
    };
    if (a.clearPassword.checked) patch.clearPassword = true;
    else if (a.password.value) patch.password = a.password.value;
    s.setAccount(patch).then(function (res) {
      var acc = res && res.account ? res.account : res;
      if (acc && typeof acc === 'object' && 'server' in acc) {
        if (snap) snap.account = acc;
        fillAccount(acc);
      } else {
        a.password.value = '';
      }
      if (patch.enabled && acc && acc.enabled === false && !acc.passwordSet) {
        // A new registrar or account without a password: the stored one is
        // not sent there, and the account waits for one.
        toast('账户已保存但未注册：更换了服务器或账号，请填写密码后再启用', 'err');
      } else {
        toast('账户已保存，正在重新注册', 'ok');
      }
      diagChanged(snap);
    }, function (e) {
      actionFailed('保存失败：', e);
    });
  }

  // -- audio
  function audioCard() {
    var u = (w.audio = {});
    u.mic = el('select', { name: 'micId' });
    u.speaker = el('select', { name: 'speakerId' });
    u.ring = el('select', { name: 'ringSpeakerId' });
    u.aec = el('input', { type: 'checkbox', name: 'aec' });
    u.ns = el('input', { type: 'checkbox', name: 'ns' });
    u.agc = el('input', { type: 'checkbox', name: 'agc' });
    u.hint = el('div', { class: 'hint' });
    u.pre = el('div', { class: 'hint' });
    return card('音频', [
      el('div', { class: 'mv-grid' }, [field('麦克风', u.mic), field('扬声器', u.speaker), field('振铃扬声器', u.ring)]),
      el('div', { class: 'mv-checks' }, [check('回声消除（AEC）', u.aec), check('降噪（NS）', u.ns), check('自动增益（AGC）', u.agc)]),
      u.pre, u.hint,
      el('div', { class: 'mv-actions-row' }, [button('刷新设备', loadAudio), button('保存', saveAudio, 'primary')]),
    ]);
  }

  // A device select: "系统默认", the listed devices, and a stored id that
  // is not listed (so a save never changes it silently).
  function fillDevices(select, devices, current) {
    var opts = [['', '系统默认']];
    (devices || []).forEach(function (d) {
      opts.push([str(d.id), str(d.name) || str(d.id)]);
    });
    var cur = str(current);
    if (cur && !opts.some(function (o) {
      return o[0] === cur;
    })) opts.push([cur, cur + '（当前，未在列表）']);
    setOptions(select, opts, cur);
  }

  function fillAudio() {
    var u = w.audio;
    var au = (snap && snap.audio) || {};
    var lists = audioLists || {};
    fillDevices(u.mic, lists.mics, au.micId);
    fillDevices(u.speaker, lists.speakers, au.speakerId);
    fillDevices(u.ring, lists.speakers, au.ringSpeakerId);
    u.aec.checked = !!au.aec;
    u.ns.checked = !!au.ns;
    u.agc.checked = !!au.agc;
    var pre = audioLists ? audioLists.preprocessSupported !== false : au.preprocessSupported !== false;
    [u.aec, u.ns, u.agc].forEach(function (b) {
      b.disabled = !pre;
    });
    u.pre.textContent = pre ? '' : '本构建没有音频处理（回声消除、降噪、自动增益不可用）。';
    u.hint.textContent = audioLists && !audioLists.ready ? '音频设备仍在枚举中（音频服务可能未就绪），稍后重试。' : '';
  }

  function loadAudio() {
    var s = sdk();
    if (!s || !connected()) return;
    s.listAudioDevices().then(function (res) {
      audioLists = res || {};
      fillAudio();
    }, function (e) {
      failed('枚举音频设备失败：', e);
    });
  }

  function saveAudio() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('保存失败：', util.notConnected());
    var u = w.audio;
    s.setAudioConfig({ micId: u.mic.value, speakerId: u.speaker.value, ringSpeakerId: u.ring.value, aec: u.aec.checked, ns: u.ns.checked, agc: u.agc.checked })
      .then(function () {
        toast('音频配置已保存', 'ok');
      }, function (e) {
        actionFailed('保存失败：', e);
      });
  }

  // -- video
  function videoCard() {
    var u = (w.video = {});
    u.enabled = el('input', { type: 'checkbox', name: 'videoEnabled' });
    u.camera = el('select', { name: 'cameraId' });
    u.width = textInput({ name: 'width', inputmode: 'numeric', placeholder: '640' });
    u.height = textInput({ name: 'height', inputmode: 'numeric', placeholder: '480' });
    u.fps = textInput({ name: 'fps', inputmode: 'numeric', placeholder: '25' });
    u.bitrate = textInput({ name: 'bitrateKbps', inputmode: 'numeric', placeholder: '512' });
    u.hint = el('div', { class: 'hint' });
    return card('视频', [
      check('启用视频通话', u.enabled),
      el('div', { class: 'mv-grid' }, [field('摄像头', u.camera, 'mv-wide'), field('宽', u.width), field('高', u.height),
        field('帧率', u.fps), field('码率（kbps）', u.bitrate)]),
      u.hint,
      el('div', { class: 'mv-actions-row' }, button('保存', saveVideo, 'primary')),
    ]);
  }

  function fillVideo() {
    var u = w.video;
    var vd = (snap && snap.video) || {};
    var cams = cameraList || {};
    u.enabled.checked = !!vd.enabled;
    // the camera id that means no camera, as the phone names it
    var off = typeof vd.cameraDisabled === 'string' && vd.cameraDisabled ? vd.cameraDisabled : 'disabled';
    var opts = [['', '系统默认'], [off, '禁用摄像头']];
    (cams.cameras || []).forEach(function (c) {
      opts.push([str(c.id), str(c.name) || str(c.id)]);
    });
    var cur = str(vd.cameraId);
    if (cur && !opts.some(function (o) {
      return o[0] === cur;
    })) opts.push([cur, cur + '（当前，未在列表）']);
    setOptions(u.camera, opts, cur);
    u.width.value = vd.width ? String(vd.width) : '';
    u.height.value = vd.height ? String(vd.height) : '';
    u.fps.value = vd.fps ? String(vd.fps) : '';
    u.bitrate.value = vd.bitrateKbps ? String(vd.bitrateKbps) : '';
    var supported = cameraList ? cams.supported !== false : vd.supported !== false;
    var camOK = cameraList ? cams.cameraSupported !== false : vd.cameraSupported !== false;
    u.camera.disabled = !camOK;
    u.hint.textContent = camOK ? '' : supported ? '本平台没有摄像头采集后端，视频只能接不能发。' : '本构建未包含视频。';
  }

  function loadCameras() {
    var s = sdk();
    if (!s || !connected()) return;
    s.listVideoDevices().then(function (res) {
      cameraList = res || {};
      fillVideo();
    }, function (e) {
      failed('枚举摄像头失败：', e);
    });
  }

  function saveVideo() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('保存失败：', util.notConnected());
    var u = w.video;
    var id = u.camera.value;
    var cam = ((cameraList && cameraList.cameras) || []).filter(function (c) {
      return str(c.id) === id;
    })[0];
    s.setVideoConfig({
      enabled: u.enabled.checked,
      cameraId: id,
      cameraName: cam ? str(cam.name) : '',
      width: num(u.width.value, 640),
      height: num(u.height.value, 480),
      fps: num(u.fps.value, 25),
      bitrateKbps: num(u.bitrate.value, 512),
    }).then(function () {
      toast('视频配置已保存（摄像头/参数从下一通电话生效）', 'ok');
      reload();
    }, function (e) {
      actionFailed('保存失败：', e);
    });
  }

  // -- log
  function logCard() {
    var u = (w.log = {});
    u.level = el('select', { name: 'level' });
    setOptions(u.level, LEVELS, 'info');
    u.dir = textInput({ name: 'dir', placeholder: '留空 = 默认目录' });
    u.file = el('input', { type: 'checkbox', name: 'file' });
    u.sipTrace = el('input', { type: 'checkbox', name: 'sipTrace' });
    return card('日志', [
      el('div', { class: 'mv-grid' }, [field('级别', u.level), field('目录', u.dir, 'mv-wide')]),
      el('div', { class: 'mv-checks' }, [check('写入日志文件', u.file), check('记录 SIP 信令（含报文全文）', u.sipTrace)]),
      el('div', { class: 'mv-actions-row' }, button('保存', saveLog, 'primary')),
    ]);
  }

  function fillLog() {
    var u = w.log;
    var l = (snap && snap.log) || {};
    u.level.value = LEVELS.some(function (x) {
      return x[0] === l.level;
    }) ? l.level : 'info';
    u.dir.value = str(l.dir);
    u.file.checked = !!l.file;
    u.sipTrace.checked = !!l.sipTrace;
  }

  function saveLog() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('保存失败：', util.notConnected());
    var u = w.log;
    s.setLogConfig({ level: u.level.value, dir: u.dir.value.trim(), file: u.file.checked, sipTrace: u.sipTrace.checked }).then(function () {
      toast('日志配置已保存（写文件/控制台需重启）', 'ok');
    }, function (e) {
      actionFailed('保存失败：', e);
    });
  }

  // -- application
  function appCard() {
    var u = (w.app = {});
    u.autoStart = el('input', { type: 'checkbox', name: 'autoStart', onchange: toggleAutoStart });
    u.port = textInput({ name: 'wsPort', inputmode: 'numeric', placeholder: '8765' });
    u.remote = el('input', { type: 'checkbox', name: 'allowRemote' });
    u.portHint = el('div', { class: 'hint mv-porthint' });
    // Pages on other machines must send the phone's access token.
    u.token = el('div', { class: 'hint mv-token text', hidden: true });
    return card('应用', [
      check('开机自动启动', u.autoStart),
      el('div', { class: 'mv-grid' }, [field('网页接口端口', u.port)]),
      check('允许远程连接', u.remote),
      el('div', { class: 'hint mv-warn', text: REMOTE_WARNING.replace('确定开启？', '') }),
      u.portHint,
      u.token,
      el('div', { class: 'mv-actions-row' }, [button('保存端口', savePort, 'primary'), button('立即重启程序', restart, 'danger')]),
    ]);
  }

  function fillApp() {
    var u = w.app;
    var ws = (snap && snap.ws) || {};
    u.autoStart.checked = !!(snap && snap.autoStart);
    u.port.value = ws.port ? String(ws.port) : '';
    u.remote.checked = !!ws.allowRemote;
    u.token.hidden = !(typeof ws.token === 'string' && ws.token);
    u.token.textContent = u.token.hidden ? '' : '远程网页的访问令牌：' + ws.token;
    u.portHint.textContent = ws.actualPort ? '当前进程实际监听：' + ws.actualPort + '（改端口需重启后生效）' : '改端口需重启后生效';
  }

  // -- pages of other origins that may drive the phone
  function originsCard() {
    var u = (w.origins = {});
    u.list = el('textarea', { name: 'allowedOrigins', rows: 4, spellcheck: 'false', placeholder: 'http://127.0.0.1:8600' });
    return card('允许的网页来源', [
      field('每行一个来源（协议://主机[:端口]）', u.list, 'mv-wide'),
      el('div', { class: 'hint', text: '列出的网页可以通过 SDK 控制本软电话；保存后立即生效，无需重启。本机控制台自身始终允许。' }),
      el('div', { class: 'mv-actions-row' }, [button('保存网页来源', saveOrigins, 'primary')]),
    ]);
  }

  function fillOrigins() {
    var list = (snap && snap.ws && snap.ws.allowedOrigins) || [];
    w.origins.list.value = list.join('\n');
  }

  function saveOrigins() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('保存失败：', util.notConnected());
    var list = w.origins.list.value.split(/\r?\n/).map(function (x) {
      return x.trim();
    }).filter(Boolean);
    s.setAllowedOrigins(list).then(function (res) {
      var saved = (res && res.allowedOrigins) || list;
      if (snap) snap.ws = Object.assign({}, snap.ws, { allowedOrigins: saved });
      fillOrigins();
      toast('允许的网页来源已保存（立即生效）', 'ok');
    }, function (e) {
      actionFailed('保存失败：', e);
    });
  }

  function toggleAutoStart() {
    var s = sdk();
    var on = w.app.autoStart.checked;
    if (!s || !connected()) {
      w.app.autoStart.checked = !on;
      return actionFailed('设置失败：', util.notConnected());
    }
    s.setAutoStart(on).then(function () {
      if (snap) snap.autoStart = on;
      toast(on ? '已开启开机自启' : '已关闭开机自启', 'ok');
    }, function (e) {
      actionFailed('设置失败：', e);
      reload();
    });
  }

  function savePort() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('保存失败：', util.notConnected());
    var u = w.app;
    var text = u.port.value.trim();
    var port = /^\d+$/.test(text) ? parseInt(text, 10) : NaN;
    if (!(port >= 1 && port <= 65535)) return toast('端口必须在 1–65535', 'err');
    var wasRemote = !!(snap && snap.ws && snap.ws.allowRemote);
    var ask = u.remote.checked && !wasRemote ? ui.confirm('允许远程连接？', REMOTE_WARNING) : Promise.resolve(true);
    ask.then(function (yes) {
      if (!yes) {
        u.remote.checked = false;
        return;
      }
      var remote = u.remote.checked;
      return s.setWSPort(port, remote).then(function (res) {
        var r = res || {};
        if (snap) snap.ws = Object.assign({}, snap.ws, { port: r.port || port, allowRemote: !!r.allowRemote, actualPort: r.actualPort || (snap.ws && snap.ws.actualPort) });
        fillApp();
        if (!r.restartRequired) return toast('没有变化');
        toast('已保存，重启后生效', 'ok');
        return ui.confirm('重启后生效', '新端口 ' + (r.port || port) + (r.allowRemote ? '（允许远程连接）' : '（仅本机）') + ' 重启后生效。现在重启软电话吗？')
          .then(function (now) {
            if (now) doRestart();
          });
      }, function (e) {
        actionFailed('保存失败：', e);
      });
    });
  }

  function doRestart() {
    var s = sdk();
    if (!s) return;
    s.restartApp().then(function () {
      toast('正在重启，页面稍后会断开', 'ok');
    }, function (e) {
      actionFailed('重启失败：', e);
    });
  }

  function restart() {
    if (!connected()) return actionFailed('重启失败：', util.notConnected());
    ui.confirm('重启程序', '软电话会退出并立即重启，通话会被挂断。继续？').then(function (yes) {
      if (yes) doRestart();
    });
  }

  // -- update
  function updateCard() {
    var u = (w.update = {});
    u.version = el('div', { class: 'mv-line' });
    u.url = textInput({ name: 'updateUrl', placeholder: 'https://…' });
    u.appId = textInput({ name: 'appId' });
    u.interval = textInput({ name: 'intervalMinutes', inputmode: 'numeric', placeholder: '5' });
    u.prerelease = el('input', { type: 'checkbox', name: 'prerelease' });
    u.hint = el('div', { class: 'hint' });
    u.result = el('div', { class: 'mv-line' });
    return card('更新', [
      u.version,
      el('div', { class: 'mv-grid' }, [field('更新站点', u.url, 'mv-wide'), field('应用 ID', u.appId), field('检查间隔（分钟）', u.interval)]),
      check('接受预览版', u.prerelease),
      u.hint, u.result,
      el('div', { class: 'mv-actions-row' }, [button('保存更新配置', saveUpdate, 'primary'), button('立即检查', checkNow), button('使用主站点', usePrimary)]),
    ]);
  }

  function updateHint(up) {
    var x = up || {};
    w.update.hint.textContent = x.url ? '软电话将每 ' + (x.intervalMinutes || 5) + ' 分钟检查一次 ' + x.url + '（应用 ' + str(x.appId) + '）。' : '更新站点为空 = 不自动检查。';
  }

  function fillUpdate() {
    var u = w.update;
    var up = (snap && snap.update) || {};
    var st = store.state;
    var version = (snap && snap.version) || st.version || '';
    var os = (snap && snap.os) || st.os || '';
    var arch = (snap && snap.arch) || st.arch || '';
    u.version.textContent = '当前版本：' + (version || '—') + (os || arch ? '（' + [os, arch].filter(Boolean).join('/') + '）' : '');
    u.url.value = str(up.url);
    u.appId.value = str(up.appId);
    u.interval.value = up.intervalMinutes ? String(up.intervalMinutes) : '';
    u.prerelease.checked = !!up.prerelease;
    updateHint(up);
  }

  function saveUpdate() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('保存失败：', util.notConnected());
    var u = w.update;
    var n = num(u.interval.value, 5);
    var interval = n < 1 ? 5 : Math.min(n, 1440);
    u.interval.value = String(interval);
    var cfg = { url: u.url.value.trim(), appId: u.appId.value.trim(), intervalMinutes: interval, prerelease: u.prerelease.checked };
    s.setUpdateConfig(cfg).then(function () {
      if (snap) snap.update = Object.assign({}, snap.update, cfg);
      updateHint(cfg);
      toast('更新配置已保存', 'ok');
      diagChanged(snap);
    }, function (e) {
      actionFailed('保存失败：', e);
    });
  }

  function checkNow() {
    var s = sdk();
    if (!s || !connected()) return actionFailed('检查失败：', util.notConnected());
    toast('正在检查更新…');
    s.checkUpdateNow().then(function (res) {
      var r = res || {};
      var text = str(r.text);
      w.update.result.textContent = '检查结果：' + text + (r.latestVersion ? '（最新 ' + r.latestVersion + '）' : '');
      toast(text || '检查完成', 'ok');
    }, function (e) {
      actionFailed('检查失败：', e);
    });
  }

  function usePrimary() {
    var site = str(store.state.updatePrimarySite);
    if (!site) return toast('未获取到主站点信息', 'err');
    w.update.url.value = site;
  }

  function fillAll() {
    fillAccount(snap && snap.account);
    fillAudio();
    fillVideo();
    fillLog();
    fillApp();
    fillOrigins();
    fillUpdate();
  }

  function reload() {
    var s = sdk();
    if (!s || !connected()) return;
    s.getConfig().then(function (res) {
      snap = res || {};
      fillAll();
      diagChanged(snap);
    }, function (e) {
      failed('读取配置失败：', e);
    });
  }

  function mount(section) {
    append(clear(section), el('div', { class: 'grid mv-cards mv-settings' }, [accountCard(), audioCard(), videoCard(), logCard(), appCard(), originsCard(), updateCard()]));
    store.on('audio.ready', function () {
      if (connected()) loadAudio();
    });
    store.on('config', function () {
      if (v.shown) reload();
    });
  }

  SipApp.views.settings = {
    mount: mount,
    show: function () {
      v.shown = true;
      reload();
      loadAudio();
      loadCameras();
    },
    hide: function () {
      v.shown = false;
    },
    parseSlaves: parseSlaves
  };
})();
