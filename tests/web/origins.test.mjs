// The program's web server admits a page by its origin: a page served from a
// local origin on ws.allowedOrigins opens the control socket and hears the
// greeting; a page from another local origin is refused at the upgrade.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, newPage, servePages, startRig } from './harness.mjs';

const blank = { '/page.html': { body: '<!DOCTYPE html><title>page</title>' } };
let browser, allowed, foreign, rig;

before(async () => {
  browser = await launchBrowser();
  allowed = await servePages(blank);
  foreign = await servePages(blank);
  rig = await startRig(['--origin', allowed.origin]);
});

after(async () => {
  await browser?.close();
  await rig?.close();
  await allowed?.close();
  await foreign?.close();
});

// What a raw WebSocket of the page sees: the first message, or how it closed.
async function openSocket(origin) {
  const page = await newPage(browser);
  await page.goto(`${origin}/page.html`);
  const seen = await page.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onmessage = (e) => {
          resolve({ opened: true, first: JSON.parse(e.data) });
          ws.close();
        };
        ws.onclose = (e) => resolve({ opened: false, code: e.code });
      }),
    rig.info.wsUrl,
  );
  await page.close();
  return seen;
}

test('a page from a listed origin is admitted and greeted', async () => {
  const seen = await openSocket(allowed.origin);
  assert.equal(seen.opened, true);
  assert.equal(seen.first.type, 'event');
  assert.equal(seen.first.event, 'system.state');
});

test('a page from an origin not on the list is refused', async () => {
  const seen = await openSocket(foreign.origin);
  assert.deepEqual(seen, { opened: false, code: 1006 });
  const log = await rig.command('log');
  assert.match(log.log, new RegExp(`已拒绝网页来源的访问.*origin=${foreign.origin.replace(/\./g, '\\.')}`));
});
