// Another user's program that answers as the phone, against the console
// served by the real headless program (web_rig). Under uid 65534 it serves
// a phone's status document, a WebSocket and an SDK of its own, on the port
// after the phone's or, while the phone is away, on the phone's own port.
// The console runs only the phone's scripts and talks only to its own
// server: it never asks the port after it, and on its own port it does not
// take a program that does not name its instance, so the other user's SDK
// never runs as the console. Once the phone is back, the console is its
// again. An allowed page on its own site, with its copy of the loader, is
// not moved to the other user's program on the next port either.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { asset, canRunAsOtherUser, launchBrowser, newPage, otherUsersPhone, servePages, startRig, waitFor } from './harness.mjs';
import { consolePage, shot, text } from './console_support.mjs';

const skip = canRunAsOtherUser ? false : 'needs root and setpriv to run a program as another user';

// A call-centre page allowed by the phone, serving its own copy of the loader.
const crmRoutes = {
  '/crm.html': { body: '<!DOCTYPE html><meta charset="utf-8"><title>crm</title><script src="/js/sip-phone-bootstrap.js"></script>' },
  '/js/sip-phone-bootstrap.js': { type: 'application/javascript; charset=utf-8', body: asset('sdk/sip-phone-bootstrap.js') },
};

let browser, crm, rig;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  crm = await servePages(crmRoutes);
  rig = await startRig(['--ports-after', '1', '--origin', crm.origin]);
});
after(async () => {
  await rig?.close();
  await crm?.close();
  await browser?.close();
});

// The console, connected; what its loader logs is kept in `logs`.
async function openConsole() {
  const page = await consolePage(browser);
  const logs = [];
  page.on('console', (m) => {
    if (m.text().startsWith('[bootstrap] ')) logs.push(m.text().slice(12));
  });
  await page.goto(`${rig.info.httpBase}/`);
  await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 20000, 'connected');
  return { page, logs };
}

// What the page got of the other user's program, and whether its script ran.
async function reached(page, squatter) {
  return {
    ran: await page.evaluate(() => window.__squatterRan || 0),
    script: squatter.requests.filter((r) => r.path.startsWith('/sdk/') || r.path === '/ran').length,
    sockets: squatter.requests.filter((r) => r.upgrade).length,
  };
}

const status = { arch: 'amd64', buildTime: '20990101T000000Z', os: 'linux', version: '9.9.9' };

test('the console neither asks nor loads from another user\'s phone on the next port', { skip }, async () => {
  const squatter = await otherUsersPhone({ port: rig.info.lastPort, status });
  assert.equal(squatter.uid, 65534);
  const { page, logs } = await openConsole();
  try {
    // The page's own rules: no script and no connection of another port.
    const blocked = await page.evaluate(async (base) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const script = await new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = base + '/sdk/sip-phone-sdk.js';
        s.onload = () => resolve('loaded');
        s.onerror = () => resolve('refused');
        document.head.appendChild(s);
      });
      const fetched = await fetch(base + '/api/status').then(
        () => 'answered',
        () => 'refused',
      );
      // the reports come as tasks of their own
      for (let i = 0; i < 250 && violations.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
      return { script, fetched, violations: violations.sort() };
    }, squatter.httpBase);
    assert.deepEqual(blocked, { script: 'refused', fetched: 'refused', violations: ['connect-src', 'script-src-elem'] });

    // The phone goes away for a while: the console looks for it on its own port only.
    assert.equal((await rig.command('stop')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '未连接', 10000, 'disconnected');
    const failed = () => logs.filter((l) => l.startsWith('断线重连未成功')).length;
    await waitFor(async () => failed() >= 2 || (await reached(page, squatter)).script > 0, 20000, 'two searches');
    assert.deepEqual(await reached(page, squatter), { ran: 0, script: 0, sockets: 0 });
    assert.deepEqual(squatter.requests, [], 'the console asked the other port nothing');
    assert.ok(logs.some((l) => l.includes(`软电话未在 ${rig.info.httpBase} 运行`)), logs.join('\n'));

    assert.equal((await rig.command('start')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 40000, 'connected again');
    assert.deepEqual(await reached(page, squatter), { ran: 0, script: 0, sockets: 0 });
    assert.deepEqual(squatter.requests, []);
  } finally {
    await page.close();
    await squatter.close();
  }
});

test('on the console\'s own port while the phone is away, another user\'s phone is not taken; the phone is taken again', { skip }, async () => {
  const { page, logs } = await openConsole();
  // Neither a program naming no instance nor one naming an instance of its own.
  try {
  for (const s of [status, { ...status, instanceId: 'f'.repeat(32), slot: 0 }]) {
    assert.equal((await rig.command('stop')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '未连接', 10000, 'disconnected');
    const squatter = await otherUsersPhone({ port: rig.info.port, status: s });
    try {
      await waitFor(
        async () => logs.some((l) => l.startsWith('发现其他软电话实例')) || (await reached(page, squatter)).sockets > 0,
        20000,
        'the other program found',
      );
      assert.deepEqual(await reached(page, squatter), { ran: 0, script: 0, sockets: 0 }, JSON.stringify(s));
      const seen = logs.filter((l) => l.startsWith('断线重连未成功')).length;
      await waitFor(async () => logs.filter((l) => l.startsWith('断线重连未成功')).length >= seen + 1, 20000, 'one more search');
      assert.deepEqual(await reached(page, squatter), { ran: 0, script: 0, sockets: 0 }, JSON.stringify(s));
      assert.equal(await text(page, '#badge-conn'), '未连接');
      assert.ok(logs.some((l) => l.includes('此页只连接它已连接过的实例')), logs.join('\n'));
      await shot(page, 'squatter-held-off');
    } finally {
      await squatter.close();
    }
    assert.equal((await rig.command('start')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 40000, 'connected again');
    assert.equal(await page.evaluate(() => window.__squatterRan || 0), 0);
  }
  } finally {
    await page.close();
  }
});

test('an allowed page with its own loader is not moved to another user\'s phone on the next port', { skip }, async () => {
  const squatter = await otherUsersPhone({ port: rig.info.lastPort, status });
  const page = await newPage(browser);
  try {
    await page.goto(`${crm.origin}/crm.html`);
    await page.evaluate((url) => {
      window.logs = [];
      window.others = [];
      window.boot = SipPhoneBootstrap.connect({ url, logger: (m) => logs.push(m), onOtherPhone: (i) => others.push(i) });
      return boot.ready.then(() => true);
    }, rig.info.wsUrl);
    assert.equal((await rig.command('stop')).ok, true);
    await waitFor(
      async () => (await page.evaluate(() => others.length > 0)) || (await reached(page, squatter)).sockets > 0,
      20000,
      'the other program found',
    );
    assert.deepEqual(await reached(page, squatter), { ran: 0, script: 0, sockets: 0 });
    assert.deepEqual(await page.evaluate(() => others.map((o) => o.httpBase)), [squatter.httpBase]);
    assert.ok(squatter.requests.every((r) => r.path === '/api/status'), JSON.stringify(squatter.requests));

    assert.equal((await rig.command('start')).ok, true);
    await waitFor(() => page.evaluate(() => boot.connected), 40000, 'its own phone again');
    // the other program's socket answers nothing: this answer is the phone's
    assert.equal(await page.evaluate(() => boot.getState().then(() => true)), true);
    assert.deepEqual(await reached(page, squatter), { ran: 0, script: 0, sockets: 0 });
  } finally {
    await page.evaluate(() => window.boot && boot.close()).catch(() => {});
    await page.close();
    await squatter.close();
  }
});
