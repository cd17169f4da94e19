/*
 * views/diag.js: 诊断. The run information, a log of every SDK event and
 * connection change (newest 200 lines), and the launch-link generator, which
 * builds a "sip://" / "sips://" link from the settings so that another
 * machine can start and configure its phone with one click. A typed password
 * goes only into the link itself: the log and the shown text carry "***".
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var el = SipApp.dom.el;
  var clear = SipApp.dom.clear;
  var ui = SipApp.ui;
  var util = SipApp.util;
  var fmt = SipApp.fmt;
  var store = SipApp.store;

  var MAX_LINES = 200;
  var FRAME_EVENTS = { 'video.frame': true, 'video.stats': true };
  var lines = [];
  var cfg = null; // the last settings snapshot
  // What the generator takes from the settings beside its fields.
  var kept = { updateSite: '', slaves: [], preferPrimary: false };
  var w = {};

  function str(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function online() {
    return !!(store.state.connected && store.sdk);
  }

  function clock() {
    var d = new Date();
    return fmt.pad2(d.getHours()) + ':' + fmt.pad2(d.getMinutes()) + ':' + fmt.pad2(d.getSeconds());
  }

  function jsonText(data) {
    if (data === undefined) return '';
    try {
      return JSON.stringify(data);
    } catch (e) {
      return String(data);
    }
  }

  function log(name, text) {
    lines.push('[' + clock() + '] ' + name + ': ' + text);
    if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
    if (!w.log) return;
    var atEnd = w.log.scrollTop + w.log.clientHeight >= w.log.scrollHeight - 4;
    w.log.textContent = lines.join('\n');
    if (atEnd) w.log.scrollTop = w.log.scrollHeight;
  }

  function drawInfo() {
    if (!w.info) return;
    var st = store.state;
    var reg = st.register || {};
    var version = st.version || (cfg && cfg.version) || '—';
    var os = st.os || (cfg && cfg.os) || '';
    var arch = st.arch || (cfg && cfg.arch) || '';
    var parts = [
      '版本 ' + version + (os || arch ? ' ' + [os, arch].filter(Boolean).join('/') : ''),
      '本机号码 ' + (reg.account || '未配置'),
      'WS ' + (location.port || (location.protocol === 'https:' ? '443' : '80'))
    ];
    if (reg.reason) parts.push('注册原因 ' + reg.reason);
    w.info.textContent = parts.join(' · ');
  }

  function bracketed(host) {
    return host.indexOf(':') >= 0 && host.charAt(0) !== '[' ? '[' + host + ']' : host;
  }

  // "host[:port]", an IPv6 literal in brackets -> {host, port}; port 0 when
  // absent.
  function splitHostPort(text) {
    var t = String(text || '').trim();
    var m = /^\[([^\]]*)\](?::(\d+))?$/.exec(t);
    if (m) return { host: m[1], port: m[2] ? parseInt(m[2], 10) : 0, ok: true };
    var colon = t.lastIndexOf(':');
    if (colon >= 0 && t.indexOf(':') === colon) {
      var p = t.slice(colon + 1);
      return { host: t.slice(0, colon), port: /^\d+$/.test(p) ? parseInt(p, 10) : 0, ok: /^\d+$/.test(p) };
    }
    return { host: t, port: 0, ok: true };
  }

  // The link of the fields f {server, account, password, transport, slot};
  // masked: the password as "***".
  function buildLink(f, masked) {
    var tls = f.transport === 'tls';
    var hp = splitHostPort(f.server);
    var port = hp.port || (tls ? 5061 : 5060);
    var q = ['account=' + encodeURIComponent(f.account)];
    if (f.password) q.push('password=' + (masked ? '***' : encodeURIComponent(f.password)));
    if (f.transport === 'tcp') q.push('transport=tcp');
    if (f.slot > 0) q.push('instance=' + f.slot);
    if (kept.updateSite) q.push('updatesite=' + encodeURIComponent(kept.updateSite));
    kept.slaves.forEach(function (s) {
      if (s && s.server) q.push('slave=' + encodeURIComponent(bracketed(str(s.server)) + (s.port ? ':' + s.port : '')));
    });
    if (kept.preferPrimary) q.push('preferprimary=1');
    return (tls ? 'sips://' : 'sip://') + bracketed(hp.host) + ':' + port + '?' + q.join('&');
  }

  // Any password a link carries, in the user information or the query, as
  // "***" (the loader's rule when it is there).
  function maskLink(link) {
    var B = window.SipPhoneBootstrap;
    if (B && typeof B.maskLink === 'function') return B.maskLink(link);
    return String(link)
      .replace(/^([a-z][a-z0-9+.-]*:\/\/[^:@\/?#]*):[^\/?#]*@/i, '$1:***@')
      .replace(/([?&]password=)[^&#]*/gi, '$1***');
  }

  // explicit: the button was pressed, so a missing field is toasted.
  function generate(explicit) {
    var l = w.link;
    var slotText = l.slot.value.trim();
    var f = {
      server: l.server.value.trim(),
      account: l.account.value.trim(),
      password: l.password.value,
      transport: l.transport.value,
      slot: /^\d+$/.test(slotText || '0') ? parseInt(slotText || '0', 10) : -1
    };
    if (!f.server || !f.account || !splitHostPort(f.server).host) {
      if (explicit) ui.toast('请输入服务器与账号', 'err');
      return null;
    }
    if (f.slot < 0 || f.slot > 99) {
      if (explicit) ui.toast('实例槽位范围 0–99', 'err');
      return null;
    }
    var link = buildLink(f, false);
    var shown = f.password ? maskLink(buildLink(f, true)) : link;
    clear(l.out).appendChild(
      el(
        'div',
        null,
        el('div', { class: 'hint' }, '点击下面的链接（浏览器会提示打开软电话），也可以复制发到别的机器：'),
        el('a', { class: 'mv-link text', href: link, title: shown }, shown)
      )
    );
    log('拉起链接', shown);
    return link;
  }

  // A settings snapshot arrived (or the connection came back): the
  // generator's fields follow it, and a link is generated at once.
  function settingsChanged(snap) {
    if (snap) cfg = snap;
    drawInfo();
    if (!w.link || !cfg) return;
    var a = cfg.account || {};
    var up = cfg.update || {};
    var l = w.link;
    l.server.value = a.server ? str(a.server) + (a.port ? ':' + a.port : '') : '';
    l.account.value = str(a.account);
    l.transport.value = a.transport === 'tcp' || a.transport === 'tls' ? a.transport : 'udp';
    var inst = Number(store.state.instance) || 0;
    l.slot.value = String(inst > 0 ? inst : 0);
    kept = { updateSite: str(up.url), slaves: Array.isArray(a.slaves) ? a.slaves : [], preferPrimary: !!a.preferPrimary };
    if (a.passwordSet) log('拉起链接', '已保存的密码不会放进链接，对方打开链接后需要输入一次密码（或在上面的密码框里填写）');
    generate(false);
  }

  function loadConfig() {
    if (!online()) return;
    store.sdk.getConfig().then(settingsChanged, function (e) {
      util.reportError(e, '读取配置失败：');
    });
  }

  function mount(section) {
    w.info = el('div', { class: 'mv-line text' });
    w.frames = el('input', { type: 'checkbox', name: 'showFrames' });
    w.log = el('pre', { class: 'mv-log', 'aria-label': '事件日志' });
    var l = (w.link = {});
    l.server = el('input', { type: 'text', name: 'linkServer', placeholder: '服务器[:端口]' });
    l.account = el('input', { type: 'text', name: 'linkAccount' });
    l.password = el('input', { type: 'password', name: 'linkPassword', autocomplete: 'new-password', placeholder: '留空 = 不带密码' });
    l.transport = el('select', { name: 'linkTransport' }, el('option', { value: 'udp' }, 'udp'), el('option', { value: 'tcp' }, 'tcp'),
      el('option', { value: 'tls' }, 'tls'));
    l.slot = el('input', { type: 'text', name: 'linkSlot', inputmode: 'numeric', value: '0' });
    l.out = el('div', { class: 'mv-linkout' });
    function row(label, input) {
      return el('label', { class: 'mv-field' }, el('span', null, label), input);
    }
    clear(section).appendChild(
      el(
        'div',
        { class: 'grid mv-cards mv-diag' },
        el('div', { class: 'card mv-span' }, el('div', { class: 'card-title' }, '运行信息'), w.info),
        el(
          'div',
          { class: 'card' },
          el('div', { class: 'card-title' }, '拉起链接'),
          el('div', { class: 'mv-grid' }, row('服务器', l.server), row('账号', l.account), row('密码', l.password),
            row('传输', l.transport), row('实例槽位', l.slot)),
          el('div', { class: 'mv-actions-row' },
            el('button', { type: 'button', class: 'btn primary', onclick: function () { generate(true); } }, '生成拉起链接')),
          l.out
        ),
        el(
          'div',
          { class: 'card' },
          el('div', { class: 'card-title' }, '事件日志'),
          el('div', { class: 'toolbar' }, el('label', { class: 'mv-check' }, w.frames, ' 显示视频帧事件'),
            el('button', { type: 'button', class: 'btn', onclick: function () { lines = []; w.log.textContent = ''; } }, '清空日志')),
          w.log
        )
      )
    );
    drawInfo();
    store.on('sdkEvent', function (ev) {
      if (!ev || !ev.event) return;
      if (FRAME_EVENTS[ev.event] && !w.frames.checked) return;
      log(ev.event, jsonText(ev.data));
    });
    store.on('connected', function () {
      log('连接', '已连接软电话');
      drawInfo();
      // the page shows the current view again itself
      if (!(SipApp.app && SipApp.app.current() === 'diag')) loadConfig();
    });
    store.on('disconnected', function () {
      log('连接', '连接已断开（SDK 会自动重连）');
      drawInfo();
    });
    store.on('state', drawInfo);
    store.on('register', drawInfo);
    store.on('updateConfig', loadConfig);
    store.on('config', loadConfig);
  }

  SipApp.views.diag = {
    mount: mount,
    show: function () {
      drawInfo();
      loadConfig();
    },
    hide: function () {},
    settingsChanged: settingsChanged,
    buildLink: buildLink
  };
})();
