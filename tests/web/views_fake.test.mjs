// The console's management views (通话记录, 通信录, 配置, 诊断) against the
// scripted fake phone: each view rendered with its texts checked and a
// screenshot kept (build/tests/web/artifacts), history managed, settings
// saved with their toasts, the launch-link generator, and data with markup,
// script, very long names, emoji and right-to-left text shown as text at
// 1280x800 and at 400 px width.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { fakePhone, launchBrowser, newPage, waitFor } from './harness.mjs';
import { artifactsDir, assertFits, consolePages } from './console_support.mjs';

const NOW = Date.UTC(2026, 0, 15, 9, 30, 0);
const EVIL_IMG = '<img src=x onerror="window.__pwned=1">';
const EVIL_SCRIPT = '<script>window.__pwned=2</script>';
const LONG = '很长的名字'.repeat(60) + 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.repeat(8);
const EMOJI = '客户😀👩‍💻🇨🇳';
const RTL = 'مرحبا بالعالم שלום';

function baseState() {
  return {
    version: '1.4.2',
    os: 'linux',
    arch: 'amd64',
    instance: 0,
    register: { state: 'registered', account: '1001', reason: '', registrars: [] },
    calls: [],
    agentMode: 'none',
    updatePrimarySite: 'https://primary.example.com/updates',
    recentDial: [],
  };
}

function baseConfig() {
  return {
    version: '1.4.2',
    os: 'linux',
    arch: 'amd64',
    account: {
      enabled: true, server: 'pbx.example.com', port: 5080, expires: 600, ctiHeartbeat: 30, rport: true, stunEnabled: false,
      stunServer: '', proxy: '', transport: 'udp', tlsVerify: false, srtp: 'supported', domain: '', publicIP: '',
      account: '1001', authUser: '', displayName: '坐席一', preferPrimary: true, passwordSet: true,
      slaves: [{ server: 'backup.example.com', port: 5070, domain: 'corp' }],
    },
    audio: { micId: 'usb-mic-gone', speakerId: '', ringSpeakerId: 'spk-2', aec: true, ns: true, agc: false, ready: true, preprocessSupported: true },
    video: { enabled: true, disabled: false, cameraId: 'cam-1', cameraName: 'Front', width: 640, height: 480, fps: 25, bitrateKbps: 512, supported: true, cameraSupported: true, cameraDisabled: 'disabled' },
    log: { level: 'info', dir: '', file: true, console: false, sipTrace: false },
    ws: { port: 8765, actualPort: 8765, allowRemote: false },
    update: { url: 'https://updates.example.com/', appId: 'ravi', intervalMinutes: 30, prerelease: false },
    autoStart: false,
  };
}

function callRecords() {
  return [
    // a missed incoming call from an address-book entry: its name comes
    // before the caller's SIP name
    { callId: 'c1', direction: 'incoming', remote: '1002', remoteName: 'sip-alias', displayName: '', startedAt: NOW - 3600e3, answeredAt: 0, endedAt: NOW - 3600e3 + 12e3, hasVideo: false, missed: true, reason: '未接听', contact: { name: '张三', note: '销售', starred: true } },
    // an answered outgoing video call
    { callId: 'c2', direction: 'outgoing', remote: '2001', remoteName: '', displayName: 'Bob', startedAt: NOW - 600e3, answeredAt: NOW - 595e3, endedAt: NOW - 595e3 + 3723e3, hasVideo: true, missed: false, reason: '' },
    // a call still running
    { callId: 'c3', direction: 'outgoing', remote: '3001', remoteName: '', displayName: '', startedAt: NOW - 5e3, answeredAt: 0, endedAt: 0, hasVideo: false, missed: false, reason: '对方振铃中' },
    // a rejected incoming call is not missed
    { callId: 'c4', direction: 'incoming', remote: '4001', remoteName: EVIL_IMG, displayName: '', startedAt: NOW - 90e3, answeredAt: 0, endedAt: NOW - 80e3, hasVideo: false, missed: false, reason: '已拒接' },
  ];
}

function evilContacts() {
  return [
    { number: '1002', name: '张三', note: '销售', starred: true },
    { number: '1003', name: EVIL_IMG, note: EVIL_SCRIPT, starred: true },
    { number: '1004', name: LONG, note: LONG, starred: true },
    { number: '1005', name: EMOJI, note: RTL, starred: false },
    { number: '1006', name: RTL, note: '', starred: true },
  ];
}

// A fake phone with state, settings, history and contacts in memory; every
// request is answered, and the ones under test are recorded in phone.requests.
async function consolePhone({ records = callRecords(), contacts = evilContacts(), config = baseConfig(), answers = {} } = {}) {
  const db = { records: records.slice(), contacts: contacts.slice(), config };
  const phone = await fakePhone({
    pages: consolePages(),
    onRequest: (msg, conn) => {
      const p = msg.params || {};
      if (answers[msg.method]) return answers[msg.method](msg, conn, db);
      switch (msg.method) {
        case 'system.getState':
          return conn.reply(msg.id, baseState());
        case 'system.getConfig':
          return conn.reply(msg.id, db.config);
        case 'calllog.query': {
          const list = db.records.filter((r) => !p.remote || r.remote.includes(p.remote));
          const off = p.offset || 0;
          const lim = p.limit || 50;
          return conn.reply(msg.id, { records: list.slice(off, off + lim), total: list.length, hasMore: off + lim < list.length });
        }
        case 'calllog.delete': {
          const before = db.records.length;
          db.records = db.records.filter((r) => !p.callIds.includes(r.callId));
          return conn.reply(msg.id, { deleted: before - db.records.length });
        }
        case 'calllog.clear': {
          const n = db.records.length;
          db.records = [];
          return conn.reply(msg.id, { deleted: n });
        }
        case 'contact.list': {
          const q = (p.query || '').toLowerCase();
          const list = db.contacts.filter((c) => !q || (c.number + c.name + c.note).toLowerCase().includes(q));
          return conn.reply(msg.id, { contacts: list, count: list.length, total: db.contacts.length });
        }
        case 'contact.setStarred':
          db.contacts.forEach((c) => {
            if (p.numbers.includes(c.number)) c.starred = p.starred;
          });
          return conn.reply(msg.id, { updated: p.numbers.length, count: db.contacts.length });
        case 'audio.devices':
          return conn.reply(msg.id, { mics: [{ id: 'mic-1', name: '内置麦克风' }], speakers: [{ id: 'spk-1', name: '扬声器 A' }, { id: 'spk-2', name: '' }], ready: true, preprocessSupported: true });
        case 'video.devices':
          return conn.reply(msg.id, { cameras: [{ id: 'cam-1', name: 'Front' }, { id: 'cam-2', name: 'USB Camera' }], supported: true, cameraSupported: true });
        case 'system.setAccount':
          return conn.reply(msg.id, { account: { ...db.config.account, ...p, password: undefined, passwordSet: p.clearPassword ? false : db.config.account.passwordSet || !!p.password } });
        case 'system.setWSPort':
          return conn.reply(msg.id, { port: p.port, allowRemote: !!p.allowRemote, actualPort: 8765, restartRequired: p.port !== db.config.ws.port || !!p.allowRemote !== db.config.ws.allowRemote });
        case 'system.checkUpdateNow':
          return conn.reply(msg.id, { text: '已是最新版本', latestVersion: '1.4.2', upToDate: true });
        default:
          return conn.reply(msg.id, {});
      }
    },
  });
  return phone;
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The console at `hash`, connected to `phone`, with its greeting sent.
async function openConsole(phone, hash, viewport = { width: 1280, height: 800 }) {
  const page = await newPage(browser);
  await page.setViewportSize(viewport);
  await page.goto(`${phone.httpBase}/${hash}`);
  await waitFor(() => phone.connections.length > 0, 10000, 'the console to connect');
  const conn = phone.connections[phone.connections.length - 1];
  conn.event('system.state', baseState());
  await page.waitForFunction(() => window.SipApp && window.SipApp.store.state.connected && window.SipApp.store.state.version);
  return page;
}

async function shot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `views-${name}.png`), fullPage: true });
}

function sent(phone, method) {
  return phone.requests.filter((m) => m.method === method);
}

// Toast texts seen so far (they stay 3 s or 6 s).
async function toasts(page) {
  return page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent));
}

async function waitToast(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#toasts .toast')].some((n) => n.textContent === t), text, { timeout: 5000 })
    .catch(async (e) => {
      throw new Error(`no toast "${text}"; toasts: ${JSON.stringify(await toasts(page))}: ${e.message}`);
    });
}

async function confirmDialog(page, expectTitle, answer) {
  const title = page.locator('.modal-title');
  await title.waitFor();
  assert.equal(await title.textContent(), expectTitle);
  const message = await page.locator('.modal-message').textContent().catch(() => '');
  await page.locator('.modal-actions button', { hasText: answer ? '确定' : '取消' }).click();
  return message;
}

describe('history view', () => {
  test('shows records with their results, wait and talk times, and manages them', async () => {
    const phone = await consolePhone();
    const page = await openConsole(phone, '#/history');
    try {
      const rows = page.locator('#view-history tbody tr');
      await waitFor(async () => (await rows.count()) === 4, 5000, 'four history rows');
      const cells = await page.$$eval('#view-history tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
      // missed: red, "未接", starred contact with its note
      assert.equal(cells[0][2], '1002 张三 - 销售 ★');
      assert.equal(cells[0][4], '00:12');
      assert.equal(cells[0][5], '—');
      assert.equal(cells[0][6], '未接');
      assert.equal(await rows.nth(0).getAttribute('class'), 'mv-missed');
      assert.equal(await rows.nth(0).locator('.mv-arrow').getAttribute('title'), '呼入（未接）');
      // answered outgoing video call over an hour
      assert.equal(cells[1][2], 'Bob（2001）');
      assert.equal(cells[1][4], '00:05');
      assert.equal(cells[1][5], '1:02:03');
      assert.equal(cells[1][6], '已接通');
      assert.equal(await rows.nth(1).locator('.mv-cam').count(), 1);
      // still running: "进行中", "—", the reason as tooltip
      assert.equal(cells[2][5], '—');
      assert.equal(cells[2][6], '进行中');
      assert.equal(await rows.nth(2).locator('.mv-result').getAttribute('title'), '对方振铃中');
      // rejected incoming: not missed, the SIP name shown as text
      assert.equal(cells[3][6], '未接通');
      assert.equal(await rows.nth(3).getAttribute('class'), null);
      assert.equal(cells[3][2], `${EVIL_IMG}（4001）`);
      assert.equal(await page.locator('#view-history tbody img').count(), 0);
      assert.equal(await page.locator('#view-history .mv-footer').textContent(), '共 4 条（已加载 4）');
      assert.deepEqual(sent(phone, 'calllog.query')[0].params, { remote: '', limit: 50, offset: 0 });
      await shot(page, 'history');

      // call back passes the record's display name
      await rows.nth(1).locator('button', { hasText: '视频' }).click();
      await waitFor(() => sent(phone, 'call.dial').length === 1, 5000, 'the dial');
      assert.deepEqual(sent(phone, 'call.dial')[0].params, { target: '2001', video: true, name: 'Bob' });

      // select two, delete them after the question
      await rows.nth(0).locator('input[type=checkbox]').check();
      await rows.nth(2).locator('input[type=checkbox]').check();
      assert.equal(await page.locator('#view-history button', { hasText: '删除选中' }).textContent(), '删除选中（2）');
      await page.locator('#view-history button', { hasText: '删除选中' }).click();
      assert.equal(await confirmDialog(page, '删除通话记录', true), '删除 2 条记录？此操作不可撤销。');
      await waitToast(page, '已删除 2 条');
      assert.deepEqual(sent(phone, 'calllog.delete')[0].params, { callIds: ['c1', 'c3'] });
      await waitFor(async () => (await rows.count()) === 2, 5000, 'the reload after the delete');

      // the filter reloads after typing stops
      await page.locator('#view-history input[type=search]').fill('2001');
      await waitFor(() => sent(phone, 'calllog.query').some((m) => m.params.remote === '2001'), 5000, 'a filtered query');
      await waitFor(async () => (await rows.count()) === 1, 5000, 'the filtered list');

      // clear asks first; declining sends nothing
      await page.locator('#view-history button', { hasText: '清空' }).click();
      await confirmDialog(page, '清空通话记录', false);
      assert.equal(sent(phone, 'calllog.clear').length, 0);
      await page.locator('#view-history button', { hasText: '清空' }).click();
      assert.equal(await confirmDialog(page, '清空通话记录', true), '将删除全部通话记录，此操作不可撤销。');
      await waitToast(page, '已清空 2 条');
      await page.locator('#view-history input[type=search]').fill('');
      await waitFor(async () => (await page.locator('#view-history .mv-footer').textContent()) === '没有通话记录', 5000, 'the empty history');
    } finally {
      await page.close();
      await phone.close();
    }
  });

  test('calls the phone was stopped in show the time after the last event as unknown, never 00:00', async () => {
    const at = NOW - 60e3;
    const records = [
      // answered, then the phone was killed: the record was closed at the answer
      { callId: 'k1', direction: 'outgoing', remote: '5001', startedAt: at, answeredAt: at + 2e3, endedAt: at + 2e3, missed: false, reason: 'interrupted' },
      // ringing when the phone was killed
      { callId: 'k2', direction: 'incoming', remote: '5002', startedAt: at - 9e3, answeredAt: 0, endedAt: at - 9e3, missed: true, reason: 'interrupted' },
      // a short call that did end
      { callId: 'k3', direction: 'outgoing', remote: '5003', startedAt: at - 20e3, answeredAt: at - 18e3, endedAt: at - 18e3 + 3e3, missed: false, reason: 'local_hangup' },
    ];
    const phone = await consolePhone({ records });
    const page = await openConsole(phone, '#/history');
    try {
      await waitFor(async () => (await page.locator('#view-history tbody tr').count()) === 3, 5000, 'three rows');
      const cells = await page.$$eval('#view-history tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(4, 7).map((td) => td.textContent)));
      assert.deepEqual(cells, [
        ['00:02', '未知', '已接通'],
        ['未知', '—', '未接'],
        ['00:02', '00:03', '已接通'],
      ]);
      const titles = await page.$$eval('#view-history tbody tr', (trs) => trs.map((tr) => [tr.cells[4].title, tr.cells[5].title]));
      assert.deepEqual(titles, [['', '软电话意外退出，时长未知'], ['软电话意外退出，时长未知', ''], ['', '']]);
      await shot(page, 'history-interrupted');
    } finally {
      await page.close();
      await phone.close();
    }
  });

  test('pages of 50 load on "加载更多"; a history change reloads only while shown', async () => {
    const many = Array.from({ length: 120 }, (_, i) => ({ callId: `k${i}`, direction: 'outgoing', remote: String(5000 + i), startedAt: NOW - i * 1000, answeredAt: 0, endedAt: NOW - i * 1000 + 500, missed: false }));
    const phone = await consolePhone({ records: many });
    const page = await openConsole(phone, '#/history');
    try {
      const footer = page.locator('#view-history .mv-footer');
      await waitFor(async () => (await footer.textContent()) === '共 120 条（已加载 50）', 5000, 'the first page');
      await page.locator('#view-history button', { hasText: '加载更多' }).click();
      await waitFor(async () => (await footer.textContent()) === '共 120 条（已加载 100）', 5000, 'the second page');
      assert.equal(sent(phone, 'calllog.query')[1].params.offset, 50);
      await page.locator('#view-history button', { hasText: '加载更多' }).click();
      await waitFor(async () => (await footer.textContent()) === '共 120 条（已加载 120）', 5000, 'the last page');
      assert.equal(await page.locator('#view-history button', { hasText: '加载更多' }).isHidden(), true);

      const before = sent(phone, 'calllog.query').length;
      phone.connections.at(-1).event('calllog.changed', { action: 'add' });
      await waitFor(() => sent(phone, 'calllog.query').length === before + 1, 5000, 'the reload on calllog.changed');
      await page.evaluate(() => { location.hash = '#/settings'; });
      await page.locator('#view-settings .card-title', { hasText: '账户' }).waitFor();
      const hidden = sent(phone, 'calllog.query').length;
      phone.connections.at(-1).event('calllog.changed', { action: 'add' });
      phone.connections.at(-1).event('call.terminated', { call: { callId: 'x', state: 'ended' } });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(sent(phone, 'calllog.query').length, hidden);
    } finally {
      await page.close();
      await phone.close();
    }
  });
});

describe('contacts view', () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 400, height: 800 }]) {
    test(`markup, script, long, emoji and right-to-left names stay text at ${viewport.width} px`, async () => {
      const phone = await consolePhone();
      const page = await openConsole(phone, '#/contacts', viewport);
      try {
        const rows = page.locator('#view-contacts tbody tr');
        // the default tab shows the starred entries only
        await waitFor(async () => (await rows.count()) === 4, 5000, 'four starred rows');
        assert.equal(await page.locator('#view-contacts .mv-footer').textContent(), '共 5 位联系人（当前显示 4 位）');
        assert.equal(await page.locator('#view-contacts .tabs button.active').textContent(), '常用联系人');
        const names = await page.$$eval('#view-contacts tbody .mv-name', (tds) => tds.map((td) => td.textContent));
        assert.deepEqual(names, ['张三', EVIL_IMG, LONG, RTL]);
        assert.equal(await page.$eval('#view-contacts tbody tr:nth-child(2) .mv-note', (td) => td.textContent), EVIL_SCRIPT);
        assert.equal(await page.locator('#view-contacts tbody img, #view-contacts tbody script').count(), 0);
        await page.locator('#view-contacts .tabs button', { hasText: '所有联系人' }).click();
        await waitFor(async () => (await rows.count()) === 5, 5000, 'all five rows');
        assert.equal(await page.$eval('#view-contacts tbody tr:nth-child(4) .mv-name', (td) => td.textContent), EMOJI);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        // layout intact: nothing wider than the window, the long name wraps
        const layout = await page.evaluate(() => {
          const card = document.querySelector('#view-contacts .card').getBoundingClientRect();
          const longCell = document.querySelectorAll('#view-contacts tbody .mv-name')[2].getBoundingClientRect();
          return { win: innerWidth, cardRight: card.right, longHeight: longCell.height };
        });
        assert.ok(layout.cardRight <= layout.win, 'the card stays inside the window');
        await assertFits(page, assert, '#view-contacts');
        assert.ok(layout.longHeight > 40, 'the long name wraps over several lines');
        await shot(page, `contacts-${viewport.width}`);
      } finally {
        await page.close();
        await phone.close();
      }
    });
  }

  test('a search keeps the starred matches on the 常用联系人 tab and counts the matches', async () => {
    const phone = await consolePhone();
    const page = await openConsole(phone, '#/contacts');
    try {
      const rows = page.locator('#view-contacts tbody tr');
      await waitFor(async () => (await rows.count()) === 4, 5000, 'the starred rows');
      await page.locator('#view-contacts input[type=search]').fill('100');
      await waitFor(() => sent(phone, 'contact.list').some((m) => m.params.query === '100'), 5000, 'the search');
      await waitFor(async () => (await page.locator('#view-contacts .mv-footer').textContent()) === '匹配 4 位（共 5 位，当前显示 4 位）', 5000, 'the match footer');
      // a star toggles that number and reloads
      await rows.nth(0).locator('.mv-star').click();
      await waitFor(() => sent(phone, 'contact.setStarred').length === 1, 5000, 'the star');
      assert.deepEqual(sent(phone, 'contact.setStarred')[0].params, { numbers: ['1002'], starred: false });
      await waitFor(async () => (await rows.count()) === 3, 5000, 'the unstarred entry leaves the tab');
    } finally {
      await page.close();
      await phone.close();
    }
  });
});

describe('settings view', () => {
  test('cards filled from the snapshot; account, audio and update saved with their toasts', async () => {
    const phone = await consolePhone();
    const page = await openConsole(phone, '#/settings');
    const v = '#view-settings';
    try {
      await page.locator(`${v} input[name=server]`).waitFor();
      await waitFor(async () => (await page.inputValue(`${v} input[name=server]`)) === 'pbx.example.com', 5000, 'the account card');
      assert.equal(await page.inputValue(`${v} input[name=port]`), '5080');
      assert.equal(await page.inputValue(`${v} textarea[name=slaves]`), 'backup.example.com:5070;corp');
      assert.equal(await page.inputValue(`${v} input[name=password]`), '');
      assert.equal(await page.getAttribute(`${v} input[name=password]`, 'placeholder'), '已设置，留空表示不修改');
      assert.equal(await page.isDisabled(`${v} input[name=tlsVerify]`), true);
      // the stored microphone is no longer listed: it stays selected
      await waitFor(async () => (await page.inputValue(`${v} select[name=micId]`)) === 'usb-mic-gone', 5000, 'the device lists');
      assert.equal(await page.$eval(`${v} select[name=micId]`, (s) => s.selectedOptions[0].textContent), 'usb-mic-gone（当前，未在列表）');
      assert.deepEqual(await page.$$eval(`${v} select[name=ringSpeakerId] option`, (os) => os.map((o) => o.textContent)), ['系统默认', '扬声器 A', 'spk-2']);
      assert.equal(await page.inputValue(`${v} select[name=ringSpeakerId]`), 'spk-2');
      assert.equal(await page.inputValue(`${v} select[name=cameraId]`), 'cam-1');
      assert.equal(await page.textContent(`${v} .mv-porthint`), '当前进程实际监听：8765（改端口需重启后生效）');
      await shot(page, 'settings');

      // TLS: the certificate check is enabled and the hint changes
      await page.selectOption(`${v} select[name=transport]`, 'tls');
      assert.equal(await page.isDisabled(`${v} input[name=tlsVerify]`), false);
      await page.getByText('TLS 只加密信令；通话媒体（声音/视频）是否加密由「媒体加密」决定。').waitFor();
      await page.selectOption(`${v} select[name=transport]`, 'tcp');

      // the account with a typed password and edited backup registrars
      await page.fill(`${v} input[name=server]`, '  pbx2.example.com ');
      await page.fill(`${v} input[name=port]`, '');
      await page.fill(`${v} input[name=expires]`, 'x');
      await page.fill(`${v} input[name=password]`, 's3cr&t');
      await page.fill(`${v} textarea[name=slaves]`, 'b1.example.com:5071;d1\n\n:5000\nb2.example.com:abc\nb3.example.com');
      await page.click(`${v} button:text("保存并注册")`);
      await waitToast(page, '账户已保存，正在重新注册');
      const acc = sent(phone, 'system.setAccount')[0].params;
      assert.equal(acc.server, 'pbx2.example.com');
      assert.equal(acc.port, 0);
      assert.equal(acc.expires, 300);
      assert.equal(acc.transport, 'tcp');
      assert.equal(acc.password, 's3cr&t');
      assert.equal(acc.clearPassword, undefined);
      assert.deepEqual(acc.slaves, [
        { server: 'b1.example.com', port: 5071, domain: 'd1' },
        { server: 'b2.example.com', port: 0, domain: '' },
        { server: 'b3.example.com', port: 0, domain: '' },
      ]);
      assert.equal(await page.inputValue(`${v} input[name=password]`), '');
      // clearing the password sends clearPassword and no password
      await page.fill(`${v} input[name=password]`, 'typed');
      await page.check(`${v} input[name=clearPassword]`);
      await page.click(`${v} button:text("保存并注册")`);
      await waitFor(() => sent(phone, 'system.setAccount').length === 2, 5000, 'the second save');
      assert.equal(sent(phone, 'system.setAccount')[1].params.clearPassword, true);
      assert.equal(sent(phone, 'system.setAccount')[1].params.password, undefined);

      await page.click(`${v} .card:nth-child(2) button:text("保存")`);
      await waitToast(page, '音频配置已保存');
      assert.deepEqual(sent(phone, 'system.setAudioConfig')[0].params, { micId: 'usb-mic-gone', speakerId: '', ringSpeakerId: 'spk-2', aec: true, ns: true, agc: false });

      await page.fill(`${v} input[name=width]`, '');
      await page.selectOption(`${v} select[name=cameraId]`, 'cam-2');
      await page.click(`${v} .card:nth-child(3) button:text("保存")`);
      await waitToast(page, '视频配置已保存（摄像头/参数从下一通电话生效）');
      assert.deepEqual(sent(phone, 'system.setVideoConfig')[0].params, { enabled: true, cameraId: 'cam-2', cameraName: 'USB Camera', width: 640, height: 480, fps: 25, bitrateKbps: 512 });

      await page.click(`${v} .card:nth-child(4) button:text("保存")`);
      await waitToast(page, '日志配置已保存（写文件/控制台需重启）');

      await page.fill(`${v} input[name=intervalMinutes]`, '5000');
      await page.click(`${v} button:text("保存更新配置")`);
      await waitToast(page, '更新配置已保存');
      assert.deepEqual(sent(phone, 'system.setUpdateConfig')[0].params, { url: 'https://updates.example.com/', appId: 'ravi', intervalMinutes: 1440, prerelease: false });
      await page.getByText('软电话将每 1440 分钟检查一次 https://updates.example.com/（应用 ravi）。').waitFor();
      await page.click(`${v} button:text("使用主站点")`);
      assert.equal(await page.inputValue(`${v} input[name=updateUrl]`), 'https://primary.example.com/updates');
      await page.click(`${v} button:text("立即检查")`);
      await waitToast(page, '已是最新版本');
      await page.getByText('检查结果：已是最新版本（最新 1.4.2）').waitFor();
    } finally {
      await page.close();
      await phone.close();
    }
  });

  test('the application card: port range, the remote-access question, restart', async () => {
    const phone = await consolePhone();
    const page = await openConsole(phone, '#/settings');
    const v = '#view-settings';
    try {
      await waitFor(async () => (await page.inputValue(`${v} input[name=wsPort]`)) === '8765', 5000, 'the application card');
      await page.fill(`${v} input[name=wsPort]`, '70000');
      await page.click(`${v} button:text("保存端口")`);
      await waitToast(page, '端口必须在 1–65535');
      assert.equal(sent(phone, 'system.setWSPort').length, 0);

      // unchanged: no question, "没有变化"
      await page.fill(`${v} input[name=wsPort]`, '8765');
      await page.click(`${v} button:text("保存端口")`);
      await waitToast(page, '没有变化');

      // turning remote access on asks; declining unticks the box and saves nothing
      await page.check(`${v} input[name=allowRemote]`);
      await page.fill(`${v} input[name=wsPort]`, '8800');
      await page.click(`${v} button:text("保存端口")`);
      const msg = await confirmDialog(page, '允许远程连接？', false);
      assert.equal(msg, '远程网页须携带访问令牌：勾选后监听 0.0.0.0，同网段的设备凭令牌即可拨号、读通信录/通话记录、改配置；重启、更新、端口与日志目录仍仅限本机。确定开启？');
      assert.equal(await page.isChecked(`${v} input[name=allowRemote]`), false);
      assert.equal(sent(phone, 'system.setWSPort').length, 1);
      await page.click(`${v} button:text("保存端口")`);
      await waitToast(page, '已保存，重启后生效');
      assert.deepEqual(sent(phone, 'system.setWSPort').at(-1).params, { port: 8800, allowRemote: false });
      const restartQ = await confirmDialog(page, '重启后生效', false);
      assert.ok(restartQ.includes('8800（仅本机）'), restartQ);
      assert.equal(sent(phone, 'system.restart').length, 0);

      // auto-start applies at once; a failure reloads the card
      await page.check(`${v} input[name=autoStart]`);
      await waitToast(page, '已开启开机自启');
      assert.deepEqual(sent(phone, 'system.setAutoStart')[0].params, { enabled: true });

      await page.click(`${v} button:text("立即重启程序")`);
      assert.equal(await confirmDialog(page, '重启程序', true), '软电话会退出并立即重启，通话会被挂断。继续？');
      await waitToast(page, '正在重启，页面稍后会断开');
      assert.equal(sent(phone, 'system.restart').length, 1);
    } finally {
      await page.close();
      await phone.close();
    }
  });

  test('with remote access already on, saving asks nothing; the access token is shown', async () => {
    const config = baseConfig();
    config.ws = { port: 8765, actualPort: 8765, allowRemote: true, token: 'tok-<b>1</b>' };
    const phone = await consolePhone({ config });
    const page = await openConsole(phone, '#/settings');
    const v = '#view-settings';
    try {
      await waitFor(async () => (await page.isChecked(`${v} input[name=allowRemote]`)), 5000, 'the remote box');
      assert.equal(await page.textContent(`${v} .mv-token`), '远程网页的访问令牌：tok-<b>1</b>');
      await page.fill(`${v} input[name=wsPort]`, '8766');
      await page.click(`${v} button:text("保存端口")`);
      await waitToast(page, '已保存，重启后生效');
      assert.deepEqual(sent(phone, 'system.setWSPort')[0].params, { port: 8766, allowRemote: true });
      assert.equal(await page.locator('.modal-title', { hasText: '允许远程连接？' }).count(), 0);
      assert.equal(await confirmDialog(page, '重启后生效', false), '新端口 8766（允许远程连接） 重启后生效。现在重启软电话吗？');
    } finally {
      await page.close();
      await phone.close();
    }
  });

  test('a failed auto-start change toasts and shows the real state again', async () => {
    const phone = await consolePhone({
      answers: { 'system.setAutoStart': (msg, conn) => conn.fail(msg.id, 'internal', '写入自启动项失败') },
    });
    const page = await openConsole(phone, '#/settings');
    const v = '#view-settings';
    try {
      await waitFor(async () => (await page.inputValue(`${v} input[name=wsPort]`)) === '8765', 5000, 'the application card');
      const loads = sent(phone, 'system.getConfig').length;
      // a click, not check(): the box may be unticked again before check() looks
      await page.click(`${v} input[name=autoStart]`);
      await waitToast(page, '设置失败：写入自启动项失败');
      await waitFor(() => sent(phone, 'system.getConfig').length > loads, 5000, 'the reload');
      await waitFor(async () => !(await page.isChecked(`${v} input[name=autoStart]`)), 5000, 'the box unticked again');
    } finally {
      await page.close();
      await phone.close();
    }
  });
});

describe('diagnostics view', () => {
  test('run information, event log and the launch-link generator, with no password in clear', async () => {
    const phone = await consolePhone();
    const page = await openConsole(phone, '#/diag');
    const v = '#view-diag';
    try {
      await waitFor(async () => (await page.inputValue(`${v} input[name=linkServer]`)) === 'pbx.example.com:5080', 5000, 'the generator fields');
      const info = await page.textContent(`${v} .mv-line`);
      assert.equal(info, `版本 1.4.2 linux/amd64 · 本机号码 1001 · WS ${phone.port}`);
      // generated at once from the settings
      const link = page.locator(`${v} .mv-link`);
      await link.waitFor();
      assert.equal(await link.getAttribute('href'),
        'sip://pbx.example.com:5080?account=1001&updatesite=https%3A%2F%2Fupdates.example.com%2F&slave=backup.example.com%3A5070&preferprimary=1');
      const logText = () => page.textContent(`${v} .mv-log`);
      assert.match(await logText(), /已保存的密码不会放进链接/);

      // every event goes to the log; frame events only when asked
      phone.connections.at(-1).event('register.state', { state: 'failed', account: '1001', reason: EVIL_IMG });
      phone.connections.at(-1).event('video.stats', { remote: { fps: 5 } });
      await waitFor(async () => (await logText()).includes('register.state: {"state":"failed"'), 5000, 'the event line');
      assert.ok(!(await logText()).includes('video.stats'));
      await waitFor(async () => (await page.textContent(`${v} .mv-line`)).endsWith(`注册原因 ${EVIL_IMG}`), 5000, 'the reason');
      assert.equal(await page.locator(`${v} img`).count(), 0);

      // TCP, a slot and a typed password
      await page.fill(`${v} input[name=linkServer]`, 'sip.corp.example');
      await page.selectOption(`${v} select[name=linkTransport]`, 'tcp');
      await page.fill(`${v} input[name=linkSlot]`, '3');
      const secret = 'p@ss&w0rd=秘密';
      await page.fill(`${v} input[name=linkPassword]`, secret);
      await page.click(`${v} button:text("生成拉起链接")`);
      await waitFor(async () => (await link.getAttribute('href')).includes('transport=tcp'), 5000, 'the tcp link');
      const href = await link.getAttribute('href');
      assert.equal(href, `sip://sip.corp.example:5060?account=1001&password=${encodeURIComponent(secret)}&transport=tcp&instance=3` +
        '&updatesite=https%3A%2F%2Fupdates.example.com%2F&slave=backup.example.com%3A5070&preferprimary=1');
      assert.equal(await link.textContent(), href.replace(`password=${encodeURIComponent(secret)}`, 'password=***'));
      // TLS: sips:// and 5061
      await page.selectOption(`${v} select[name=linkTransport]`, 'tls');
      await page.click(`${v} button:text("生成拉起链接")`);
      await waitFor(async () => (await link.getAttribute('href')).startsWith('sips://sip.corp.example:5061?account=1001&password='), 5000, 'the tls link');
      const all = await logText();
      assert.ok(!all.includes(encodeURIComponent(secret)) && !all.includes(secret), 'the password reached the log in clear');
      assert.match(all, /拉起链接: sips:\/\/sip\.corp\.example:5061\?account=1001&password=\*\*\*&instance=3/);
      await shot(page, 'diag');

      // the checks of the fields
      await page.fill(`${v} input[name=linkSlot]`, '100');
      await page.click(`${v} button:text("生成拉起链接")`);
      await waitToast(page, '实例槽位范围 0–99');
      await page.fill(`${v} input[name=linkSlot]`, '0');
      await page.fill(`${v} input[name=linkAccount]`, '');
      await page.click(`${v} button:text("生成拉起链接")`);
      await waitToast(page, '请输入服务器与账号');

      // connection changes, then clear
      phone.connections.at(-1).close(1011, 'gone');
      await waitFor(async () => (await logText()).includes('连接: 连接已断开（SDK 会自动重连）'), 5000, 'the disconnect line');
      // The SDK reconnects by itself, and the view then reads the settings
      // again and logs a new link: the log is cleared once that is done,
      // so that nothing of the reconnection lands after the clear.
      await waitFor(async () => {
        const after = (await logText()).split('连接: 连接已断开（SDK 会自动重连）')[1] || '';
        return after.includes('连接: 已连接软电话') && /拉起链接: sips?:\/\//.test(after);
      }, 10000, 'the reconnection and its new link');
      await page.click(`${v} button:text("清空日志")`);
      assert.equal(await logText(), '');
    } finally {
      await page.close();
      await phone.close();
    }
  });

  test('the log keeps the newest 200 lines', async () => {
    const phone = await consolePhone();
    const page = await openConsole(phone, '#/diag');
    try {
      await page.locator('#view-diag .mv-link').waitFor();
      for (let i = 0; i < 250; i++) phone.connections.at(-1).event('probe.event', { i });
      await waitFor(async () => (await page.textContent('#view-diag .mv-log')).includes('{"i":249}'), 5000, 'the last event');
      const lines = (await page.textContent('#view-diag .mv-log')).split('\n');
      assert.equal(lines.length, 200);
      assert.match(lines[199], /^\[\d\d:\d\d:\d\d\] probe\.event: \{"i":249\}$/);
    } finally {
      await page.close();
      await phone.close();
    }
  });
});

describe('tables', () => {
  // 11- and 13-digit numbers, a long wait and talk time, long names
  const records = [
    { callId: 't1', direction: 'incoming', remote: '13800138000', remoteName: '', displayName: '', startedAt: NOW - 86400e3, answeredAt: NOW - 86400e3 + 125e3, endedAt: NOW - 86400e3 + 125e3 + 36000e3, hasVideo: true, missed: false, reason: '', contact: { name: '王小明', note: '', starred: true } },
    { callId: 't2', direction: 'outgoing', remote: '8613800138000', remoteName: '', displayName: LONG, startedAt: NOW - 3600e3, answeredAt: 0, endedAt: NOW - 3600e3 + 30e3, hasVideo: false, missed: false, reason: '对方忙' },
    { callId: 't3', direction: 'incoming', remote: '+8613912345678', remoteName: '', displayName: '', startedAt: NOW - 60e3, answeredAt: 0, endedAt: NOW - 50e3, hasVideo: false, missed: true, reason: '未接听' },
  ];
  const contacts = [
    { number: '13800138000', name: '王小明', note: '客户', starred: true },
    { number: '8613800138000', name: LONG, note: LONG, starred: true },
    { number: '+8613912345678', name: EMOJI, note: RTL, starred: true },
    { number: '010-62345678', name: '前台', note: '', starred: true },
  ];
  for (const viewport of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
    for (const [name, rows] of [['history', 3], ['contacts', 4]]) {
      test(`${name}: no cell runs into the next, numbers and times on one line at ${viewport.width}x${viewport.height}`, async () => {
        const phone = await consolePhone({ records, contacts });
        const page = await openConsole(phone, `#/${name}`, viewport);
        try {
          await waitFor(async () => (await page.locator(`#view-${name} tbody tr`).count()) === rows, 5000, `${rows} rows`);
          await shot(page, `${name}-table-${viewport.width}`);
          await assertFits(page, assert, `#view-${name}`);
        } finally {
          await page.close();
          await phone.close();
        }
      });
    }
  }
});

// Toasts since the last call: the toast area is emptied first.
async function freshToasts(page) {
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
}

test('without the phone nothing the agent does is dropped without a word: the form keeps its entry, calls and deletes say they were not done', async () => {
  const phone = await consolePhone();
  const page = await openConsole(phone, '#/history');
  try {
    const hist = page.locator('#view-history tbody tr');
    await waitFor(async () => (await hist.count()) === 4, 10000, 'the history');
    await page.click('#nav a[data-view=contacts]');
    await page.click('#view-contacts .tabs button:text("所有联系人")');
    const rows = page.locator('#view-contacts tbody tr');
    await waitFor(async () => (await rows.count()) > 0, 10000, 'the contacts');

    phone.state.down = true;
    phone.connections.at(-1).close(1011, 'gone');
    await waitFor(() => page.evaluate(() => !window.SipApp.store.state.connected), 10000, 'disconnected');
    const before = phone.requests.length;

    // [what the agent does, the error it gets]
    const row = rows.nth(0);
    const cases = [
      [() => row.locator('button:text("呼叫")').click(), '未连接软电话，呼叫未发出'],
      [() => row.locator('button:text("视频")').click(), '未连接软电话，呼叫未发出'],
      [() => row.locator('.mv-star').click(), '未连接软电话，未保存'],
      [async () => { await row.locator('button:text("删除")').click(); await page.locator('.modal-actions button:text("确定")').click(); }, '未连接软电话，未删除'],
      [async () => { await page.click('#view-contacts .toolbar button:text("清空")'); await page.locator('.modal-actions button:text("确定")').click(); }, '未连接软电话，未清空'],
      [() => page.click('#view-contacts button:text("导出 CSV")'), '未连接软电话，未导出'],
      [() => page.click('#view-contacts button:text("导入 JSON")'), '未连接软电话，未导入'],
      [async () => { await page.click('#nav a[data-view=history]'); await hist.nth(0).locator('button:text("呼叫")').click(); }, '未连接软电话，呼叫未发出'],
      [async () => { await page.click('#view-history .toolbar button:text("清空")'); await page.locator('.modal-actions button:text("确定")').click(); }, '未连接软电话，未清空'],
      // the dial dialog: typed and Enter, then the pad's keys and its 呼叫
      [async () => {
        await page.click('#nav a[data-view=call]');
        await page.click('#call-dial');
        await page.fill('.dial-input', '1002');
        await page.keyboard.press('Enter');
      }, '未连接软电话，呼叫未发出'],
      [async () => {
        await page.fill('.dial-input', '');
        for (const k of ['1', '0', '0', '3']) await page.click(`#dial-dialog .keys button[data-key="${k}"]`);
        await page.click('#dial-dialog button[data-action=dial]');
      }, '未连接软电话，呼叫未发出'],
    ];
    for (const [act, want] of cases) {
      await freshToasts(page);
      await act();
      await waitToast(page, want);
      assert.equal(await page.locator('#toasts .toast.err').count(), 1, `${want}: one error toast`);
    }
    // the dial dialog stays open with the number
    assert.equal(await page.isVisible('#dial-dialog'), true);
    assert.equal(await page.inputValue('.dial-input'), '1003');
    await page.keyboard.press('Escape');

    // the contact form: Enter does not close it, the entry stays typed
    await page.click('#nav a[data-view=contacts]');
    await page.click('#view-contacts button:text("新增")');
    await page.fill('.form-dialog input[name=number]', '8009');
    await page.fill('.form-dialog input[name=name]', '赵六');
    await page.fill('.form-dialog input[name=note]', '回访');
    await page.keyboard.press('Enter');
    const err = page.locator('.form-dialog .form-error');
    await err.waitFor({ state: 'visible', timeout: 5000 });
    assert.equal(await err.textContent(), '未连接软电话，未保存');
    await page.click('.modal-actions button:text("确定")');
    assert.equal(await err.textContent(), '未连接软电话，未保存');
    assert.equal(await page.isVisible('.form-dialog'), true);
    assert.equal(await page.inputValue('.form-dialog input[name=number]'), '8009');
    assert.equal(await page.inputValue('.form-dialog input[name=name]'), '赵六');
    await shot(page, 'offline-form');
    assert.equal(phone.requests.length, before, 'a request reached the phone while it was away');

    // the phone is back: the same form saves what was typed
    phone.state.down = false;
    await page.waitForFunction(() => window.SipApp.store.state.connected, null, { timeout: 20000 });
    await freshToasts(page);
    await page.click('.modal-actions button:text("确定")');
    await waitToast(page, '已保存');
    assert.equal(await page.locator('.form-dialog').count(), 0);
    assert.deepEqual(sent(phone, 'contact.save').map((m) => m.params), [{ number: '8009', name: '赵六', note: '回访', starred: false }]);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('the contact form: Enter in a field submits it, Enter in a multi-line field or while an input method composes does not', async () => {
  const phone = await consolePhone();
  const page = await openConsole(phone, '#/contacts');
  try {
    await page.click('#view-contacts button:text("新增")');
    await page.fill('.form-dialog input[name=number]', '8010');
    await page.focus('.form-dialog input[name=name]');
    // an input method's Enter confirms the composed text, not the form
    await page.evaluate(() => {
      const input = document.querySelector('.form-dialog input[name=name]');
      input.value = '钱七';
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', keyCode: 229, isComposing: true, bubbles: true, cancelable: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
    });
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible('.form-dialog'), true);
    assert.equal(sent(phone, 'contact.save').length, 0);
    await page.keyboard.press('Enter');
    await waitToast(page, '已保存');
    assert.equal(await page.locator('.form-dialog').count(), 0);
    assert.deepEqual(sent(phone, 'contact.save').map((m) => m.params), [{ number: '8010', name: '钱七', note: '', starred: false }]);

    // the same dialog with a multi-line field: Enter there is a new line
    const result = page.evaluate(() => window.SipApp.ui.form('备注', [
      { name: 'one', label: '一行' },
      { name: 'many', label: '多行', type: 'textarea' },
    ]));
    await page.focus('.form-dialog textarea[name=many]');
    await page.keyboard.type('第一行');
    await page.keyboard.press('Enter');
    await page.keyboard.type('第二行');
    assert.equal(await page.isVisible('.form-dialog'), true);
    await page.focus('.form-dialog input[name=one]');
    await page.keyboard.type('x');
    await page.keyboard.press('Enter');
    assert.deepEqual(await result, { one: 'x', many: '第一行\n第二行' });
  } finally {
    await page.close();
    await phone.close();
  }
});

describe('narrow window', () => {
  const views = [
    ['history', '#view-history tbody tr'],
    ['settings', '#view-settings select[name=micId] option'],
    ['diag', '#view-diag .mv-link'],
  ];
  for (const [name, ready] of views) {
    test(`the ${name} view fits 400 px`, async () => {
      const phone = await consolePhone();
      const page = await openConsole(phone, `#/${name}`, { width: 400, height: 800 });
      try {
        await page.locator(ready).first().waitFor({ state: 'attached' });
        await assertFits(page, assert, `#view-${name}`);
        await shot(page, `${name}-400`);
      } finally {
        await page.close();
        await phone.close();
      }
    });
  }
});
