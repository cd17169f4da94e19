// The SDK through its loader against the real headless program: a page from
// a local origin on the allow list finds the program by scanning upward from
// a lower port, dials through kamailio to a SIPp callee, follows the call by its events and hangs up. A page from another
// origin is told it is not allowed, and connects once the console allows it. With no program running the loader launches the
// link it built; started with that link (as the desktop would on a click),
// the program binds the asked port and the loader connects.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import fs from 'node:fs';
import path from 'node:path';

import { artifactsDir } from './console_support.mjs';
import { declarations } from './declared.mjs';
import { asset, launchBrowser, newPage, servePages, startRig, waitFor } from './harness.mjs';

// The application page: the loader it ships, and the events it shows, as text.
const appHtml = `<!DOCTYPE html><meta charset="utf-8"><title>crm</title>
<ul id="events"></ul>
<script src="/loader.js"></script>
<script>
  window.logs = [];
  window.errors = [];
  window.events = [];
  window.launches = [];
  new MutationObserver((muts) => {
    for (const m of muts) for (const n of m.addedNodes) if (n.tagName === 'IFRAME') launches.push(n.src);
  }).observe(document.documentElement, { childList: true, subtree: true });
  window.start = (opts) => {
    window.boot = SipPhoneBootstrap.connect(
      Object.assign({ logger: (m) => logs.push(m), onError: (e) => errors.push({ code: e.code, message: e.message }) }, opts),
    );
    boot.on('*', (e) => {
      events.push(e);
      const li = document.createElement('li');
      li.textContent = e.event + ' ' + JSON.stringify(e.data);
      document.getElementById('events').appendChild(li);
    });
    return boot;
  };
  window.settle = (p) => p.then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, message: e.message, code: e.code }));
  window.seen = (name, pred) => events.some((e) => e.event === name && (!pred || pred(e.data)));
  // ?url=&sipUri=: started by the page itself, with no user gesture; a
  // blocked launch goes to the test through reportBlocked (an evaluate
  // from the test would count as a gesture)
  const q = new URLSearchParams(location.search);
  if (q.get('url')) start({ url: q.get('url'), sipUri: q.get('sipUri'), onLaunchBlocked: (b) => reportBlocked(b) });
</script>`;
// A request made by the phone's own console (a page of the phone's own
// origin with the SDK it serves): restart and the web port are the
// console's, not an allowed page's.
async function fromConsole(rig, method, args = []) {
  const page = await newPage(browser);
  try {
    await page.goto(`${rig.info.httpBase}/sdk/sip-phone-sdk.js`);
    await page.addScriptTag({ url: `${rig.info.httpBase}/sdk/sip-phone-sdk.js` });
    return await page.evaluate(
      async ([url, m, a]) => {
        const sdk = new SipPhoneSDK({ url, autoReconnect: false });
        await sdk.connect();
        try {
          return await sdk[m](...a);
        } finally {
          sdk.destroy();
        }
      },
      [rig.info.wsUrl, method, args],
    );
  } finally {
    await page.close();
  }
}
// The first failure the loader told the page.
const firstError = (page) => waitFor(() => page.evaluate(() => errors[0]), 20000, 'a failure told');

const routes = {
  '/app.html': { body: appHtml },
  '/loader.js': { type: 'application/javascript', body: asset('sdk/sip-phone-bootstrap.js') },
};

let browser, allowed, foreign;
before(async () => {
  browser = await launchBrowser();
  allowed = await servePages(routes);
  foreign = await servePages(routes);
  fs.mkdirSync(artifactsDir, { recursive: true });
});
after(async () => {
  await browser?.close();
  await allowed?.close();
  await foreign?.close();
});

test('a listed page finds the program, dials the callee through kamailio and hangs up', async () => {
  const rig = await startRig(['--kamailio', '--account', 'on', '--origin', allowed.origin, '--ports-before', '2']);
  const page = await newPage(browser);
  try {
    const { firstPort, port } = rig.info;
    await page.goto(`${allowed.origin}/app.html`);
    const found = await page.evaluate(
      (url) => start({ url }).ready.then(() => ({ base: boot.httpBase, url: boot.url, connected: boot.connected })),
      `ws://127.0.0.1:${firstPort}/ws`,
    );
    assert.deepEqual(found, { base: `http://127.0.0.1:${port}`, url: `ws://127.0.0.1:${port}/ws`, connected: true });
    await waitFor(
      () => page.evaluate(() => boot.getState().then((s) => s.register.state === 'registered')),
      20000,
      'registered',
    );
    const build = await page.evaluate(() => boot.getBuildInfo());
    assert.match(build.version, /^\d+\.\d+\.\d+/);

    assert.equal((await rig.command('callee')).ok, true);
    const dial = await page.evaluate(() => boot.dial('1002', { name: '<b>客户</b>' }));
    assert.ok(dial.callId);
    await waitFor(
      () => page.evaluate((id) => seen('call.established', (d) => d.callId === id), dial.callId),
      20000,
      'call.established',
    );
    assert.ok(await page.evaluate((id) => seen('call.dialing', (d) => d.callId === id), dial.callId));
    const state = await page.evaluate(() => boot.getState());
    const call = state.calls.find((c) => c.id === dial.callId);
    assert.equal(call.state, 'established');
    assert.equal(call.peerName, '<b>客户</b>');

    assert.deepEqual(await page.evaluate(() => boot.hangup()), { callId: dial.callId });
    await waitFor(
      () => page.evaluate((id) => seen('call.terminated', (d) => d.callId === id && d.reason === 'local_hangup'), dial.callId),
      15000,
      'call.terminated',
    );
    const callee = await rig.command('calleeWait');
    assert.equal(callee.rc, 0, callee.logs);
    // The HTTP contact routes, from the listed origin.
    const imported = await page.evaluate(() =>
      boot.importContactsJSON([{ number: '1002', name: '<i>被叫</i>', note: 'sipp' }]),
    );
    assert.equal(imported.added, 1);
    const exported = await page.evaluate(() => boot.exportContactsJSON());
    assert.deepEqual(
      exported.contacts.map((c) => [c.number, c.name]),
      [['1002', '<i>被叫</i>']],
    );
    const [download] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => boot.downloadContacts('book.csv'))]);
    assert.equal(download.suggestedFilename(), 'book.csv');
    const listed = await page.evaluate(() => boot.listContacts({ query: '被叫' }));
    assert.equal(listed.contacts[0].number, '1002');
    // What came from the program is shown as text: no markup of it in the page.
    assert.equal(await page.locator('#events b').count(), 0);
    assert.ok((await page.locator('#events').innerText()).includes('<b>客户</b>'));
  } finally {
    await page.close();
    await rig.close();
  }
});

test('a page from an origin not on the list is told it is not allowed, not that no phone runs', async () => {
  const rig = await startRig(['--origin', allowed.origin]);
  const page = await newPage(browser);
  try {
    await page.goto(`${foreign.origin}/app.html`);
    // The refusal is readable from the page, and says nothing else.
    const status = await page.evaluate(async (base) => {
      const res = await fetch(`${base}/api/status`);
      return { status: res.status, body: await res.text() };
    }, rig.info.httpBase);
    assert.deepEqual(status, { status: 403, body: 'origin not allowed' });
    // A launch link changes nothing: the phone runs, so none is launched.
    await page.evaluate((url) => start({ url, sipUri: 'sip://1001@127.0.0.1:5060' }), rig.info.wsUrl);
    const r = await firstError(page);
    assert.equal(r.code, 'origin_not_allowed');
    assert.ok(r.message.startsWith(`此网页未获软电话允许（${foreign.origin}）`), r.message);
    assert.ok(r.message.includes(`${rig.info.httpBase}/settings`), r.message);
    // Headless, nobody is asked: the page is not sent to a question that never comes.
    assert.ok(!r.message.includes('弹出的询问'), r.message);
    assert.deepEqual(await page.evaluate(() => launches), []);
    await page.evaluate(() => boot.close());
    // The SDK itself (served by the program) from the same page: the upgrade is refused.
    await page.addScriptTag({ url: `${rig.info.httpBase}/sdk/sip-phone-sdk.js` });
    const direct = await page.evaluate(async (url) => {
      const sdk = new SipPhoneSDK({ url, autoReconnect: false });
      const closes = [];
      sdk.on('disconnected', (d) => closes.push(d.code));
      const res = await sdk.connect().then(
        () => 'connected',
        (e) => [e.code, e.message],
      );
      return { res, closes };
    }, rig.info.wsUrl);
    assert.deepEqual(direct.closes, [1006]);
    assert.equal(direct.res[0], 'origin_not_allowed');
    assert.ok(direct.res[1].startsWith(`此网页未获软电话允许（${foreign.origin}）`), direct.res[1]);
    assert.ok(!direct.res[1].includes('弹出的询问'), direct.res[1]);
    const log = (await rig.command('log')).log;
    assert.ok(log.includes('已拒绝网页来源的访问') && log.includes(`origin=${foreign.origin}`), log);
  } finally {
    await page.close();
    await rig.close();
  }
});

test('an origin added in the console is admitted at once; only the console sees and changes the list', async () => {
  const rig = await startRig(['--origin', allowed.origin]);
  const page = await newPage(browser);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const console_ = await newPage(context);
  try {
    await page.goto(`${foreign.origin}/app.html`);
    await page.evaluate((url) => {
      start({ url });
      window.readyState = 'pending';
      boot.ready.then(
        () => (readyState = 'resolved'),
        (e) => (readyState = `rejected: ${e.message}`),
      );
    }, rig.info.wsUrl);
    // Refused, as the loader tells it: on a busy machine a probe can go
    // unanswered within its limit first, and that failure is told before it.
    await waitFor(
      () => page.evaluate(() => errors.some((e) => e.code === 'origin_not_allowed')),
      20000,
      'the refusal told',
    );

    await console_.goto(`${rig.info.httpBase}/#/settings`);
    await console_.waitForFunction(() => window.SipApp && window.SipApp.store.state.connected, null, { timeout: 15000 });
    const list = console_.locator('#view-settings textarea[name=allowedOrigins]');
    await waitFor(async () => (await list.inputValue()) === allowed.origin, 10000, 'the saved list');
    await list.fill(`${allowed.origin}\n  ${foreign.origin}/ \n`);
    await console_.click('#view-settings button:text("保存网页来源")');
    await waitFor(async () => (await list.inputValue()) === `${allowed.origin}\n${foreign.origin}`, 10000, 'the stored list');
    await console_.locator('#view-settings .card', { hasText: '允许的网页来源' }).screenshot({ path: path.join(artifactsDir, 'sdk-program-allowed-origins.png') });

    // The loader kept trying in the background: the same page, not reloaded, connects.
    await waitFor(() => page.evaluate(() => boot.connected), 20000, 'the allowed page connected');
    // and `ready`, which waited through the refusals, resolves now
    await waitFor(() => page.evaluate(() => readyState !== 'pending'), 10000, 'ready settled');
    assert.equal(await page.evaluate(() => readyState), 'resolved');
    // That page neither sees nor changes the list.
    const own = await page.evaluate(async () => ({
      config: 'allowedOrigins' in ((await boot.getConfig()).ws || {}),
      set: await boot.setAllowedOrigins([]).then(() => 'changed', (e) => e.code),
    }));
    assert.deepEqual(own, { config: false, set: 'forbidden' });
    // A malformed entry is refused and the list stays.
    const bad = await console_.evaluate(() =>
      window.SipApp.store.sdk.setAllowedOrigins(['http://127.0.0.1:8600/path']).then(() => 'saved', (e) => e.code),
    );
    assert.equal(bad, 'invalid_params');
    const kept = await console_.evaluate(async () => (await window.SipApp.store.sdk.getConfig()).ws.allowedOrigins);
    assert.deepEqual(kept, [allowed.origin, foreign.origin]);
  } finally {
    await page.close();
    await context.close();
    await rig.close();
  }
});

test('with no program the loader launches its link; the program started with it is found', async () => {
  const rig = await startRig(['--kamailio', '--account', 'off', '--origin', allowed.origin, '--no-program']);
  const page = await newPage(browser);
  try {
    const { firstPort, kamailioPort } = rig.info;
    const query = new URLSearchParams({
      url: `ws://127.0.0.1:${firstPort}/ws`,
      sipUri: `sip://1001:pass1001@127.0.0.1:${kamailioPort}?transport=udp`,
    });
    let reported;
    const blockedReport = new Promise((resolve) => (reported = resolve));
    await page.exposeFunction('reportBlocked', (b) => reported(b));
    await page.goto(`${allowed.origin}/app.html?${query}`);
    const blocked = await blockedReport;
    const link = `sip://127.0.0.1:${kamailioPort}?transport=udp&account=1001&password=pass1001&listen=${firstPort}`;
    assert.deepEqual(blocked, { uri: link, httpBase: `http://127.0.0.1:${firstPort}`, reason: 'no_user_gesture' });
    const seenByPage = await page.evaluate(() => ({ launches, logs }));
    assert.deepEqual(seenByPage.launches, [link]);
    assert.ok(
      seenByPage.logs.includes(`尝试拉起软电话：sip://127.0.0.1:${kamailioPort}?transport=udp&account=1001&password=***&listen=${firstPort}`),
      seenByPage.logs.join('\n'),
    );
    assert.deepEqual(await firstError(page), { code: 'connect_timeout', message: '等待软电话启动超时' });
    // No SDK is loaded yet: its requests say why, and ready waits.
    const early = await page.evaluate(async () => {
      window.readyState = 'pending';
      boot.ready.then(
        () => (readyState = 'resolved'),
        (e) => (readyState = `rejected: ${e.message}`),
      );
      const dial = await settle(boot.dial('1002'));
      return { dial, readyState };
    });
    assert.equal(early.dial.code, 'not_connected');
    assert.match(early.dial.message, /^尚未连接软电话：/);
    assert.equal(early.readyState, 'pending');

    // The desktop hands the link to the program, which binds the asked port.
    const started = await rig.command('start', { args: [link] });
    assert.equal(started.ok, true, started.error);
    assert.equal(started.port, firstPort);
    await waitFor(() => page.evaluate(() => boot.connected === true), 40000, 'loader connects');
    assert.equal(await page.evaluate(() => readyState), 'resolved');
    // the loader is the page's own copy; the SDK came from the phone it found
    const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name));
    assert.ok(loaded.includes(`${allowed.origin}/loader.js`), loaded.join('\n'));
    assert.ok(loaded.some((n) => n.startsWith(`http://127.0.0.1:${firstPort}/sdk/sip-phone-sdk.js`)), loaded.join('\n'));
    // the program registered with the link's account, perhaps before the page came
    await waitFor(
      () => page.evaluate(() => boot.getState().then((s) => s.register.state === 'registered' && s.register.account === '1001')),
      20000,
      'registered',
    );
    // one launch per disconnection: none again while it searched
    assert.equal((await page.evaluate(() => launches)).length, 1);

    // kill -9, away for 8 s, started again: the loader and an SDK of its own
    // (default options) in the same page are back within 5 s of the program's
    // start, far from the 30 s a long back-off would wait (12 s allowed).
    await page.evaluate(() => {
      window.direct = new SipPhoneSDK({ url: boot.url });
      return direct.connect();
    });
    assert.equal((await rig.command('kill')).ok, true);
    await waitFor(() => page.evaluate(() => !boot.connected && !direct.connected), 10000, 'both lost the phone');
    const lost = await page.evaluate(() => settle(boot.getState()));
    assert.equal(lost.code, 'not_connected');
    assert.match(lost.message, /^尚未连接软电话：./, 'says why');
    await new Promise((r) => setTimeout(r, 8000));
    // every failure the loader told meanwhile has a declared code
    const codes = declarations().codes;
    for (const e of await page.evaluate(() => errors)) assert.ok(codes.includes(e.code), JSON.stringify(e));
    const again = await rig.command('start', { args: [] });
    assert.equal(again.ok, true, again.error);
    await waitFor(() => page.evaluate(() => boot.connected && direct.connected), 12000, 'both back after the restart');
    assert.equal((await page.evaluate(() => boot.getState())).register.account, '1001');
    await page.evaluate(() => direct.destroy());
  } finally {
    await page.close();
    await rig.close();
  }
});

// A page follows its calls by id: a call it knew that the phone's state no
// longer lists once the page is connected again ended unheard, and the page
// hears "call.terminated" with the SDK's reason "lost", before the state.
// Killed (kill -9), the phone ends nothing itself; restarted from the web
// ("立即重启程序"), it hangs up first: the callee gets the BYE and the call
// history has the call's end.
test('a call lost to a kill ends on the page as lost; a restart hangs up first and says so', async () => {
  const rig = await startRig(['--kamailio', '--account', 'on', '--origin', allowed.origin]);
  const page = await newPage(browser);
  let successor = 0;
  try {
    await page.goto(`${allowed.origin}/app.html`);
    await page.evaluate((url) => start({ url }).ready, rig.info.wsUrl);
    const registered = () =>
      waitFor(() => page.evaluate(() => boot.getState().then((s) => s.register.state === 'registered', () => false)), 40000, 'registered');
    const call = async () => {
      await registered();
      assert.equal((await rig.command('callee')).ok, true);
      const dial = await page.evaluate(() => boot.dial('1002'));
      await waitFor(() => page.evaluate((id) => seen('call.established', (d) => d.callId === id), dial.callId), 20000, 'established');
      return dial.callId;
    };
    // The lost call's end, and that it came before the state of the new connection.
    const lostEnd = async (id) => {
      await waitFor(() => page.evaluate((i) => seen('call.terminated', (d) => d.callId === i && d.reason === 'lost'), id), 40000, 'the lost call ended');
      return page.evaluate((i) => {
        const at = events.findIndex((e) => e.event === 'call.terminated' && e.data.callId === i && e.data.reason === 'lost');
        const ends = events.filter((e) => e.event === 'call.terminated' && e.data.callId === i);
        const stateAfter = events.findIndex((e, n) => n > at && e.event === 'system.state');
        return { data: events[at].data, ends: ends.length, stateAfter: stateAfter > at };
      }, id);
    };

    const killed = await call();
    assert.equal((await rig.command('kill')).ok, true);
    assert.equal((await rig.command('calleeWait', { timeout: 1 })).rc === 0, false, 'killed, the phone sent no BYE');
    assert.equal((await rig.command('start')).ok, true);
    const k = await lostEnd(killed);
    assert.equal(k.ends, 1);
    assert.equal(k.stateAfter, true);
    assert.equal(k.data.call.state, 'terminated');
    assert.equal(k.data.call.id, killed);
    assert.equal(k.data.missed, false);

    // A restart from the console hangs up first and tells the page so,
    // before it closes the connection with 4409: the call is not lost.
    const restarted = await call();
    assert.deepEqual(await fromConsole(rig, 'restartApp'), { restarting: true });
    const bye = await rig.command('calleeWait', { timeout: 15 });
    assert.equal(bye.rc, 0, bye.logs);
    await waitFor(() => page.evaluate((i) => seen('call.terminated', (d) => d.callId === i), restarted), 20000, 'the restarted call ended');
    await registered();
    const r = await page.evaluate((i) => ({
      ends: events.filter((e) => e.event === 'call.terminated' && e.data.callId === i).map((e) => e.data.reason),
      beforeReconnect: (() => {
        const end = events.findIndex((e) => e.event === 'call.terminated' && e.data.callId === i);
        const state = events.findIndex((e, n) => n > end && e.event === 'system.state');
        return end >= 0 && state > end;
      })(),
    }), restarted);
    assert.deepEqual(r, { ends: ["local_hangup"], beforeReconnect: true });
    const log = (await rig.command('log')).log;
    successor = Number((/已拉起新进程，当前进程退出.*pid=(\d+)/.exec(log) || [])[1] || 0);
    assert.ok(successor > 0, log.slice(-3000));
    await registered();
    const page1 = await page.evaluate(() => boot.queryCallLog({ limit: 5 }));
    const rec = page1.records.find((x) => x.callId === restarted);
    assert.ok(rec, JSON.stringify(page1));
    assert.equal(rec.reason, 'local_hangup');
    assert.ok(rec.answeredAt > 0 && rec.endedAt >= rec.answeredAt, JSON.stringify(rec));
  } finally {
    await page.close();
    if (successor > 0) {
      try {
        process.kill(successor, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
    await rig.close();
  }
});

test('every event and field a real call sends is declared, and every failure a page meets has one declared code', async () => {
  const rig = await startRig(['--kamailio', '--account', 'on', '--origin', allowed.origin]);
  const page = await newPage(browser);
  const d = declarations();
  try {
    await page.goto(`${allowed.origin}/app.html`);
    await page.evaluate((url) => start({ url }).ready, rig.info.wsUrl);
    await waitFor(() => page.evaluate(() => boot.getState().then((s) => s.register.state === 'registered')), 20000, 'registered');

    // A call held and resumed, its microphone muted and back, then hung up;
    // settings and address-book changes on the way.
    assert.equal((await rig.command('callee', { scenario: 'uas_hold.xml' })).ok, true);
    const { callId } = await page.evaluate(() => boot.dial('1002'));
    await waitFor(() => page.evaluate((id) => seen('call.established', (e) => e.callId === id), callId), 20000, 'established');
    await page.evaluate(() => boot.hold());
    await waitFor(() => page.evaluate(() => seen('call.muted', (e) => e.muted === true)), 10000, 'held');
    await page.evaluate(() => boot.unhold());
    await waitFor(() => page.evaluate(() => seen('call.muted', (e) => e.muted === false)), 10000, 'resumed');
    await page.evaluate(() => boot.muteMic(true).then(() => boot.muteMic(false)));
    const video = await page.evaluate(() => {
      const el = document.createElement('video');
      document.body.appendChild(el);
      return settle(boot.subscribeVideo({ remote: { el }, local: false }).then(() => boot.unsubscribeVideo()));
    });
    if (!video.ok) assert.equal(video.code, 'video_unsupported', video.message);
    await page.evaluate(() => boot.setAutoAnswer(true).then(() => boot.setAutoAnswer(false)));
    await page.evaluate(() => boot.hangup());
    await waitFor(() => page.evaluate((id) => seen('call.terminated', (e) => e.callId === id), callId), 15000, 'terminated');
    const callee = await rig.command('calleeWait');
    assert.equal(callee.rc, 0, callee.logs);

    // Names and notes are cut to 256 characters, and the answer says so.
    const saved = await page.evaluate(() => boot.saveContact({ number: '7001', name: '名'.repeat(300), note: 'short' }));
    assert.deepEqual(saved.truncated, ['name']);
    assert.equal([...saved.contact.name].length, 256);
    await page.evaluate(() => boot.clearCallLog());
    const cfg = await page.evaluate(() => boot.getConfig());
    const ws = await fromConsole(rig, 'setWSPort', [cfg.ws.port, cfg.ws.allowRemote]);
    assert.equal(ws.restartRequired, false, 'the values the server runs with need no restart');
    // The settings' announcement reaches the page after the console's answer.
    await waitFor(() => page.evaluate(() => seen('system.config')), 10000, 'the settings announced');

    // Every event of the session, every field of it, in the declarations.
    const events = await page.evaluate(() => events);
    const names = new Set(events.map((e) => e.event));
    for (const n of ['system.state', 'call.dialing', 'call.ringing', 'call.established', 'call.muted', 'call.audio', 'call.terminated', 'call.panel', 'cti.agent', 'system.autoAnswer', 'system.config', 'contact.changed', 'calllog.changed'])
      assert.ok(names.has(n), `no ${n} came: ${[...names].join(', ')}`);
    const undeclared = [...new Set(events.flatMap((e) => d.undeclared(e.event, e.data)))];
    assert.deepEqual(undeclared, [], 'sent but not declared');

    // Failures: each with its cause's code, the parameter named.
    const cases = [
      ['dial 10a02', () => boot.dial('10a02'), 'invalid_params', /号码包含非法字符/],
      // the desktop's number rule: 64 characters at most, keys or a sip: address
      ['dial 300 digits', () => boot.dial('1'.repeat(300)), 'invalid_params', /号码过长/],
      ['dial a word', () => boot.dial('hello'), 'invalid_params', /号码包含非法字符/],
      ['dial blanks', () => boot.dial('   '), 'invalid_params', /号码不能为空/],
      ['dial an object', () => boot.dial({ a: 1 }), 'invalid_params', /target/],
      ['listContacts a text', () => boot.listContacts('wangwei'), 'invalid_params', /options/],
      ['setContactsStarred a text', () => boot.setContactsStarred('1002', 'yes'), 'invalid_params', /numbers/],
      ['setContactsStarred yes', () => boot.setContactsStarred(['1002'], 'yes'), 'invalid_params', /starred/],
      ['deleteContacts a text', () => boot.deleteContacts('7001'), 'invalid_params', /numbers/],
      ['setAutoAnswer yes', () => boot.setAutoAnswer('yes'), 'invalid_params', /enabled/],
      ['setAudioConfig aec yes', () => boot.setAudioConfig({ aec: 'yes' }), 'invalid_params', /aec/],
      ['queryCallLog limit x', () => boot.queryCallLog({ limit: 'x' }), 'invalid_params', /limit/],
      ['importContactsJSON not json', () => boot.importContactsJSON('not json'), 'invalid_params', /contacts/],
      ['hangup without a call', () => boot.hangup(), 'call_not_found', /通话不存在/],
      // no text, number or object turned into true, false or a contact
      ['muteMic a text', () => boot.muteMic('false'), 'invalid_params', /muted/],
      ['muteSpeaker a number', () => boot.muteSpeaker(1), 'invalid_params', /muted/],
      ['setAutoStart no', () => boot.setAutoStart('no'), 'invalid_params', /enabled/],
      ['setVideo a text', () => boot.setVideo('false'), 'invalid_params', /enabled/],
      ['dial video yes', () => boot.dial('1002', { video: 'yes' }), 'invalid_params', /video/],
      ['answer video no', () => boot.answer({ video: 'no' }), 'invalid_params', /video/],
      ['setUpdateConfig prerelease a text', () => boot.setUpdateConfig({ prerelease: 'false' }), 'invalid_params', /prerelease/],
      ['setUpdateConfig interval x', () => boot.setUpdateConfig({ intervalMinutes: 'x' }), 'invalid_params', /intervalMinutes/],
      ['setUpdateConfig interval 0', () => boot.setUpdateConfig({ intervalMinutes: 0 }), 'invalid_params', /intervalMinutes/],
      ['importContacts a number', () => boot.importContacts(42), 'invalid_params', /csv/],
      ['deleteCallLog a text', () => boot.deleteCallLog('abc'), 'invalid_params', /callIds/],
      ['setAccount an unknown key', () => boot.setAccount({ foo: 1 }), 'invalid_params', /foo/],
      ['setAccount port a text', () => boot.setAccount({ port: '5060' }), 'invalid_params', /port/],
      ['setVideoConfig fps a text', () => boot.setVideoConfig({ fps: '15' }), 'invalid_params', /fps/],
      ['listContacts a number query', () => boot.listContacts({ query: 5 }), 'invalid_params', /query/],
      ['setMicGain a text', () => boot.setMicGain('loud'), 'invalid_params', /gain/],
      // a file whose every row lacks a usable number is the page's to mend
      ['importContactsFile no usable row', () => boot.importContactsFile(new Blob(['\u0001\n\u0002\n'])), 'invalid_params', /没有可导入的联系人/],
      ['importContacts no usable row', () => boot.importContacts('\u0001\n'), 'invalid_params', /没有可导入的联系人/],
      // one code per cause of the update methods
      ['startUpdate with nothing offered', () => boot.startUpdate(), 'update_not_available', /当前没有可下载的更新/],
      ['applyUpdate before the download', () => boot.applyUpdate(), 'update_not_ready', /更新尚未下载完成/],
      // the console's own operations, from another page
      ['restartApp from a page', () => boot.restartApp(), 'forbidden', /仅限软电话自己的控制台/],
      ['setAllowedOrigins from a page', () => boot.setAllowedOrigins([]), 'forbidden', /允许的网页来源只能/],
    ];
    for (const [name, fn, code, text] of cases) {
      const r = await page.evaluate((src) => settle((0, eval)(`(${src})`)()), fn.toString());
      assert.equal(r.ok, false, `${name}: answered ${JSON.stringify(r)}`);
      assert.equal(r.code, code, `${name}: ${r.message}`);
      assert.match(r.message, text, name);
      assert.ok(d.codes.includes(r.code), `${name}: ${r.code} is not declared`);
    }
    // nothing was taken in silence
    assert.equal((await page.evaluate(() => boot.listContacts())).total, 1);
    assert.equal((await page.evaluate(() => boot.getState())).autoAnswer, false);
    assert.equal((await page.evaluate(() => boot.getConfig())).update.prerelease, false);
    // what was refused is not among the recent dials
    const recent = (await page.evaluate(() => boot.getState())).recentDial || [];
    assert.ok(recent.every((n) => n.length <= 64 && n !== 'hello'), JSON.stringify(recent));

    // The server itself, spoken to without the SDK: the parameter named,
    // the request's id back also when the message is not a request it can read.
    const raw = await page.evaluate(
      (url) =>
        new Promise((resolve, reject) => {
          const sock = new WebSocket(url);
          const got = {};
          const sent = [
            '{"id":1}',
            '{"id":2,"method":"system.setAutoAnswer","params":{"enabled":"yes"}}',
            '{"id":3,"method":"contact.list","params":{"query":5}}',
            '{"id":4,"method":"calllog.query","params":{"limit":"x"}}',
            '{"id":5,"method":"contact.setStarred","params":{"numbers":["7001"],"starred":"yes"}}',
            '{"id":6,"method":5}',
            '{"id":7,"method":"call.muteMic","params":{"muted":"false"}}',
            '{"id":8,"method":"system.setAutoStart","params":{"enabled":"no"}}',
            '{"id":9,"method":"system.setUpdateConfig","params":{"intervalMinutes":0}}',
            '{"id":10,"method":"system.setAccount","params":{"foo":1}}',
            '{"id":11,"method":"call.dial","params":{"target":123}}',
            '{"id":12,"method":"contact.import","params":{"csv":"\\u0001\\n"}}',
            '{"id":13,"method":"update.start"}',
            '{"id":14,"method":"update.apply"}',
            '{"id":15,"method":"system.restart"}',
            '{"id":16,"method":"calllog.delete","params":{"callIds":"abc"}}',
            '[1,2]',
          ];
          sock.onopen = () => sent.forEach((m) => sock.send(m));
          sock.onerror = () => reject(new Error('socket failed'));
          sock.onmessage = (ev) => {
            const m = JSON.parse(ev.data);
            if (m.type !== 'response') return;
            got[m.id === undefined ? 'none' : m.id] = m.error;
            if (Object.keys(got).length === sent.length) {
              sock.close();
              resolve(got);
            }
          };
          setTimeout(() => resolve(got), 10000);
        }),
      rig.info.wsUrl,
    );
    assert.deepEqual(raw, {
      1: { code: 'invalid_params', message: '缺少参数 method' },
      2: { code: 'invalid_params', message: '参数格式错误：enabled 的类型不对' },
      3: { code: 'invalid_params', message: '参数格式错误：query 的类型不对' },
      4: { code: 'invalid_params', message: '参数格式错误：limit 的类型不对' },
      5: { code: 'invalid_params', message: '参数格式错误：starred 的类型不对' },
      6: { code: 'invalid_params', message: '消息成员 method 的类型不对' },
      7: { code: 'invalid_params', message: '参数格式错误：muted 的类型不对' },
      8: { code: 'invalid_params', message: '参数格式错误：enabled 的类型不对' },
      9: { code: 'invalid_params', message: 'intervalMinutes 必须是至少 1 分钟的整数' },
      10: { code: 'invalid_params', message: '参数格式错误：未知参数 foo' },
      11: { code: 'invalid_params', message: '参数格式错误：target 的类型不对' },
      12: { code: 'invalid_params', message: '文件中没有可导入的联系人（每一行都没有可用的号码）' },
      13: { code: 'update_not_available', message: '当前没有可下载的更新' },
      14: { code: 'update_not_ready', message: '更新尚未下载完成（当前状态 idle）' },
      15: { code: 'forbidden', message: '该操作仅限软电话自己的控制台或本机程序，外部网页不可使用' },
      16: { code: 'invalid_params', message: '参数格式错误：callIds 的类型不对' },
      none: { code: 'invalid_params', message: '消息必须是 JSON 对象' },
    });
    for (const e of Object.values(raw)) assert.ok(d.codes.includes(e.code), `${e.code} is not declared`);
  } finally {
    await page.close();
    await rig.close();
  }
});
