/*
 * store.js: the page's one connection to the phone (through the bootstrap
 * loader, for the life of the page) and the shared state every view reads.
 * The store takes the SDK's events, updates the state and re-announces the
 * changes under its own names (see `on`).
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;

  var state = {
    connected: false,
    register: { state: 'unregistered', account: '', reason: '', registrars: [] },
    call: null,
    panel: null,
    version: '',
    os: '',
    arch: '',
    instance: 0,
    updatePrimarySite: '',
    recentDial: [],
    autoAnswer: false,
    update: null,
    contactCount: 0,
    agent: emptyAgent('none'),
    // the id of the outgoing call whose far end rings (a "call.ringing" came)
    farRinging: ''
  };

  // as many as the phone keeps
  var MAX_RECENT_DIALS = 5;

  var listeners = {};

  function on(name, fn) {
    (listeners[name] = listeners[name] || []).push(fn);
  }

  function off(name, fn) {
    var l = listeners[name];
    if (!l) return;
    var i = l.indexOf(fn);
    if (i >= 0) l.splice(i, 1);
  }

  function emit(name, data) {
    (listeners[name] || []).slice().forEach(function (fn) {
      try {
        fn(data);
      } catch (e) {
        console.error('[console] ' + name + ' handler failed', e);
      }
    });
  }

  function emptyAgent(mode) {
    return {
      online: !!mode && mode !== 'none',
      displayName: '',
      mode: mode || 'none',
      busy: false,
      isWork: false,
      leave: false,
      phoneStatus: '',
      agentStatus: 'unknown'
    };
  }

  function isLive(call) {
    return !!call && (call.state === 'ringing' || call.state === 'established');
  }

  function takeCall(data) {
    if (!data || !data.call) return;
    state.call = isLive(data.call) ? data.call : null;
    emit('call', state.call);
  }

  function registerOf(r) {
    r = r || {};
    return {
      state: r.state || 'unregistered',
      account: r.account || '',
      reason: r.reason || '',
      registrars: Array.isArray(r.registrars) ? r.registrars : []
    };
  }

  // The link the loader opens when the phone has to be started again later.
  // Never carries a password: the phone keeps its own.
  function launchLinkOf(cfg, instance) {
    var a = cfg && cfg.account;
    if (!a || !a.server || !a.account) return null;
    var tls = String(a.transport || '').toLowerCase() === 'tls';
    var link = (tls ? 'sips://' : 'sip://') + encodeURIComponent(a.account) + '@' + a.server + (a.port ? ':' + a.port : '');
    var q = [];
    if (String(a.transport || '').toLowerCase() === 'tcp') q.push('transport=tcp');
    if (instance > 0) q.push('instance=' + instance);
    (a.slaves || []).forEach(function (s) {
      if (s && s.server) q.push('slave=' + encodeURIComponent(s.server + (s.port ? ':' + s.port : '')));
    });
    if (a.preferPrimary) q.push('preferprimary=1');
    return q.length ? link + '?' + q.join('&') : link;
  }

  function refreshLaunchLink() {
    if (!sdk || typeof sdk.getConfig !== 'function') return;
    sdk.getConfig().then(
      function (cfg) {
        var link = launchLinkOf(cfg, state.instance);
        if (link && window.SipPhoneBootstrap) window.SipPhoneBootstrap.setLaunchUri(link);
      },
      function () {
        /* the link stays as it was */
      }
    );
  }

  var handlers = {
    connected: function () {
      state.connected = true;
      emit('connected');
    },
    disconnected: function (d) {
      state.connected = false;
      state.call = null;
      state.panel = null;
      // a lost phone registers nothing; the account stays for the top bar
      // until the next greeting tells the state again
      state.register = registerOf({ account: state.register.account });
      emit('call', null);
      emit('panel', null);
      emit('register', state.register);
      emit('disconnected', d);
    },
    'system.state': function (s) {
      if (!s) return;
      if (s.register) state.register = registerOf(s.register);
      ['version', 'os', 'arch', 'instance', 'updatePrimarySite', 'autoAnswer', 'update'].forEach(function (k) {
        if (s[k] !== undefined && s[k] !== null) state[k] = s[k];
      });
      if (Array.isArray(s.recentDial)) state.recentDial = s.recentDial;
      state.agent = emptyAgent(s.agentMode || 'none');
      var live = null;
      (s.calls || []).forEach(function (c) {
        if (isLive(c)) live = c;
      });
      state.call = live;
      refreshLaunchLink();
      emit('state', s);
      emit('register', state.register);
      emit('agent', state.agent);
      emit('call', state.call);
      emit('autoAnswer', state.autoAnswer);
      emit('update', state.update);
    },
    'register.state': function (r) {
      state.register = registerOf(r);
      emit('register', state.register);
    },
    'call.muted': function (d) {
      if (state.call && d) {
        state.call.muted = !!d.muted;
        emit('call', state.call);
      }
      // A hold or resume the far end did not take: the state above is the
      // call's real one, and the agent is told why.
      if (d && d.error && SipApp.ui) SipApp.ui.toast(String(d.error), 'err');
    },
    'call.panel': function (p) {
      state.panel = p || null;
      emit('panel', state.panel);
    },
    'cti.agent': function (a) {
      a = a || {};
      var mode = a.agentMode || 'none';
      state.agent = {
        online: mode !== 'none',
        displayName: a.displayName || '',
        mode: mode,
        busy: !!a.isBusy,
        isWork: !!a.isWork,
        leave: !!a.isLeave,
        phoneStatus: a.phoneStatus || '',
        agentStatus: a.agentStatus || 'unknown'
      };
      emit('agent', state.agent);
    },
    'cti.state': function (d) {
      takeCall(d);
      emit('cti', state.call ? state.call.cti : d && d.call ? d.call.cti : null);
    },
    'system.autoAnswer': function (d) {
      state.autoAnswer = !!(d && (d.enabled !== undefined ? d.enabled : d.autoAnswer));
      emit('autoAnswer', state.autoAnswer);
    },
    'system.update': function (u) {
      state.update = u || null;
      emit('update', state.update);
    },
    'system.updateConfig': function (d) { emit('updateConfig', d); },
    'system.config': function (d) { emit('config', d); },
    'contact.changed': function (d) {
      if (d && typeof d.total === 'number') state.contactCount = d.total;
      emit('contacts', d);
    },
    'calllog.changed': function (d) { emit('calllog', d); },
    'video.transform': function (d) { emit('transform', d); },
    'video.web': function (d) { emit('videoWeb', d); },
    'cti.result': function (d) { emit('ctiResult', d); },
    'cti.failed': function (d) { emit('cti.failed', d); },
    'audio.ready': function (d) { emit('audio.ready', d); }
  };
  ['call.incoming', 'call.established', 'call.audio', 'call.video'].forEach(function (n) {
    handlers[n] = takeCall;
  });
  // The far end rings: the call's record says no more than that it is not
  // answered yet, so the store remembers which call it was.
  handlers['call.ringing'] = function (d) {
    var id = d && (d.callId || (d.call && d.call.id));
    if (id) state.farRinging = id;
    takeCall(d);
  };
  // A dial the phone placed, from this page or any other front end, heads
  // the recent dials as the phone keeps them, so the dial dialog needs no
  // new greeting to offer it.
  handlers['call.dialing'] = function (d) {
    takeCall(d);
    var number = d && d.call && d.call.remote ? String(d.call.remote).trim() : '';
    if (!number) return;
    state.recentDial = [number]
      .concat(state.recentDial.filter(function (n) { return n !== number; }))
      .slice(0, MAX_RECENT_DIALS);
  };
  ['call.terminated', 'call.failed'].forEach(function (n) {
    handlers[n] = function (d) {
      var last = Object.assign({}, state.call || {}, (d && d.call) || {});
      state.call = null;
      emit('call', null);
      emit('callEnded', { event: n, last: last, data: d || {} });
    };
  });

  var sdk = null;

  function connect() {
    if (sdk) return sdk;
    var url = location.origin.replace(/^http/, 'ws') + '/ws';
    var lastBuild = '';
    // The console talks to the phone that served it, on its own port only:
    // another port of the machine may be another user's program.
    sdk = window.SipPhoneBootstrap.connect({
      url: url,
      searchPorts: false,
      onClient: function (facade, build) {
        var b = (build && build.version) + ' ' + (build && build.buildTime);
        if (b !== lastBuild) console.log('[console] SDK ' + b);
        lastBuild = b;
      }
    });
    Object.keys(handlers).forEach(function (n) {
      sdk.on(n, handlers[n]);
    });
    sdk.on('*', function (ev) {
      emit('sdkEvent', ev);
    });
    store.sdk = sdk;
    return sdk;
  }

  var store = {
    state: state,
    sdk: null,
    on: on,
    off: off,
    emit: emit,
    connect: connect,
    isLive: isLive,
    launchLinkOf: launchLinkOf
  };
  SipApp.store = store;
})();
