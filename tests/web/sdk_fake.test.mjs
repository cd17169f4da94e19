// The SDK and the loader against a scripted fake phone (harness.mjs): a
// socket closed in the middle of requests, answers out of order and for
// unknown ids, unknown events and bad frames, a restart with close code 4409
// and a phone that stays away. Every pending promise settles with a clear
// error, nothing hangs, and the loader's reconnection backs off.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { fakePhone, launchBrowser, newPage, waitFor } from './harness.mjs';

// settle(p) turns a promise into {ok, value} or {ok: false, message, code}.
const pageHtml = '<!DOCTYPE html><meta charset="utf-8"><title>fake</title>' +
  '<script src="/sdk/sip-phone-sdk.js"></script><script src="/sdk/sip-phone-bootstrap.js"></script>' +
  '<script>window.settle = (p) => p.then((v) => ({ ok: true, value: v }), ' +
  '(e) => ({ ok: false, message: e.message, code: e.code }));</script>';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A fake phone and a page loaded from it, with the SDK and the loader.
async function setup(opts = {}) {
  const phone = await fakePhone({ ...opts, pages: { '/page.html': { body: pageHtml } } });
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
    assert.deepEqual(r.later, { ok: false, message: '尚未连接软电话', code: 'not_connected' });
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

test('a phone that stays away: the loader backs off 1 s, 2 s, 4 s and closing it rejects nothing late', async () => {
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
      () => page.evaluate(() => logs.some((l) => l.includes('4000ms 后重试'))),
      20000,
      'third back-off step',
    );
    const r = await page.evaluate(() => {
      boot.close();
      return logs.filter((l) => l.startsWith('断线重连未成功'));
    });
    assert.match(r[0], /^断线重连未成功（软电话未运行且未提供 sipUri，无法拉起），1000ms 后重试$/);
    assert.match(r[1], /，2000ms 后重试$/);
    assert.match(r[2], /，4000ms 后重试$/);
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
