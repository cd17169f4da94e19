/*
 * sip-phone-sdk.js: the browser-side client of the phone's web control
 * protocol. Served by the phone at /sdk/sip-phone-sdk.js (types beside it in
 * sip-phone-sdk.d.ts). Works as a plain script (sets the global SipPhoneSDK)
 * and as a CommonJS module (exports the class).
 *
 *   var phone = new SipPhoneSDK({ url: 'ws://127.0.0.1:8765/ws' });
 *   phone.on('call.established', function (d) { ... });
 *   phone.connect().then(function () { return phone.dial('1002'); });
 *
 * Every request resolves with the response's data or rejects with an Error
 * whose message is the phone's text and whose code is its error code.
 * Requests pending when the connection closes reject with "连接已断开";
 * those made while disconnected reject at once with "尚未连接软电话".
 */
(function (root, factory) {
  var SipPhoneSDK = factory(root);
  if (typeof module === 'object' && module && module.exports) module.exports = SipPhoneSDK;
  if (root) root.SipPhoneSDK = SipPhoneSDK;
})(typeof window !== 'undefined' ? window : typeof globalThis !== 'undefined' ? globalThis : this, function (root) {
  'use strict';

  var DEFAULT_WS_URL = 'ws://127.0.0.1:8765/ws';
  var DEFAULT_HTTP_BASE = 'http://127.0.0.1:8765';
  var HEARTBEAT_INTERVAL = 25000;
  var LAUNCH_IFRAME_LIFETIME = 3000;
  // Reconnection: the first wait after a close, doubled after each attempt
  // that does not open, up to the ceiling, so that a phone that is back is
  // found within 5 s however long it was away.
  var RECONNECT_DELAY = 500;
  var RECONNECT_MAX_DELAY = 4000;
  // An opening handshake that has not finished by then is given up, so that
  // every attempt settles, also against a port that never answers.
  var CONNECT_TIMEOUT = 10000;
  // Limit of the status look-up that tells a refused page from an absent phone.
  var STATUS_PROBE_TIMEOUT = 1000;
  var LOG_PREFIX = '[sip-phone-sdk] ';

  var MSG_NOT_CONNECTED = '尚未连接软电话';
  var MSG_DISCONNECTED = '连接已断开';
  var MSG_DESTROYED = 'SDK 实例已销毁';
  var MSG_UNKNOWN = '未知错误';

  // How a page whose origin the phone refuses is told, and how to mend it.
  // `question` is what the phone's desktop does about it ("X-Origin-Question"):
  // "asking" (its question is on the screen), "refused" (the user refused
  // the page there) or anything else (nobody is asked).
  function originRefusedText(base, question) {
    var origin = root && root.location && root.location.origin ? root.location.origin : '';
    var settings = '在软电话控制台 ' + String(base).replace(/\/+$/, '') + '/settings 的“允许的网页来源”中加入此来源';
    var how =
      question === 'asking'
        ? '：请在软电话弹出的询问中选择“允许”，或' + settings
        : question === 'refused'
          ? '：软电话用户已拒绝此来源；如需允许，请' + settings
          : '：请' + settings;
    return '此网页未获软电话允许' + (origin ? '（' + origin + '）' : '') + how;
  }
  // One code per cause: the user is being asked, the user refused the
  // page, or nobody is asked (the origin is not listed).
  function originRefusedCode(question) {
    return question === 'asking' ? 'origin_pending' : question === 'refused' ? 'origin_refused' : 'origin_not_allowed';
  }

  function sdkError(message, code) {
    var err = new Error(message || MSG_UNKNOWN);
    if (code !== undefined) err.code = code;
    return err;
  }

  // A parameter of the wrong type is refused before anything is sent, with
  // the parameter's name, as the phone refuses it.
  function badParam(name, want) {
    return Promise.reject(sdkError('参数 ' + name + ' 应为' + want, 'invalid_params'));
  }
  function isText(v) {
    return typeof v === 'string' || (typeof v === 'number' && isFinite(v));
  }
  function isPlainObject(v) {
    return !!v && typeof v === 'object' && !Array.isArray(v);
  }
  function absent(v) {
    return v === undefined || v === null;
  }
  function isTextList(v) {
    return Array.isArray(v) && v.every(isText);
  }
  function isCount(v) {
    return typeof v === 'number' && isFinite(v) && Math.floor(v) === v && v >= 0;
  }
  function isNumber(v) {
    return typeof v === 'number' && isFinite(v);
  }
  var TRUE_FALSE = ' true 或 false';
  // A patch object: absent, or an object whose members are of the given
  // types ('string', 'boolean', 'integer', 'array'), no other keys but the
  // read-only ones of the snapshot it may come from. The name of the first
  // member that is not, or null. A 'device' is a device's id text.
  function badMember(patch, types, readOnly) {
    if (absent(patch)) return null;
    var keys = Object.keys(patch);
    for (var i = 0; i < keys.length; i++) {
      var k = keys[i];
      var v = patch[k];
      var t = types[k];
      if (!t) {
        if (readOnly && readOnly.indexOf(k) >= 0) continue;
        return { name: k, want: '已知的参数名（未知参数）' };
      }
      if (absent(v)) continue;
      var kind = t === 'device' ? 'string' : t;
      if (kind === 'integer' ? !(isNumber(v) && Math.floor(v) === v) : kind === 'array' ? !Array.isArray(v) : typeof v !== kind)
        return { name: k, want: { string: '文本', device: '设备 ID 文本', boolean: TRUE_FALSE, integer: '整数', array: '列表' }[t] };
    }
    return null;
  }
  function checkPatch(patch, types, readOnly) {
    if (!absent(patch) && !isPlainObject(patch)) return badParam('patch', '对象');
    var bad = badMember(patch, types, readOnly);
    return bad ? badParam(bad.name, bad.want) : null;
  }

  function hasDocument() {
    return typeof document !== 'undefined' && !!document && typeof document.createElement === 'function';
  }

  function defaultUrl() {
    var loc = root && root.location;
    if (loc && (loc.protocol === 'http:' || loc.protocol === 'https:') && loc.host) {
      return 'ws://' + loc.host + '/ws';
    }
    return DEFAULT_WS_URL;
  }

  function isPositive(n) {
    return typeof n === 'number' && isFinite(n) && n > 0;
  }

  function trimmed(v) {
    return String(v == null ? '' : v).trim();
  }

  // A launch link with its password masked, for logs.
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

  // The account a "sip://" or "sips://" launch link logs in with, or null.
  function parseSipUri(link) {
    var u;
    try {
      u = new URL(String(link));
    } catch (e) {
      return null;
    }
    var scheme = u.protocol.toLowerCase();
    if ((scheme !== 'sip:' && scheme !== 'sips:') || !u.hostname) return null;
    var q = u.searchParams;
    var host = u.hostname;
    if (host.charAt(0) === '[' && host.charAt(host.length - 1) === ']') host = host.slice(1, -1);
    var port = u.port ? parseInt(u.port, 10) : scheme === 'sips:' ? 5061 : 5060;
    var account = u.username ? decode(u.username) : q.get('account') || '';
    var password = u.password ? decode(u.password) : q.get('password') || '';
    var transport = scheme === 'sips:' ? 'tls' : (q.get('transport') || 'udp').toLowerCase();
    if (!account) return null;
    return { server: host, port: port, account: account, password: password, transport: transport };
  }

  function readTransform(t) {
    t = t || {};
    var rotation = Number(t.rotation) || 0;
    return { rotation: ((rotation % 360) + 360) % 360, mirror: !!t.mirror };
  }

  function readTransforms(t) {
    t = t || {};
    return { remote: readTransform(t.remote), local: readTransform(t.local) };
  }

  // ---- video renderer: one per channel, drawing decoded JPEG frames into an
  // off-screen canvas whose capture stream feeds the video element.
  function VideoRenderer(el, opts) {
    this.el = el;
    this.fps = isPositive(opts.fps) ? opts.fps : 30;
    this.onStats = typeof opts.onStats === 'function' ? opts.onStats : null;
    this.transform = { rotation: 0, mirror: false };
    this.busy = false;
    this.destroyed = false;
    this.canvas = document.createElement('canvas');
    this.canvas.width = 2;
    this.canvas.height = 2;
    this.ctx = this.canvas.getContext('2d');
    this.stream = typeof this.canvas.captureStream === 'function' ? this.canvas.captureStream(this.fps) : null;
    this.resetStats();
    this.paintBlack();
    if (el && this.stream) {
      try {
        el.muted = true;
        el.srcObject = this.stream;
        var p = el.play && el.play();
        if (p && typeof p.catch === 'function') p.catch(function () {});
      } catch (e) {
        /* an element that cannot play keeps its own source */
      }
    }
  }

  VideoRenderer.prototype.resetStats = function () {
    this.statStart = 0;
    this.statFrames = 0;
    this.statBytes = 0;
  };

  VideoRenderer.prototype.paintBlack = function () {
    if (!this.ctx) return;
    this.ctx.fillStyle = '#000';
    this.ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
  };

  VideoRenderer.prototype.setTransform = function (t) {
    this.transform = readTransform(t);
  };

  VideoRenderer.prototype.clear = function () {
    this.paintBlack();
    this.resetStats();
  };

  VideoRenderer.prototype.push = function (blob, size) {
    if (this.destroyed || this.busy || !this.ctx) return;
    if (typeof createImageBitmap !== 'function') return;
    var self = this;
    this.busy = true;
    createImageBitmap(blob).then(
      function (img) {
        self.busy = false;
        if (!self.destroyed) self.draw(img, size);
        if (img.close) img.close();
      },
      function () {
        self.busy = false;
      },
    );
  };

  VideoRenderer.prototype.draw = function (img, size) {
    var rot = this.transform.rotation;
    var swap = rot === 90 || rot === 270;
    var w = swap ? img.height : img.width;
    var h = swap ? img.width : img.height;
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
      if (this.el && this.el.style) this.el.style.aspectRatio = w + ' / ' + h;
    }
    var c = this.ctx;
    c.save();
    c.fillStyle = '#000';
    c.fillRect(0, 0, w, h);
    c.translate(w / 2, h / 2);
    c.rotate((rot * Math.PI) / 180);
    if (this.transform.mirror) c.scale(-1, 1);
    c.drawImage(img, -img.width / 2, -img.height / 2);
    c.restore();
    this.stats(size, img.width, img.height);
  };

  VideoRenderer.prototype.stats = function (size, width, height) {
    var now = Date.now();
    if (!this.statStart) this.statStart = now;
    this.statFrames++;
    this.statBytes += size || 0;
    var elapsed = now - this.statStart;
    if (elapsed >= 1000) {
      var s = {
        fps: Math.round((this.statFrames * 1000) / elapsed),
        kbps: Math.round((this.statBytes * 8) / elapsed),
        width: width,
        height: height,
      };
      this.statStart = now;
      this.statFrames = 0;
      this.statBytes = 0;
      if (this.onStats) {
        try {
          this.onStats(s);
        } catch (e) {
          console.error(LOG_PREFIX + '事件回调异常', 'video.stats', e);
        }
      }
    }
  };

  VideoRenderer.prototype.unrotate = function () {
    if (this.el && this.el.style) this.el.style.aspectRatio = '';
  };

  VideoRenderer.prototype.destroy = function () {
    this.destroyed = true;
    if (this.stream) {
      this.stream.getTracks().forEach(function (t) {
        t.stop();
      });
    }
    if (this.el && this.el.srcObject === this.stream) this.el.srcObject = null;
  };

  // ---- the SDK
  function SipPhoneSDK(options) {
    if (!(this instanceof SipPhoneSDK)) return new SipPhoneSDK(options);
    var o = options || {};
    this.url = o.url || defaultUrl();
    this.token = o.token || '';
    this.sipUri = o.sipUri || '';
    this.unregisterOnDisconnect = !!o.unregisterOnDisconnect;
    this.autoReconnect = o.autoReconnect !== false;
    this.reconnectDelay =
      typeof o.reconnectDelay === 'number' && o.reconnectDelay >= 0 ? o.reconnectDelay : RECONNECT_DELAY;
    this.autoAnswer = o.autoAnswer;

    this._nextId = 1;
    this._pending = new Map();
    this._handlers = new Map();
    this._renderers = { remote: null, local: null };
    this._routingInstalled = false;
    this._videoActive = false;
    this._videoParams = null;
    this._transforms = readTransforms(null);
    this._liveCalls = new Map();
    this._ws = null;
    this._connecting = null;
    this._closed = false;
    this._destroyed = false;
    this._connected = false;
    this._heartbeat = null;
    this._reconnectTimer = null;
    this._retries = 0;
    this._everOpened = false;
    this._launchTried = false;

    this._updateConfig = {};
    if (o.updateUrl !== undefined) this._updateConfig.url = trimmed(o.updateUrl);
    if (o.updateAppId !== undefined) this._updateConfig.appId = trimmed(o.updateAppId);
    if (o.updateIntervalMinutes !== undefined) this._updateConfig.intervalMinutes = Math.round(Number(o.updateIntervalMinutes) || 0);
    if (o.updatePrerelease !== undefined) this._updateConfig.prerelease = !!o.updatePrerelease;
  }

  Object.defineProperty(SipPhoneSDK.prototype, 'connected', {
    get: function () {
      return this._connected;
    },
  });

  Object.defineProperty(SipPhoneSDK.prototype, 'httpBase', {
    get: function () {
      try {
        var u = new URL(this.url);
        return (u.protocol === 'wss:' ? 'https://' : 'http://') + u.host;
      } catch (e) {
        return DEFAULT_HTTP_BASE;
      }
    },
  });

  // The WebSocket address with the access token, when one is given.
  SipPhoneSDK.prototype._socketUrl = function () {
    if (!this.token) return this.url;
    return this.url + (this.url.indexOf('?') >= 0 ? '&' : '?') + 'token=' + encodeURIComponent(this.token);
  };

  SipPhoneSDK.prototype._httpUrl = function (path) {
    var u = this.httpBase + path;
    if (this.token) u += (u.indexOf('?') >= 0 ? '&' : '?') + 'token=' + encodeURIComponent(this.token);
    return u;
  };

  // ---- lifecycle
  // One attempt at a time: a second call while one is under way gets its
  // promise. An attempt left behind (closed, or for another address) is
  // given up for a new one, and its promise settles with the new one's.
  SipPhoneSDK.prototype.connect = function () {
    if (this._destroyed) return Promise.reject(sdkError(MSG_DESTROYED, 'destroyed'));
    this._closed = false;
    if (this._reconnectTimer) {
      clearTimeout(this._reconnectTimer);
      this._reconnectTimer = null;
    }
    if (this._ws && this._connected) return Promise.resolve();
    var target = this._socketUrl();
    var prev = this._connecting;
    if (prev && !prev.abandoned && prev.target === target) return prev.promise;
    if (prev) this._dropAttempt(prev);
    var self = this;
    var attempt = { target: target, ws: null, timer: null, abandoned: false, timedOut: false };
    attempt.promise = new Promise(function (resolve, reject) {
      attempt.resolve = resolve;
      attempt.reject = reject;
    });
    if (prev) attempt.promise.then(prev.resolve, prev.reject);
    this._connecting = attempt;
    var ws;
    try {
      ws = new WebSocket(target);
    } catch (e) {
      this._connecting = null;
      attempt.reject(sdkError('无法连接软电话：' + (e && e.message ? e.message : String(e)), 'connect_failed'));
      this._scheduleReconnect();
      return attempt.promise;
    }
    ws.binaryType = 'arraybuffer';
    attempt.ws = ws;
    this._ws = ws;
    attempt.timer = setTimeout(function () {
      attempt.timer = null;
      if (self._connecting !== attempt) return;
      attempt.timedOut = true;
      try {
        ws.close();
      } catch (e) {
        /* the close event follows all the same */
      }
    }, CONNECT_TIMEOUT);
    ws.onopen = function () {
      if (self._ws !== ws) return;
      clearTimeout(attempt.timer);
      self._connected = true;
      self._everOpened = true;
      self._retries = 0;
      self._startHeartbeat();
      if (self._connecting === attempt) self._connecting = null;
      self._emit('connected', undefined);
      self._afterConnected();
      attempt.resolve();
    };
    ws.onmessage = function (e) {
      if (self._ws !== ws) return;
      self._onMessage(e.data);
    };
    ws.onclose = function (e) {
      if (self._ws !== ws) return;
      clearTimeout(attempt.timer);
      self._onClose(ws, e, attempt);
    };
    ws.onerror = function () {
      /* the close event follows and does the work */
    };
    return attempt.promise;
  };

  // Lets go of an attempt that has not opened: its socket is closed unheard.
  SipPhoneSDK.prototype._dropAttempt = function (attempt) {
    clearTimeout(attempt.timer);
    if (this._connecting === attempt) this._connecting = null;
    var ws = attempt.ws;
    if (!ws) return;
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    if (this._ws === ws) this._ws = null;
    try {
      ws.close();
    } catch (e) {
      /* already closing */
    }
  };

  SipPhoneSDK.prototype._onClose = function (ws, e, attempt) {
    this._stopHeartbeat();
    this._connected = false;
    this._ws = null;
    this._rejectAll(MSG_DISCONNECTED, 'disconnected');
    var code = (e && e.code) || 0;
    var reason = (e && e.reason) || '';
    // not the words of a request cut off ("连接已断开"): this one was never sent
    if (this._everOpened) this._lostBecause = '上次连接已关闭（' + code + (reason ? ' ' + reason : '') + '）';
    var neverOpened = this._connecting === attempt;
    if (neverOpened) this._connecting = null;
    var self = this;
    this._emit('disconnected', { code: code, reason: reason });
    this._scheduleReconnect();
    if (!neverOpened) return;
    if (attempt.timedOut) {
      attempt.reject(sdkError('连接软电话超时（' + this.url + '）', 'connect_timeout'));
      return;
    }
    // The attempt never opened. A browser tells a refused upgrade from an
    // absent phone by neither code nor reason: the status document says
    // whether the phone is there and refuses this page's origin. Only an
    // absent phone is launched.
    this._originRefused().then(function (refused) {
      if (refused) {
        attempt.reject(sdkError(originRefusedText(self.httpBase, refused), originRefusedCode(refused)));
        return;
      }
      attempt.reject(sdkError('连接软电话失败（' + code + '）', 'connect_failed'));
      if (!self._closed && !self._destroyed && !self._everOpened && !self._launchTried && self.sipUri) {
        self._launchTried = true;
        self._launch(self.sipUri);
      }
    });
  };

  // Resolves false, or, when the phone answers and refuses this page's
  // origin, what its desktop does about it ("asking", "refused", "none").
  SipPhoneSDK.prototype._originRefused = function () {
    if (typeof fetch !== 'function') return Promise.resolve(false);
    var ctrl = typeof AbortController !== 'undefined' ? new AbortController() : null;
    var timer = setTimeout(function () {
      if (ctrl) ctrl.abort();
    }, STATUS_PROBE_TIMEOUT);
    return fetch(this._httpUrl('/api/status'), { cache: 'no-store', signal: ctrl ? ctrl.signal : undefined })
      .then(function (res) {
        if (res.status !== 403) return false;
        return res.text().then(function (text) {
          if (text !== 'origin not allowed') return false;
          return (res.headers && res.headers.get('X-Origin-Question')) || 'none';
        });
      })
      .catch(function () {
        return false;
      })
      .then(function (refused) {
        clearTimeout(timer);
        return refused;
      });
  };

  // The wait before the next attempt: reconnectDelay, doubled after each
  // attempt that did not open, never above the ceiling (or reconnectDelay
  // when a page asks for a longer one).
  SipPhoneSDK.prototype._reconnectWait = function () {
    var base = this.reconnectDelay;
    var wait = base * Math.pow(2, Math.min(this._retries, 30));
    this._retries++;
    return Math.min(wait, Math.max(base, RECONNECT_MAX_DELAY));
  };

  SipPhoneSDK.prototype._scheduleReconnect = function () {
    if (this._closed || this._destroyed || !this.autoReconnect || this._reconnectTimer) return;
    var self = this;
    this._reconnectTimer = setTimeout(function () {
      self._reconnectTimer = null;
      if (self._closed || self._destroyed) return;
      self.connect().catch(function () {});
    }, this._reconnectWait());
  };

  SipPhoneSDK.prototype._launch = function (link) {
    if (!hasDocument()) return;
    var frame = document.createElement('iframe');
    frame.style.display = 'none';
    frame.src = link;
    (document.body || document.documentElement).appendChild(frame);
    setTimeout(function () {
      if (frame.parentNode) frame.parentNode.removeChild(frame);
    }, LAUNCH_IFRAME_LIFETIME);
  };

  SipPhoneSDK.prototype._startHeartbeat = function () {
    this._stopHeartbeat();
    var self = this;
    this._heartbeat = setInterval(function () {
      if (self._ws && self._ws.readyState === 1) {
        try {
          self._ws.send('{}');
        } catch (e) {
          /* the close event follows */
        }
      }
    }, HEARTBEAT_INTERVAL);
  };

  SipPhoneSDK.prototype._stopHeartbeat = function () {
    if (this._heartbeat) clearInterval(this._heartbeat);
    this._heartbeat = null;
  };

  SipPhoneSDK.prototype.close = function () {
    this._closed = true;
    if (this._reconnectTimer) {
      clearTimeout(this._reconnectTimer);
      this._reconnectTimer = null;
    }
    var ws = this._ws;
    this._connected = false;
    // an attempt under way ends with this close; a later connect() makes a new one
    if (this._connecting) this._connecting.abandoned = true;
    if (ws) {
      try {
        ws.close();
      } catch (e) {
        /* already closing */
      }
    }
  };

  SipPhoneSDK.prototype.destroy = function () {
    this.close();
    this._destroyed = true;
    this._stopHeartbeat();
    this._rejectAll(MSG_DESTROYED, 'destroyed');
    if (this._connecting) {
      var attempt = this._connecting;
      this._connecting = null;
      clearTimeout(attempt.timer);
      attempt.reject(sdkError(MSG_DESTROYED, 'destroyed'));
    }
    // The socket's late events must not reach anything any more.
    if (this._ws) {
      this._ws.onopen = this._ws.onmessage = this._ws.onclose = this._ws.onerror = null;
      this._ws = null;
    }
    this._handlers.clear();
    this._liveCalls.clear();
    this._destroyRenderer('remote');
    this._destroyRenderer('local');
    this._videoParams = null;
    this._videoActive = false;
  };

  SipPhoneSDK.prototype._rejectAll = function (message, code) {
    var pending = this._pending;
    this._pending = new Map();
    pending.forEach(function (p) {
      p.reject(sdkError(message, code));
    });
  };

  // ---- events
  SipPhoneSDK.prototype.on = function (event, fn) {
    if (typeof fn !== 'function') return this;
    var set = this._handlers.get(event);
    if (!set) {
      set = new Set();
      this._handlers.set(event, set);
    }
    set.add(fn);
    return this;
  };

  SipPhoneSDK.prototype.off = function (event, fn) {
    var set = this._handlers.get(event);
    if (set) {
      set.delete(fn);
      if (!set.size) this._handlers.delete(event);
    }
    return this;
  };

  SipPhoneSDK.prototype._call = function (event, fn, arg) {
    try {
      fn(arg);
    } catch (e) {
      console.error(LOG_PREFIX + '事件回调异常', event, e);
    }
  };

  // Raises a local or server event; "*" hears every one but the two
  // connection events.
  SipPhoneSDK.prototype._emit = function (event, data) {
    var self = this;
    var set = this._handlers.get(event);
    if (set) {
      Array.from(set).forEach(function (fn) {
        self._call(event, fn, data);
      });
    }
    if (event === 'connected' || event === 'disconnected') return;
    var all = this._handlers.get('*');
    if (all) {
      Array.from(all).forEach(function (fn) {
        self._call(event, fn, { event: event, data: data });
      });
    }
  };

  SipPhoneSDK.prototype._onMessage = function (data) {
    if (typeof ArrayBuffer !== 'undefined' && data instanceof ArrayBuffer) {
      this._onFrame(data);
      return;
    }
    if (typeof Blob !== 'undefined' && data instanceof Blob) {
      var self = this;
      data.arrayBuffer().then(function (buf) {
        if (!self._destroyed) self._onFrame(buf);
      });
      return;
    }
    if (typeof data !== 'string') return;
    var msg;
    try {
      msg = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    if (msg.type === 'event') {
      if (typeof msg.event !== 'string' || !msg.event) return;
      var payload = msg.data === undefined || msg.data === null ? {} : msg.data;
      if (msg.event === 'system.state') this._endLostCalls(payload);
      this._noteEvent(msg.event, payload);
      this._emit(msg.event, payload);
      return;
    }
    if (msg.id === undefined || msg.id === null) return;
    var p = this._pending.get(msg.id);
    if (!p) return;
    this._pending.delete(msg.id);
    if (msg.ok === true) {
      p.resolve(msg.data);
    } else {
      var e = msg.error && typeof msg.error === 'object' ? msg.error : {};
      p.reject(sdkError(typeof e.message === 'string' && e.message ? e.message : MSG_UNKNOWN, e.code));
    }
  };

  SipPhoneSDK.prototype._onFrame = function (buf) {
    if (!buf || buf.byteLength < 5) return;
    var view = new DataView(buf);
    var channel = view.getUint8(0) === 2 ? 'local' : 'remote';
    var seq = view.getUint32(1, false);
    var blob = new Blob([buf.slice(5)], { type: 'image/jpeg' });
    this._emit('video.frame', { channel: channel, seq: seq, blob: blob, size: buf.byteLength - 5 });
  };

  // Every live call the state no longer lists as live ended unheard (the
  // phone stopped or restarted, or the call ended while the connection was
  // down): the page hears "call.terminated" with the SDK's reason "lost",
  // before the state itself, so that the state's calls come last.
  SipPhoneSDK.prototype._endLostCalls = function (state) {
    var listed = new Map();
    var calls = state && Array.isArray(state.calls) ? state.calls : [];
    calls.forEach(function (c) {
      if (c && typeof c.id === 'string' && c.state !== 'terminated') listed.set(c.id, c);
    });
    var lost = [];
    this._liveCalls.forEach(function (c, id) {
      if (!listed.has(id)) lost.push(c);
    });
    this._liveCalls = listed;
    var self = this;
    lost.forEach(function (c) {
      self._emit('call.terminated', {
        callId: c.id,
        call: Object.assign({}, c, { state: 'terminated' }),
        reason: 'lost',
        missed: false,
      });
    });
  };

  // The calls a page has heard of and not heard the end of, by id.
  SipPhoneSDK.prototype._noteCall = function (event, data) {
    if (!data || typeof data !== 'object') return;
    var call = data.call && typeof data.call === 'object' ? data.call : null;
    var id = typeof data.callId === 'string' ? data.callId : call && typeof call.id === 'string' ? call.id : '';
    if (!id) return;
    if (event === 'call.terminated' || event === 'call.failed' || (call && call.state === 'terminated')) {
      this._liveCalls.delete(id);
    } else if (call && call.id === id) {
      this._liveCalls.set(id, call);
    }
  };

  // What the SDK itself follows in the server's events: the transforms
  // and the calls.
  SipPhoneSDK.prototype._noteEvent = function (event, data) {
    if (event.lastIndexOf('call.', 0) === 0 || event === 'cti.state') this._noteCall(event, data);
    if (event === 'video.transform') {
      this._setTransforms(data);
    } else if (event === 'system.state' && data && data.video) {
      this._setTransforms(data.video);
    }
  };

  SipPhoneSDK.prototype._setTransforms = function (t) {
    this._transforms = readTransforms(t);
    if (!this._videoActive) return;
    var r = this._renderers;
    if (r.remote) r.remote.setTransform(this._transforms.remote);
    if (r.local) r.local.setTransform(this._transforms.local);
  };

  // ---- requests
  SipPhoneSDK.prototype._request = function (method, params) {
    if (this._destroyed) return Promise.reject(sdkError(MSG_DESTROYED, 'destroyed'));
    var ws = this._ws;
    if (!ws || !this._connected) {
      // after a lost connection the request says why, as before the first one
      return Promise.reject(sdkError(MSG_NOT_CONNECTED + (this._lostBecause ? '：' + this._lostBecause : ''), 'not_connected'));
    }
    var id = this._nextId++;
    var self = this;
    return new Promise(function (resolve, reject) {
      self._pending.set(id, { resolve: resolve, reject: reject, method: method });
      try {
        // The phone reads the parameters of most methods and refuses a
        // request without them, so an object always goes along.
        ws.send(JSON.stringify({ id: id, method: method, params: params === undefined ? {} : params }));
      } catch (e) {
        self._pending.delete(id);
        reject(sdkError(e && e.message ? e.message : MSG_DISCONNECTED, 'send_failed'));
      }
    });
  };

  // What every connection is told before the page's own requests.
  SipPhoneSDK.prototype._afterConnected = function () {
    var self = this;
    var steps = Promise.resolve();
    if (this._videoParams) {
      var params = this._videoParams;
      steps = steps.then(function () {
        return self._request('video.subscribe', params.wire).then(
          function (res) {
            self._decorateSubscription(res, params);
          },
          function () {},
        );
      });
    }
    steps = steps.then(function () {
      return self._resendUpdateConfig();
    });
    steps = steps.then(function () {
      var u = self._request('system.setUnregisterOnDisconnect', { enabled: self.unregisterOnDisconnect }).catch(function () {});
      if (self.sipUri) self._applySipUri(self.sipUri);
      return u;
    });
    steps.then(function () {
      if (self.autoAnswer !== undefined && self.autoAnswer !== null) {
        self._request('system.setAutoAnswer', { enabled: !!self.autoAnswer }).catch(function () {});
      }
    });
  };

  SipPhoneSDK.prototype._applySipUri = function (link) {
    var want = parseSipUri(link);
    if (!want) {
      console.warn(LOG_PREFIX + 'sipUri 无法解析（应为 sip:// 或 sips:// 链接）', maskLink(link));
      return Promise.resolve();
    }
    var self = this;
    return this.getConfig()
      .then(
        function (cfg) {
          var a = (cfg && cfg.account) || {};
          var same =
            a.enabled === true &&
            a.server === want.server &&
            Number(a.port) === want.port &&
            String(a.transport || '').toLowerCase() === want.transport &&
            a.account === want.account &&
            (a.authUser || a.account) === want.account &&
            !(want.password && !a.passwordSet);
          return same;
        },
        function () {
          return false;
        },
      )
      .then(function (same) {
        if (same) return;
        var patch = {
          enabled: true,
          server: want.server,
          port: want.port,
          transport: want.transport,
          account: want.account,
          authUser: want.account,
        };
        if (want.password) patch.password = want.password;
        return self.setAccount(patch).catch(function (e) {
          console.warn(LOG_PREFIX + 'sipUri 注册应用失败', e && e.message ? e.message : e);
        });
      });
  };

  // ---- calls and registration
  SipPhoneSDK.prototype.dial = function (target, options) {
    if (!isText(target)) return badParam('target', '号码文本');
    if (!absent(options) && !isPlainObject(options)) return badParam('options', '对象');
    var o = options || {};
    if (!absent(o.name) && !isText(o.name)) return badParam('name', '文本');
    if (!absent(o.video) && typeof o.video !== 'boolean') return badParam('video', TRUE_FALSE);
    var p = { target: String(target == null ? '' : target), video: o.video === true };
    if (o.name !== undefined && o.name !== null && o.name !== '') p.name = String(o.name);
    return this._request('call.dial', p);
  };
  SipPhoneSDK.prototype.answer = function (options) {
    if (!absent(options) && !isPlainObject(options)) return badParam('options', '对象');
    var video = options ? options.video : undefined;
    if (!absent(video) && typeof video !== 'boolean') return badParam('video', TRUE_FALSE);
    return this._request('call.answer', { video: video === true });
  };
  SipPhoneSDK.prototype.hangup = function () {
    return this._request('call.hangup', {});
  };
  SipPhoneSDK.prototype.hold = function () {
    return this._request('call.mute', { muted: true });
  };
  SipPhoneSDK.prototype.unhold = function () {
    return this._request('call.mute', { muted: false });
  };
  SipPhoneSDK.prototype.muteMic = function (muted) {
    if (typeof muted !== 'boolean') return badParam('muted', TRUE_FALSE);
    return this._request('call.muteMic', { muted: muted });
  };
  SipPhoneSDK.prototype.muteSpeaker = function (muted) {
    if (typeof muted !== 'boolean') return badParam('muted', TRUE_FALSE);
    return this._request('call.muteSpeaker', { muted: muted });
  };
  SipPhoneSDK.prototype.setMicGain = function (percent) {
    if (!isNumber(percent)) return badParam('gain', ' 0–200 的百分比');
    return this._request('call.setMicGain', { gain: Math.round(percent) });
  };
  SipPhoneSDK.prototype.setSpeakerVolume = function (percent) {
    if (!isNumber(percent)) return badParam('speakerVolume', ' 0–100 的百分比');
    return this._request('call.setSpeakerVolume', { speakerVolume: Math.round(percent) });
  };
  SipPhoneSDK.prototype.sendDTMF = function (digit) {
    if (!isText(digit)) return badParam('digit', '单个按键字符（0-9 * # A-D）');
    return this._request('call.dtmf', { digit: String(digit) });
  };
  SipPhoneSDK.prototype.setVideo = function (enabled) {
    if (typeof enabled !== 'boolean') return badParam('enabled', TRUE_FALSE);
    return this._request('call.setVideo', { enabled: enabled });
  };
  SipPhoneSDK.prototype.setAutoAnswer = function (enabled) {
    if (typeof enabled !== 'boolean') return badParam('enabled', TRUE_FALSE);
    return this._request('system.setAutoAnswer', { enabled: enabled });
  };
  SipPhoneSDK.prototype.register = function () {
    return this._request('system.register', {});
  };
  SipPhoneSDK.prototype.unregister = function () {
    return this._request('system.unregister', {});
  };
  SipPhoneSDK.prototype.getState = function () {
    return this._request('system.getState', {});
  };
  SipPhoneSDK.prototype.getBuildInfo = function () {
    return this.getState().then(function (s) {
      s = s || {};
      return { version: s.version || '', buildTime: s.buildTime || '' };
    });
  };
  SipPhoneSDK.prototype.getCallPanel = function () {
    return this._request('system.getCallPanel', {});
  };
  SipPhoneSDK.prototype.getAgentState = function () {
    return this._request('system.getAgentState', {});
  };

  // ---- call-centre actions
  SipPhoneSDK.prototype.ctiAction = function (action, arg) {
    var p = { action: String(action == null ? '' : action) };
    if (Array.isArray(arg)) {
      p.members = arg.map(function (m) {
        return String(m);
      });
    } else if (arg && typeof arg === 'object') {
      Object.keys(arg).forEach(function (k) {
        p[k] = arg[k];
      });
    } else if (typeof arg === 'string' && arg !== '') {
      p.target = arg;
    }
    return this._request('cti.action', p);
  };
  SipPhoneSDK.prototype.listAgents = function () {
    return this._request('cti.listAgents', {});
  };
  ['consult', 'consultThreeWay', 'transfer', 'consultTransfer', 'monitor', 'takeover', 'exitThreeWay'].forEach(
    function (name) {
      SipPhoneSDK.prototype[name] = function (target) {
        return this.ctiAction(name, target == null ? '' : String(target));
      };
    },
  );
  [
    'stopMonitor',
    'finishConsult',
    'finishConference',
    'whisper',
    'stopWhisper',
    'intervene',
    'intercept',
    'leave',
    'resume',
    'setIdle',
    'setBusy',
  ].forEach(function (name) {
    SipPhoneSDK.prototype[name] = function () {
      return this.ctiAction(name);
    };
  });
  SipPhoneSDK.prototype.setAgentBusy = function (busy) {
    return busy ? this.setBusy() : this.setIdle();
  };
  SipPhoneSDK.prototype.setWork = function (seconds) {
    return seconds ? this.ctiAction('setWork', { workSeconds: Math.round(Number(seconds)) }) : this.ctiAction('setWork');
  };
  function memberList(members) {
    var list = Array.isArray(members) ? members : members == null ? [] : [members];
    return list;
  }
  SipPhoneSDK.prototype.addConferenceMembers = function (members) {
    return this.ctiAction('addConferenceMembers', memberList(members));
  };
  SipPhoneSDK.prototype.removeConferenceMembers = function (members) {
    return this.ctiAction('removeConferenceMembers', memberList(members));
  };
  SipPhoneSDK.prototype.setConferenceMemberMuted = function (member, on) {
    return this.ctiAction(on ? 'muteConferenceMember' : 'unmuteConferenceMember', { member: String(member) });
  };
  SipPhoneSDK.prototype.setConferenceMemberDeafened = function (member, on) {
    return this.ctiAction(on ? 'deafConferenceMember' : 'undeafConferenceMember', { member: String(member) });
  };
  SipPhoneSDK.prototype.setConferenceMemberVideoMuted = function (member, on) {
    return this.ctiAction(on ? 'vmuteConferenceMember' : 'unvmuteConferenceMember', { member: String(member) });
  };

  // ---- address book and call history
  SipPhoneSDK.prototype.exportContacts = function () {
    return this._request('contact.export', {});
  };
  SipPhoneSDK.prototype.importContacts = function (csv) {
    if (typeof csv !== 'string' || csv === '') return badParam('csv', ' CSV 文本');
    return this._request('contact.import', { csv: csv });
  };
  SipPhoneSDK.prototype.listContacts = function (options) {
    if (!absent(options) && !isPlainObject(options)) return badParam('options', '对象（如 { query: "wang" }）');
    if (options && !absent(options.query) && typeof options.query !== 'string') return badParam('query', '文本');
    var p = {};
    if (options && options.query) p.query = String(options.query);
    return this._request('contact.list', p);
  };
  SipPhoneSDK.prototype.saveContact = function (contact, prevNumber) {
    var c = contact || {};
    if (c.number === undefined || c.number === null || c.number === '') {
      return Promise.reject(sdkError('saveContact 需要 number', 'invalid_params'));
    }
    if (!isPlainObject(contact)) return badParam('contact', '对象');
    if (!isText(c.number)) return badParam('number', '号码文本');
    if (!absent(c.name) && !isText(c.name)) return badParam('name', '文本');
    if (!absent(c.note) && !isText(c.note)) return badParam('note', '文本');
    if (!absent(c.starred) && typeof c.starred !== 'boolean') return badParam('starred', TRUE_FALSE);
    if (!absent(prevNumber) && !isText(prevNumber)) return badParam('prevNumber', '号码文本');
    var p = { number: String(c.number), name: c.name == null ? '' : String(c.name), note: c.note == null ? '' : String(c.note) };
    if (prevNumber !== undefined && prevNumber !== null) p.prevNumber = String(prevNumber);
    if (c.starred !== undefined && c.starred !== null) p.starred = c.starred;
    return this._request('contact.save', p);
  };
  SipPhoneSDK.prototype.deleteContacts = function (numbers) {
    if (!absent(numbers) && !isTextList(numbers)) return badParam('numbers', '号码列表');
    return this._request('contact.delete', { numbers: numbers ? [].concat(numbers).map(String) : [] });
  };
  SipPhoneSDK.prototype.setContactsStarred = function (numbers, starred) {
    if (!isTextList(numbers)) return badParam('numbers', '号码列表');
    if (typeof starred !== 'boolean') return badParam('starred', ' true 或 false');
    return this._request('contact.setStarred', { numbers: numbers ? [].concat(numbers).map(String) : [], starred: !!starred });
  };
  SipPhoneSDK.prototype.clearContacts = function () {
    return this._request('contact.clear', {});
  };

  function utcDate() {
    var d = new Date();
    var p = function (n) {
      return (n < 10 ? '0' : '') + n;
    };
    return '' + d.getUTCFullYear() + p(d.getUTCMonth() + 1) + p(d.getUTCDate());
  }

  SipPhoneSDK.prototype.downloadContacts = function (filename) {
    if (!hasDocument()) return Promise.reject(sdkError('当前环境不支持浏览器下载', 'unsupported'));
    var name = filename || 'contacts-' + utcDate() + '.csv';
    return fetch(this._httpUrl('/api/contacts.csv'), { cache: 'no-store' }).then(function (res) {
      if (!res.ok) throw sdkError('导出失败（HTTP ' + res.status + '）', 'http_error');
      var count = parseInt(res.headers.get('X-Contact-Count') || '0', 10) || 0;
      return res.blob().then(function (blob) {
        var href = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = href;
        a.download = name;
        a.style.display = 'none';
        (document.body || document.documentElement).appendChild(a);
        a.click();
        a.parentNode.removeChild(a);
        setTimeout(function () {
          URL.revokeObjectURL(href);
        }, 5000);
        return { count: count, filename: name };
      });
    });
  };

  SipPhoneSDK.prototype.exportContactsJSON = function () {
    return fetch(this._httpUrl('/api/contacts'), { cache: 'no-store' }).then(function (res) {
      if (!res.ok) throw sdkError('导出失败（HTTP ' + res.status + '）', 'http_error');
      return res.json();
    });
  };

  // An upload's answer: its JSON on success, else its `error` text.
  function uploadAnswer(res) {
    return res.text().then(function (text) {
      var body = null;
      try {
        body = JSON.parse(text);
      } catch (e) {
        body = null;
      }
      if (!res.ok || !body || typeof body !== 'object') {
        var msg = body && typeof body.error === 'string' && body.error ? body.error : '导入失败（HTTP ' + res.status + '）';
        // 400: the phone could not read what was sent
        throw sdkError(msg, res.status === 400 ? 'invalid_params' : 'http_error');
      }
      return body;
    });
  }

  SipPhoneSDK.prototype.importContactsJSON = function (contacts) {
    if (typeof contacts === 'string') {
      try {
        JSON.parse(contacts);
      } catch (e) {
        return badParam('contacts', ' JSON 文本（' + (e && e.message ? e.message : e) + '）');
      }
    } else if (!Array.isArray(contacts) && !isPlainObject(contacts)) {
      return badParam('contacts', '联系人列表或 JSON 文本');
    }
    var body = typeof contacts === 'string' ? contacts : JSON.stringify(contacts);
    return fetch(this._httpUrl('/api/contacts'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body,
    }).then(uploadAnswer);
  };

  SipPhoneSDK.prototype.importContactsFile = function (file) {
    return fetch(this._httpUrl('/api/contacts/import'), {
      method: 'POST',
      headers: { 'Content-Type': 'text/csv; charset=utf-8' },
      body: file,
    }).then(uploadAnswer);
  };

  SipPhoneSDK.prototype.importContactsFromFile = function () {
    if (!hasDocument()) return Promise.reject(sdkError('当前环境不支持文件选择', 'unsupported'));
    var self = this;
    return new Promise(function (resolve, reject) {
      var input = document.createElement('input');
      input.type = 'file';
      input.accept = '.csv,text/csv';
      input.style.display = 'none';
      var settled = false;
      var win = typeof window !== 'undefined' ? window : null;
      function done() {
        settled = true;
        if (input.parentNode) input.parentNode.removeChild(input);
        if (win) win.removeEventListener('focus', onFocus);
      }
      function onFocus() {
        setTimeout(function () {
          if (settled || (input.files && input.files.length)) return;
          done();
          reject(sdkError('已取消', 'cancelled'));
        }, 500);
      }
      input.addEventListener('change', function () {
        if (settled) return;
        var file = input.files && input.files[0];
        done();
        if (!file) return reject(sdkError('未选择文件', 'cancelled'));
        self.importContactsFile(file).then(function (r) {
          r.filename = file.name;
          resolve(r);
        }, reject);
      });
      (document.body || document.documentElement).appendChild(input);
      if (win) win.addEventListener('focus', onFocus);
      input.click();
    });
  };

  SipPhoneSDK.prototype.queryCallLog = function (options) {
    if (!absent(options) && !isPlainObject(options)) return badParam('options', '对象');
    var o = options || {};
    if (!absent(o.remote) && !isText(o.remote)) return badParam('remote', '文本');
    if (!absent(o.limit) && !isCount(o.limit)) return badParam('limit', '非负整数');
    if (!absent(o.offset) && !isCount(o.offset)) return badParam('offset', '非负整数');
    var p = {};
    if (o.remote !== undefined && o.remote !== null) p.remote = String(o.remote);
    if (o.limit !== undefined && o.limit !== null) p.limit = Math.round(Number(o.limit));
    if (o.offset !== undefined && o.offset !== null) p.offset = Math.round(Number(o.offset));
    return this._request('calllog.query', p);
  };
  SipPhoneSDK.prototype.deleteCallLog = function (callIds) {
    if (!absent(callIds) && !isTextList(callIds)) return badParam('callIds', '通话 ID 列表');
    return this._request('calllog.delete', { callIds: callIds ? callIds.map(String) : [] });
  };
  SipPhoneSDK.prototype.clearCallLog = function () {
    return this._request('calllog.clear', {});
  };

  // ---- settings, devices and updates
  SipPhoneSDK.prototype.getConfig = function () {
    return this._request('system.getConfig', {});
  };
  var ACCOUNT_TYPES = {
    enabled: 'boolean', server: 'string', port: 'integer', expires: 'integer', ctiHeartbeat: 'integer', rport: 'boolean',
    stunEnabled: 'boolean', stunServer: 'string', proxy: 'string', transport: 'string', tlsVerify: 'boolean',
    srtp: 'string', domain: 'string', publicIP: 'string', account: 'string', authUser: 'string', displayName: 'string',
    slaves: 'array', preferPrimary: 'boolean', password: 'string', clearPassword: 'boolean',
  };
  SipPhoneSDK.prototype.setAccount = function (patch) {
    var refused = checkPatch(patch, ACCOUNT_TYPES, ['passwordSet']);
    if (refused) return refused;
    return this._request('system.setAccount', patch || {});
  };
  SipPhoneSDK.prototype.listAudioDevices = function () {
    return this._request('audio.devices', {});
  };
  SipPhoneSDK.prototype.listVideoDevices = function () {
    return this._request('video.devices', {});
  };
  SipPhoneSDK.prototype.setAudioConfig = function (patch) {
    var refused = checkPatch(patch, { micId: 'device', speakerId: 'device', ringSpeakerId: 'device', aec: 'boolean', ns: 'boolean', agc: 'boolean' },
      ['ready', 'preprocessSupported']);
    if (refused) return refused;
    return this._request('system.setAudioConfig', patch || {});
  };
  SipPhoneSDK.prototype.setVideoConfig = function (patch) {
    var refused = checkPatch(patch, { enabled: 'boolean', disabled: 'boolean', cameraId: 'string', cameraName: 'string', width: 'integer',
      height: 'integer', fps: 'integer', bitrateKbps: 'integer' }, ['supported', 'cameraSupported', 'cameraDisabled']);
    if (refused) return refused;
    return this._request('system.setVideoConfig', patch || {});
  };
  SipPhoneSDK.prototype.setLogConfig = function (patch) {
    var refused = checkPatch(patch, { level: 'string', dir: 'string', file: 'boolean', console: 'boolean', sipTrace: 'boolean' });
    if (refused) return refused;
    return this._request('system.setLogConfig', patch || {});
  };
  SipPhoneSDK.prototype.setWSPort = function (port, allowRemote) {
    if (!absent(port) && !isNumber(port)) return badParam('port', '端口号');
    if (!absent(allowRemote) && typeof allowRemote !== 'boolean') return badParam('allowRemote', TRUE_FALSE);
    var p = {};
    if (port !== undefined && port !== null) p.port = Math.round(port);
    if (allowRemote !== undefined && allowRemote !== null) p.allowRemote = allowRemote;
    return this._request('system.setWSPort', p);
  };
  // Only the phone's own console on this machine may change the list.
  SipPhoneSDK.prototype.setAllowedOrigins = function (origins) {
    if (!absent(origins) && !isTextList(origins)) return badParam('origins', '来源列表');
    return this._request('system.setAllowedOrigins', { origins: (origins || []).map(String) });
  };
  SipPhoneSDK.prototype.setAutoStart = function (enabled) {
    if (typeof enabled !== 'boolean') return badParam('enabled', TRUE_FALSE);
    return this._request('system.setAutoStart', { enabled: enabled });
  };
  SipPhoneSDK.prototype.restartApp = function () {
    return this._request('system.restart', {});
  };
  SipPhoneSDK.prototype.notifyUpdate = function (info) {
    var i = info || {};
    if (!i.version || !i.url) return Promise.reject(sdkError('notifyUpdate 需要 version 与 url', 'invalid_params'));
    var p = { version: String(i.version), url: String(i.url), force: true };
    ['sha256', 'notes', 'os', 'arch'].forEach(function (k) {
      if (i[k] !== undefined && i[k] !== null) p[k] = String(i[k]);
    });
    return this._request('system.notifyUpdate', p);
  };
  SipPhoneSDK.prototype.setUpdateConfig = function (settings) {
    if (!absent(settings) && !isPlainObject(settings)) return badParam('settings', '对象');
    var s = settings || {};
    var bad = badMember(s, { url: 'string', appId: 'string', intervalMinutes: 'integer', prerelease: 'boolean' });
    if (bad) return badParam(bad.name, bad.want);
    if (!absent(s.intervalMinutes) && s.intervalMinutes < 1) return badParam('intervalMinutes', '至少 1 分钟的整数');
    var given = {};
    if (!absent(s.url)) given.url = s.url.trim();
    if (!absent(s.appId)) given.appId = s.appId.trim();
    if (!absent(s.intervalMinutes)) given.intervalMinutes = s.intervalMinutes;
    if (!absent(s.prerelease)) given.prerelease = s.prerelease;
    var self = this;
    // Written again on every connection, once the phone took it.
    return this._request('system.setUpdateConfig', given).then(function (res) {
      Object.assign(self._updateConfig, given);
      return res;
    });
  };

  // The phone's refusal of a setting itself (not a lost connection).
  function refusedSetting(e) {
    return !!e && (e.code === 'invalid_params' || e.code === 'forbidden' || e.code === 'config_unavailable');
  }

  // The update settings this page set (and its constructor's), on a new
  // connection. When the phone refuses them together (one key it no longer
  // takes from this page), each is tried alone: those it takes are kept,
  // the others are forgotten and not sent again.
  SipPhoneSDK.prototype._resendUpdateConfig = function () {
    var self = this;
    var all = Object.assign({}, this._updateConfig);
    var keys = Object.keys(all);
    if (!keys.length) return Promise.resolve();
    return this._request('system.setUpdateConfig', all).catch(function (e) {
      if (!refusedSetting(e)) return;
      return keys.reduce(function (chain, k) {
        return chain.then(function () {
          var one = {};
          one[k] = all[k];
          return self._request('system.setUpdateConfig', one).catch(function (err) {
            if (!refusedSetting(err)) return;
            delete self._updateConfig[k];
            console.warn(LOG_PREFIX + '软电话不接受更新配置 ' + k + '，不再发送：' + (err.message || err));
          });
        });
      }, Promise.resolve());
    });
  };
  SipPhoneSDK.prototype.updateStatus = function () {
    return this._request('update.status', {});
  };
  SipPhoneSDK.prototype.startUpdate = function () {
    return this._request('update.start', {});
  };
  SipPhoneSDK.prototype.cancelUpdate = function () {
    return this._request('update.cancel', {});
  };
  SipPhoneSDK.prototype.applyUpdate = function () {
    return this._request('update.apply', {});
  };
  SipPhoneSDK.prototype.checkUpdateNow = function () {
    return this._request('system.checkUpdateNow', {});
  };

  // ---- video
  function channelOf(c) {
    if (!c) return null;
    if (typeof c === 'object' && 'el' in c && !(c.tagName && c.nodeType)) return c;
    return { el: c };
  }

  function channelParams(ch, top) {
    var el = ch.el || null;
    var p = {};
    var shown = function (prop, attr) {
      if (!el) return 0;
      var v = el[prop];
      if (isPositive(v)) return v;
      var a = el.getAttribute ? parseInt(el.getAttribute(attr), 10) : 0;
      return isPositive(a) ? a : 0;
    };
    var pick = function (a, b) {
      if (isPositive(a)) return a;
      if (isPositive(b)) return b;
      return 0;
    };
    var w = pick(ch.maxWidth, top.maxWidth) || shown('clientWidth', 'width');
    var h = pick(ch.maxHeight, top.maxHeight) || shown('clientHeight', 'height');
    var fps = pick(ch.fps, top.fps);
    var q = pick(ch.quality, top.quality);
    if (w) p.maxWidth = Math.round(w);
    if (h) p.maxHeight = Math.round(h);
    if (fps) p.fps = Math.round(fps);
    if (q) p.quality = Math.round(q);
    return p;
  }

  SipPhoneSDK.prototype.subscribeVideo = function (options) {
    var o = options || {};
    var remote = channelOf(o.remote);
    if (!remote || !remote.el) return Promise.reject(sdkError('subscribeVideo 需要 remote 视频元素', 'invalid_params'));
    var local = channelOf(o.local);
    var wire = { remote: channelParams(remote, o) };
    if (local && local.el) wire.local = channelParams(local, o);
    if (o.keepWindow) wire.keepWindow = true;
    var params = { wire: wire, remote: remote, local: local && local.el ? local : null, options: o };
    this._videoParams = params;
    var self = this;
    return this._request('video.subscribe', wire).then(
      function (res) {
        return self._decorateSubscription(res, params);
      },
      function (err) {
        if (self._videoParams === params) self._videoParams = null;
        throw err;
      },
    );
  };

  SipPhoneSDK.prototype._decorateSubscription = function (res, params) {
    var self = this;
    this._installRouting();
    if (res && res.transforms) this._transforms = readTransforms(res.transforms);
    var top = params.options || {};
    this._destroyRenderer('remote');
    this._destroyRenderer('local');
    if (hasDocument()) {
      this._renderers.remote = new VideoRenderer(params.remote.el, {
        fps: params.remote.fps || top.fps,
        onStats: params.remote.onStats || top.onStats,
      });
      this._renderers.remote.setTransform(this._transforms.remote);
      if (params.local) {
        this._renderers.local = new VideoRenderer(params.local.el, {
          fps: params.local.fps || top.fps,
          onStats: params.local.onStats || top.onStats,
        });
        this._renderers.local.setTransform(this._transforms.local);
      }
    }
    this._videoActive = true;
    var out = res && typeof res === 'object' ? res : {};
    out.rotate = function (channel) {
      return self.rotateVideo(channel);
    };
    out.mirror = function (channel) {
      return self.mirrorVideo(channel);
    };
    out.clear = function () {
      self.clearVideo();
    };
    out.transforms = function () {
      return self.videoTransforms();
    };
    return out;
  };

  SipPhoneSDK.prototype._installRouting = function () {
    if (this._routingInstalled) return;
    this._routingInstalled = true;
    var self = this;
    this.on('video.frame', function (f) {
      var r = self._renderers[f.channel];
      if (r) r.push(f.blob, f.size);
    });
    this.on('call.video', function (d) {
      var v = d && d.call && d.call.video;
      if (v && v.enabled === false) self.clearVideo();
    });
    this.on('call.terminated', function () {
      self.clearVideo();
    });
    this.on('call.failed', function () {
      self.clearVideo();
    });
  };

  SipPhoneSDK.prototype._destroyRenderer = function (channel) {
    var r = this._renderers[channel];
    if (r) r.destroy();
    this._renderers[channel] = null;
  };

  SipPhoneSDK.prototype.unsubscribeVideo = function () {
    this._videoParams = null;
    this._videoActive = false;
    var self = this;
    return this._request('video.unsubscribe', {}).then(function (res) {
      self.clearVideo();
      ['remote', 'local'].forEach(function (c) {
        if (self._renderers[c]) self._renderers[c].unrotate();
      });
      return res;
    });
  };

  SipPhoneSDK.prototype.rotateVideo = function (channel) {
    var self = this;
    return this._request('video.setTransform', { channel: channel || 'remote', rotate: true }).then(function (t) {
      self._setTransforms(t);
      return self.videoTransforms();
    });
  };

  SipPhoneSDK.prototype.mirrorVideo = function (channel) {
    var c = channel || 'remote';
    var known = this._transforms[c] || { mirror: false };
    var self = this;
    return this._request('video.setTransform', { channel: c, mirror: !known.mirror }).then(function (t) {
      self._setTransforms(t);
      return self.videoTransforms();
    });
  };

  SipPhoneSDK.prototype.videoTransforms = function () {
    var t = this._transforms;
    return {
      remote: { rotation: t.remote.rotation, mirror: t.remote.mirror },
      local: { rotation: t.local.rotation, mirror: t.local.mirror },
    };
  };

  SipPhoneSDK.prototype.clearVideo = function () {
    if (this._renderers.remote) this._renderers.remote.clear();
    if (this._renderers.local) this._renderers.local.clear();
  };

  SipPhoneSDK.parseSipUri = parseSipUri;
  SipPhoneSDK.maskLink = maskLink;
  return SipPhoneSDK;
});
