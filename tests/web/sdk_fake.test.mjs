// The SDK and the loader against a scripted fake phone (harness.mjs): a
// socket closed in the middle of requests, answers out of order and for
// unknown ids, unknown events and bad frames, a restart with close code 4409
// and a phone that stays away. Every pending promise settles with a clear
// error, nothing hangs, and the loader's reconnection backs off.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { asset, fakePhone, launchBrowser, newPage, servePages, startRig, waitFor } from './harness.mjs';

// settle(p) turns a promise into {ok, value} or {ok: false, message, code}.
const pageHtml = '<!DOCTYPE html><meta charset="utf-8"><title>fake</title>' +
  '<script src="/sdk/sip-phone-sdk.js"></script><script src="/sdk/sip-phone-bootstrap.js"></script>' +
  '<script>window.settle = (p) => p.then((v) => ({ ok: true, value: v }), ' +
  '(e) => ({ ok: false, message: e.message, code: e.code }));</script>';

let browser;
before(async () => {
  // phone.test: a phone "on another machine" for the loader, on 127.0.0.1
  browser = await launchBrowser({ hostMap: { 'phone.test': true } });
});
after(async () => {
  await browser?.close();
});

// A fake phone and a page loaded from it, with the SDK and the loader.
async function setup(opts = {}) {
  const phone = await fakePhone({ ...opts, pages: { ...opts.pages, '/page.html': { body: pageHtml } } });
  const page = await newPage(browser);
  await page.goto(`${phone.httpBase}/page.html`);
  return { phone, page };
}

test('a close in the middle of requests rejects each of them, later requests fail at once', async () => {
  const { phone, page } = await setup({
    onRequest: (msg, conn) => {
      if (msg.method === 'call.hangup') conn.close(1011, 'boom');
    },
  });
  try {
    const r = await page.evaluate(async (url) => {
      const sdk = new SipPhoneSDK({ url, autoReconnect: false });
      const seen = [];
      sdk.on('disconnected', (d) => seen.push(d));
      await sdk.connect();
      const a = settle(sdk.getState());
      const b = settle(sdk.dial('1002'));
      const c = settle(sdk.hangup());
      const results = await Promise.all([a, b, c]);
      const later = await settle(sdk.getState());
      return { results, later, seen, connected: sdk.connected };
    }, phone.wsUrl);
    for (const res of r.results) assert.deepEqual(res, { ok: false, message: '连接已断开', code: 'disconnected' });
    // a request after the close says why, as one before the first connection does
    assert.deepEqual(r.later, { ok: false, message: '尚未连接软电话：上次连接已关闭（1011 boom）', code: 'not_connected' });
    assert.deepEqual(r.seen, [{ code: 1011, reason: 'boom' }]);
    assert.equal(r.connected, false);
    // what went out: every request with an id of its own and parameters
    const sent = phone.requests.filter((m) => m.method !== 'system.setUnregisterOnDisconnect');
    assert.deepEqual(sent.map((m) => m.method), ['system.getState', 'call.dial', 'call.hangup']);
    assert.deepEqual(sent[1].params, { target: '1002', video: false });
    assert.deepEqual(sent[2].params, {});
    assert.equal(new Set(phone.requests.map((m) => m.id)).size, phone.requests.length);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('answers out of order, for unknown ids and twice each reach the right promise once', async () => {
  const held = [];
  const { phone, page } = await setup({
    onRequest: (msg, conn) => {
      if (msg.method === 'system.setUnregisterOnDisconnect') return conn.reply(msg.id, { enabled: false });
      held.push([msg, conn]);
      if (held.length < 3) return;
      conn.reply(9999, { stray: true });
      conn.send(JSON.stringify({ id: null, ok: true }));
      for (const [m, c] of held.reverse()) {
        if (m.method === 'call.dtmf') c.fail(m.id, 'invalid_params', 'digit 必须是单个字符（0-9 * # A-D）');
        else if (m.method === 'call.muteMic') c.send(JSON.stringify({ id: m.id, ok: false }));
        else c.reply(m.id, { method: m.method, id: m.id });
        c.reply(m.id, { again: true });
      }
    },
  });
  try {
    const r = await page.evaluate(async (url) => {
      const sdk = new SipPhoneSDK({ url, autoReconnect: false });
      await sdk.connect();
      const out = await Promise.all([settle(sdk.getState()), settle(sdk.sendDTMF(12)), settle(sdk.muteMic(true))]);
      sdk.close();
      return out;
    }, phone.wsUrl);
    assert.equal(r[0].ok, true);
    assert.equal(r[0].value.method, 'system.getState');
    assert.deepEqual(r[1], { ok: false, message: 'digit 必须是单个字符（0-9 * # A-D）', code: 'invalid_params' });
    assert.deepEqual(r[2], { ok: false, message: '未知错误', code: undefined });
  } finally {
    await page.close();
    await phone.close();
  }
});

test('unknown events reach their handlers and "*"; bad frames are ignored; a throwing handler stops no other', async () => {
  const { phone, page } = await setup({
    onRequest: (msg, conn) => {
      if (msg.method !== 'system.getState') return conn.reply(msg.id, {});
      conn.send('not json at all');
      conn.send('[1,2,3]');
      conn.send(JSON.stringify({ type: 'event' }));
      conn.event('future.thing', { n: 1 });
      conn.send(JSON.stringify({ type: 'event', event: 'bare' }));
      conn.send(Buffer.from([2, 0, 0, 1]));
      conn.send(Buffer.from([7, 0, 0, 1, 2, 0xff, 0xd8]));
      conn.send(Buffer.from([2, 0xff, 0xff, 0xff, 0xff, 1, 2, 3]));
      conn.reply(msg.id, { version: '9.9.9' });
    },
  });
  try {
    const r = await page.evaluate(async (url) => {
      const sdk = new SipPhoneSDK({ url, autoReconnect: false });
      const all = [];
      const named = [];
      const errors = [];
      const origError = console.error;
      console.error = (...a) => errors.push(a.map(String).join(' '));
      sdk.on('future.thing', () => {
        throw new Error('handler bug');
      });
      sdk.on('future.thing', (d) => named.push(d));
      sdk.on('bare', (d) => named.push(d));
      sdk.on('*', (e) => all.push(e.event === 'video.frame' ? { event: e.event, channel: e.data.channel, seq: e.data.seq, size: e.data.size, type: e.data.blob.type } : e));
      await sdk.connect();
      const st = await sdk.getState();
      console.error = origError;
      sdk.close();
      return { all, named, errors, version: st.version };
    }, phone.wsUrl);
    assert.equal(r.version, '9.9.9');
    assert.deepEqual(r.named, [{ n: 1 }, {}]);
    assert.deepEqual(r.all, [
      { event: 'future.thing', data: { n: 1 } },
      { event: 'bare', data: {} },
      { event: 'video.frame', channel: 'remote', seq: 258, size: 2, type: 'image/jpeg' },
      { event: 'video.frame', channel: 'local', seq: 4294967295, size: 3, type: 'image/jpeg' },
    ]);
    assert.equal(r.errors.length, 1);
    assert.match(r.errors[0], /^\[sip-phone-sdk\] 事件回调异常 future\.thing Error: handler bug/);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('close code 4409 reaches the page; the loader waits on the port, reloads a new build and moves listeners', async () => {
  const { phone, page } = await setup({ version: '1.0.0', buildTime: 'b1' });
  try {
    await page.evaluate((url) => {
      window.logs = [];
      window.events = [];
      window.clients = [];
      window.boot = SipPhoneBootstrap.connect({
        url,
        logger: (m) => logs.push(m),
        onClient: (p, build) => clients.push(build),
      });
      boot.on('disconnected', (d) => events.push(['disconnected', d]));
      boot.on('call.incoming', (d) => events.push(['call.incoming', d]));
      window.pending = null;
      return boot.ready.then(() => true);
    }, phone.wsUrl);
    await waitFor(() => phone.connections.length === 1, 5000, 'first connection');
    // A request the phone never answers, then the restart.
    await page.evaluate(() => {
      window.pending = boot.getState().then(
        () => 'resolved',
        (e) => e.message,
      );
    });
    await waitFor(() => phone.requests.some((m) => m.method === 'system.getState'), 5000, 'getState');
    phone.state.down = true;
    phone.state.status = (req, res) => res.writeHead(200).end('starting'); // unreadable: counts as free
    const hitsBefore = phone.state.statusHits;
    phone.connections[0].close(4409, 'update');
    assert.equal(await page.evaluate(() => pending), '连接已断开');
    await new Promise((r) => setTimeout(r, 2500));
    const restartProbes = phone.state.statusHits - hitsBefore;
    // 500, 1000 ms waits fit twice in 2.5 s; without a back-off it would be many more
    assert.ok(restartProbes >= 1 && restartProbes <= 4, `probes while restarting: ${restartProbes}`);
    phone.state.buildTime = 'b2';
    phone.state.status = null;
    phone.state.down = false;
    await waitFor(() => page.evaluate(() => clients.length === 2 && boot.connected), 15000, 'SDK reloaded');
    const r = await page.evaluate(() => ({ logs, events, clients }));
    assert.deepEqual(r.clients, [
      { version: '1.0.0', buildTime: 'b1' },
      { version: '1.0.0', buildTime: 'b2' },
    ]);
    assert.deepEqual(r.events[0], ['disconnected', { code: 4409, reason: 'update' }]);
    assert.ok(r.logs.includes('应用正在重启（update），只做原端口重连'), r.logs.join('\n'));
    assert.ok(r.logs.some((l) => l.startsWith('检测到新构建（1.0.0|b1 → 1.0.0|b2），重新加载 SDK')), r.logs.join('\n'));
    assert.ok(r.logs.includes('SDK 已热更新：v1.0.0 build=b2'), r.logs.join('\n'));
    // the listener registered on the facade hears the new instance
    const last = phone.connections[phone.connections.length - 1];
    last.event('call.incoming', { callId: 'c9' });
    await waitFor(() => page.evaluate(() => events.some((e) => e[0] === 'call.incoming')), 5000, 'event on new instance');
  } finally {
    await page.evaluate(() => window.boot && boot.close()).catch(() => {});
    await page.close();
    await phone.close();
  }
});

// Two instances of the phone on this machine, one port apart (two slots,
// two accounts). A page on its own origin bound to the first does not move
// to the second while the first is away: it is told of the second
// (onOtherPhone), neither connects to it nor loads its SDK, and takes its
// own again when that is back on its port, so its next dial leaves from the
// account it had.
test('a page stays with the instance it found: another on the next port is told of, not taken; its own is taken again', async () => {
  const own = 'a'.repeat(32);
  const other = 'b'.repeat(32);
  let first = null;
  let second = null;
  for (let i = 0; !second && i < 20; i++) {
    first = await fakePhone({ instanceId: own, slot: 0 });
    second = await fakePhone({ port: first.port + 1, instanceId: other, slot: 1 }).catch(() => null);
    if (!second) await first.close();
  }
  assert.ok(second, 'two ports in a row');
  const crm = await servePages({
    '/crm.html': {
      body: '<!DOCTYPE html><meta charset="utf-8"><title>crm</title><script src="/sdk/sip-phone-bootstrap.js"></script>',
    },
    '/sdk/sip-phone-bootstrap.js': { type: 'application/javascript; charset=utf-8', body: asset('sdk/sip-phone-bootstrap.js') },
  });
  const page = await newPage(browser);
  let back = null;
  try {
    await page.goto(`${crm.origin}/crm.html`);
    await page.evaluate((url) => {
      window.logs = [];
      window.others = [];
      window.boot = SipPhoneBootstrap.connect({ url, logger: (m) => logs.push(m), onOtherPhone: (i) => others.push(i) });
      return boot.ready.then(() => true);
    }, first.wsUrl);
    await waitFor(() => first.connections.length === 1, 5000, 'connected to its own');
    const port = first.port;
    await first.close();
    await waitFor(
      async () => second.connections.length > 0 || (await page.evaluate(() => others.length > 0)),
      15000,
      'the other instance found',
    );
    assert.equal(second.connections.length, 0, 'the page moved to the other instance');
    // Two more searches after it: still not taken.
    const failures = () => page.evaluate(() => logs.filter((l) => l.startsWith('断线重连未成功')).length);
    const seen = await failures();
    await waitFor(async () => (await failures()) >= seen + 2, 20000, 'searches go on');
    const r = await page.evaluate(() => ({ others, logs, connected: boot.connected }));
    assert.deepEqual(r.others, [
      { httpBase: second.httpBase, version: '1.0.0', buildTime: '20260101T000000Z', instanceId: other, slot: 1 },
    ]);
    assert.equal(r.connected, false);
    assert.equal(second.connections.length, 0, 'no socket to the other instance');
    assert.equal(second.state.sdkHits, 0, 'its SDK is not loaded');
    assert.ok(r.logs.some((l) => l.startsWith('发现其他软电话实例（' + second.httpBase + '，实例 1）')), r.logs.join('\n'));
    assert.ok(r.logs.some((l) => l.includes('本机另有其他软电话实例在运行，未切换到它')), r.logs.join('\n'));

    back = await fakePhone({ port, instanceId: own, slot: 0 });
    await waitFor(() => back.connections.length === 1, 20000, 'back with its own');
    await page.evaluate(() => {
      boot.dial('1002').catch(() => {});
    });
    await waitFor(() => back.requests.some((m) => m.method === 'call.dial'), 5000, 'dial on its own');
    assert.equal(second.connections.length, 0);
    assert.equal(second.requests.length, 0);
  } finally {
    await page.evaluate(() => window.boot && boot.close()).catch(() => {});
    await page.close();
    await back?.close();
    await second.close();
    await crm.close();
  }
});

// A restart (close code 4409) after which another program answers on the
// port as a phone of another instance: the loader waits on the port as for
// its own, does not take it (three such answers send it to the normal
// search), loads nothing from it, and takes its own when that answers there
// again.
test('after a restart, another instance answering on the same port is not taken; its own is', async () => {
  const own = 'c'.repeat(32);
  const { phone, page } = await setup({ instanceId: own, buildTime: 'b1' });
  try {
    await page.evaluate((url) => {
      window.logs = [];
      window.others = [];
      window.boot = SipPhoneBootstrap.connect({ url, logger: (m) => logs.push(m), onOtherPhone: (i) => others.push(i) });
      return boot.ready.then(() => true);
    }, phone.wsUrl);
    await waitFor(() => phone.connections.length === 1, 5000, 'first connection');
    const loads = phone.state.sdkHits;
    phone.state.instanceId = 'd'.repeat(32);
    phone.state.slot = 2;
    phone.state.buildTime = 'other';
    phone.connections[0].close(4409, 'restart');
    await waitFor(
      async () => phone.connections.length > 1 || (await page.evaluate(() => logs.some((l) => l.startsWith('原端口已被其他服务占用')))),
      20000,
      'the restart wait ends',
    );
    assert.equal(phone.connections.length, 1, 'the other instance was taken');
    assert.equal(phone.state.sdkHits, loads, 'its SDK was loaded');
    assert.deepEqual(await page.evaluate(() => others.map((o) => [o.instanceId, o.slot])), [['d'.repeat(32), 2]]);

    phone.state.instanceId = own;
    phone.state.slot = 0;
    phone.state.buildTime = 'b2';
    await waitFor(() => phone.connections.length >= 2, 20000, 'its own again');
    await waitFor(() => page.evaluate(() => logs.includes('SDK 已热更新：v1.0.0 build=b2')), 10000, 'its new build loaded');
  } finally {
    await page.evaluate(() => window.boot && boot.close()).catch(() => {});
    await page.close();
    await phone.close();
  }
});

// After a connection the loader asks the phone for its build. A phone
// still starting up may not answer that in time, or answer something
// unreadable, and the new build's SDK may fail to load once: each time the
// check is made again while the connection lasts, and the new build is
// loaded, instead of the page staying on the old build's SDK.
test('a build check that gets no answer, or whose SDK does not load, is made again until the new build is loaded', async () => {
  const sdkFile = asset('sdk/sip-phone-sdk.js');
  const cases = [
    // the first status request after the reconnection: answered with a body that is not the phone's
    { name: 'unreadable status', status: (res) => res.writeHead(200).end('starting') },
    // held unanswered: the page gives up on it
    { name: 'unanswered status', status: (res, req) => req.on('close', () => res.destroy()) },
    // the new build's SDK script fails once
    { name: 'SDK load fails', script: (res) => res.writeHead(503).end('busy') },
  ];
  for (const c of cases) {
    const fault = { status: c.status, script: c.script };
    const { phone, page } = await setup({
      version: '1.0.0',
      buildTime: 'b1',
      pages: {
        '/sdk/sip-phone-sdk.js': (req, res) => {
          if (/b2/.test(req.url) && fault.script) {
            const f = fault.script;
            fault.script = null;
            return f(res, req);
          }
          res.writeHead(200, { 'Content-Type': 'application/javascript; charset=utf-8' }).end(sdkFile);
        },
      },
    });
    try {
      await page.evaluate((url) => {
        window.logs = [];
        window.clients = [];
        window.boot = SipPhoneBootstrap.connect({ url, logger: (m) => logs.push(m), onClient: (p, build) => clients.push(build) });
        return boot.ready.then(() => true);
      }, phone.wsUrl);
      // the first connection's own build check is over before the build changes
      await waitFor(() => page.evaluate(() => logs.includes('已连接软电话 v1.0.0 build=b1，SDK 无变化')), 5000, `${c.name}: first check`);
      // A new build: the status request after the next connection opened is the build check.
      phone.state.buildTime = 'b2';
      phone.state.status = (req, res) => {
        if (phone.connections.length >= 2 && fault.status) {
          const f = fault.status;
          fault.status = null;
          return f(res, req);
        }
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ version: '1.0.0', buildTime: phone.state.buildTime, instanceId: phone.state.instanceId }));
      };
      phone.connections[0].close(1001, 'away');
      // a bound for a hang: the check is made again 1 s later, the reload takes about 1 s
      await waitFor(() => page.evaluate(() => clients.length === 2 && boot.connected), 15000, `${c.name}: SDK reloaded`);
      const r = await page.evaluate(() => ({ logs, clients }));
      assert.deepEqual(r.clients, [{ version: '1.0.0', buildTime: 'b1' }, { version: '1.0.0', buildTime: 'b2' }], c.name);
      assert.equal(fault.status || fault.script || null, null, `${c.name}: the fault was met`);
      // the fault's retry, 1 s after it; a busy machine may add a missed
      // probe of its own, each retry then waiting twice as long. Counted from
      // the reconnection to the reload: every connection makes a check of its
      // own, whose retries start again at 1 s.
      const reconnected = r.logs.findIndex((l) => l.includes('重连并检查 SDK 构建'));
      const reloaded = r.logs.indexOf('SDK 已热更新：v1.0.0 build=b2');
      assert.ok(reconnected >= 0 && reloaded > reconnected, r.logs.join('\n'));
      const retry = r.logs.slice(reconnected, reloaded).filter((l) => l.startsWith('检查 SDK 构建未成功'));
      const why = c.script ? '（加载 SDK 失败：' : '（状态查询未得到答复）';
      assert.ok(retry.some((l) => l.includes(why)), `${c.name}:\n${r.logs.join('\n')}`);
      assert.deepEqual(
        retry.map((l) => Number(/，(\d+)ms 后重试$/.exec(l)?.[1])),
        [1000, 2000, 4000, 4000, 4000].slice(0, retry.length),
        r.logs.join('\n'),
      );
    } finally {
      await page.evaluate(() => window.boot && boot.close()).catch(() => {});
      await page.close();
      await phone.close();
    }
  }
});

test('a phone that stays away: the loader backs off 1 s, 2 s, then stays at 4 s, and closing it rejects nothing late', async () => {
  const { phone, page } = await setup();
  try {
    await page.evaluate((url) => {
      window.logs = [];
      window.boot = SipPhoneBootstrap.connect({ url, logger: (m) => logs.push(m) });
      return boot.ready.then(() => true);
    }, phone.wsUrl);
    await waitFor(() => phone.connections.length === 1, 5000, 'first connection');
    phone.state.down = true;
    phone.state.status = (req, res) => res.writeHead(200).end('gone');
    phone.connections[0].close(1001, 'away');
    await waitFor(
      () => page.evaluate(() => logs.filter((l) => l.startsWith('断线重连未成功')).length >= 4),
      30000,
      'fourth back-off step',
    );
    const r = await page.evaluate(() => {
      boot.close();
      return logs.filter((l) => l.startsWith('断线重连未成功'));
    });
    assert.match(r[0], /^断线重连未成功（软电话未运行且未提供 sipUri，无法拉起），1000ms 后重试$/);
    assert.match(r[1], /，2000ms 后重试$/);
    assert.match(r[2], /，4000ms 后重试$/);
    // capped: a phone started again is found within 5 s however long it was away
    assert.match(r[3], /，4000ms 后重试$/);
    // Stopped: no further attempt is logged.
    const count = r.length;
    await new Promise((res) => setTimeout(res, 4500));
    assert.equal(await page.evaluate(() => logs.filter((l) => l.startsWith('断线重连未成功')).length), count);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('closing the loader before it found a phone rejects ready; destroying the SDK rejects what is pending', async () => {
  const { phone, page } = await setup({ onRequest: () => {} });
  try {
    const r = await page.evaluate(async (url) => {
      const boot = SipPhoneBootstrap.connect({ url: 'ws://127.0.0.1:9/ws', logger: () => {} });
      const ready = settle(boot.ready);
      boot.close();
      const sdk = new SipPhoneSDK({ url, autoReconnect: false });
      await sdk.connect();
      const pending = settle(sdk.getAgentState());
      sdk.destroy();
      return { ready: await ready, pending: await pending, after: await settle(sdk.getState()) };
    }, phone.wsUrl);
    assert.deepEqual(r.ready, { ok: false, message: '引导器已关闭', code: 'closed' });
    assert.deepEqual(r.pending, { ok: false, message: 'SDK 实例已销毁', code: 'destroyed' });
    assert.deepEqual(r.after, { ok: false, message: 'SDK 实例已销毁', code: 'destroyed' });
  } finally {
    await page.close();
    await phone.close();
  }
});

// Before the loader found a phone there is no SDK instance: the facade
// still offers every request of the SDK, each rejecting with why. `ready`
// waits for the first success however many attempts fail first; onError
// hears each failure. The phone then appears on the port the page named.
test('before a phone is found the facade rejects every request with why, and ready resolves at the first success', async () => {
  const rig = await startRig(['--no-program']);
  const port = rig.info.firstPort;
  const { phone: host, page } = await setup();
  let phone = null;
  try {
    // The SDK's requests: every public method but the facade's own and the two that answer at once.
    const names = await page.evaluate(() =>
      Object.getOwnPropertyNames(SipPhoneSDK.prototype).filter(
        (n) =>
          !n.startsWith('_') &&
          typeof Object.getOwnPropertyDescriptor(SipPhoneSDK.prototype, n).value === 'function' &&
          !['constructor', 'connect', 'close', 'destroy', 'on', 'off', 'unsubscribeVideo', 'videoTransforms', 'clearVideo'].includes(n),
      ),
    );
    assert.ok(names.includes('dial') && names.includes('subscribeVideo') && names.length > 70, names.join());
    const callAll = (list) =>
      page.evaluate(async (list) => {
        const out = {};
        for (const n of list) {
          try {
            const r = await settle(boot[n]());
            out[n] = r.ok ? 'resolved' : `${r.code}: ${r.message}`;
          } catch (e) {
            out[n] = `threw ${e.name}`;
          }
        }
        return out;
      }, list);
    await page.evaluate((url) => {
      window.errors = [];
      window.boot = SipPhoneBootstrap.connect({ url, logger: () => {}, onError: (e) => errors.push({ code: e.code, message: e.message }) });
      window.readyState = 'pending';
      boot.ready.then(
        (f) => (readyState = f === boot ? 'resolved' : 'resolved with another object'),
        (e) => (readyState = `rejected: ${e.message}`),
      );
    }, `ws://127.0.0.1:${port}/ws`);
    // While the first search runs the reason is that search; on a busy
    // machine the search may already have failed, and the reason is then
    // that failure.
    const early = await callAll(names);
    const reasons = ['正在查找软电话', '软电话未运行且未提供 sipUri，无法拉起'].map((w) => `not_connected: 尚未连接软电话：${w}`);
    for (const n of names) assert.ok(reasons.includes(early[n]), `${n}: ${early[n]}`);
    assert.deepEqual(
      await page.evaluate(() => ({ connected: boot.connected, has: 'dial' in boot, t: boot.videoTransforms(), clear: boot.clearVideo() })),
      { connected: false, has: true, t: { remote: { rotation: 0, mirror: false }, local: { rotation: 0, mirror: false } }, clear: undefined },
    );

    // Two failed attempts: each told, the requests say why, ready still waits.
    await waitFor(() => page.evaluate(() => errors.length >= 2), 20000, 'two failures told');
    const why = '软电话未运行且未提供 sipUri，无法拉起';
    const told = await page.evaluate(() => errors);
    for (const e of told) assert.deepEqual(e, { code: 'connect_failed', message: why });
    const late = await callAll(['dial', 'getState']);
    assert.deepEqual(late, { dial: `not_connected: 尚未连接软电话：${why}`, getState: `not_connected: 尚未连接软电话：${why}` });
    assert.equal(await page.evaluate(() => readyState), 'pending');

    // The phone comes up on that port: ready resolves with the facade, requests reach it.
    phone = await fakePhone({ port, onRequest: (msg, conn) => conn.reply(msg.id, { method: msg.method }) });
    await waitFor(() => page.evaluate(() => readyState !== 'pending'), 20000, 'ready settled');
    assert.equal(await page.evaluate(() => readyState), 'resolved');
    assert.deepEqual(await page.evaluate(() => boot.dial('1002')), { method: 'call.dial' });
    // closed: the requests say so
    await page.evaluate(() => boot.close());
    assert.equal((await callAll(['dial']))['dial'], 'closed: 引导器已关闭');
  } finally {
    await page.close();
    await host.close();
    await phone?.close();
    await rig.close();
  }
});

// A page in a context whose clock only moves when the test moves it; each
// WebSocket the page opens is noted with that clock's time.
async function clockedPage(phone) {
  const context = await browser.newContext();
  await context.clock.install({ time: 0 });
  const page = await newPage(context);
  await page.goto(`${phone.httpBase}/page.html`);
  await page.clock.pauseAt(10000);
  await page.evaluate(() => {
    window.opened = [];
    const Native = window.WebSocket;
    window.WebSocket = function (url, protocols) {
      opened.push({ at: Date.now(), url });
      return new Native(url, protocols);
    };
    window.WebSocket.prototype = Native.prototype;
  });
  return { context, page };
}

// Moves the page's clock on in steps until `fn(arg)` holds in the page.
async function runUntil(page, fn, arg, limit, what) {
  for (let ran = 0; ran <= limit; ran += 250) {
    if (await page.evaluate(fn, arg)) return;
    await page.clock.runFor(250);
  }
  throw new Error(`not by ${limit} ms of the page's clock: ${what}`);
}

test('the SDK reconnects after 0.5 s, doubling up to 4 s, and starts again at 0.5 s after a connection', async () => {
  const host = await fakePhone({ pages: { '/page.html': { body: pageHtml } } });
  const { context, page } = await clockedPage(host);
  try {
    await page.evaluate((url) => {
      window.closes = [];
      window.sdk = new SipPhoneSDK({ url });
      sdk.on('disconnected', () => closes.push(Date.now()));
      return sdk.connect();
    }, host.wsUrl);
    host.state.down = true;
    host.connections[0].close(1001, 'away');
    // Each failed attempt closes; the next one opens after the wait.
    for (let k = 1; k <= 6; k++) {
      await runUntil(page, (n) => opened.length > n, k, 10000, `attempt ${k}`);
      await waitFor(() => page.evaluate((n) => closes.length > n, k), 10000, `attempt ${k} failed`);
    }
    const r = await page.evaluate(() => ({ opened: opened.slice(1).map((o) => o.at), closes }));
    const waits = r.opened.map((at, i) => at - r.closes[i]);
    assert.deepEqual(waits, [500, 1000, 2000, 4000, 4000, 4000]);
    // The phone is back: the next attempt comes at the ceiling and opens. Its
    // handshake is real input and output, not the page's clock: the clock
    // stays where the attempt started while the test waits for it.
    host.state.down = false;
    await runUntil(page, () => opened.length > 7, null, 4000, 'attempt after the phone is back');
    assert.equal(await page.evaluate(() => opened[7].at - closes[6]), 4000);
    await waitFor(() => page.evaluate(() => sdk.connected), 10000, 'reconnected');
    // A new loss starts again at 0.5 s.
    const lastClose = await page.evaluate(() => closes.length);
    host.connections[host.connections.length - 1].close(1001, 'away');
    await waitFor(() => page.evaluate((n) => closes.length > n, lastClose), 10000, 'second loss');
    const before = await page.evaluate(() => opened.length);
    await runUntil(page, (n) => opened.length > n, before, 4000, 'first attempt after the second loss');
    const again = await page.evaluate((n) => opened[n].at - closes[closes.length - 1], before);
    assert.equal(again, 500);
  } finally {
    await context.close();
    await host.close();
  }
});

// One attempt at a time, and each settles: a port that takes the
// connection but never answers the handshake, the address changed while an
// attempt is under way, and connect() after close() while connecting.
test('every connection attempt settles: a silent port, a changed address, connect after close', async () => {
  const silent = net.createServer((sock) => held.push(sock));
  const held = [];
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const silentUrl = `ws://127.0.0.1:${silent.address().port}/ws`;
  const phone = await fakePhone({ pages: { '/page.html': { body: pageHtml } } });
  const { context, page } = await clockedPage(phone);
  try {
    // The address changes under an attempt: a new attempt goes there, and
    // the earlier promise settles with it.
    await page.evaluate(
      ({ silentUrl, url }) => {
        const sdk = new SipPhoneSDK({ url: silentUrl, autoReconnect: false });
        const first = sdk.connect();
        window.moved = { same: sdk.connect() === first };
        sdk.url = url;
        Promise.all([settle(sdk.connect()), settle(first)]).then(([second, earlier]) => {
          Object.assign(moved, { second, earlier, connected: sdk.connected, sockets: opened.map((o) => o.url) });
          sdk.destroy();
        });
      },
      { silentUrl, url: phone.wsUrl },
    );
    const moved = await waitFor(() => page.evaluate(() => moved.second && moved), 10000, 'both attempts settled');
    assert.deepEqual(moved, {
      same: true,
      second: { ok: true, value: undefined },
      earlier: { ok: true, value: undefined },
      connected: true,
      sockets: [silentUrl, phone.wsUrl],
    });

    // connect() right after close() while connecting: a new attempt, which opens.
    const reopened = await page.evaluate(async (url) => {
      const sdk = new SipPhoneSDK({ url, autoReconnect: false });
      const first = settle(sdk.connect());
      sdk.close();
      const second = await settle(sdk.connect());
      const out = { first: await first, second, connected: sdk.connected };
      sdk.destroy();
      return out;
    }, phone.wsUrl);
    assert.deepEqual(reopened, { first: { ok: true, value: undefined }, second: { ok: true, value: undefined }, connected: true });

    // The silent port alone: the attempt is given up after 10 s of the page's clock.
    await page.evaluate((url) => {
      window.quiet = new SipPhoneSDK({ url, autoReconnect: false });
      window.quietResult = null;
      window.quietCloses = [];
      quiet.on('disconnected', (d) => quietCloses.push(d.code));
      settle(quiet.connect()).then((r) => (quietResult = r));
    }, silentUrl);
    await waitFor(() => held.length >= 2, 10000, 'the silent port took the connection');
    await page.clock.runFor(9000);
    assert.equal(await page.evaluate(() => quietResult), null);
    await page.clock.runFor(1000);
    await waitFor(() => page.evaluate(() => quietResult !== null), 10000, 'the attempt settled');
    assert.deepEqual(await page.evaluate(() => ({ r: quietResult, closes: quietCloses })), {
      r: { ok: false, message: `连接软电话超时（${silentUrl}）`, code: 'connect_timeout' },
      closes: [1006],
    });
  } finally {
    await context.close();
    for (const s of held) s.destroy();
    silent.close();
    await phone.close();
  }
});

// What each SDK method sends: [expression on `sdk`, method, params].
const wire = [
  ["sdk.dial('1002', { video: true, name: '客户' })", 'call.dial', { target: '1002', video: true, name: '客户' }],
  ["sdk.dial(1003)", 'call.dial', { target: '1003', video: false }],
  ['sdk.answer({ video: true })', 'call.answer', { video: true }],
  ['sdk.hangup()', 'call.hangup', {}],
  ['sdk.hold()', 'call.mute', { muted: true }],
  ['sdk.unhold()', 'call.mute', { muted: false }],
  ['sdk.muteMic(true)', 'call.muteMic', { muted: true }],
  ['sdk.muteSpeaker(false)', 'call.muteSpeaker', { muted: false }],
  ['sdk.setMicGain(49.6)', 'call.setMicGain', { gain: 50 }],
  ['sdk.setSpeakerVolume(80.2)', 'call.setSpeakerVolume', { speakerVolume: 80 }],
  ['sdk.sendDTMF(5)', 'call.dtmf', { digit: '5' }],
  ['sdk.setVideo(true)', 'call.setVideo', { enabled: true }],
  ['sdk.setAutoAnswer(false)', 'system.setAutoAnswer', { enabled: false }],
  ['sdk.register()', 'system.register', {}],
  ['sdk.unregister()', 'system.unregister', {}],
  ['sdk.getCallPanel()', 'system.getCallPanel', {}],
  ['sdk.getAgentState()', 'system.getAgentState', {}],
  ["sdk.ctiAction('consult', '1001')", 'cti.action', { action: 'consult', target: '1001' }],
  ["sdk.ctiAction('addConferenceMembers', [1003, '1004'])", 'cti.action', { action: 'addConferenceMembers', members: ['1003', '1004'] }],
  ["sdk.ctiAction('setWork', { workSeconds: 30 })", 'cti.action', { action: 'setWork', workSeconds: 30 }],
  ["sdk.ctiAction('leave', 7)", 'cti.action', { action: 'leave' }],
  ["sdk.consultTransfer('1005')", 'cti.action', { action: 'consultTransfer', target: '1005' }],
  ['sdk.stopMonitor()', 'cti.action', { action: 'stopMonitor' }],
  ['sdk.setAgentBusy(true)', 'cti.action', { action: 'setBusy' }],
  ['sdk.setAgentBusy(false)', 'cti.action', { action: 'setIdle' }],
  ['sdk.setWork()', 'cti.action', { action: 'setWork' }],
  ['sdk.setWork(29.7)', 'cti.action', { action: 'setWork', workSeconds: 30 }],
  ["sdk.removeConferenceMembers('1003')", 'cti.action', { action: 'removeConferenceMembers', members: ['1003'] }],
  ["sdk.setConferenceMemberMuted('1003', true)", 'cti.action', { action: 'muteConferenceMember', member: '1003' }],
  ["sdk.setConferenceMemberDeafened('1003', false)", 'cti.action', { action: 'undeafConferenceMember', member: '1003' }],
  ["sdk.setConferenceMemberVideoMuted('1003', true)", 'cti.action', { action: 'vmuteConferenceMember', member: '1003' }],
  ['sdk.listAgents()', 'cti.listAgents', {}],
  ['sdk.exportContacts()', 'contact.export', {}],
  ["sdk.importContacts('号码\\n1002\\n')", 'contact.import', { csv: '号码\n1002\n' }],
  ["sdk.listContacts({ query: '' })", 'contact.list', {}],
  ["sdk.listContacts({ query: 'zhang' })", 'contact.list', { query: 'zhang' }],
  ["sdk.saveContact({ number: '1002', starred: false }, '1001')", 'contact.save', { number: '1002', name: '', note: '', prevNumber: '1001', starred: false }],
  ['sdk.deleteContacts()', 'contact.delete', { numbers: [] }],
  ["sdk.setContactsStarred(['1002'], true)", 'contact.setStarred', { numbers: ['1002'], starred: true }],
  ['sdk.clearContacts()', 'contact.clear', {}],
  ["sdk.queryCallLog({ remote: 1002, limit: 20, offset: 0 })", 'calllog.query', { remote: '1002', limit: 20, offset: 0 }],
  ['sdk.queryCallLog()', 'calllog.query', {}],
  ["sdk.deleteCallLog(['c1'])", 'calllog.delete', { callIds: ['c1'] }],
  ['sdk.clearCallLog()', 'calllog.clear', {}],
  ['sdk.getConfig()', 'system.getConfig', {}],
  ["sdk.setAccount({ server: 'pbx', port: 5070 })", 'system.setAccount', { server: 'pbx', port: 5070 }],
  ['sdk.listAudioDevices()', 'audio.devices', {}],
  ['sdk.listVideoDevices()', 'video.devices', {}],
  ['sdk.setAudioConfig({ aec: false })', 'system.setAudioConfig', { aec: false }],
  ['sdk.setVideoConfig({ fps: 15 })', 'system.setVideoConfig', { fps: 15 }],
  ["sdk.setLogConfig({ level: 'debug' })", 'system.setLogConfig', { level: 'debug' }],
  ['sdk.setWSPort(8770.2)', 'system.setWSPort', { port: 8770 }],
  ['sdk.setWSPort(undefined, true)', 'system.setWSPort', { allowRemote: true }],
  ['sdk.setAutoStart(true)', 'system.setAutoStart', { enabled: true }],
  ['sdk.restartApp()', 'system.restart', {}],
  ["sdk.notifyUpdate({ version: '2.0.0', url: 'https://u/x', sha256: 'ab', force: false })", 'system.notifyUpdate', { version: '2.0.0', url: 'https://u/x', sha256: 'ab', force: true }],
  ["sdk.setUpdateConfig({ url: ' https://u ', intervalMinutes: 30, prerelease: false })", 'system.setUpdateConfig', { url: 'https://u', intervalMinutes: 30, prerelease: false }],
  ["sdk.setAccount({ enabled: true, passwordSet: true })", 'system.setAccount', { enabled: true, passwordSet: true }],
  ['sdk.updateStatus()', 'update.status', {}],
  ['sdk.startUpdate()', 'update.start', {}],
  ['sdk.cancelUpdate()', 'update.cancel', {}],
  ['sdk.applyUpdate()', 'update.apply', {}],
  ['sdk.checkUpdateNow()', 'system.checkUpdateNow', {}],
  ["sdk.rotateVideo()", 'video.setTransform', { channel: 'remote', rotate: true }],
  ["sdk.mirrorVideo('local')", 'video.setTransform', { channel: 'local', mirror: true }],
];

// Calls the SDK refuses before sending anything, and what it says.
const refused = [
  ["sdk.saveContact({ name: 'x' })", 'saveContact 需要 number'],
  ["sdk.notifyUpdate({ version: '2.0.0' })", 'notifyUpdate 需要 version 与 url'],
  ['sdk.subscribeVideo({})', 'subscribeVideo 需要 remote 视频元素'],
  ['sdk.dial({ a: 1 })', '参数 target 应为号码文本'],
  ["sdk.dial('1002', 'video')", '参数 options 应为对象'],
  ["sdk.dial('1002', { name: {} })", '参数 name 应为文本'],
  ['sdk.setAutoAnswer(1)', '参数 enabled 应为 true 或 false'],
  ["sdk.listContacts('wangwei')", '参数 options 应为对象（如 { query: "wang" }）'],
  ['sdk.listContacts({ query: [1] })', '参数 query 应为文本'],
  ["sdk.deleteContacts('1002')", '参数 numbers 应为号码列表'],
  ["sdk.setContactsStarred(['1002'], 1)", '参数 starred 应为 true 或 false'],
  ["sdk.setContactsStarred([{}], true)", '参数 numbers 应为号码列表'],
  ["sdk.queryCallLog({ limit: 'x' })", '参数 limit 应为非负整数'],
  ['sdk.queryCallLog({ limit: 20.4 })', '参数 limit 应为非负整数'],
  ['sdk.queryCallLog({ offset: -1 })', '参数 offset 应为非负整数'],
  ["sdk.setAudioConfig({ micId: 3 })", '参数 micId 应为设备 ID 文本'],
  ["sdk.setAudioConfig({ agc: 'on' })", '参数 agc 应为 true 或 false'],
  // no text or number becomes true, false, a list or a file
  ['sdk.muteMic(1)', '参数 muted 应为 true 或 false'],
  ["sdk.muteMic('false')", '参数 muted 应为 true 或 false'],
  ["sdk.muteSpeaker('no')", '参数 muted 应为 true 或 false'],
  ["sdk.setAutoStart('no')", '参数 enabled 应为 true 或 false'],
  ["sdk.setVideo('false')", '参数 enabled 应为 true 或 false'],
  ["sdk.dial('1002', { video: 'yes' })", '参数 video 应为 true 或 false'],
  ["sdk.answer({ video: 'no' })", '参数 video 应为 true 或 false'],
  ["sdk.answer('video')", '参数 options 应为对象'],
  ["sdk.setUpdateConfig({ prerelease: 'false' })", '参数 prerelease 应为 true 或 false'],
  ["sdk.setUpdateConfig({ intervalMinutes: 'x' })", '参数 intervalMinutes 应为整数'],
  ['sdk.setUpdateConfig({ intervalMinutes: 29.5 })', '参数 intervalMinutes 应为整数'],
  ['sdk.setUpdateConfig({ intervalMinutes: 0 })', '参数 intervalMinutes 应为至少 1 分钟的整数'],
  ['sdk.setUpdateConfig({ url: 5 })', '参数 url 应为文本'],
  ['sdk.importContacts(42)', '参数 csv 应为 CSV 文本'],
  ['sdk.importContacts(null)', '参数 csv 应为 CSV 文本'],
  ["sdk.deleteCallLog('abc')", '参数 callIds 应为通话 ID 列表'],
  ['sdk.setAccount({ foo: 1 })', '参数 foo 应为已知的参数名（未知参数）'],
  ["sdk.setAccount({ port: '5060' })", '参数 port 应为整数'],
  ["sdk.setAccount({ slaves: 'b' })", '参数 slaves 应为列表'],
  ["sdk.setVideoConfig({ fps: '15' })", '参数 fps 应为整数'],
  ["sdk.setLogConfig({ lvl: 'debug' })", '参数 lvl 应为已知的参数名（未知参数）'],
  ['sdk.listContacts({ query: 5 })', '参数 query 应为文本'],
  ["sdk.setMicGain('loud')", '参数 gain 应为 0–200 的百分比'],
  ["sdk.setSpeakerVolume(NaN)", '参数 speakerVolume 应为 0–100 的百分比'],
  ["sdk.setWSPort('x')", '参数 port 应为端口号'],
  ["sdk.setWSPort(8770, 'yes')", '参数 allowRemote 应为 true 或 false'],
  ['sdk.sendDTMF(null)', '参数 digit 应为单个按键字符（0-9 * # A-D）'],
  ["sdk.saveContact({ number: '1002', starred: 'yes' })", '参数 starred 应为 true 或 false'],
];

test('each method sends its method and parameters; local checks reject without sending', async () => {
  const { phone, page } = await setup({ onRequest: (msg, conn) => conn.reply(msg.id, { echo: msg.method }) });
  try {
    const r = await page.evaluate(async ({ url, exprs, refused }) => {
      const sdk = new SipPhoneSDK({ url, autoReconnect: false });
      await sdk.connect();
      await sdk.getState(); // after the greeting requests of the connection
      const answers = [];
      for (const e of exprs) answers.push(await settle(eval(e)));
      const defaults = [new SipPhoneSDK().url, new SipPhoneSDK().httpBase, new SipPhoneSDK({ url: 'wss://h:9/ws' }).httpBase,
        new SipPhoneSDK({ url: 'not a url' }).httpBase];
      const local = [];
      for (const e of refused) local.push(await settle(eval(e[0])));
      return { answers, local, defaults };
    }, { url: phone.wsUrl, exprs: wire.map((w) => w[0]), refused });
    // A page of the phone's own server reaches the same host by default.
    assert.deepEqual(r.defaults, [phone.wsUrl, phone.httpBase, 'https://h:9', 'http://127.0.0.1:8765']);
    // (the connection's own set-up may go out after the first request)
    const sent = phone.requests
      .slice(phone.requests.findIndex((m) => m.method === 'system.getState') + 1)
      .filter((m) => m.method !== 'system.setUnregisterOnDisconnect');
    assert.equal(sent.length, wire.length, JSON.stringify(sent.slice(wire.length)));
    wire.forEach(([expr, method, params], i) => {
      assert.deepEqual({ expr, method: sent[i].method, params: sent[i].params }, { expr, method, params });
      assert.equal(r.answers[i].ok, true, expr);
    });
    refused.forEach(([expr, message], i) => assert.deepEqual({ expr, ...r.local[i] }, { expr, ok: false, message, code: 'invalid_params' }));
  } finally {
    await page.close();
    await phone.close();
  }
});

test('every connection is set up in order; a link naming the registered account changes nothing', async () => {
  const account = { enabled: true, server: '127.0.0.1', port: 5070, transport: 'udp', account: '1001', authUser: '', passwordSet: true };
  const { phone, page } = await setup({
    onRequest: (msg, conn) => {
      if (msg.method === 'system.getConfig') return conn.reply(msg.id, { account });
      if (msg.method === 'video.subscribe') return conn.reply(msg.id, { remote: {}, transforms: { remote: { rotation: 90 } } });
      conn.reply(msg.id, {});
    },
  });
  try {
    await page.evaluate(async (url) => {
      window.sdk = new SipPhoneSDK({
        url,
        reconnectDelay: 100,
        sipUri: 'sip://1001:pw@127.0.0.1:5070',
        unregisterOnDisconnect: true,
        autoAnswer: false,
        updateUrl: ' https://updates.example/ ',
        updateIntervalMinutes: 60.4,
      });
      await sdk.connect();
      const v = document.createElement('video');
      document.body.appendChild(v);
      window.sub = await sdk.subscribeVideo({ remote: { el: v, maxWidth: 320 }, maxHeight: 240, fps: 15, keepWindow: true });
    }, phone.wsUrl);
    await waitFor(() => phone.requests.some((m) => m.method === 'system.setAutoAnswer'), 5000, 'first set-up');
    const first = phone.requests.map((m) => m.method);
    const at = (m) => first.indexOf(m);
    // update settings, then unregister-on-disconnect and the link's check, then auto answer
    assert.ok(at('system.setUpdateConfig') >= 0 && at('system.setUpdateConfig') < at('system.setUnregisterOnDisconnect'), first.join());
    assert.ok(at('system.setUnregisterOnDisconnect') < at('system.getConfig'), first.join());
    assert.ok(at('system.setUnregisterOnDisconnect') < at('system.setAutoAnswer'), first.join());
    assert.ok(!first.includes('system.setAccount'), 'same account: nothing applied');
    const byMethod = (list, m) => list.find((x) => x.method === m).params;
    assert.deepEqual(byMethod(phone.requests, 'system.setUpdateConfig'), { url: 'https://updates.example/', intervalMinutes: 60 });
    assert.deepEqual(byMethod(phone.requests, 'system.setUnregisterOnDisconnect'), { enabled: true });
    assert.deepEqual(byMethod(phone.requests, 'system.setAutoAnswer'), { enabled: false });
    assert.deepEqual(byMethod(phone.requests, 'video.subscribe'), {
      remote: { maxWidth: 320, maxHeight: 240, fps: 15 },
      keepWindow: true,
    });
    assert.deepEqual(await page.evaluate(() => sdk.videoTransforms()), {
      remote: { rotation: 90, mirror: false },
      local: { rotation: 0, mirror: false },
    });

    // A reconnection sends the subscription again, first of all.
    const before = phone.requests.length;
    phone.connections[0].close(1001, 'away');
    await waitFor(() => phone.requests.length >= before + 4, 5000, 'second set-up');
    assert.equal(phone.requests[before].method, 'video.subscribe');
    assert.deepEqual(phone.requests[before].params, phone.requests.find((m) => m.method === 'video.subscribe').params);
    // After unsubscribing, the next reconnection does not.
    await page.evaluate(() => sdk.unsubscribeVideo());
    const mark = phone.requests.length;
    phone.connections[1].close(1001, 'away');
    await waitFor(() => phone.requests.slice(mark).some((m) => m.method === 'system.setAutoAnswer'), 5000, 'third set-up');
    assert.ok(!phone.requests.slice(mark).some((m) => m.method === 'video.subscribe'));
    // A changed account is applied from the link.
    account.server = '10.0.0.9';
    const mark2 = phone.requests.length;
    phone.connections[2].close(1001, 'away');
    await waitFor(() => phone.requests.slice(mark2).some((m) => m.method === 'system.setAccount'), 5000, 'account applied');
    assert.deepEqual(byMethod(phone.requests.slice(mark2), 'system.setAccount'), {
      enabled: true,
      server: '127.0.0.1',
      port: 5070,
      transport: 'udp',
      account: '1001',
      authUser: '1001',
      password: 'pw',
    });
  } finally {
    await page.evaluate(() => window.sdk && sdk.destroy()).catch(() => {});
    await page.close();
    await phone.close();
  }
});

test('video frames are drawn into the element by channel, rotated, measured and let go', async () => {
  let jpeg = null;
  let sender = null;
  const { phone, page } = await setup({
    onRequest: (msg, conn) => {
      if (msg.method !== 'video.subscribe') return conn.reply(msg.id, {});
      conn.reply(msg.id, { remote: { maxWidth: 640 }, keepWindow: false, call: null, transforms: {} });
      let seq = 0;
      sender = setInterval(() => {
        const head = Buffer.alloc(5);
        head.writeUInt8(1, 0);
        head.writeUInt32BE(++seq, 1);
        conn.send(Buffer.concat([head, jpeg]));
      }, 40);
    },
  });
  try {
    // A 64 x 32 JPEG made by the browser itself.
    jpeg = Buffer.from(
      await page.evaluate(async () => {
        const c = new OffscreenCanvas(64, 32);
        const g = c.getContext('2d');
        g.fillStyle = '#f00';
        g.fillRect(0, 0, 64, 32);
        return Array.from(new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg' })).arrayBuffer()));
      }),
    );
    await page.evaluate(async (url) => {
      window.stats = [];
      window.sdk = new SipPhoneSDK({ url, autoReconnect: false });
      await sdk.connect();
      window.v = document.createElement('video');
      document.body.appendChild(v);
      window.sub = await sdk.subscribeVideo({ remote: v, onStats: (s) => stats.push(s) });
    }, phone.wsUrl);
    await waitFor(() => page.evaluate(() => stats.length > 0), 10000, 'statistics');
    const first = await page.evaluate(() => ({
      stats: stats[0],
      aspect: v.style.aspectRatio,
      stream: v.srcObject instanceof MediaStream,
      muted: v.muted,
      fns: [typeof sub.rotate, typeof sub.mirror, typeof sub.clear, typeof sub.transforms],
    }));
    assert.equal(first.stats.width, 64);
    assert.equal(first.stats.height, 32);
    assert.ok(first.stats.fps > 0 && first.stats.kbps > 0, JSON.stringify(first.stats));
    assert.equal(first.aspect, '64 / 32');
    assert.equal(first.stream, true);
    assert.equal(first.muted, true);
    assert.deepEqual(first.fns, ['function', 'function', 'function', 'function']);
    // The desktop turns the remote picture: the canvas turns with it.
    phone.connections[0].event('video.transform', { remote: { rotation: 90, mirror: true }, local: { rotation: 0, mirror: false } });
    await waitFor(() => page.evaluate(() => v.style.aspectRatio === '32 / 64'), 5000, 'rotated picture');
    assert.deepEqual(await page.evaluate(() => sub.transforms().remote), { rotation: 90, mirror: true });
    await page.evaluate(() => sdk.unsubscribeVideo());
    assert.equal(await page.evaluate(() => v.style.aspectRatio), '');
    await page.evaluate(() => sdk.destroy());
    assert.equal(await page.evaluate(() => v.srcObject), null);
  } finally {
    clearInterval(sender);
    await page.close();
    await phone.close();
  }
});

test('a first connection that fails launches the link once; later failures only reconnect', async () => {
  const { phone, page } = await setup();
  try {
    const r = await page.evaluate(async () => {
      const launches = [];
      new MutationObserver((muts) => {
        for (const m of muts) for (const n of m.addedNodes) if (n.tagName === 'IFRAME') launches.push(n.src);
      }).observe(document.documentElement, { childList: true, subtree: true });
      const sdk = new SipPhoneSDK({ url: 'ws://127.0.0.1:9/ws', sipUri: 'sip://1001:pw@127.0.0.1:5060', reconnectDelay: 50 });
      let closes = 0;
      sdk.on('disconnected', () => closes++);
      const first = await settle(sdk.connect());
      while (closes < 4) await new Promise((res) => setTimeout(res, 20));
      sdk.close();
      return { first, launches };
    });
    assert.deepEqual(r.first, { ok: false, message: '连接软电话失败（1006）', code: 'connect_failed' });
    assert.deepEqual(r.launches, ['sip://1001:pw@127.0.0.1:5060']);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('launch links: passwords masked in logs, credentials moved into the query', async () => {
  const { phone, page } = await setup();
  try {
    const r = await page.evaluate(() => {
      const mask = ['sip://1001:se;cr@et@pbx:5060?password=zz&a=1', 'sip://pbx?account=1&password=a%26b', 'sips://1001@pbx'];
      const build = [
        ['sip://1001:p%40ss@pbx:5060?transport=tcp', 8766],
        ['sips://pbx?account=1001&listen=9000', 8765],
        ['not a link', 8765],
        ['sip:1001@pbx?x=1', 8767],
      ];
      return {
        masked: mask.map((l) => [SipPhoneSDK.maskLink(l), SipPhoneBootstrap.maskLink(l)]),
        built: build.map(([l, p]) => SipPhoneBootstrap.buildLaunchUri(l, p)),
      };
    });
    assert.deepEqual(r.masked, [
      ['sip://1001:***@pbx:5060?password=***&a=1', 'sip://1001:***@pbx:5060?password=***&a=1'],
      ['sip://pbx?account=1&password=***', 'sip://pbx?account=1&password=***'],
      ['sips://1001@pbx', 'sips://1001@pbx'],
    ]);
    assert.deepEqual(r.built, [
      'sip://pbx:5060?transport=tcp&account=1001&password=p%40ss&listen=8766',
      'sips://pbx?account=1001&listen=9000',
      'not a link?listen=8765',
      'sip:1001@pbx?x=1&listen=8767',
    ]);
  } finally {
    await page.close();
    await phone.close();
  }
});

// The access token is the key to a phone on another machine: the loader
// hands it only to the host and port the page names. Three servers on
// neighbouring ports: something else (404), something unreadable, and the
// phone. On loopback the scan finds the phone without sending the token
// anywhere; a remote phone is not searched for, so the token reaches no
// port but the named one.
test('the access token goes only to the remote phone the page names, never to scanned ports', async () => {
  const rig = await startRig(['--no-program', '--ports-before', '2']);
  const first = rig.info.firstPort;
  const other = await fakePhone({ port: first });
  other.state.status = (req, res) => res.writeHead(404, { 'Access-Control-Allow-Origin': '*' }).end('not here');
  const odd = await fakePhone({ port: first + 1 });
  odd.state.status = (req, res) => res.writeHead(200, { 'Access-Control-Allow-Origin': '*' }).end('<html>');
  const phone = await fakePhone({ port: first + 2, pages: { '/page.html': { body: pageHtml } } });
  const servers = [other, odd, phone];
  // Addresses each server was asked for since the last call, with the
  // sockets opened to it.
  const taken = () => servers.map((s) => [...s.state.statusUrls.splice(0), ...s.connections.splice(0).map((c) => c.url)]);
  const page = await newPage(browser);
  try {
    await page.goto(`${phone.httpBase}/page.html`);
    // the first connection, or the first failure told; with `untilReady`
    // the first connection however many tries it takes (a failure is told
    // and the loader tries again, as a page sees it)
    const connect = (url, untilReady = false) =>
      page.evaluate(
        ([u, patient]) =>
          settle(
            new Promise((resolve, reject) => {
              window.bootLogs = [];
              window.boot = SipPhoneBootstrap.connect({
                url: u,
                token: 'tok-7f3a',
                logger: (m) => bootLogs.push(m),
                onError: patient ? () => {} : reject,
              });
              boot.ready.then(() => resolve(boot.url));
            }),
          ),
        [url, untilReady],
      );
    // A connection is closed once its own build check is over, so that the
    // check's status request is counted with the connection that made it.
    const close = async () => {
      if (await page.evaluate(() => boot.connected))
        await waitFor(() => page.evaluate(() => bootLogs.some((l) => l.includes('SDK 无变化'))), 10000, 'the build check');
      await page.evaluate(() => boot.close());
    };

    // loopback: found by the scan, and no request anywhere carries the token
    const near = await connect(`ws://127.0.0.1:${first}/ws`);
    assert.deepEqual(near, { ok: true, value: `ws://127.0.0.1:${first + 2}/ws` });
    await close();
    let seen = taken();
    assert.ok(seen[0].length > 0 && seen[1].length > 0 && seen[2].length > 1, JSON.stringify(seen));
    assert.deepEqual(seen.flat().filter((u) => u.includes('token')), []);

    // remote, named at the wrong port: no scan, no launch, the token only there
    const wrong = await connect(`ws://phone.test:${first}/ws`);
    assert.deepEqual(wrong, {
      ok: false,
      message: `远程软电话未响应：http://phone.test:${first}（远程地址不扫描端口、不拉起）`,
      code: 'connect_failed',
    });
    await close();
    seen = taken();
    assert.deepEqual(seen.slice(1), [[], []]);
    assert.ok(seen[0].length > 0 && seen[0].every((u) => u === '/api/status?token=tok-7f3a'), JSON.stringify(seen));

    // remote, named at the phone: probe and socket carry the token. Its one
    // probe has the loader's time limit of half a second; an answer later
    // than that (a busy machine, a slow network; here the first probe's) is
    // told as a failure and the loader tries again.
    phone.state.status = (req, res) => {
      phone.state.status = null;
      setTimeout(() => res.destroy(), 800);
    };
    const far = await connect(`ws://phone.test:${first + 2}/ws`, true);
    assert.deepEqual(far, { ok: true, value: `ws://phone.test:${first + 2}/ws` });
    await close();
    seen = taken();
    assert.deepEqual(seen.slice(0, 2), [[], []]);
    assert.ok(seen[2].includes('/ws?token=tok-7f3a'), JSON.stringify(seen));
    assert.ok(seen[2].every((u) => u.endsWith('?token=tok-7f3a')), JSON.stringify(seen));
  } finally {
    await page.close();
    for (const s of servers) await s.close();
    await rig.close();
  }
});

// A phone that refuses the page's origin says on "/api/status" what its
// desktop does about it; the SDK and the loader tell the page the truth:
// the phone's question only while it is on the screen, the user's refusal
// once given, and otherwise only the console's settings; each with a code
// of its own.
test('a refused page is told what became of its origin at the phone', async () => {
  const cases = [
    { question: 'asking', code: 'origin_pending', has: ['请在软电话弹出的询问中选择“允许”', '/settings'], not: ['已拒绝'] },
    { question: 'refused', code: 'origin_refused', has: ['软电话用户已拒绝此来源', '/settings'], not: ['弹出的询问'] },
    { question: 'none', code: 'origin_not_allowed', has: ['/settings'], not: ['弹出的询问', '已拒绝'] },
    { question: null, code: 'origin_not_allowed', has: ['/settings'], not: ['弹出的询问', '已拒绝'] },
  ];
  for (const c of cases) {
    const { phone, page } = await setup();
    try {
      phone.state.down = true;
      phone.state.status = (req, res) => {
        const head = { 'Content-Type': 'text/plain; charset=utf-8', 'Access-Control-Expose-Headers': 'X-Origin-Question' };
        if (c.question) head['X-Origin-Question'] = c.question;
        res.writeHead(403, head).end('origin not allowed');
      };
      const r = await page.evaluate(async (url) => {
        const sdk = new SipPhoneSDK({ url, autoReconnect: false });
        const direct = await settle(sdk.connect());
        sdk.destroy();
        const errors = [];
        const boot = SipPhoneBootstrap.connect({ url, onError: (e) => errors.push({ code: e.code, message: e.message }) });
        for (let i = 0; i < 100 && errors.length === 0; i++) await new Promise((ok) => setTimeout(ok, 50));
        boot.close();
        return { direct, loader: errors[0] };
      }, phone.wsUrl);
      for (const [who, e] of [['sdk', r.direct], ['loader', r.loader]]) {
        const what = `${c.question} ${who}: ${JSON.stringify(e)}`;
        assert.ok(e, what);
        assert.equal(e.code, c.code, what);
        assert.ok(e.message.startsWith('此网页未获软电话允许'), what);
        for (const text of c.has) assert.ok(e.message.includes(text), `${what} lacks ${text}`);
        for (const text of c.not) assert.ok(!e.message.includes(text), `${what} has ${text}`);
      }
    } finally {
      await page.close();
      await phone.close();
    }
  }
});

// The calls a page knew and the state of a new connection no longer lists
// as live end on the page with the SDK's reason "lost", before that state:
// one listed as ended too, one still live does not, one already ended is
// not ended again, and a call never heard of is none of the page's.
test('calls missing from the state after a reconnection end as lost, once, before the state', async () => {
  const { phone, page } = await setup();
  try {
    await page.evaluate((url) => {
      window.sdk = new SipPhoneSDK({ url, reconnectDelay: 50 });
      window.seen = [];
      sdk.on('*', (e) => seen.push([e.event, e.data.callId || '', e.data.reason || '', e.data.call ? e.data.call.state : '']));
      return sdk.connect();
    }, phone.wsUrl);
    const call = (id, state) => ({ id, direction: 'outgoing', remote: '1002', state, muted: false, answeredAt: 0 });
    const connection = async (n) => {
      await waitFor(() => phone.connections.length === n, 10000, `connection ${n}`);
      return phone.connections[n - 1];
    };
    let c = await connection(1);
    c.event('system.state', { calls: [] });
    c.event('call.dialing', { callId: 'a', call: call('a', 'ringing') });
    c.event('call.established', { callId: 'a', call: call('a', 'established') });
    c.event('call.incoming', { callId: 'b', call: call('b', 'ringing') });
    c.event('call.incoming', { callId: 'c', call: call('c', 'ringing') });
    await waitFor(() => page.evaluate(() => seen.length === 5), 5000, 'the first events');
    c.close(4409, 'restart');
    c = await connection(2);
    // a: gone; b: listed ended; c: still ringing; d: never heard of.
    c.event('system.state', { calls: [call('b', 'terminated'), call('c', 'ringing'), call('d', 'terminated')] });
    c.event('call.terminated', { callId: 'c', call: call('c', 'terminated'), reason: 'remote_cancel', missed: true });
    await waitFor(() => page.evaluate(() => seen.length === 9), 5000, 'the second connection');
    c.close(1001, 'gone');
    c = await connection(3);
    c.event('system.state', { calls: [] });
    await waitFor(() => page.evaluate(() => seen.length === 10), 5000, 'the third connection');
    await new Promise((r) => setTimeout(r, 200)); // nothing more follows the state
    assert.deepEqual(await page.evaluate(() => seen), [
      ['system.state', '', '', ''],
      ['call.dialing', 'a', '', 'ringing'],
      ['call.established', 'a', '', 'established'],
      ['call.incoming', 'b', '', 'ringing'],
      ['call.incoming', 'c', '', 'ringing'],
      ['call.terminated', 'a', 'lost', 'terminated'],
      ['call.terminated', 'b', 'lost', 'terminated'],
      ['system.state', '', '', ''],
      ['call.terminated', 'c', 'remote_cancel', 'terminated'],
      ['system.state', '', '', ''],
    ]);
    await page.evaluate(() => sdk.close());
  } finally {
    await page.close();
    await phone.close();
  }
});

// The update settings a page set are written again on every connection,
// but only what the phone took: a refused request is not remembered, and
// a key the phone stops taking is dropped from the next connection's
// request instead of taking the others down with it.
test('update settings are remembered only as the phone accepted them', async () => {
  // The phone takes no update site from this page, and no interval above a day.
  const { phone, page } = await setup({
    onRequest: (msg, conn) => {
      if (msg.method === 'call.hangup') return conn.close(1011, 'again');
      if (msg.method !== 'system.setUpdateConfig') return conn.reply(msg.id, {});
      const p = msg.params || {};
      if ('url' in p) return conn.fail(msg.id, 'forbidden', '更新站点只能在本机设置中修改');
      if (p.intervalMinutes > 1440) return conn.fail(msg.id, 'invalid_params', 'intervalMinutes 太大');
      conn.reply(msg.id, p);
    },
  });
  try {
    const r = await page.evaluate(async (url) => {
      // the constructor's interval and site: the site is refused at once
      const sdk = new SipPhoneSDK({ url, reconnectDelay: 50, updateIntervalMinutes: 30, updateUrl: 'https://elsewhere/' });
      const connects = [];
      sdk.on('connected', () => connects.push(Date.now()));
      await sdk.connect();
      await new Promise((ok) => setTimeout(ok, 300));
      const refused = await settle(sdk.setUpdateConfig({ url: 'https://other/', prerelease: true }));
      const taken = await settle(sdk.setUpdateConfig({ prerelease: true }));
      const tooLong = await settle(sdk.setUpdateConfig({ intervalMinutes: 5000 }));
      await settle(sdk.hangup()); // the phone closes: the SDK reconnects
      for (let i = 0; i < 100 && connects.length < 2; i++) await new Promise((ok) => setTimeout(ok, 50));
      await new Promise((ok) => setTimeout(ok, 300));
      sdk.destroy();
      return { refused: refused.code, taken: taken.ok, tooLong: tooLong.code, connects: connects.length };
    }, phone.wsUrl);
    assert.deepEqual(r, { refused: 'forbidden', taken: true, tooLong: 'invalid_params', connects: 2 });
    const sent = phone.requests.filter((m) => m.method === 'system.setUpdateConfig').map((m) => m.params);
    // first connection: both of the constructor's keys, refused; then each alone
    assert.deepEqual(sent.slice(0, 3), [
      { url: 'https://elsewhere/', intervalMinutes: 30 },
      { url: 'https://elsewhere/' },
      { intervalMinutes: 30 },
    ]);
    // the page's three requests, then the second connection: only what was taken, at once
    assert.deepEqual(sent.slice(3, 6), [{ url: 'https://other/', prerelease: true }, { prerelease: true }, { intervalMinutes: 5000 }]);
    assert.deepEqual(sent.slice(6), [{ intervalMinutes: 30, prerelease: true }]);
  } finally {
    await page.close();
    await phone.close();
  }
});
