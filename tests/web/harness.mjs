// Shared pieces of the browser tests (node:test scripts run by ctest, see
// CMakeLists.txt): Debian's chromium through playwright-core, the peers of
// web_rig (the headless program, kamailio, a SIPp callee), local page
// servers, and a scripted fake phone for the SDK's bad-input cases.
//
//   import { launchBrowser, startRig, servePages, fakePhone } from './harness.mjs';
//   const browser = await launchBrowser();          // exits 77 (skip) when chromium cannot start
//   const rig = await startRig(['--kamailio', '--origin', pages.origin]);
//   rig.info.httpBase, rig.info.wsUrl, await rig.command('stop')
//
// Environment (set by ctest): WEB_NODE_DIR (the npm ci folder), WEB_RIG,
// WEB_ASSETS (src/wsapi/web), CHROMIUM.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';

export const SKIP = 77;

const nodeDir = process.env.WEB_NODE_DIR;
if (!nodeDir) throw new Error('WEB_NODE_DIR is not set (run the tests through ctest)');
const requireFromNode = createRequire(path.resolve(nodeDir, 'package.json'));

// A package of package.json, from the npm ci folder.
export function need(name) {
  return requireFromNode(name);
}

export const assetsDir = process.env.WEB_ASSETS || path.resolve(import.meta.dirname, '../../src/wsapi/web');

// A file of the web folder as the program embeds it ("sdk/sip-phone-sdk.js").
export function asset(rel) {
  return fs.readFileSync(path.join(assetsDir, rel), 'utf8');
}

// Headless chromium; the whole script is skipped (exit 77) when it cannot
// start at all, and only then. hostMap: names the browser resolves to
// 127.0.0.1 ({ 'phone.test': true }), for a host that a page cannot tell
// from another machine's while every packet stays on loopback.
export async function launchBrowser({ hostMap = {} } = {}) {
  const { chromium } = need('playwright-core');
  const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
  try {
    return await chromium.launch({
      executablePath,
      headless: true,
      // root in a container has no user namespaces for the sandbox
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-dev-shm-usage',
        ...(Object.keys(hostMap).length
          ? [`--host-resolver-rules=${Object.keys(hostMap).map((h) => `MAP ${h} 127.0.0.1`).join(',')}`]
          : []),
      ],
      timeout: 30000,
    });
  } catch (err) {
    console.log(`SKIP: chromium (${executablePath}) cannot start: ${err.message}`);
    process.exit(SKIP);
  }
}

// A page that reports its console and errors to the test's output, so a
// failure shows what the page said.
export async function newPage(browser) {
  const page = await browser.newPage();
  page.on('console', (m) => process.stderr.write(`[page ${m.type()}] ${m.text()}\n`));
  page.on('pageerror', (e) => process.stderr.write(`[page error] ${e.message}\n`));
  return page;
}

// web_rig with these arguments; resolves once it printed its ready line.
// rig.info is that line; rig.command(op, extra) sends one command and
// resolves with its answer; rig.close() ends it and everything it started.
export async function startRig(args = []) {
  const exe = process.env.WEB_RIG;
  if (!exe) throw new Error('WEB_RIG is not set');
  const child = spawn(exe, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (l) => {
    const w = waiting.shift();
    if (w) w(l);
    else queued.push(l);
  });
  const nextLine = (ms) =>
    new Promise((resolve, reject) => {
      if (queued.length) return resolve(queued.shift());
      const t = setTimeout(() => reject(new Error('web_rig did not answer')), ms);
      waiting.push((l) => {
        clearTimeout(t);
        resolve(l);
      });
    });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const first = JSON.parse(await nextLine(90000));
  if (!first.ok) {
    child.stdin.end();
    await exited;
    throw new Error(`web_rig: ${first.error}`);
  }
  return {
    info: first,
    async command(op, extra = {}) {
      child.stdin.write(JSON.stringify({ op, ...extra }) + '\n');
      return JSON.parse(await nextLine(60000));
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

// An HTTP server on 127.0.0.1 (a port from the kernel) answering the given
// paths: { '/page.html': { type, body } } or a function (req, res). Its
// origin ("http://127.0.0.1:PORT") is what a page loaded from it sends.
export async function servePages(routes) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const r = routes[url.pathname];
    if (typeof r === 'function') return r(req, res);
    if (!r) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': r.type || 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' });
    res.end(r.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A scripted phone: "/api/status" answers { version, buildTime }, "/sdk/*"
// serves the web folder's SDK files, and "/ws" accepts WebSockets. Each
// request a page sends goes to onRequest(msg, conn), which may answer with
// conn.reply(id, data), conn.fail(id, code, message), send anything with
// conn.send(text|buffer), or close with conn.close(code, reason).
// phone.requests lists every request seen; phone.connections every socket
// (conn.url: the address it was opened with); phone.state.statusUrls the
// address of every "/api/status" request.
// phone.state.down refuses every WebSocket; phone.state.status may be set to a function (req, res) that answers
// "/api/status" instead (a phone that is starting, or another service);
// pages: extra paths as servePages takes them; instanceId and slot: the
// instance the status names (a random one of its own by default, so that a
// page bound to it never takes a fake phone of another test that its
// loader's scan meets; null names none; phone.state.instanceId may change
// it); phone.state.sdkHits counts the loads of "/sdk/sip-phone-sdk.js".
export async function fakePhone({
  port = 0,
  version = '1.0.0',
  buildTime = '20260101T000000Z',
  onRequest,
  pages = {},
  instanceId = crypto.randomBytes(16).toString('hex'),
  slot,
} = {}) {
  const { WebSocketServer } = need('ws');
  const state = {
    version,
    buildTime,
    instanceId,
    slot,
    onRequest: onRequest || (() => {}),
    status: null,
    statusHits: 0,
    statusUrls: [],
    sdkHits: 0,
  };
  const requests = [];
  const connections = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const cors = { 'Access-Control-Allow-Origin': req.headers.origin || '*', 'Cache-Control': 'no-cache' };
    const page = pages[url.pathname];
    if (page) {
      if (typeof page === 'function') return page(req, res);
      res.writeHead(200, { 'Content-Type': page.type || 'text/html; charset=utf-8', 'Cache-Control': 'no-cache' });
      res.end(page.body);
      return;
    }
    if (url.pathname === '/api/status') {
      state.statusHits++;
      state.statusUrls.push(req.url);
      if (state.status) return state.status(req, res);
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
      const doc = { version: state.version, buildTime: state.buildTime };
      if (state.instanceId) Object.assign(doc, { instanceId: state.instanceId, slot: state.slot ?? 0 });
      res.end(JSON.stringify(doc));
      return;
    }
    if (url.pathname.startsWith('/sdk/') && !url.pathname.includes('..')) {
      const file = path.join(assetsDir, url.pathname.slice(1));
      if (url.pathname === '/sdk/sip-phone-sdk.js') state.sdkHits++;
      if (fs.existsSync(file)) {
        res.writeHead(200, { ...cors, 'Content-Type': 'application/javascript; charset=utf-8' });
        res.end(fs.readFileSync(file));
        return;
      }
    }
    res.writeHead(404, cors).end('404 page not found');
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    // state.down: a phone that is not accepting pages (restarting)
    if (state.down || new URL(req.url, 'http://x').pathname !== '/ws') return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = {
        ws,
        url: req.url,
        send: (data) => ws.send(data),
        reply: (id, data = {}) => ws.send(JSON.stringify({ id, ok: true, data })),
        fail: (id, code, message) => ws.send(JSON.stringify({ id, ok: false, error: { code, message } })),
        event: (event, data) => ws.send(JSON.stringify({ type: 'event', event, data })),
        close: (code, reason) => ws.close(code, reason),
      };
      connections.push(conn);
      ws.on('message', (data, binary) => {
        if (binary) return;
        const text = data.toString();
        if (text === '{}') return; // the SDK's heartbeat
        let msg;
        try {
          msg = JSON.parse(text);
        } catch {
          return;
        }
        requests.push(msg);
        state.onRequest(msg, conn);
      });
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject); // a port taken
    server.listen(port, '127.0.0.1', resolve);
  });
  const bound = server.address().port;
  return {
    port: bound,
    httpBase: `http://127.0.0.1:${bound}`,
    wsUrl: `ws://127.0.0.1:${bound}/ws`,
    requests,
    connections,
    state,
    async close() {
      for (const c of connections) c.ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Polls `fn` until it returns a truthy value (resolved with it) or `ms` pass.
export async function waitFor(fn, ms = 10000, what = 'condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Whether this test can run a program as another user (uid 65534 through
// setpriv): it runs as root and util-linux's setpriv is there.
export const canRunAsOtherUser = process.getuid?.() === 0 && fs.existsSync('/usr/bin/setpriv');

// squatter.mjs as uid 65534 on 127.0.0.1:port: another user's program
// answering as the phone, its status document `status`. Its script is
// copied into a folder of that user's own (the source tree may be closed
// to it). squatter.requests lists every request it saw ({path, upgrade});
// squatter.close() ends it and waits until its port is free.
export async function otherUsersPhone({ port = 0, status } = {}) {
  const dir = fs.mkdtempSync('/tmp/phone-squatter-');
  const script = path.join(dir, 'squatter.mjs');
  fs.copyFileSync(path.resolve(import.meta.dirname, 'squatter.mjs'), script);
  fs.chownSync(dir, 65534, 65534);
  fs.chownSync(script, 65534, 65534);
  const child = spawn(
    '/usr/bin/setpriv',
    ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, script, JSON.stringify({ port, status })],
    { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const requests = [];
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('the other user\'s program did not start')), 30000);
    lines.once('line', (l) => {
      clearTimeout(t);
      resolve(JSON.parse(l));
    });
  });
  if (!first.ready) {
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`the other user's program: ${first.error}`);
  }
  lines.on('line', (l) => requests.push(JSON.parse(l)));
  return {
    port: first.port,
    uid: first.uid,
    httpBase: `http://127.0.0.1:${first.port}`,
    requests,
    async close() {
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
