// The web console served by the real headless program, with kamailio and a
// SIPp callee (web_rig): a call placed from the dial dialog and ended from
// the call bar, logging out and in from the registration badge, a console
// opened while the program is stopped that connects once it starts, and
// work done while the program is killed that is refused with a message and
// kept.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, newPage, servePages, startRig, waitFor } from './harness.mjs';
import { assertFits, buttons, consolePage, shot, text, toasts } from './console_support.mjs';

let browser, rig;
before(async () => {
  browser = await launchBrowser();
  rig = await startRig(['--kamailio', '--account', 'on']);
});
after(async () => {
  await rig?.close();
  await browser?.close();
});

async function console1280() {
  const page = await consolePage(browser);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${rig.info.httpBase}/`);
  await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 20000, 'registered');
  return page;
}

// A call to the SIPp callee from the dial dialog, up once the call card says so.
async function callCallee(page) {
  assert.equal((await rig.command('callee')).ok, true);
  await page.click('#call-dial');
  await page.fill('.dial-input', rig.info.callee);
  await page.keyboard.press('Enter');
  await waitFor(async () => (await text(page, '#card-call .status-text').catch(() => '')) === '通话中', 20000, 'established');
}

test('a call to the SIPp callee is placed from the dial dialog and ended from the call bar', async () => {
  const page = await console1280();
  try {
    assert.equal(await text(page, '#local-account'), '1001');
    assert.match(await page.title(), /^RAVI 软电话控制台 · \d+\.\d+\.\d+/);
    await callCallee(page);
    await waitFor(async () => (await text(page, '#callbar .callbar-timer')) >= '00:01', 5000, 'timer ticks');
    assert.match(await text(page, '#callbar .callbar-parties'), /1002/);
    const controls = await buttons(page, '#callbar .callbar-controls');
    assert.equal(controls.at(-1), '挂断');
    assert.ok(controls.includes('保持'), controls.join(','));
    assert.equal(await page.isVisible('#card-call .media'), true);
    await shot(page, 'program-call-1280');
    await page.setViewportSize({ width: 400, height: 800 });
    await assertFits(page, assert);
    await shot(page, 'program-call-400');

    await page.click('#callbar button[data-key=hangup]');
    const done = await rig.command('calleeWait', { timeout: 15 });
    assert.equal(done.rc, 0, done.logs);
    await waitFor(() => page.isHidden('#callbar'), 10000, 'bar hidden');
    assert.match(await text(page, '#card-call'), /当前没有进行中的通话/);
    assert.deepEqual((await toasts(page)).filter((t) => t.startsWith('呼叫失败')), []);
  } finally {
    await page.close();
  }
});

test('a far end that rings reads 振铃中; a held call reads 通话保持中 until it is resumed', async () => {
  const page = await console1280();
  const status = () => text(page, '#card-call .status-text').catch(() => '');
  try {
    // 1002 only rings (180) until the call is cancelled
    assert.equal((await rig.command('callee', { scenario: 'uas_ring.xml' })).ok, true);
    await page.click('#call-dial');
    await page.fill('.dial-input', rig.info.callee);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await status()) === '振铃中', 20000, 'the far end rings').catch(async (e) => {
      e.message += ` (shows "${await status()}")`;
      throw e;
    });
    assert.equal(await text(page, '#callbar .callbar-status'), '振铃中');
    await shot(page, 'program-far-ringing');
    await page.click('#callbar button[data-key=hangup]');
    const cancelled = await rig.command('calleeWait', { timeout: 15 });
    assert.equal(cancelled.rc, 0, cancelled.logs);
    await waitFor(() => page.isHidden('#callbar'), 10000, 'bar hidden');

    // 1002 answers, then expects a hold and a resume
    assert.equal((await rig.command('callee', { scenario: 'uas_hold.xml' })).ok, true);
    await page.click('#call-dial');
    await page.fill('.dial-input', rig.info.callee);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await status()) === '通话中', 20000, 'established');
    await page.click('#callbar button[data-key=hold]');
    await waitFor(async () => (await status()) === '通话保持中', 10000, 'held').catch(async (e) => {
      e.message += ` (shows "${await status()}")`;
      throw e;
    });
    assert.equal(await text(page, '#callbar .callbar-status'), '通话保持中');
    assert.ok((await buttons(page, '#callbar .callbar-controls')).includes('取消保持'));
    await shot(page, 'program-held');
    await page.click('#callbar button[data-key=hold]');
    await waitFor(async () => (await status()) === '通话中', 10000, 'resumed');
    await page.click('#callbar button[data-key=hangup]');
    const done = await rig.command('calleeWait', { timeout: 15 });
    assert.equal(done.rc, 0, done.logs);
  } finally {
    await page.close();
  }
});

test('the registration badge logs the account out and in again', async () => {
  const page = await console1280();
  try {
    assert.equal(await page.getAttribute('#badge-reg', 'title').then((t) => t.split('\n')[0]), '点击退出账号');
    await page.click('#badge-reg');
    await waitFor(async () => (await text(page, '#badge-reg')) === '未注册', 10000, 'unregistered');
    await waitFor(async () => (await toasts(page)).includes('已退出账号'), 10000, 'logged-out toast');
    await page.click('#badge-reg');
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 20000, 'registered again');
    await waitFor(async () => (await toasts(page)).includes('正在登录'), 10000, 'logging-in toast');
  } finally {
    await page.close();
  }
});

test('opened while the program is stopped, the console connects once it starts, without a reload', async () => {
  const page = await console1280();
  try {
    assert.equal((await rig.command('stop')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '未连接', 10000, 'disconnected');
    assert.match(await text(page, '#card-connection .state-line'), /^未连接到软电话/);
    assert.equal(await page.isHidden('#callbar'), true);
    await page.evaluate(() => (window.__sameDocument = true));
    assert.equal((await rig.command('start')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 40000, 'connected again');
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 20000, 'registered again');
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.deepEqual((await toasts(page)).filter((t) => !t.startsWith('已')), []);
  } finally {
    await page.close();
  }
});

test('killed during a call: the console shows the phone lost, and after the restart the call is kept with an unknown length', async () => {
  const page = await console1280();
  try {
    await callCallee(page);
    await waitFor(async () => (await text(page, '#callbar .callbar-timer')) >= '00:02', 10000, 'two seconds of talk');
    assert.equal((await rig.command('kill')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '未连接', 10000, 'disconnected');
    assert.equal(await text(page, '#badge-reg'), '未注册');
    assert.equal(await page.isHidden('#callbar'), true);
    await shot(page, 'program-killed');

    assert.equal((await rig.command('start')).ok, true);
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 40000, 'registered again');
    await page.click('#nav a[data-view=history]');
    const row = page.locator('#view-history tbody tr').first();
    await waitFor(async () => (await row.count()) === 1 && (await row.locator('td').nth(6).textContent()) === '已接通', 10000, 'the killed call in the history').catch(
      async (e) => {
        // What the page showed instead, and what the program logged of its call history.
        const shown = await page.locator('#view-history').innerText().catch((x) => String(x));
        const log = (await rig.command('log')).log || '';
        const lines = log.split('\n').filter((l) => /通话记录|通话建立|数据库/.test(l)).slice(-20);
        e.message += `\nhistory view:\n${shown}\ntoasts: ${JSON.stringify(await toasts(page))}\nlog:\n${lines.join('\n')}`;
        throw e;
      },
    );
    assert.equal(await row.locator('td').nth(5).textContent(), '未知');
    assert.match(await row.locator('td').nth(2).textContent(), /1002/);
    await shot(page, 'program-killed-history');
  } finally {
    await page.close();
  }
});

test('reloaded during a call, the console counts the talk time from the answer', async () => {
  const page = await console1280();
  try {
    await callCallee(page);
    await waitFor(async () => (await text(page, '#callbar .callbar-timer')) >= '00:03', 10000, 'three seconds of talk');
    await page.reload();
    await waitFor(async () => (await text(page, '#callbar .callbar-timer').catch(() => '')) !== '', 20000, 'the bar again');
    const shown = await text(page, '#callbar .callbar-timer');
    assert.ok(shown >= '00:03', `the timer after the reload: ${shown}`);
    await page.click('#callbar button[data-key=hangup]');
    const done = await rig.command('calleeWait', { timeout: 15 });
    assert.equal(done.rc, 0, done.logs);
  } finally {
    await page.close();
  }
});

test('stopped during a call, the phone hangs up: the callee gets the BYE and the history has the end', async () => {
  const page = await console1280();
  try {
    await callCallee(page);
    await waitFor(async () => (await text(page, '#callbar .callbar-timer')) >= '00:02', 10000, 'two seconds of talk');
    assert.equal((await rig.command('stop')).ok, true);
    const done = await rig.command('calleeWait', { timeout: 10 });
    assert.equal(done.rc, 0, done.logs);
    assert.equal((await rig.command('start')).ok, true);
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 40000, 'registered again');
    await page.click('#nav a[data-view=history]');
    const row = page.locator('#view-history tbody tr').first();
    await waitFor(async () => (await row.count()) === 1 && (await row.locator('td').nth(6).textContent()) === '已接通', 10000, 'the call in the history');
    const talk = await row.locator('td').nth(5).textContent();
    assert.notEqual(talk, '未知');
    assert.match(talk, /\d/);
  } finally {
    await page.close();
  }
});

test('killed while the agent works: the open contact form keeps its entry and says it was not saved, calls say they were not placed', async () => {
  const page = await console1280();
  try {
    await page.click('#nav a[data-view=contacts]');
    await page.click('#view-contacts .tabs button:text("所有联系人")');
    // a first entry, saved with Enter
    await page.click('#view-contacts button:text("新增")');
    await page.fill('.form-dialog input[name=number]', '7101');
    await page.fill('.form-dialog input[name=name]', '孙一');
    await page.keyboard.press('Enter');
    const rows = page.locator('#view-contacts tbody tr');
    await waitFor(async () => (await rows.count()) === 1, 10000, 'the saved entry');

    // killed: a row's 呼叫 and the dial dialog's say the call was not placed
    assert.equal((await rig.command('kill')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '未连接', 10000, 'disconnected');
    await rows.first().locator('button:text("呼叫")').click();
    await waitFor(async () => (await toasts(page)).includes('未连接软电话，呼叫未发出'), 5000, 'the row call refused');
    await page.click('#nav a[data-view=call]');
    await page.click('#call-dial');
    await page.fill('.dial-input', '1002');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await toasts(page)).filter((t) => t === '未连接软电话，呼叫未发出').length === 2, 5000, 'the dial refused');
    assert.equal(await page.isVisible('#dial-dialog'), true);
    assert.equal(await page.inputValue('.dial-input'), '1002');
    await page.keyboard.press('Escape');

    // a second entry typed meanwhile stays in its form, which says it was not saved
    await page.click('#nav a[data-view=contacts]');
    await page.click('#view-contacts button:text("新增")');
    await page.fill('.form-dialog input[name=number]', '7102');
    await page.fill('.form-dialog input[name=name]', '周二');
    await page.keyboard.press('Enter');
    const err = page.locator('.form-dialog .form-error');
    await err.waitFor({ state: 'visible', timeout: 5000 });
    assert.equal(await err.textContent(), '未连接软电话，未保存');
    await shot(page, 'program-killed-form');

    // the phone back: the same form saves it, next to the first one
    assert.equal((await rig.command('start')).ok, true);
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 40000, 'connected again');
    assert.equal(await page.inputValue('.form-dialog input[name=number]'), '7102');
    await page.click('.modal-actions button:text("确定")');
    await waitFor(async () => (await page.locator('.form-dialog').count()) === 0, 10000, 'the form closed');
    await waitFor(async () => (await rows.count()) === 2, 10000, 'both entries');
    assert.deepEqual(await rows.locator('.mv-number').allTextContents(), ['7101', '7102']);
  } finally {
    await page.close();
  }
});

test('a page of another origin cannot frame the console, which works under its own source rules', async () => {
  const framer = await servePages({
    '/frame.html': {
      body: `<!doctype html><iframe id="f" src="${rig.info.httpBase}/#/settings" style="opacity:0.01;width:800px;height:600px"></iframe>`,
    },
  });
  const page = await newPage(browser);
  const said = [];
  page.on('console', (m) => said.push(m.text()));
  try {
    const loaded = page.waitForEvent('framenavigated', { predicate: (f) => f !== page.mainFrame(), timeout: 15000 });
    await page.goto(`${framer.origin}/frame.html`);
    await loaded;
    await waitFor(async () => said.some((t) => /frame-ancestors 'none'|X-Frame-Options/.test(t)), 10000, 'the framing refused');
    const child = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(child, 'the frame is there');
    assert.equal(await child.$('#badge-conn').catch(() => null), null, 'the console did not load in the frame');
    assert.doesNotMatch(child.url(), /^http:\/\/127\.0\.0\.1/, child.url());
  } finally {
    await page.close();
    await framer.close();
  }

  // Served on its own, the console loads its scripts and connects with no
  // word of its source rules.
  const own = await console1280();
  const words = [];
  own.on('console', (m) => words.push(m.text()));
  try {
    await own.reload();
    await waitFor(async () => (await text(own, '#badge-conn')) === '已连接', 20000, 'connected');
    await waitFor(async () => (await text(own, '#badge-reg')) === '已注册', 20000, 'registered');
    assert.deepEqual(words.filter((t) => /Content Security Policy|Refused to|violates/.test(t)), []);
  } finally {
    await own.close();
  }
});

test('a caller in the address book shows the saved name and note, not the SIP display name, on the call card, the bar and in the history', async () => {
  const page = await console1280();
  const sdk = (fn, ...args) => page.evaluate(([f, a]) => SipApp.store.sdk[f](...a), [fn, args]);
  try {
    await sdk('saveContact', { number: '3000', name: '吕布', note: 'VIP 客户', starred: true });
    // SIPp calls as "Caller 3000" <sip:3000@...>
    const c = await rig.command('caller');
    assert.equal(c.ok, true, c.error);
    await waitFor(async () => (await buttons(page, '#callbar .callbar-controls')).includes('接听'), 20000, 'the incoming call');
    const party = async (sel) => ({
      names: await page.locator(`${sel} .party-name`).allTextContents(),
      notes: await page.locator(`${sel} .party-note`).allTextContents(),
      text: await text(page, sel),
    });
    for (const sel of ['#card-call .parties', '#callbar .callbar-parties']) {
      const p = await party(sel);
      assert.deepEqual([p.names, p.notes], [['吕布'], ['VIP 客户']], `${sel}: ${p.text}`);
      assert.doesNotMatch(p.text, /Caller/, sel);
    }
    await shot(page, 'program-incoming-contact');
    await page.click('#callbar button[data-key=answer]');
    await waitFor(async () => (await text(page, '#card-call .status-text').catch(() => '')) === '通话中', 20000, 'answered');
    assert.deepEqual((await party('#card-call .parties')).names, ['吕布']);
    await page.click('#callbar button[data-key=hangup]');
    const done = await rig.command('callerWait', { timeout: 15 });
    assert.equal(done.rc, 0, done.logs);
    await waitFor(() => page.isHidden('#callbar'), 10000, 'bar hidden');

    await page.click('#nav a[data-view=history]');
    const row = page.locator('#view-history tbody tr').first();
    await waitFor(async () => (await row.count()) === 1 && /^3000/.test(await row.locator('td').nth(2).textContent()), 10000, 'the call in the history');
    assert.equal(await row.locator('td').nth(2).textContent(), '3000 吕布 - VIP 客户 ★');

    // the filter finds the call by the contact's name, its pinyin, its note
    // and its number; each search after one that finds nothing
    const filter = page.locator('#view-history input[type=search]');
    const footer = page.locator('#view-history .mv-footer');
    const footerIs = (want, what) => waitFor(async () => want.test(await footer.textContent()), 10000, what).catch(async (e) => {
      e.message += ` (footer "${await footer.textContent()}")`;
      throw e;
    });
    for (const typed of ['吕布', 'lubu', 'VIP', '300']) {
      await filter.fill('貂蝉');
      await footerIs(/^没有匹配的通话记录$/, 'nothing for 貂蝉');
      await filter.fill(typed);
      await footerIs(/^共 [1-9]\d* 条/, `"${typed}" finds the call`);
      const peers = await page.locator('#view-history tbody td.mv-peer').allTextContents();
      assert.ok(peers.length > 0 && peers.every((t) => t.startsWith('3000 吕布')), `${typed}: ${peers}`);
    }
    await shot(page, 'program-history-contact');
  } finally {
    await sdk('deleteContacts', ['3000']).catch(() => {});
    await page.close();
  }
});
