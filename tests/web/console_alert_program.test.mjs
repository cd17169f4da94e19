// An incoming call on a headless program, with a sound server of the rig's
// own (web_rig --pulse): the program rings on its ring device, and the
// console in a background tab names the call in the tab's title; once the
// agent allowed it with a click, it also raises a desktop notification and
// rings with a tone of its own, until the call stops ringing.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, newPage, startRig, waitFor } from './harness.mjs';
import { artifactsDir, shot, text } from './console_support.mjs';

let browser, rig;
before(async () => {
  browser = await launchBrowser();
  rig = await startRig(['--kamailio', '--account', 'on', '--pulse']);
});
after(async () => {
  await rig?.close();
  await browser?.close();
});

// The notifications the page raises and the tones it starts, recorded.
function recordAlerts() {
  window.__notes = [];
  window.__tones = 0;
  const Real = window.Notification;
  if (Real) {
    const Recorded = function (title, options) {
      window.__notes.push({ title, body: options && options.body });
      return new Real(title, options);
    };
    Object.defineProperty(Recorded, 'permission', { get: () => Real.permission });
    Recorded.requestPermission = (...a) => Real.requestPermission(...a);
    window.Notification = Recorded;
  }
  const osc = AudioContext.prototype.createOscillator;
  AudioContext.prototype.createOscillator = function () {
    window.__tones++;
    return osc.call(this);
  };
}

const streams = async () => (await rig.command('sinkInputs')).count;

test('a ringing call rings on the phone, names itself in a background tab\'s title and alerts once allowed', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['notifications'], { origin: rig.info.httpBase });
  const page = await newPage(context);
  await page.addInitScript(recordAlerts);
  try {
    await page.goto(`${rig.info.httpBase}/`);
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 20000, 'registered');
    const base = await page.title();
    assert.match(base, /^RAVI 软电话控制台/);
    assert.equal(await text(page, '#badge-alert'), '来电提醒：关');
    await page.click('#badge-alert');
    await waitFor(async () => (await text(page, '#badge-alert')) === '来电提醒：开', 5000, 'the alert on');
    await page.locator('#topbar').screenshot({ path: `${artifactsDir}/console-program-alert-badge.png` });

    // The tab goes to the background: headless Chromium keeps every page
    // visible, so the page is told as a browser tells a background tab.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });

    assert.equal(await streams(), 0, 'a stream plays before the call');
    const c = await rig.command('caller');
    assert.equal(c.ok, true, c.error);
    await waitFor(async () => /^来电 3000\b/.test(await page.title()), 20000, 'the title names the call');
    assert.ok((await page.title()).endsWith(' - ' + base), await page.title());
    await waitFor(async () => (await streams()) > 0, 10000, 'the phone rings on its sound device');
    await waitFor(() => page.evaluate(() => window.__notes.length === 1 && window.__tones > 0), 5000, 'the notification and the page\'s ring');
    const notes = await page.evaluate(() => window.__notes);
    assert.match(notes[0].title, /^来电 3000/);

    await shot(page, 'program-alert-ringing');
    await page.click('#callbar button[data-key=reject]');
    await waitFor(async () => (await page.title()) === base, 10000, 'the title back once the call ends');
    const tones = await page.evaluate(() => window.__tones);
    await new Promise((r) => setTimeout(r, 4500));
    assert.equal(await page.evaluate(() => window.__tones), tones, 'the page rings on after the call');
    assert.equal(await page.evaluate(() => window.__notes.length), 1);
    // the caller's scenario waits for an answer: the refusal ends it
    await rig.command('callerWait', { timeout: 15 });
  } finally {
    await context.close();
  }
});
