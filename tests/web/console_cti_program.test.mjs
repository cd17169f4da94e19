// The web console of the real headless program whose registrar is a SIPp
// call-centre server (web_rig --cti): the server puts the agent online,
// answers every action with its result and pushes the state the action
// leads to; a SIPp caller 3000 rings the program straight. The agent
// answers from the call bar, consults 2002 through the dial dialog, ends
// and transfers the consultation, makes it a three-way call, forces 2002
// out, starts a conference and unmutes the caller, and leaves. Each state
// shows its controls, and each click reaches the server as its action.
// A supervisor of a rig of its own answers the server's monitoring leg,
// whispers, listens again, barges in, intercepts and ends the monitoring.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, startRig, waitFor } from './harness.mjs';
import { buttons, consolePage, shot, text } from './console_support.mjs';
import { declarations } from './declared.mjs';

let browser, rig;
before(async () => {
  browser = await launchBrowser();
  rig = await startRig(['--cti']);
});
after(async () => {
  await rig?.close();
  await browser?.close();
});

// The server of `r` received this action (a regular expression over its trace).
async function serverGot(re, what, r = rig) {
  await waitFor(async () => re.test((await r.command('ctiLog')).log), 10000, what).catch(async (e) => {
    e.message += '\n' + (await r.command('ctiLog')).log.slice(-4000);
    throw e;
  });
}

// The registered console of `r`, its agent online.
async function onlineConsole(r) {
  const page = await consolePage(browser);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${r.info.httpBase}/`);
  await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 20000, 'registered');
  await waitFor(async () => /^坐席/.test(await text(page, '#badge-agent').catch(() => '')), 30000, 'the agent online');
  return page;
}

const bar = (page) => buttons(page, '#callbar .callbar-controls');
const status = (page) => text(page, '#callbar .callbar-status').catch(() => '');
const rowButtons = (page, label) => page.locator(`#callbar .callbar-parties .party button:text-is("${label}")`);
// No call-centre command in flight: every spinner gone.
const settled = (page) => waitFor(async () => (await page.locator('#callbar .spin').count()) === 0, 10000, 'the command ended');

async function statusIs(page, want) {
  await waitFor(async () => (await status(page)) === want, 15000, want).catch(async (e) => {
    e.message += ` (shows "${await status(page)}", controls ${(await bar(page)).join(',')})`;
    throw e;
  });
}

test('every call-centre state the server pushes shows its controls in the console, and each control reaches the server', async () => {
  const page = await onlineConsole(rig);
  try {
    // every event the page hears, for the declarations at the end
    await page.evaluate(() => {
      window.__events = [];
      SipApp.store.on('sdkEvent', (e) => __events.push(e));
    });

    // Ringing: answer and reject only.
    const c = await rig.command('caller');
    assert.equal(c.ok, true, c.error);
    await waitFor(async () => (await bar(page)).includes('接听'), 20000, 'the incoming call');
    assert.deepEqual(await bar(page), ['接听', '拒接']);
    await shot(page, 'cti-incoming');
    await page.click('#callbar button[data-key=answer]');

    // A plain call of an online agent.
    await statusIs(page, '通话中');
    assert.deepEqual(await bar(page), ['按键', '咨询', '转移', '会议', '保持', '挂断']);
    await shot(page, 'cti-talking');

    // Consulting 2002 from the dial dialog in consult mode.
    await page.click('#callbar button[data-key=consult]');
    assert.equal(await page.getAttribute('#dial-dialog', 'data-mode'), 'consult');
    await page.fill('.dial-input', '2002');
    await page.keyboard.press('Enter');
    await serverGot(/\{"action":"consult","extension":"1001","seq":"\d+","target":"2002"\}/, 'the consult action');
    await statusIs(page, '咨询通话中');
    await settled(page);
    assert.deepEqual(await bar(page), ['按键', '三方通话', '咨询转移'], 'no hang-up while consulting');
    assert.equal(await rowButtons(page, '结束咨询').count(), 1);
    assert.match(await page.locator('#callbar .party', { has: page.locator('button:text-is("结束咨询")') }).innerText(), /2002/);
    assert.match(await text(page, '#card-call .parties'), /2002/);
    await shot(page, 'cti-consult-talking');

    // Ending and transferring the consultation reach the server.
    await rowButtons(page, '结束咨询').click();
    await serverGot(/\{"action":"finishConsult","extension":"1001","seq":"\d+"\}/, 'the finish-consult action');
    await settled(page);
    await page.click('#callbar button[data-key=consultTransfer]');
    await serverGot(/\{"action":"consultTransfer","extension":"1001","seq":"\d+"\}/, 'the consult-transfer action');
    await settled(page);

    // The three-way call the agent owns: a force hang-up per remote party.
    await page.click('#callbar button[data-key=consultThreeWay]');
    await serverGot(/\{"action":"consultThreeWay","extension":"1001","seq":"\d+"\}/, 'the three-way action');
    await statusIs(page, '三方通话中');
    await settled(page);
    assert.equal(await rowButtons(page, '强制挂断').count(), 2);
    assert.deepEqual(await bar(page), ['按键', '退出三方']);
    await shot(page, 'cti-three-way');
    await page.locator('#callbar .party', { hasText: '2002' }).locator('button:text-is("强制挂断")').click();
    await serverGot(/\{"action":"exitThreeWay","extension":"1001","seq":"\d+","target":"2002"\}/, 'the exit action');
    await statusIs(page, '通话中');
    await settled(page);
    assert.deepEqual(await bar(page), ['按键', '咨询', '转移', '会议', '保持', '挂断']);

    // A conference of the call's parties with the agent its host.
    await page.click('#callbar button[data-key=conference]');
    await serverGot(/\{"action":"addConferenceMembers","extension":"1001","members":\[\],"seq":"\d+"\}/, 'the conference action');
    await statusIs(page, '会议中');
    await settled(page);
    assert.deepEqual(await bar(page), ['按键', '添加成员', '结束会议', '退出会议']);
    await page.hover('#callbar .callbar-host');
    const pop = page.locator('#callbar .member-pop');
    await pop.waitFor({ state: 'visible', timeout: 5000 });
    assert.equal(await pop.locator('button:text-is("移除成员")').count(), 1);
    await shot(page, 'cti-conference-host');

    // Unmuting the caller; the server's burst ends in a conference 2002
    // took over: no owner controls any more.
    await pop.locator('.party', { hasText: '3000' }).locator('button:text-is("取消禁音")').click();
    await serverGot(/\{"action":"unmuteConferenceMember","extension":"1001","member":"3000","seq":"\d+"\}/, 'the unmute action');
    await waitFor(async () => (await pop.locator('.party').count()) === 4, 15000, 'the conference of 2002');
    await settled(page);
    assert.deepEqual(await bar(page), ['按键', '退出会议']);
    assert.equal(await pop.locator('button:text-is("移除成员")').count(), 0);
    await shot(page, 'cti-conference-guest');

    // Leaving hangs the call up; the caller sees the BYE.
    await page.mouse.move(0, 700);
    await page.click('#callbar button[data-key=hangup]');
    const done = await rig.command('callerWait', { timeout: 15 });
    assert.equal(done.rc, 0, done.logs);
    await waitFor(() => page.isHidden('#callbar'), 10000, 'bar hidden');

    // Every event and field of the call-centre states is declared.
    const d = declarations();
    const events = await page.evaluate(() => __events);
    for (const n of ['cti.state', 'cti.result', 'call.panel', 'cti.agent']) assert.ok(events.some((e) => e.event === n), `no ${n} came`);
    assert.deepEqual([...new Set(events.flatMap((e) => d.undeclared(e.event, e.data)))], [], 'sent but not declared');
  } finally {
    await page.close();
  }
});

test('a supervisor monitoring a call: listening and whispering show their controls, and each reaches the server', async () => {
  const sup = await startRig(['--cti', '--agent-mode', 'monitor']);
  let page;
  try {
    page = await onlineConsole(sup);
    await waitFor(async () => /^坐席·班长/.test(await text(page, '#badge-agent')), 10000, 'a supervisor');

    // The server's monitoring leg rings; answered, it is the call of
    // customer 3000 with agent 2002.
    const c = await sup.command('caller');
    assert.equal(c.ok, true, c.error);
    await waitFor(async () => (await bar(page)).includes('接听'), 20000, 'the monitoring leg');
    await page.click('#callbar button[data-key=answer]');
    await statusIs(page, '监听中');
    await settled(page);
    const monitoring = ['按键', '耳语', '插话', '强拦', '结束监听'];
    assert.deepEqual(await bar(page), monitoring);
    const parties = page.locator('#callbar .callbar-parties .party');
    const arrowRow = async () => {
      assert.equal(await parties.count(), 1);
      assert.equal(await parties.locator('.arrow').count(), 1);
      assert.deepEqual(await parties.locator('.party-number, .party-name').allInnerTexts(), ['3000', 'Customer', '2002', 'Wang Wu']);
      assert.deepEqual(await buttons(page, '#callbar .callbar-parties'), [], 'no row buttons');
    };
    await arrowRow();
    assert.match(await text(page, '#card-call .parties'), /^3000\s+Customer\s+2002\s+Wang Wu$/);
    await page.mouse.move(0, 700);
    await shot(page, 'cti-monitoring');

    // Whispering and listening again (the server's answer changes the
    // state); barging in and intercepting (the server only answers them).
    const whispering = ['按键', '监听', '插话', '强拦', '结束监听'];
    for (const [key, action, state, controls, picture] of [
      ['whisper', 'whisper', '监听耳语中', whispering, 'cti-whispering'],
      ['whisper', 'stopWhisper', '监听中', monitoring],
      ['intervene', 'intervene', '监听中', monitoring],
      ['intercept', 'intercept', '监听中', monitoring],
    ]) {
      await page.click(`#callbar button[data-key=${key}]`);
      await serverGot(new RegExp(`\\{"action":"${action}","extension":"1001","seq":"\\d+"\\}`), `the ${action} action`, sup);
      await statusIs(page, state);
      await settled(page);
      assert.deepEqual(await bar(page), controls, `after ${action}`);
      await arrowRow();
      if (picture) {
        await page.mouse.move(0, 700);
        await shot(page, picture);
      }
    }

    // Ending the monitoring hangs the leg up; the server's leg sees the BYE.
    await page.click('#callbar button[data-key=hangup]');
    const done = await sup.command('callerWait', { timeout: 15 });
    assert.equal(done.rc, 0, done.logs);
    await waitFor(() => page.isHidden('#callbar'), 10000, 'bar hidden');
  } finally {
    await page?.close();
    await sup.close();
  }
});
