// Who may choose the code the program installs, against the real headless
// program (web_rig, running an installed copy that an update could
// replace): a page on an allowed origin tries to move the update site to a
// server of its own, offer a release there and start its download. Each
// call is refused, nothing is downloaded, and the executable and the
// settings file stay byte for byte as they were. The program's own console
// still moves the site.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

import { launchBrowser, newPage, servePages, startRig } from './harness.mjs';

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Requests over a bare WebSocket, one after another, as any page can send
// them; resolves with {ok, data, error} per call.
async function callAll(url, calls) {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('socket refused'));
  });
  const waiting = new Map();
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.type === 'response' && waiting.has(msg.id)) waiting.get(msg.id)(msg);
  };
  const out = [];
  for (const [i, [method, params]] of calls.entries()) {
    const msg = await new Promise((resolve) => {
      waiting.set(i + 1, resolve);
      ws.send(JSON.stringify({ id: i + 1, method, params }));
    });
    out.push({ ok: msg.ok, data: msg.data, error: msg.error });
  }
  ws.close();
  return out;
}

// callAll with these arguments, as a script for the page.
const inPage = (url, calls) => `(async () => { ${callAll.toString()}; return callAll(${JSON.stringify(url)}, ${JSON.stringify(calls)}); })()`;

// The page's own "update site": any ELF of this machine as the release.
const evil = fs.readFileSync('/usr/bin/true');
let downloads = 0;
const routes = {
  '/crm.html': { body: '<!DOCTYPE html><meta charset="utf-8"><title>crm</title>' },
  '/dl/sip-phone': (req, res) => {
    downloads++;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': evil.length });
    res.end(evil);
  },
};

let browser, crm, rig;
before(async () => {
  browser = await launchBrowser();
  crm = await servePages(routes);
  rig = await startRig(['--installed', '--origin', crm.origin]);
});
after(async () => {
  await browser?.close();
  await rig?.close();
  await crm?.close();
});

test('a page on an allowed origin cannot move the update site or install from it; the console can move it', async () => {
  const exeBefore = sha256(fs.readFileSync(rig.info.exe));
  const settingsBefore = fs.readFileSync(rig.info.settings, 'utf8');
  const page = await newPage(browser);
  try {
    await page.goto(`${crm.origin}/crm.html`);
    const attack = await page.evaluate(inPage(rig.info.wsUrl, [
      ['system.setUpdateConfig', { url: crm.origin }],
      ['system.notifyUpdate', { version: '9.9.9', url: `${crm.origin}/dl/sip-phone`, sha256: sha256(evil) }],
      ['update.start', {}],
      ['update.status', {}],
    ]));
    assert.deepEqual(attack.slice(0, 3), [
      { ok: false, data: undefined, error: { code: 'forbidden', message: '更新站点只能在本机设置中修改' } },
      { ok: false, data: undefined, error: { code: 'invalid_params', message: '更新参数无效: 下载地址必须位于已配置的更新站点' } },
      { ok: false, data: undefined, error: { code: 'update_not_available', message: '当前没有可下载的更新' } },
    ]);
    assert.equal(attack[3].data.phase, 'idle', JSON.stringify(attack[3]));
    assert.equal(downloads, 0);
    assert.equal(sha256(fs.readFileSync(rig.info.exe)), exeBefore);
    assert.equal(fs.readFileSync(rig.info.settings, 'utf8'), settingsBefore);

    // The console, from the program's own origin, moves the site.
    await page.goto(`${rig.info.httpBase}/`);
    const own = await page.evaluate(inPage(rig.info.wsUrl, [['system.setUpdateConfig', { url: 'https://updates.example.test/' }]]));
    assert.equal(own[0].ok, true, JSON.stringify(own[0]));
    assert.equal(own[0].data.url, 'https://updates.example.test/');
    assert.equal(JSON.parse(fs.readFileSync(rig.info.settings, 'utf8')).update.url, 'https://updates.example.test/');
    assert.equal(sha256(fs.readFileSync(rig.info.exe)), exeBefore);
  } finally {
    await page.close();
  }
});
