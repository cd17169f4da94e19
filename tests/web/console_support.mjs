// Pieces of the web console's browser tests: a fake phone that serves the
// console from the web folder and greets each connection with a state
// snapshot, the snapshot and call records the tests vary, screenshots kept
// under the build folder, and layout checks.
//
//   const phone = await consolePhone({ state: idleState(), onRequest });
//   const page = await openConsole(browser, phone);      // connected, greeted
//   phone.push('call.panel', {...}); await shot(page, 'call-panel');

import fs from 'node:fs';
import path from 'node:path';

import assert from 'node:assert/strict';

import { assetsDir, fakePhone, newPage, waitFor } from './harness.mjs';

// Screenshots of the console, kept as test artefacts (build/tests/web/artifacts).
export const artifactsDir = path.resolve(process.env.WEB_ARTIFACTS || 'artifacts');

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'application/javascript; charset=utf-8', '.png': 'image/png' };

// The console's files as the program serves them: the page at "/" and the
// other paths of its table, and the files below the web folder (the SDK is
// the fake phone's own).
export function consolePages() {
  const pages = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      const rel = '/' + path.relative(assetsDir, full).split(path.sep).join('/');
      if (e.isDirectory()) {
        if (rel !== '/sdk') walk(full);
      } else {
        pages[rel] = { type: TYPES[path.extname(e.name)] || 'application/octet-stream', body: fs.readFileSync(full) };
      }
    }
  };
  walk(assetsDir);
  for (const p of ['/', '/history', '/contacts', '/settings', '/diag', '/test.html']) pages[p] = pages['/index.html'];
  return pages;
}

export function idleState(over = {}) {
  return {
    version: '1.4.2',
    os: 'linux',
    arch: 'amd64',
    register: { state: 'registered', account: '1001', reason: '', registrars: [{ server: '127.0.0.1:5060', ok: true }] },
    calls: [],
    autoAnswer: false,
    updateConfig: { url: '', appId: '', intervalMinutes: 60, prerelease: false },
    recentDial: ['1002', '13800138000'],
    instance: 0,
    agentMode: 'normal',
    ...over,
  };
}

// A call record as the phone sends it.
export function call(over = {}) {
  return {
    id: 'c1',
    direction: 'outgoing',
    remote: '1002',
    remoteName: '',
    state: 'established',
    muted: false,
    micMuted: false,
    speakerMuted: false,
    micGain: 100,
    speakerVolume: 80,
    hasVideo: false,
    video: { negotiated: false, enabled: false, previewOn: false, sending: false, width: 0, height: 0 },
    cti: { talkState: 'twoParty' },
    ...over,
  };
}

export function leg(number, name, over = {}) {
  return { callerNo: '1001', calledNo: number, peer: { number, name, note: '' }, intercom: false, skillGroup: '', callType: 'normal', callStatus: 'talking', startTime: '', ringingTime: '', offhookTime: '', ...over };
}

export function callPanel(state, legs, over = {}) {
  return { callPanel: { callId: 'c1', agent: '1001', callType: 'normal', callMode: 'normal', state, startTime: '', title: '', callList: legs, ...over }, conferencePanel: null };
}

// The fake phone with the console at "/". Every connection is greeted with
// `state` (phone.state.snapshot, changeable) once the SDK has sent its first
// request of that connection; onRequest(msg, conn) may answer a request
// (return true), else it gets an empty success. phone.push(event, data)
// sends an event on the newest connection.
export async function consolePhone({ state, onRequest } = {}) {
  const phone = await fakePhone({
    pages: consolePages(),
    onRequest: (msg, conn) => {
      if (!conn.greeted) {
        conn.greeted = true;
        conn.event('system.state', phone.state.snapshot);
        if (phone.state.agent) conn.event('cti.agent', phone.state.agent);
      }
      if (onRequest && onRequest(msg, conn)) return;
      if (msg.method === 'system.getConfig') return conn.reply(msg.id, phone.state.config || { account: {} });
      if (msg.method === 'contact.list') return conn.reply(msg.id, { count: 0, total: 0, contacts: [] });
      if (msg.method === 'cti.listAgents') return conn.reply(msg.id, { agents: [], count: 0 });
      conn.reply(msg.id, {});
    },
  });
  phone.state.snapshot = state || idleState();
  phone.push = (event, data) => phone.connections[phone.connections.length - 1].event(event, data);
  phone.sent = (method) => phone.requests.filter((m) => m.method === method);
  return phone;
}

// A page that keeps every toast text it shows in window.__toasts, so that a
// test on a slow machine still sees a toast that is already gone.
export async function consolePage(browser) {
  const page = await newPage(browser);
  await page.addInitScript(() => {
    // The loader's launch of the phone (a hidden frame opening the sip://
    // link) is recorded, not handed to the browser: there it asks to open
    // an outside program, and while a recent user gesture lets that prompt
    // show, the headless browser's prompt takes the page's clicks and keys
    // (they never reach the page). The program's tests start it themselves.
    window.__launches = [];
    const src = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, 'src');
    Object.defineProperty(HTMLIFrameElement.prototype, 'src', {
      configurable: true,
      enumerable: src.enumerable,
      get() {
        return src.get.call(this);
      },
      set(v) {
        if (/^sips?:/i.test(String(v))) window.__launches.push(String(v));
        else src.set.call(this, v);
      },
    });
    window.__toasts = [];
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver((muts) => {
        for (const m of muts) for (const n of m.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.textContent);
      }).observe(document.getElementById('toasts'), { childList: true });
    });
  });
  return page;
}

// Every toast the page has shown, in order.
export const toasts = (page) => page.evaluate(() => window.__toasts);

// A console page from the fake phone, connected and greeted.
export async function openConsole(browser, phone, { width = 1280, height = 800, hash = '' } = {}) {
  const page = await consolePage(browser);
  await page.setViewportSize({ width, height });
  await page.goto(`${phone.httpBase}/${hash}`);
  await waitFor(() => page.evaluate(() => document.getElementById('badge-conn').textContent === '已连接'), 15000, 'connected');
  await waitFor(() => phone.connections.at(-1)?.greeted, 5000, 'greeted');
  return page;
}

export async function shot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `console-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

export const text = (page, sel) => page.locator(sel).innerText();

// Texts of the buttons below `sel`, in order.
export const buttons = (page, sel) =>
  page.evaluate((s) => [...document.querySelectorAll(`${s} button`)].filter((b) => b.offsetParent).map((b) => b.textContent.trim()), sel);

// Nothing of the page sticks out sideways: no horizontal scrolling, and
// every visible element under `sel` ends inside the window. In tables, each
// cell's text stays inside its cell (a text running into the next column
// overlaps it), and a number or a time (digits, spaces, + - : / . and
// brackets) stays on one line.
export async function assertFits(page, assert, sel = 'body') {
  const r = await page.evaluate((s) => {
    const w = document.documentElement.clientWidth;
    const out = [];
    for (const el of document.querySelectorAll(`${s} *`)) {
      if (!el.offsetParent || el.closest('.member-pop, .popup[hidden], .suggest')) continue;
      const b = el.getBoundingClientRect();
      if (b.width && b.right > w + 1) out.push(`${el.tagName}.${el.className} right=${Math.round(b.right)}`);
    }
    const overlaps = [];
    const wrapped = [];
    for (const cell of document.querySelectorAll(`${s} td, ${s} th`)) {
      if (!cell.offsetParent) continue;
      const cb = cell.getBoundingClientRect();
      const texts = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let n = texts.nextNode(); n; n = texts.nextNode()) {
        const t = n.textContent.trim();
        if (!t) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        const tb = range.getBoundingClientRect();
        // what an element inside the cell cuts off is not shown
        let left = tb.left;
        let right = tb.right;
        for (let e = n.parentElement; e && e !== cell; e = e.parentElement) {
          if (getComputedStyle(e).overflowX === 'visible') continue;
          const eb = e.getBoundingClientRect();
          left = Math.max(left, eb.left);
          right = Math.min(right, eb.right);
        }
        if (right > cb.right + 1 || left < cb.left - 1) overlaps.push(`${cell.tagName}.${cell.className} "${t.slice(0, 30)}" ${Math.round(left)}..${Math.round(right)} outside ${Math.round(cb.left)}..${Math.round(cb.right)}`);
        if (/\d/.test(t) && /^[\d\s+\-:/.()]+$/.test(t)) {
          const lines = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
          if (lines.size > 1) wrapped.push(`${cell.tagName}.${cell.className} "${t}" on ${lines.size} lines`);
        }
      }
    }
    return { scroll: document.documentElement.scrollWidth, width: w, out: out.slice(0, 5), overlaps: overlaps.slice(0, 5), wrapped: wrapped.slice(0, 5) };
  }, sel);
  assert.ok(r.scroll <= r.width, `page scrolls sideways: ${r.scroll} > ${r.width}`);
  assert.deepEqual(r.out, [], 'elements past the right edge');
  assert.deepEqual(r.overlaps, [], 'table cells whose text runs into the next one');
  assert.deepEqual(r.wrapped, [], 'numbers broken over lines');
}

// How much of the icon in the button `sel` stands out from the button as
// the screen shows it: the share of the icon's pixels whose colour is far
// from the button's background (0 when the glyph has the background's colour).
export async function iconContrast(page, sel) {
  const btn = page.locator(sel);
  const icon = btn.locator('img, svg').first();
  const box = await icon.boundingBox();
  assert.ok(box, `${sel} has no visible icon`);
  const png = await page.screenshot({ clip: box });
  return page.evaluate(async ({ data, s }) => {
    const bg = getComputedStyle(document.querySelector(s)).backgroundColor.match(/\d+/g).map(Number);
    const img = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    let far = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (Math.abs(px[i] - bg[0]) + Math.abs(px[i + 1] - bg[1]) + Math.abs(px[i + 2] - bg[2]) > 200) far++;
    }
    return far / (px.length / 4);
  }, { data: png.toString('base64'), s: sel });
}
