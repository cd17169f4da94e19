/*
 * sip-phone-bootstrap.js: the small loader applications ship instead of the
 * SDK. It finds the running phone on this machine (probing its ports,
 * starting it through a launch link when none runs), loads the SDK that
 * phone serves, and keeps the connection across restarts, port changes and
 * updates, moving the application onto a fresh SDK instance whenever the
 * phone's build changes. Served at /sdk/sip-phone-bootstrap.js (types in
 * sip-phone-bootstrap.d.ts). Works as a plain script (global
 * SipPhoneBootstrap) and as a CommonJS module.
 *
 * A loader that has found a phone stays with that instance: the phone's
 * status names it ("instanceId", made once per instance folder), and a
 * reconnection takes a phone found by the scan or restarted on the port
 * only when it names the same instance. Another phone met on the way (a
 * second slot, or another user's program answering as the phone) is only
 * told to `onOtherPhone`, so that the page may offer it to the user; the
 * SDK is loaded only from the bound instance. Option `searchPorts: false`
 * keeps the loader on the one address it is given (the console served by
 * the phone knows its port).
 *
 * The access token (option `token`) is for a phone on another machine
 * only: such a phone is reached at the host and port the page names, never
 * searched for, and only that address gets the token. A phone on this
 * machine needs none, so the ports probed on loopback never see it.
 *
 *   var phone = SipPhoneBootstrap.connect({ sipUri: 'sip://1001:pw@pbx:5060', onClient: render, onError: showWhy });
 *   phone.on('call.established', show);
 *   phone.ready.then(function () { return phone.dial('1002'); });
 *
 * `ready` resolves at the first connection and does not reject while the
 * loader keeps looking (only closing the loader rejects it); each failed
 * attempt to find, load or connect to the phone goes to `onError` with its
 * reason. Until the SDK is loaded, its methods on the facade return a
 * promise rejected with code "not_connected" that says why.
 */
(function (root, factory) {
  var api = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root) root.SipPhoneBootstrap = api;
})(typeof window !== 'undefined' ? window : typeof globalThis !== 'undefined' ? globalThis : this, function (root) {
  'use strict';

  var DEFAULT_HTTP_PORT = 8765;
  var PORT_PROBE_MAX = 10;
  var PORT_PROBE_TIMEOUT = 500;
  var SCAN_STEP_INTERVAL = 50;
  var RECONNECT_BASE_INTERVAL = 1000;
  var RECONNECT_MAX_INTERVAL = 4000;
  var RESTART_CLOSE_CODE = 4409;
  var RESTART_RECONNECT_BASE = 500;
  var RESTART_RECONNECT_MAX = 5000;
  var RESTART_WAIT_MAX = 120000;
  var LAUNCH_WAIT_ATTEMPTS = 30;
  var LAUNCH_WAIT_INTERVAL = 500;
  var AUTO_LAUNCH_WAIT_ATTEMPTS = 8;
  var LAUNCH_IFRAME_LIFETIME = 1000;
  var DEFAULT_WS_URL = 'ws://127.0.0.1:' + DEFAULT_HTTP_PORT + '/ws';

  // The SDK's methods that answer with a promise, as the facade offers them
  // before the SDK is loaded (sip-phone-sdk.js; the facade's own members
  // aside).
  var SDK_REQUESTS = [
    'dial', 'answer', 'hangup', 'hold', 'unhold', 'muteMic', 'muteSpeaker', 'setMicGain', 'setSpeakerVolume',
    'sendDTMF', 'setVideo', 'setAutoAnswer', 'register', 'unregister', 'getState', 'getBuildInfo', 'getCallPanel',
    'getAgentState', 'ctiAction', 'listAgents', 'consult', 'consultThreeWay', 'transfer', 'consultTransfer',
    'monitor', 'takeover', 'exitThreeWay', 'stopMonitor', 'finishConsult', 'finishConference', 'whisper',
    'stopWhisper', 'intervene', 'intercept', 'leave', 'resume', 'setIdle', 'setBusy', 'setAgentBusy', 'setWork',
    'addConferenceMembers', 'removeConferenceMembers', 'setConferenceMemberMuted', 'setConferenceMemberDeafened',
    'setConferenceMemberVideoMuted', 'exportContacts', 'importContacts', 'listContacts', 'saveContact',
    'deleteContacts', 'setContactsStarred', 'clearContacts', 'downloadContacts', 'exportContactsJSON',
    'importContactsJSON', 'importContactsFile', 'importContactsFromFile', 'queryCallLog', 'deleteCallLog',
    'clearCallLog', 'getConfig', 'setAccount', 'listAudioDevices', 'listVideoDevices', 'setAudioConfig',
    'setVideoConfig', 'setLogConfig', 'setWSPort', 'setAllowedOrigins', 'setAutoStart', 'restartApp',
    'notifyUpdate', 'setUpdateConfig', 'updateStatus', 'startUpdate', 'cancelUpdate', 'applyUpdate',
    'checkUpdateNow', 'rotateVideo', 'mirrorVideo',
  ];

  // Page-wide: shared by every connect() of the page.
  var page = { lastLaunchUri: null, currentSipUri: null, launchAttempted: false };

  function consoleLog(msg) {
    if (typeof console !== 'undefined') console.log('[bootstrap] ' + msg);
  }

  function sleep(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  function errorText(e) {
    return e && e.message ? e.message : String(e);
  }

  // The phone answers, but refuses pages of this origin: the user allows
  // them in the phone's question when one is on its screen ("asking"), or
  // in its console's settings (the only way once the user refused the page
  // there, "refused").
  function originRefused(base, question) {
    var origin = typeof location !== 'undefined' && location && location.origin ? location.origin : '';
    var settings = '在软电话控制台 ' + String(base).replace(/\/+$/, '') + '/settings 的“允许的网页来源”中加入此来源';
    var how =
      question === 'asking'
        ? '：请在软电话弹出的询问中选择“允许”，或' + settings
        : question === 'refused'
          ? '：软电话用户已拒绝此来源；如需允许，请' + settings
          : '：请' + settings;
    var err = new Error('此网页未获软电话允许' + (origin ? '（' + origin + '）' : '') + how);
    // one code per cause: being asked, refused by the user, not listed
    err.code = question === 'asking' ? 'origin_pending' : question === 'refused' ? 'origin_refused' : 'origin_not_allowed';
    return err;
  }

  function hasDocument() {
    return typeof document !== 'undefined' && !!document && typeof document.createElement === 'function';
  }

  // "ws://host:port/ws" -> "http://host:port"; "wss" -> "https".
  function httpFromWs(url) {
    var s = String(url || DEFAULT_WS_URL);
    try {
      var u = new URL(s);
      var scheme = u.protocol === 'wss:' ? 'https:' : u.protocol === 'ws:' ? 'http:' : u.protocol;
      return (scheme + '//' + u.host).replace(/\/+$/, '');
    } catch (e) {
      return s.replace(/^ws/i, 'http').replace(/^(https?:\/\/[^\/?#]*).*$/i, '$1').replace(/\/+$/, '');
    }
  }

  function portOf(url, fallback) {
    try {
      var u = new URL(url);
      if (u.port) return parseInt(u.port, 10);
    } catch (e) {
      /* no port to read */
    }
    return fallback;
  }

  // A loopback host as a URL names it: 127.x.x.x, ::1 (bracketed or not,
  // also IPv4-mapped) and localhost with its subdomains.
  function isLoopbackHost(host) {
    var h = String(host || '').toLowerCase().replace(/^\[|\]$/g, '');
    if (h === 'localhost' || /\.localhost$/.test(h) || h === '::1') return true;
    if (/^::ffff:(127\.|7f[0-9a-f]{2}:)/.test(h)) return true;
    return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
  }

  // The token for the phone at `url` (an HTTP root or a WebSocket address):
  // none on loopback.
  function tokenFor(url, token) {
    if (!token) return undefined;
    var host;
    try {
      host = new URL(url).hostname;
    } catch (e) {
      return undefined;
    }
    return isLoopbackHost(host) ? undefined : token;
  }

  function hostOf(base) {
    try {
      return new URL(base).hostname;
    } catch (e) {
      return '127.0.0.1';
    }
  }

  function withPort(url, port) {
    try {
      var u = new URL(url);
      u.port = String(port);
      var s = u.toString();
      // an HTTP root keeps no trailing slash
      return /^https?:/i.test(s) && u.pathname === '/' && !/\/$/.test(url) ? s.replace(/\/$/, '') : s;
    } catch (e) {
      return url;
    }
  }

  // A launch link with its password shown as "***" (authority and query).
  function maskLink(link) {
    var s = String(link == null ? '' : link);
    // the user information ends at the authority's last "@"
    var m = /^([a-z][a-z0-9+.-]*:\/\/)([^\/?#]*)([\s\S]*)$/i.exec(s);
    if (m) {
      var auth = m[2];
      var at = auth.lastIndexOf('@');
      var colon = at >= 0 ? auth.slice(0, at).indexOf(':') : -1;
      if (colon >= 0) auth = auth.slice(0, colon) + ':***' + auth.slice(at);
      s = m[1] + auth + m[3];
    }
    return s.replace(/([?&]password=)[^&#]*/gi, '$1***');
  }

  function decode(s) {
    try {
      return decodeURIComponent(s);
    } catch (e) {
      return s;
    }
  }

  // The phone on `base`: {kind: "phone", version, buildTime}, {kind:
  // "refused"} (the phone, refusing this page's origin), {kind: "occupied"}
  // (something else answers) or {kind: "free"}.
  function probePhone(base, token) {
    var url = String(base).replace(/\/+$/, '') + '/api/status';
    if (token) url += '?token=' + encodeURIComponent(token);
    var ctrl = typeof AbortController !== 'undefined' ? new AbortController() : null;
    var timer = setTimeout(function () {
      if (ctrl) ctrl.abort();
    }, PORT_PROBE_TIMEOUT);
    var limit = new Promise(function (resolve) {
      setTimeout(function () {
        resolve({ kind: 'free' });
      }, PORT_PROBE_TIMEOUT + 50);
    });
    var probe = fetch(url, { cache: 'no-store', signal: ctrl ? ctrl.signal : undefined })
      .then(function (res) {
        if (res.status === 403) {
          return res.text().then(function (text) {
            if (text !== 'origin not allowed') return { kind: 'occupied' };
            return { kind: 'refused', question: (res.headers && res.headers.get('X-Origin-Question')) || 'none' };
          });
        }
        if (!res.ok) return { kind: 'occupied' };
        return res.text().then(function (text) {
          var body;
          try {
            body = JSON.parse(text);
          } catch (e) {
            return { kind: 'free' };
          }
          if (body && typeof body === 'object' && typeof body.version === 'string' && body.version) {
            return {
              kind: 'phone',
              version: body.version,
              buildTime: typeof body.buildTime === 'string' ? body.buildTime : '',
              instanceId: typeof body.instanceId === 'string' ? body.instanceId : '',
              slot: typeof body.slot === 'number' ? body.slot : null,
            };
          }
          return { kind: 'occupied' };
        });
      })
      .catch(function () {
        return { kind: 'free' };
      });
    return Promise.race([probe, limit]).then(function (r) {
      clearTimeout(timer);
      return r;
    });
  }

  function rootFor(protocol, host, port) {
    var h = host.indexOf(':') >= 0 && host.charAt(0) !== '[' ? '[' + host + ']' : host;
    return protocol + '//' + h + ':' + port;
  }

  // Whether a probe's phone is the instance `want` names (any, when none).
  function isInstance(r, want) {
    return r.kind === 'phone' && (!want || r.instanceId === want);
  }

  function foundOf(base, r) {
    return { httpBase: base, version: r.version, buildTime: r.buildTime, instanceId: r.instanceId || '', slot: r.slot };
  }

  // Ports start to start+9 on `host`, 50 ms apart; the first phone found
  // (with `instanceId`: the first naming that instance, the others told to
  // `onOther`). A scan carries no token; a phone that refuses this page
  // ends it with that refusal.
  function scanPorts(host, start, options) {
    var o = options || {};
    var protocol = o.protocol || 'http:';
    var port = start;
    var last = start + PORT_PROBE_MAX - 1;
    function step() {
      if (port > last || port > 65535) return Promise.resolve(null);
      var base = rootFor(protocol, host, port);
      return probePhone(base).then(function (r) {
        if (isInstance(r, o.instanceId)) {
          var f = foundOf(base, r);
          f.port = port;
          return f;
        }
        if (r.kind === 'phone' && typeof o.onOther === 'function') o.onOther(foundOf(base, r));
        if (r.kind === 'refused') throw originRefused(base, r.question);
        port++;
        if (port > last || port > 65535) return null;
        return sleep(SCAN_STEP_INTERVAL).then(step);
      });
    }
    return step();
  }

  // The first port of start..start+9 where nothing answers, else start.
  function findFreePort(host, start, options) {
    var o = options || {};
    var protocol = o.protocol || 'http:';
    var port = start;
    var last = Math.min(start + PORT_PROBE_MAX - 1, 65535);
    function step() {
      if (port > last) return Promise.resolve(start);
      return probePhone(rootFor(protocol, host, port)).then(function (r) {
        if (r.kind === 'free') return port;
        port++;
        return step();
      });
    }
    return step();
  }

  // The link to launch the phone with `listen` set to `port`; the account
  // and password move from the authority into the query (browsers block
  // sub-resource links with credentials).
  function buildLaunchUri(link, port) {
    var s = String(link);
    var u = null;
    try {
      u = new URL(s);
      if (!u.host) u = null;
    } catch (e) {
      u = null;
    }
    if (!u) return s + (s.indexOf('?') >= 0 ? '&' : '?') + 'listen=' + port;
    var entries = [];
    u.searchParams.forEach(function (v, k) {
      entries.push([k, v]);
    });
    var has = function (k) {
      return entries.some(function (e) {
        return e[0] === k;
      });
    };
    if (u.username && !has('account')) entries.push(['account', decode(u.username)]);
    if (u.password && !has('password')) entries.push(['password', decode(u.password)]);
    if (!has('listen')) entries.push(['listen', String(port)]);
    var query = entries
      .map(function (e) {
        return encodeURIComponent(e[0]) + '=' + encodeURIComponent(e[1]);
      })
      .join('&');
    return u.protocol + '//' + u.host + (query ? '?' + query : '');
  }

  function launch(link, logger) {
    (logger || consoleLog)('尝试拉起软电话：' + maskLink(link));
    page.launchAttempted = true;
    if (!hasDocument()) return;
    var frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.src = link;
    (document.body || document.documentElement).appendChild(frame);
    setTimeout(function () {
      if (frame.parentNode) frame.parentNode.removeChild(frame);
    }, LAUNCH_IFRAME_LIFETIME);
  }

  // Polls `base` every 500 ms until a phone answers (with `instanceId`:
  // that instance).
  function waitForPhone(base, attempts, token, instanceId) {
    var left = attempts || LAUNCH_WAIT_ATTEMPTS;
    function step() {
      return probePhone(base, token).then(function (r) {
        if (isInstance(r, instanceId)) return foundOf(base, r);
        if (r.kind === 'refused') throw originRefused(base, r.question);
        left--;
        if (left <= 0) throw coded('等待软电话启动超时', 'connect_timeout');
        return sleep(LAUNCH_WAIT_INTERVAL).then(step);
      });
    }
    return step();
  }

  function userActive() {
    var ua = typeof navigator !== 'undefined' && navigator ? navigator.userActivation : null;
    return !!(ua && ua.isActive);
  }

  // An error with the code a page acts on (the SDK's codes).
  function coded(message, code) {
    return Object.assign(new Error(message), { code: code });
  }

  // Makes sure a phone runs; resolves {httpBase, version, buildTime}.
  function ensurePhoneWith(options, allowLaunch, logger) {
    var o = options || {};
    var wsUrl = o.url || DEFAULT_WS_URL;
    var base = (o.httpUrl || httpFromWs(wsUrl)).replace(/\/+$/, '');
    var protocol = /^https:/i.test(base) ? 'https:' : 'http:';
    var host = hostOf(base);
    var start = portOf(wsUrl, DEFAULT_HTTP_PORT);
    // A phone on another machine: the named address only, with the token.
    var remote = !isLoopbackHost(host);
    // The instance this page is bound to, once it found one: no other is taken.
    var want = o.instanceId || '';
    var sawOther = false;
    function other(info) {
      sawOther = true;
      if (typeof o.onOtherPhone !== 'function') return;
      try {
        o.onOtherPhone(info);
      } catch (e) {
        (logger || consoleLog)('onOtherPhone 回调异常：' + errorText(e));
      }
    }
    function notRunning(why) {
      if (!sawOther) return why;
      return why + '；本机另有其他软电话实例在运行，未切换到它（此页只连接它已连接过的实例）';
    }
    return probePhone(base, remote ? o.token : undefined).then(function (r) {
      if (isInstance(r, want)) return foundOf(base, r);
      if (r.kind === 'phone') other(foundOf(base, r));
      if (r.kind === 'refused') throw originRefused(base, r.question);
      if (remote) throw coded('远程软电话未响应：' + base + '（远程地址不扫描端口、不拉起）', 'connect_failed');
      // Only this address: launched on its port when a link allows it.
      var scan =
        o.searchPorts === false
          ? Promise.resolve(null)
          : scanPorts(host, start, { protocol: protocol, instanceId: want, onOther: other });
      var gone = o.searchPorts === false ? '软电话未在 ' + base + ' 运行' : '软电话未运行';
      return scan.then(function (found) {
        if (found) return foundOf(found.httpBase, found);
        if (!allowLaunch) throw coded(notRunning(gone + '（本轮已尝试过拉起，只做探测重连）'), 'connect_failed');
        var link = o.sipUri || page.currentSipUri;
        if (!link) throw coded(notRunning(gone + '且未提供 sipUri，无法拉起'), 'connect_failed');
        var free = o.searchPorts === false ? Promise.resolve(portOf(base, start)) : findFreePort(host, start, { protocol: protocol });
        return free.then(function (port) {
          var uri = buildLaunchUri(link, port);
          var target = rootFor(protocol, host, port);
          page.lastLaunchUri = uri;
          launch(uri, logger);
          return waitForPhone(target, AUTO_LAUNCH_WAIT_ATTEMPTS, undefined, want).catch(function (err) {
            if (typeof o.onLaunchBlocked === 'function') {
              try {
                o.onLaunchBlocked({ uri: uri, httpBase: target, reason: userActive() ? 'launch_failed' : 'no_user_gesture' });
              } catch (e) {
                (logger || consoleLog)('onLaunchBlocked 回调异常：' + errorText(e));
              }
            }
            throw err;
          });
        });
      });
    });
  }

  function ensurePhone(options) {
    return ensurePhoneWith(options, true, null);
  }

  function fingerprintOf(version, buildTime) {
    return (version || '') + '|' + (buildTime || '');
  }

  // Adds the SDK script of `base` to the page; resolves with the class.
  function loadScript(base, fingerprint) {
    var src = base + '/sdk/sip-phone-sdk.js?v=' + encodeURIComponent(fingerprint);
    return new Promise(function (resolve, reject) {
      if (!hasDocument()) return reject(coded('加载 SDK 失败：' + src, 'sdk_load_failed'));
      var s = document.createElement('script');
      s.src = src;
      s.async = true;
      s.onload = function () {
        resolve(root && root.SipPhoneSDK);
      };
      s.onerror = function () {
        if (s.parentNode) s.parentNode.removeChild(s);
        reject(coded('加载 SDK 失败：' + src, 'sdk_load_failed'));
      };
      (document.head || document.documentElement).appendChild(s);
    });
  }

  function load(options) {
    var o = options || {};
    return ensurePhone(o).then(function (p) {
      return loadScript(p.httpBase, fingerprintOf(p.version, p.buildTime)).then(function (client) {
        return { client: client, version: p.version, buildTime: p.buildTime, httpBase: p.httpBase };
      });
    });
  }

  function setLaunchUri(uri) {
    page.currentSipUri = uri ? String(uri) : null;
    return page.currentSipUri;
  }

  function launchFromGesture() {
    if (!page.lastLaunchUri) return false;
    launch(page.lastLaunchUri, null);
    return true;
  }

  var OWN_OPTIONS = [
    'url', 'httpUrl', 'sipUri', 'token', 'onClient', 'onError', 'onLaunchBlocked', 'onOtherPhone', 'logger',
    'searchPorts', 'instanceId',
  ];

  function connect(options) {
    var o = options || {};
    var log = typeof o.logger === 'function' ? o.logger : consoleLog;
    var sdkOptions = {};
    Object.keys(o).forEach(function (k) {
      if (OWN_OPTIONS.indexOf(k) < 0) sdkOptions[k] = o[k];
    });
    if (o.sipUri) page.currentSipUri = String(o.sipUri);

    var st = {
      wsUrl: o.url || DEFAULT_WS_URL,
      httpBase: (o.httpUrl || httpFromWs(o.url || DEFAULT_WS_URL)).replace(/\/+$/, ''),
      fingerprint: null,
      // the instance this loader stays with: the first it loads from
      instanceId: o.instanceId ? String(o.instanceId) : '',
      version: '',
      buildTime: '',
      instance: null,
      gen: 0,
      reloading: false,
      reconnecting: false,
      waitingRestart: false,
      stopped: false,
      restartPending: false,
      everConnected: false,
      toldFirst: false,
      // why the phone is not reached, since the last connection
      lastError: null,
      listeners: [],
      props: {},
      video: { on: false, options: null, instance: null },
    };

    var readySettle = {};
    var ready = new Promise(function (resolve, reject) {
      readySettle.resolve = resolve;
      readySettle.reject = reject;
    });
    var readyDone = false;
    ready.catch(function () {});
    function resolveReady() {
      if (readyDone) return;
      readyDone = true;
      readySettle.resolve(facade);
    }
    // Only closing the loader rejects `ready`: failures go to onError.
    function rejectReady(err) {
      if (readyDone) return;
      readyDone = true;
      readySettle.reject(err);
    }

    // Each failure goes to onError; the first before any connection is logged.
    function failed(err) {
      if (!st.everConnected && !st.toldFirst) log('初始连接失败：' + errorText(err) + '，转入后台重试（探测/扫描/拉起）');
      st.toldFirst = true;
      st.lastError = err;
      if (typeof o.onError !== 'function') return;
      try {
        o.onError(err);
      } catch (e) {
        log('onError 回调异常：' + errorText(e));
      }
    }

    // What the SDK's methods answer while no SDK is loaded.
    function notConnected() {
      if (st.stopped) return Object.assign(new Error('引导器已关闭'), { code: 'closed' });
      var why = st.lastError ? errorText(st.lastError) : '正在查找软电话';
      var err = Object.assign(new Error('尚未连接软电话：' + why), { code: 'not_connected' });
      if (st.lastError) err.cause = st.lastError;
      return err;
    }

    // Connects the instance; an attempt that fails is told to onError,
    // while its "disconnected" drives the loops.
    function connectInstance(inst) {
      inst.connect().then(null, function (e) {
        if (st.stopped || inst !== st.instance || (e && e.code === 'destroyed')) return;
        failed(e);
      });
    }

    function ensureOpts() {
      return {
        url: st.wsUrl,
        httpUrl: st.httpBase,
        sipUri: page.currentSipUri,
        token: o.token,
        onLaunchBlocked: o.onLaunchBlocked,
        onOtherPhone: onOther,
        searchPorts: o.searchPorts,
        instanceId: st.instanceId,
      };
    }

    // Another phone than the bound instance, once per address and instance
    // until the next connection.
    var toldOther = {};
    function onOther(info) {
      var key = info.httpBase + '|' + info.instanceId;
      if (toldOther[key]) return;
      toldOther[key] = true;
      log('发现其他软电话实例（' + info.httpBase + (info.slot != null ? '，实例 ' + info.slot : '') + '），本页保持原实例');
      if (typeof o.onOtherPhone !== 'function') return;
      try {
        o.onOtherPhone(info);
      } catch (e) {
        log('onOtherPhone 回调异常：' + errorText(e));
      }
    }

    function adopt(found) {
      st.httpBase = found.httpBase.replace(/\/+$/, '');
      var port = portOf(st.httpBase, null);
      if (port) st.wsUrl = withPort(st.wsUrl, port);
      if (!st.instanceId && found.instanceId) st.instanceId = found.instanceId;
    }

    function callClient() {
      if (typeof o.onClient !== 'function') return;
      try {
        o.onClient(facade, { version: st.version, buildTime: st.buildTime });
      } catch (e) {
        log('onClient 回调异常：' + errorText(e));
      }
    }

    // Step 4: a new SDK instance in place of the old one.
    function makeInstance() {
      st.gen++;
      var gen = st.gen;
      var old = st.instance;
      st.instance = null;
      if (old) old.destroy();
      var SDK = root && root.SipPhoneSDK;
      if (typeof SDK !== 'function') throw coded('SDK 未加载：sip-phone-sdk.js 未注入 SipPhoneSDK', 'sdk_load_failed');
      // The launch link stays the loader's: the SDK gets no sipUri of it.
      var opts = Object.assign({}, sdkOptions, { url: st.wsUrl, autoReconnect: false });
      var token = tokenFor(st.wsUrl, o.token);
      if (token) opts.token = token;
      var inst = new SDK(opts);
      Object.keys(st.props).forEach(function (k) {
        if (k !== 'url') inst[k] = st.props[k];
      });
      st.listeners.forEach(function (l) {
        inst.on(l[0], l[1]);
      });
      inst.on('connected', function () {
        if (gen !== st.gen || st.stopped) return;
        st.everConnected = true;
        st.lastError = null;
        resolveReady();
        st.restartPending = false;
        page.launchAttempted = false;
        toldOther = {};
        checkBuild();
        restoreVideo();
      });
      inst.on('disconnected', function (info) {
        if (gen !== st.gen || st.stopped) return;
        onDisconnect(info || {});
      });
      st.instance = inst;
      connectInstance(inst);
      return inst;
    }

    // Step 3.
    function loadAndCreate(found) {
      if (st.stopped) return Promise.resolve();
      adopt(found);
      st.version = found.version || '';
      st.buildTime = found.buildTime || '';
      st.fingerprint = fingerprintOf(st.version, st.buildTime);
      return loadScript(st.httpBase, st.fingerprint).then(function () {
        if (st.stopped) return;
        log('已加载 SDK v' + st.version + ' build=' + (st.buildTime || '—') + '（' + st.httpBase + '）');
        makeInstance();
        callClient();
      });
    }

    // Step 5: after each connection, a changed build reloads the SDK. A
    // check that gets no answer (a phone still starting up, a busy machine)
    // or whose SDK does not load is tried again, after 1 s, 2 s, then every
    // 4 s, for as long as the connection lasts; the next connection checks
    // anew. Giving up would leave the page on the old build's SDK until the
    // next disconnection.
    function checkBuild() {
      if (st.reloading) return;
      st.reloading = true;
      var delay = RECONNECT_BASE_INTERVAL;
      function done() {
        st.reloading = false;
      }
      function connectedNow() {
        return !st.stopped && !!st.instance && st.instance.connected;
      }
      function again(why) {
        if (!connectedNow()) return done();
        log('检查 SDK 构建未成功（' + why + '），' + delay + 'ms 后重试');
        var wait = delay;
        delay = Math.min(delay * 2, RECONNECT_MAX_INTERVAL);
        sleep(wait).then(step);
      }
      function step() {
        if (!connectedNow()) return done();
        probePhone(st.httpBase, tokenFor(st.httpBase, o.token))
          .then(function (r) {
            if (st.stopped) return done();
            if (r.kind !== 'phone') return again(r.kind === 'free' ? '状态查询未得到答复' : '状态查询的答复不是软电话的');
            if (!isInstance(r, st.instanceId)) {
              // Something else holds the port now: its SDK is not loaded,
              // and the connection is dropped for the search of our own.
              log('状态查询的答复来自其他软电话实例，断开并重新查找原实例');
              onOther(foundOf(st.httpBase, r));
              done();
              if (st.instance) st.instance.close();
              return;
            }
            var fp = fingerprintOf(r.version, r.buildTime);
            if (fp === st.fingerprint) {
              log('已连接软电话 v' + r.version + ' build=' + (r.buildTime || '—') + '，SDK 无变化');
              return done();
            }
            log('检测到新构建（' + st.fingerprint + ' → ' + fp + '），重新加载 SDK');
            return loadScript(st.httpBase, fp).then(
              function () {
                if (st.stopped) return done();
                st.fingerprint = fp;
                st.version = r.version;
                st.buildTime = r.buildTime;
                makeInstance();
                log('SDK 已热更新：v' + st.version + ' build=' + (st.buildTime || '—'));
                callClient();
                done();
              },
              function (e) {
                again(errorText(e));
              },
            );
          })
          .catch(function (e) {
            log('检查 SDK 构建失败：' + errorText(e));
            done();
          });
      }
      step();
    }

    // Step 6.
    function restoreVideo() {
      var v = st.video;
      var inst = st.instance;
      if (!v.on || !inst || v.instance === inst) return;
      inst.subscribeVideo(v.options).then(
        function () {
          if (st.instance === inst) v.instance = inst;
          log('已恢复视频订阅');
        },
        function (e) {
          log('恢复视频订阅失败：' + errorText(e));
        },
      );
    }

    // Step 7.
    function onDisconnect(info) {
      if (info.code === RESTART_CLOSE_CODE) {
        st.restartPending = true;
        log('应用正在重启（' + (info.reason || 'restart') + '），只做原端口重连');
        waitSamePort();
        return;
      }
      if (st.restartPending) {
        waitSamePort();
        return;
      }
      reconnectLoop();
    }

    // Step 8: a restarting phone comes back on its own port.
    function waitSamePort() {
      if (st.waitingRestart || st.stopped) return;
      st.waitingRestart = true;
      var deadline = Date.now() + RESTART_WAIT_MAX;
      var delay = RESTART_RECONNECT_BASE;
      var occupied = 0;
      function fallBack(msg) {
        st.waitingRestart = false;
        st.restartPending = false;
        log(msg);
        reconnectLoop();
      }
      function step() {
        if (st.stopped) {
          st.waitingRestart = false;
          return;
        }
        sleep(delay).then(function () {
          if (st.stopped) {
            st.waitingRestart = false;
            return;
          }
          probePhone(st.httpBase, tokenFor(st.httpBase, o.token)).then(function (r) {
            if (st.stopped) {
              st.waitingRestart = false;
              return;
            }
            if (r.kind === 'phone' && !isInstance(r, st.instanceId)) {
              onOther(foundOf(st.httpBase, r));
              r = { kind: 'occupied' };
            }
            if (r.kind === 'phone') {
              st.waitingRestart = false;
              // A phone that answers but then refuses the socket goes to the
              // normal loop, which backs off, instead of waiting here again.
              st.restartPending = false;
              var inst = st.instance;
              if (inst) {
                inst.url = st.wsUrl;
                connectInstance(inst);
              } else {
                loadAndCreate(foundOf(st.httpBase, r)).catch(function (e) {
                  log('加载 SDK 失败：' + errorText(e));
                  failed(e);
                  reconnectLoop();
                });
              }
              return;
            }
            occupied = r.kind === 'occupied' ? occupied + 1 : 0;
            if (occupied >= 3) return fallBack('原端口已被其他服务占用，回到常规流程（探测/扫描/拉起）');
            if (Date.now() >= deadline) return fallBack('等待重启超时，回到常规流程（探测/扫描/拉起）');
            delay = Math.min(delay * 2, RESTART_RECONNECT_MAX);
            step();
          });
        });
      }
      step();
    }

    // Step 9: find the phone again, backing off 1 s, 2 s, then every 4 s, so
    // that a phone started again is found within 5 s however long it was away.
    function reconnectLoop() {
      if (st.reconnecting || st.stopped) return;
      st.reconnecting = true;
      var delay = RECONNECT_BASE_INTERVAL;
      function attempt() {
        if (st.stopped) {
          st.reconnecting = false;
          return;
        }
        ensurePhoneWith(ensureOpts(), !page.launchAttempted, log)
          .then(function (found) {
            if (st.stopped) {
              st.reconnecting = false;
              return;
            }
            adopt(found);
            log('软电话已就绪（' + st.httpBase + '），重连并检查 SDK 构建');
            st.reconnecting = false;
            if (!st.instance) return loadAndCreate(found);
            st.instance.url = st.wsUrl;
            connectInstance(st.instance);
          })
          .catch(function (e) {
            if (st.stopped) {
              st.reconnecting = false;
              return;
            }
            log('断线重连未成功（' + errorText(e) + '），' + delay + 'ms 后重试');
            failed(e);
            var wait = delay;
            delay = Math.min(delay * 2, RECONNECT_MAX_INTERVAL);
            sleep(wait).then(attempt);
          });
      }
      attempt();
    }

    function stop() {
      st.stopped = true;
      st.gen++;
      var inst = st.instance;
      st.instance = null;
      if (inst) inst.destroy();
      rejectReady(Object.assign(new Error('引导器已关闭'), { code: 'closed' }));
    }

    var own = {
      ready: ready,
      on: function (event, fn) {
        st.listeners.push([event, fn]);
        if (st.instance) st.instance.on(event, fn);
        return facade;
      },
      off: function (event, fn) {
        st.listeners = st.listeners.filter(function (l) {
          return !(l[0] === event && l[1] === fn);
        });
        if (st.instance) st.instance.off(event, fn);
        return facade;
      },
      connect: function () {
        if (st.instance) return st.instance.connect();
        return ready.then(function () {
          return st.instance ? st.instance.connect() : undefined;
        });
      },
      close: stop,
      destroy: stop,
      subscribeVideo: function (opts) {
        var v = st.video;
        v.on = true;
        v.options = opts;
        v.instance = st.instance;
        var inst = st.instance;
        if (!inst) return Promise.reject(notConnected());
        return inst.subscribeVideo(opts).then(
          function (res) {
            return res;
          },
          function (err) {
            if (v.options === opts) {
              v.on = false;
              v.options = null;
              v.instance = null;
            }
            throw err;
          },
        );
      },
      unsubscribeVideo: function () {
        st.video = { on: false, options: null, instance: null };
        if (!st.instance) return Promise.resolve({ remote: false, local: false });
        return st.instance.unsubscribeVideo();
      },
    };

    var facade = new Proxy(
      {},
      {
        get: function (_t, prop) {
          if (prop === 'videoSubscribed') return st.video.on;
          if (Object.prototype.hasOwnProperty.call(own, prop)) return own[prop];
          var inst = st.instance;
          if (inst) {
            var v = inst[prop];
            return typeof v === 'function' ? v.bind(inst) : v;
          }
          return beforeLoad(prop);
        },
        set: function (_t, prop, value) {
          st.props[prop] = value;
          if (st.instance && prop !== 'url') st.instance[prop] = value;
          return true;
        },
        has: function (_t, prop) {
          if (prop === 'videoSubscribed' || Object.prototype.hasOwnProperty.call(own, prop)) return true;
          if (st.instance) return prop in st.instance;
          return Object.prototype.hasOwnProperty.call(st.props, prop) || Object.prototype.hasOwnProperty.call(early, prop);
        },
      },
    );

    // The SDK's members before it is loaded: its requests reject with the
    // reason, the rest answer as a disconnected instance would.
    var early = {
      connected: function () {
        return false;
      },
      httpBase: function () {
        return st.httpBase;
      },
      url: function () {
        return st.wsUrl;
      },
      videoTransforms: function () {
        return function () {
          return { remote: { rotation: 0, mirror: false }, local: { rotation: 0, mirror: false } };
        };
      },
      clearVideo: function () {
        return function () {};
      },
    };
    SDK_REQUESTS.forEach(function (name) {
      early[name] = function () {
        return function () {
          return Promise.reject(notConnected());
        };
      };
    });
    function beforeLoad(prop) {
      if (Object.prototype.hasOwnProperty.call(st.props, prop)) return st.props[prop];
      if (typeof prop === 'string' && Object.prototype.hasOwnProperty.call(early, prop)) return early[prop]();
      return undefined;
    }

    // Step 2, in the background.
    ensurePhoneWith(ensureOpts(), !page.launchAttempted, log)
      .then(function (found) {
        return loadAndCreate(found);
      })
      .catch(function (e) {
        if (st.stopped) return;
        failed(e);
        reconnectLoop();
      });

    return facade;
  }

  return {
    DEFAULT_HTTP_PORT: DEFAULT_HTTP_PORT,
    PORT_PROBE_MAX: PORT_PROBE_MAX,
    PORT_PROBE_TIMEOUT: PORT_PROBE_TIMEOUT,
    SCAN_STEP_INTERVAL: SCAN_STEP_INTERVAL,
    RECONNECT_BASE_INTERVAL: RECONNECT_BASE_INTERVAL,
    RECONNECT_MAX_INTERVAL: RECONNECT_MAX_INTERVAL,
    RESTART_CLOSE_CODE: RESTART_CLOSE_CODE,
    RESTART_RECONNECT_BASE: RESTART_RECONNECT_BASE,
    RESTART_RECONNECT_MAX: RESTART_RECONNECT_MAX,
    RESTART_WAIT_MAX: RESTART_WAIT_MAX,
    LAUNCH_WAIT_ATTEMPTS: LAUNCH_WAIT_ATTEMPTS,
    LAUNCH_WAIT_INTERVAL: LAUNCH_WAIT_INTERVAL,
    AUTO_LAUNCH_WAIT_ATTEMPTS: AUTO_LAUNCH_WAIT_ATTEMPTS,
    ensurePhone: ensurePhone,
    load: load,
    connect: connect,
    setLaunchUri: setLaunchUri,
    launchFromGesture: launchFromGesture,
    probePhone: probePhone,
    scanPorts: scanPorts,
    findFreePort: findFreePort,
    buildLaunchUri: buildLaunchUri,
    waitForPhone: waitForPhone,
    maskLink: maskLink,
  };
});
