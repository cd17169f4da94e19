// The console's management views against the headless program (web_rig):
// contacts imported and exported through the browser's file picker and
// downloads on the real address book, a JSON export that the JSON import
// takes back unchanged, files with no usable row refused with a message,
// and settings saved with their toasts into the real settings file.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { assetsDir, launchBrowser, newPage, startRig, waitFor } from './harness.mjs';
import { artifactsDir, shot } from './console_support.mjs';


let browser;
let rig;
let tmp;
before(async () => {
  browser = await launchBrowser();
  rig = await startRig([]);
  fs.mkdirSync(artifactsDir, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'views-files-'));
});
after(async () => {
  await browser?.close();
  await rig?.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function openConsole(hash) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 800 } });
  const page = await newPage(context);
  await page.goto(`${rig.info.httpBase}/${hash}`);
  await page.waitForFunction(() => window.SipApp && window.SipApp.store.state.connected, null, { timeout: 15000 });
  return { page, context };
}

async function waitToast(page, text) {
  await page
    .waitForFunction((t) => [...document.querySelectorAll('#toasts .toast')].some((n) => n.textContent === t), text, { timeout: 10000 })
    .catch(async (e) => {
      const seen = await page.$$eval('#toasts .toast', (ts) => ts.map((t) => t.textContent));
      throw new Error(`no toast "${text}"; toasts: ${JSON.stringify(seen)}: ${e.message}`);
    });
}

async function confirmYes(page, title) {
  await page.locator('.modal-title', { hasText: title }).waitFor();
  await page.locator('.modal-actions button', { hasText: '确定' }).click();
}

async function chooseFile(page, buttonText, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`#view-contacts button:text("${buttonText}")`)]);
  await chooser.setFiles(file);
}

async function download(page, buttonText) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(`#view-contacts button:text("${buttonText}")`)]);
  const to = path.join(tmp, dl.suggestedFilename());
  await dl.saveAs(to);
  return { name: dl.suggestedFilename(), text: fs.readFileSync(to, 'utf8'), file: to };
}

test('contacts: CSV and JSON through the file picker and downloads, on the real address book', async () => {
  const { page, context } = await openConsole('#/contacts');
  try {
    const csv = path.join(tmp, 'in.csv');
    fs.writeFileSync(csv, '\ufeff号码,名称,备注,常用\n8001,王五,<b>客服</b>,是\n8002,"Evil <img src=x onerror=alert(1)>",,否\n,没有号码,,否\n');
    await chooseFile(page, '导入 CSV', csv);
    await waitToast(page, '导入完成：新增 2，更新 0，跳过 1');
    // the starred tab shows only 8001; all shows both, markup as text
    const rows = page.locator('#view-contacts tbody tr');
    await waitFor(async () => (await rows.count()) === 1, 10000, 'the starred row');
    assert.equal(await page.textContent('#view-contacts tbody .mv-note'), '<b>客服</b>');
    await page.click('#view-contacts .tabs button:text("所有联系人")');
    await waitFor(async () => (await rows.count()) === 2, 10000, 'both rows');
    assert.equal(await page.locator('#view-contacts tbody img, #view-contacts tbody b').count(), 0);
    assert.equal(await page.textContent('#view-contacts .mv-footer'), '共 2 位联系人（当前显示 2 位）');

    const out = await download(page, '导出 CSV');
    assert.match(out.name, /^contacts-\d{8}\.csv$/);
    assert.match(out.text, /8001,王五,<b>客服<\/b>,是/);
    await waitToast(page, '已导出 2 位联系人');

    const json = await download(page, '导出 JSON');
    assert.equal(json.name, 'contacts.json');
    const doc = JSON.parse(json.text);
    assert.deepEqual(doc.contacts.map((c) => c.number).sort(), ['8001', '8002']);

    await page.click('#view-contacts button:text("清空")');
    await confirmYes(page, '清空通信录');
    await waitToast(page, '已清空 2 位');
    await waitFor(async () => (await page.textContent('#view-contacts .mv-footer')) === '共 0 位联系人（当前显示 0 位）', 10000, 'the empty book');

    // the saved JSON file goes back unchanged
    await chooseFile(page, '导入 JSON', json.file);
    await waitToast(page, '导入完成：新增 2，更新 0，跳过 0');
    await waitFor(async () => (await rows.count()) === 2, 10000, 'the rows back');
    const again = await download(page, '导出 JSON');
    assert.deepEqual(JSON.parse(again.text), doc);
    await page.evaluate(() => scrollTo(0, 0));
    await page.screenshot({ path: path.join(artifactsDir, 'views-program-contacts.png'), fullPage: true });
  } finally {
    await context.close();
  }
});

test('contacts: a picture or text with no usable row imports nothing and says so; a file with some bad rows counts them skipped', async () => {
  const { page, context } = await openConsole('#/contacts');
  try {
    await page.click('#view-contacts .tabs button:text("所有联系人")');
    const footer = page.locator('#view-contacts .mv-footer');
    // The view draws an empty book before the list comes: the footer is read
    // once it counts what the phone holds.
    const held = await page.evaluate(() => SipApp.store.sdk.listContacts({}).then((r) => r.contacts.length));
    const before = `共 ${held} 位联系人（当前显示 ${held} 位）`;
    await waitFor(async () => (await footer.textContent()) === before, 10000, 'the address book');
    const numbers = () => page.locator('#view-contacts tbody .mv-number').allTextContents();
    const had = await numbers();

    const picture = path.join(tmp, 'picture.csv');
    fs.copyFileSync(path.join(assetsDir, 'img', 'host.png'), picture);
    const noise = path.join(tmp, 'noise.csv');
    // rows whose numbers hold control characters
    fs.writeFileSync(noise, Buffer.concat([Buffer.from([0, 1, 2]), Buffer.from('garbage\n'), Buffer.from([7, 8]), Buffer.from(',名字\n')]));
    for (const file of [picture, noise]) {
      await page.evaluate(() => document.getElementById('toasts').replaceChildren());
      await chooseFile(page, '导入 CSV', file);
      await waitToast(page, '导入失败：文件中没有可导入的联系人（每一行都没有可用的号码）');
      assert.equal(await page.locator('#toasts .toast.err').count(), 1, path.basename(file));
      assert.equal(await page.locator('#toasts .toast.ok').count(), 0, path.basename(file));
    }
    await shot(page, 'views-program-import-refused');
    await page.click('#view-contacts .tabs button:text("所有联系人")');
    await page.waitForTimeout(300);
    assert.equal(await footer.textContent(), before);
    assert.deepEqual(await numbers(), had);

    const mixed = path.join(tmp, 'mixed.csv');
    fs.writeFileSync(mixed, Buffer.concat([Buffer.from('号码,名称\n8101,钱一\n'), Buffer.from([1, 2]), Buffer.from(',坏行\n8102,钱二\n')]));
    await chooseFile(page, '导入 CSV', mixed);
    await waitToast(page, '导入完成：新增 2，更新 0，跳过 1');
    await waitFor(async () => (await numbers()).includes('8101') && (await numbers()).includes('8102'), 10000, 'the good rows');
    assert.equal((await numbers()).length, had.length + 2);
  } finally {
    await context.close();
  }
});

test('settings: account, update and log saved into the settings file, shown again after a reload', async () => {
  const { page, context } = await openConsole('#/settings');
  const v = '#view-settings';
  try {
    await page.locator(`${v} input[name=server]`).waitFor();
    await waitFor(async () => (await page.inputValue(`${v} input[name=expires]`)) !== '', 10000, 'the settings snapshot');
    await page.fill(`${v} input[name=server]`, 'pbx.example.test');
    await page.fill(`${v} input[name=port]`, '5088');
    await page.fill(`${v} input[name=account]`, '7001');
    await page.fill(`${v} input[name=password]`, 'pw-7001');
    await page.fill(`${v} textarea[name=slaves]`, 'backup.example.test:5099;corp');
    await page.click(`${v} button:text("保存并注册")`);
    await waitToast(page, '账户已保存，正在重新注册');
    await waitFor(async () => (await page.getAttribute(`${v} input[name=password]`, 'placeholder')) === '已设置，留空表示不修改', 10000, 'the stored password mark');

    await page.fill(`${v} input[name=updateUrl]`, 'https://updates.example.test/');
    await page.fill(`${v} input[name=intervalMinutes]`, '0');
    await page.click(`${v} button:text("保存更新配置")`);
    await waitToast(page, '更新配置已保存');

    await page.selectOption(`${v} select[name=level]`, 'debug');
    await page.click(`${v} .card:has(.card-title:text("日志")) button:text("保存")`);
    await waitToast(page, '日志配置已保存（写文件/控制台需重启）');

    const file = path.join(rig.info.home, 'cfg', 'zuro-dad-eroza', 'config.json');
    const saved = await waitFor(() => {
      const cfg = JSON.parse(fs.readFileSync(file, 'utf8'));
      return cfg.log && cfg.log.level === 'debug' ? cfg : null;
    }, 10000, 'the settings file');
    const text = JSON.stringify(saved);
    assert.ok(text.includes('pbx.example.test') && text.includes('5088') && text.includes('7001'), text);
    assert.ok(text.includes('backup.example.test'), text);
    assert.ok(text.includes('https://updates.example.test/'), text);
    assert.ok(!text.includes('pw-7001'), 'the password is stored in clear');

    await page.reload();
    await page.waitForFunction(() => window.SipApp && window.SipApp.store.state.connected, null, { timeout: 15000 });
    await waitFor(async () => (await page.inputValue(`${v} input[name=server]`)) === 'pbx.example.test', 10000, 'the saved server');
    assert.equal(await page.inputValue(`${v} input[name=port]`), '5088');
    assert.equal(await page.inputValue(`${v} textarea[name=slaves]`), 'backup.example.test:5099;corp');
    assert.equal(await page.inputValue(`${v} input[name=intervalMinutes]`), '5');
    assert.equal(await page.inputValue(`${v} select[name=level]`), 'debug');
    assert.equal(await page.inputValue(`${v} input[name=password]`), '');
    await page.evaluate(() => scrollTo(0, 0));
    await page.screenshot({ path: path.join(artifactsDir, 'views-program-settings.png'), fullPage: true });

    // the diagnostics view builds its link from the same settings, without the password
    await page.click('#nav a[data-view=diag]');
    const link = page.locator('#view-diag .mv-link');
    await waitFor(async () => (await link.count()) > 0 && (await link.getAttribute('href')).startsWith('sip://pbx.example.test:5088?account=7001'), 10000, 'the link');
    assert.ok(!(await link.getAttribute('href')).includes('pw-7001'));
    assert.match(await page.textContent('#view-diag .mv-log'), /已保存的密码不会放进链接/);
  } finally {
    await context.close();
  }
  const { log } = await rig.command('log');
  assert.ok(!log.includes('pw-7001'), 'the password reached the program log');
});

test('contacts: the search finds pinyin typed with spaces between the syllables and ü typed as u', async () => {
  const { page, context } = await openConsole('#/contacts');
  const sdk = (fn, ...args) => page.evaluate(([f, a]) => SipApp.store.sdk[f](...a), [fn, args]);
  try {
    for (const [number, name] of [['8201', '王伟'], ['8202', '吕布'], ['8203', '路明'], ['8204', '王五']])
      await sdk('saveContact', { number, name, note: '', starred: false });
    await page.click('#view-contacts .tabs button:text("所有联系人")');
    // the entries of this test (the book holds those of the others too)
    const names = async () => {
      const rows = await page.$$eval('#view-contacts tbody tr', (trs) => trs.map((tr) => [tr.querySelector('.mv-number').textContent, tr.querySelector('.mv-name').textContent]));
      return rows.filter(([n]) => n.startsWith('820')).map(([, name]) => name);
    };
    const search = page.locator('#view-contacts input[type=search]');
    const cases = [
      ['wangwei', ['王伟']],
      ['wang wei', ['王伟']],
      ['wang  w', ['王伟', '王五']],
      ['w w', ['王伟', '王五']],
      ['lubu', ['吕布']],
      ['lu bu', ['吕布']],
      ['lvbu', ['吕布']],
      ['lu', ['路明', '吕布']],   // ordered by reading: luming, lvbu
      ['lv', ['吕布']],
    ];
    for (const [typed, want] of cases) {
      // first a search that finds nothing, so that the list shown is this one's
      await search.fill('无此人');
      await waitFor(async () => (await page.locator('#view-contacts tbody tr').count()) === 0, 5000, 'the empty list');
      await search.fill(typed);
      await waitFor(async () => JSON.stringify(await names()) === JSON.stringify(want), 5000, `"${typed}" finds ${want}`).catch(async (e) => {
        e.message += ` (shows ${JSON.stringify(await names())})`;
        throw e;
      });
      assert.match(await page.textContent('#view-contacts .mv-footer'), /^匹配 \d+ 位/, typed);
    }
    await search.fill('lubu');
    await waitFor(async () => (await page.locator('#view-contacts tbody tr').count()) === 1, 5000, 'the one match');
    assert.match(await page.textContent('#view-contacts .mv-footer'), /^匹配 1 位（共 \d+ 位，当前显示 1 位）$/);
    await shot(page, 'views-program-search-lubu');
  } finally {
    await sdk('deleteContacts', ['8201', '8202', '8203', '8204']).catch(() => {});
    await context.close();
  }
});

test('contacts: a new entry added on the 常用联系人 tab without the star is shown, on 所有联系人', async () => {
  const { page, context } = await openConsole('#/contacts');
  const rows = page.locator('#view-contacts tbody tr');
  try {
    assert.equal(await page.textContent('#view-contacts .tabs button.active'), '常用联系人');
    await page.click('#view-contacts button:text("新增")');
    await page.fill('.form-dialog input[name=number]', '8301');
    await page.fill('.form-dialog input[name=name]', '新同事');
    await page.click('.modal-actions button:text("确定")');
    await waitToast(page, '已保存');
    await waitFor(async () => (await page.locator('#view-contacts tbody .mv-number').allTextContents()).includes('8301'), 5000, 'the new entry listed').catch(async (e) => {
      e.message += ` (tab ${await page.textContent('#view-contacts .tabs button.active')}, ${await rows.count()} rows)`;
      throw e;
    });
    assert.equal(await page.textContent('#view-contacts .tabs button.active'), '所有联系人');
    await shot(page, 'views-program-new-contact');

    // one starred there stays on the 常用联系人 tab
    await page.click('#view-contacts .tabs button:text("常用联系人")');
    await page.click('#view-contacts button:text("新增")');
    await page.fill('.form-dialog input[name=number]', '8302');
    await page.fill('.form-dialog input[name=name]', '老客户');
    await page.check('.form-dialog input[name=starred]');
    await page.click('.modal-actions button:text("确定")');
    await waitFor(async () => (await page.locator('#view-contacts tbody .mv-number').allTextContents()).includes('8302'), 5000, 'the starred entry');
    assert.equal(await page.textContent('#view-contacts .tabs button.active'), '常用联系人');
    assert.equal((await page.locator('#view-contacts tbody .mv-number').allTextContents()).includes('8301'), false);
  } finally {
    await page.evaluate(() => SipApp.store.sdk.deleteContacts(['8301', '8302'])).catch(() => {});
    await context.close();
  }
});

test('settings: the video card shows the saved camera after a reload, and saving only the frame rate keeps it', async () => {
  const { page, context } = await openConsole('#/settings');
  const v = '#view-settings';
  const card = `${v} .card:has(.card-title:text("视频"))`;
  const file = path.join(rig.info.home, 'cfg', 'zuro-dad-eroza', 'config.json');
  const video = () => JSON.parse(fs.readFileSync(file, 'utf8')).video || {};
  try {
    const pattern = 'builtin:test-pattern';
    await waitFor(async () => (await page.locator(`${v} select[name=cameraId] option[value="${pattern}"]`).count()) > 0, 10000, 'the camera list');
    await page.selectOption(`${v} select[name=cameraId]`, pattern);
    await page.click(`${card} button:text("保存")`);
    await waitToast(page, '视频配置已保存（摄像头/参数从下一通电话生效）');
    await waitFor(() => video().cameraId === pattern, 10000, 'the camera in the settings file');

    for (let round = 0; round < 2; round++) {
      await page.reload();
      await page.waitForFunction(() => window.SipApp && window.SipApp.store.state.connected, null, { timeout: 15000 });
      await waitFor(async () => (await page.inputValue(`${v} input[name=fps]`)) !== '', 10000, 'the video settings');
      await waitFor(async () => (await page.locator(`${v} select[name=cameraId] option[value="${pattern}"]`).count()) > 0, 10000, 'the camera list');
      assert.equal(await page.inputValue(`${v} select[name=cameraId]`), pattern, 'the select shows the saved camera');
      // only the frame rate changes
      const fps = round === 0 ? '15' : '20';
      await page.fill(`${v} input[name=fps]`, fps);
      await page.click(`${card} button:text("保存")`);
      await waitToast(page, '视频配置已保存（摄像头/参数从下一通电话生效）');
      const saved = await waitFor(() => (video().fps === Number(fps) ? video() : null), 10000, 'the frame rate in the settings file');
      assert.equal(saved.cameraId, pattern, 'saving the frame rate switched the camera');
      assert.equal(saved.disabled, false);
    }
    await page.locator(card).screenshot({ path: path.join(artifactsDir, 'views-program-video-card.png') });
  } finally {
    await context.close();
  }
});
