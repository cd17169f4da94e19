// The web console against a scripted fake phone (console_support.mjs): the
// top bar, call bar and call view for the states the phone reports, the
// call-centre controls and their one-command rule, the dial dialog and the
// DTMF pad, hostile data from the phone, the narrow layout, and a phone that
// is not running yet. Screenshots land in build/tests/web/artifacts.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, waitFor } from './harness.mjs';
import { assertFits, buttons, call, callPanel, consolePage, consolePhone, iconContrast, idleState, leg, openConsole, shot, text, toasts } from './console_support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withConsole(opts, fn) {
  const phone = await consolePhone(opts);
  const page = await openConsole(browser, phone, opts.view || {});
  try {
    await fn(page, phone);
  } finally {
    await page.close();
    await phone.close();
  }
}

test('the idle console shows the phone, its account, the agent and the update, at 1280 and at 400 px', async () => {
  const state = idleState({ update: { phase: 'available', info: { version: '1.5.0', url: 'x' }, host: 'upd.example' } });
  await withConsole({ state }, async (page, phone) => {
    phone.push('cti.agent', { agentMode: 'monitor', displayName: '王五', isBusy: true, isWork: false, isLeave: false, phoneStatus: '', agentStatus: 'busy' });
    await waitFor(() => page.evaluate(() => !document.getElementById('badge-agent').hidden), 5000, 'agent badge');
    assert.equal(await page.title(), 'RAVI 软电话控制台 · 1.4.2');
    assert.equal(await text(page, '#badge-conn'), '已连接');
    assert.equal(await text(page, '#badge-reg'), '已注册');
    assert.equal(await page.getAttribute('#badge-reg', 'title'), '点击退出账号\n127.0.0.1:5060 √');
    assert.equal(await text(page, '#local-account'), '1001');
    assert.equal(await text(page, '#badge-agent'), '坐席·班长·置忙');
    assert.equal(await text(page, '#badge-update'), '发现新版本 v1.5.0');
    assert.equal(await text(page, '#card-update .text'), '发现新版本 v1.5.0（来自 upd.example），可下载安装。');
    assert.match(await text(page, '#card-call'), /当前没有进行中的通话/);
    assert.equal(await page.isHidden('#callbar'), true);
    assert.equal(await text(page, '#card-connection .state-line'), '注册状态：已注册');
    await shot(page, 'idle-1280');
    await assertFits(page, assert);

    // the badge sets idle; the update badge starts the download
    await page.click('#badge-agent');
    await waitFor(() => phone.sent('cti.action').length === 1, 5000, 'setIdle');
    assert.deepEqual(phone.sent('cti.action')[0].params, { action: 'setIdle' });
    await page.click('#badge-update');
    await waitFor(() => phone.sent('update.start').length === 1, 5000, 'update.start');
    await waitFor(async () => (await toasts(page)).includes('开始下载更新 v1.5.0'), 5000, 'download toast');
    assert.equal(await page.evaluate(() => document.getElementById('card-update').classList.contains('flash')), true);

    await page.setViewportSize({ width: 400, height: 800 });
    await shot(page, 'idle-400');
    await assertFits(page, assert);
  });
});

test('an incoming ringing call offers exactly answer, video answer and reject, in the bar and the card', async () => {
  await withConsole({}, async (page, phone) => {
    const ringing = call({ direction: 'incoming', state: 'ringing', hasVideo: true, remote: '13800138000', remoteName: '张三' });
    phone.push('call.incoming', { callId: 'c1', call: ringing });
    phone.push('call.panel', callPanel('incoming', [leg('13800138000', '张三', { callStatus: 'incoming' })], { title: '来电' }));
    await waitFor(() => page.isVisible('#callbar'), 5000, 'call bar');
    await waitFor(async () => (await buttons(page, '#callbar .callbar-controls')).length === 3, 5000, 'controls');
    assert.deepEqual(await buttons(page, '#callbar .callbar-controls'), ['接听', '视频接听', '拒接']);
    assert.deepEqual(await buttons(page, '#card-call .controls'), ['接听', '视频接听', '拒接']);
    assert.equal(await page.evaluate(() => document.getElementById('callbar').classList.contains('ringing')), true);
    assert.equal(await text(page, '#card-call .status-text'), '来电');
    await shot(page, 'incoming');
    // the answer glyphs stand out from the green of their buttons, wide and narrow
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      await page.setViewportSize({ width, height });
      await shot(page, `incoming-${width}`);
      for (const sel of ['#callbar', '#card-call']) {
        for (const key of ['answer', 'answerVideo']) {
          const c = await iconContrast(page, `${sel} button[data-key=${key}]`);
          assert.ok(c > 0.15, `${sel} ${key} at ${width} px: only ${c} of the icon stands out`);
        }
      }
    }
    await page.click('#callbar button[data-key=answerVideo]');
    await waitFor(() => phone.sent('call.answer').length === 1, 5000, 'answer');
    assert.deepEqual(phone.sent('call.answer')[0].params, { video: true });

    // ended: the bar goes, the card is empty again
    phone.push('call.terminated', { callId: 'c1', reason: 'bye', missed: false, call: { ...ringing, state: 'terminated' } });
    await waitFor(() => page.isHidden('#callbar'), 5000, 'bar hidden');
    assert.match(await text(page, '#card-call'), /当前没有进行中的通话/);
  });
});

test('a consultation this agent leads: no hang-up, the consultee row cancels, then ends the consultation', async () => {
  await withConsole({}, async (page, phone) => {
    phone.push('call.established', { callId: 'c1', call: call({ remote: '13800138000', cti: { talkState: 'consult' } }) });
    const panel = (state, status) =>
      callPanel(state, [leg('13800138000', '客户'), leg('1003', '李四', { callType: 'consult', callStatus: status })], { callMode: 'consult', owner: '1001', title: '咨询中' });
    phone.push('call.panel', panel('consult-ringing', 'ringing'));
    await waitFor(async () => (await text(page, '#callbar')).includes('取消咨询'), 5000, 'cancel consult');
    assert.deepEqual(await buttons(page, '#callbar .callbar-controls'), []);
    assert.match(await text(page, '#callbar .callbar-parties'), /1003\s+李四\s+振铃中/);
    phone.push('call.panel', panel('consult-talking', 'talking'));
    await waitFor(async () => (await text(page, '#callbar')).includes('结束咨询'), 5000, 'finish consult');
    assert.deepEqual(await buttons(page, '#callbar .callbar-controls'), ['按键', '三方通话', '咨询转移']);
    await shot(page, 'consult');
  });
});

test('one call-centre command at a time: a second one only toasts, the spinner follows redraws', async () => {
  const held = [];
  const onRequest = (msg, conn) => {
    if (msg.method !== 'cti.action') return false;
    held.push(() => conn.reply(msg.id, { action: msg.params.action, seq: '1' }));
    return true;
  };
  await withConsole({ onRequest }, async (page, phone) => {
    phone.push('cti.agent', { agentMode: 'normal', displayName: '', isBusy: false, isWork: false, isLeave: false, agentStatus: 'free' });
    phone.push('call.established', { callId: 'c1', call: call() });
    phone.push('call.panel', callPanel('talking', [leg('1002', '')]));
    await waitFor(async () => (await buttons(page, '#callbar .callbar-controls')).includes('会议'), 5000, 'controls');
    assert.deepEqual(await buttons(page, '#callbar .callbar-controls'), ['按键', '咨询', '转移', '会议', '保持', '挂断']);
    await page.click('#callbar button[data-key=conference]');
    await waitFor(() => held.length === 1, 5000, 'conference sent');
    assert.deepEqual(phone.sent('cti.action')[0].params, { action: 'addConferenceMembers', members: [] });
    // a redraw meanwhile keeps the spinner on the same control
    phone.push('call.panel', callPanel('talking', [leg('1002', '客户')]));
    await waitFor(async () => (await text(page, '#callbar')).includes('客户'), 5000, 'redrawn');
    assert.equal(await page.evaluate(() => !!document.querySelector('#callbar button[data-key=conference] .spin')), true);
    assert.equal(await page.isDisabled('#card-call button[data-key=conference]'), true);
    // a second command through the dial dialog
    await page.click('#callbar button[data-key=transfer]');
    await page.fill('.dial-input', '1003');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await toasts(page)).includes('上一个操作尚未完成'), 5000, 'busy toast');
    assert.equal(phone.sent('cti.action').length, 1);
    held.shift()();
    await waitFor(() => page.evaluate(() => !document.querySelector('#callbar .spin')), 5000, 'spinner gone');
    // now the transfer goes through and closes the dialog
    await page.keyboard.press('Enter');
    await waitFor(() => held.length === 1, 5000, 'transfer sent');
    held.shift()();
    await waitFor(async () => (await toasts(page)).includes('已发起直接转移'), 5000, 'transfer toast');
    assert.deepEqual(phone.sent('cti.action')[1].params, { action: 'transfer', target: '1003' });
    assert.equal(await page.isHidden('#dial-dialog'), true);
  });
});

test('a conference: only the host may toggle members, a dialling member only offers cancelling', async () => {
  const members = [
    { member: { number: '1001', name: '我' }, intercom: false, owner: true, state: 'talking', timestamp: '' },
    { member: { number: '1002', name: '甲' }, intercom: false, owner: false, state: 'talking+muted', timestamp: '' },
    { member: { number: '1003', name: '乙' }, intercom: false, owner: false, state: 'dialing', timestamp: '' },
  ];
  await withConsole({}, async (page, phone) => {
    phone.push('call.established', { callId: 'c1', call: call({ cti: { talkState: 'conference' } }) });
    phone.push('call.panel', { callPanel: null, conferencePanel: { confId: 'k', owner: '1001', memberList: members } });
    await waitFor(async () => (await text(page, '#card-call')).includes('取消呼叫'), 5000, 'conference rows');
    assert.deepEqual(await buttons(page, '#card-call .parties'), ['禁音', '禁听', '移除成员', '取消禁音', '禁听', '取消呼叫']);
    assert.deepEqual(await buttons(page, '#card-call .controls'), ['按键', '添加成员', '结束会议', '退出会议']);
    // the bar shows only the host; the member list opens on hover
    assert.match(await text(page, '#callbar .callbar-parties'), /1001/);
    assert.equal(await page.isHidden('#callbar .member-pop'), true);
    await page.hover('#callbar .callbar-host');
    assert.equal(await page.isVisible('#callbar .member-pop'), true);
    await page.click('#card-call .parties .party:nth-child(2) button:has-text("取消禁音")');
    await waitFor(() => phone.sent('cti.action').length === 1, 5000, 'unmute');
    assert.deepEqual(phone.sent('cti.action')[0].params, { action: 'unmuteConferenceMember', member: '1002' });
    await shot(page, 'conference-host');

    // another host: read-only toggles, no remove, no end
    phone.push('call.panel', { callPanel: null, conferencePanel: { confId: 'k', owner: '1009', memberList: members.map((m, i) => ({ ...m, owner: i === 1 })) } });
    await waitFor(async () => !(await text(page, '#card-call')).includes('移除成员'), 5000, 'guest rows');
    const disabled = await page.evaluate(() => [...document.querySelectorAll('#card-call .parties button')].map((b) => b.disabled));
    assert.ok(disabled.length > 0 && disabled.every(Boolean), 'toggles are read-only');
    assert.deepEqual(await buttons(page, '#card-call .controls'), ['按键', '退出会议']);
  });
});

// The names of the icons drawn and visible under `sel`, in order.
const iconsAt = (page, sel) =>
  page.evaluate((s) => [...document.querySelectorAll(`${s} svg.icon`)].filter((i) => i.checkVisibility() && i.querySelector('path').getAttribute('d')).map((i) => i.dataset.icon), sel);

// The colours of a button as the screen shows them: its background and its icon's fill.
const looks = (page, sel) =>
  page.evaluate((s) => {
    const b = document.querySelector(s);
    return { background: getComputedStyle(b).backgroundColor, icon: getComputedStyle(b.querySelector('svg.icon')).fill };
  }, sel);
const ON = { background: 'rgb(31, 111, 235)', icon: 'rgb(255, 255, 255)' };
const OFF = { background: 'rgb(236, 239, 243)', icon: 'rgb(198, 40, 40)' };

const ICONS = ['micOn', 'micOff', 'speakerOn', 'speakerOff', 'videoOn', 'videoOff', 'rotate', 'mirror', 'phone', 'callOut', 'callIn', 'trash', 'star', 'dialpad',
  'consult', 'transfer', 'conference', 'threeway', 'monitor', 'takeover', 'block', 'removeCircle', 'stop', 'close', 'arrow', 'pause', 'replay', 'hangup'];

test('every inline icon is drawn where it belongs, and two-state buttons are white on blue when on, red on light grey when off', async () => {
  const agents = [
    { agent: '1005', displayName: '振铃座席', agentStatus: 'ringing', acd: '' },
    { agent: '1006', displayName: '通话座席', agentStatus: 'talking', acd: '' },
  ];
  const records = [
    { callId: 'r1', direction: 'incoming', remote: '1002', startedAt: 1700000000000, answeredAt: 0, endedAt: 1700000005000, missed: true, hasVideo: true },
    { callId: 'r2', direction: 'outgoing', remote: '1003', startedAt: 1700000100000, answeredAt: 1700000102000, endedAt: 1700000109000, missed: false },
  ];
  const onRequest = (msg, conn) => {
    if (msg.method === 'cti.listAgents') return conn.reply(msg.id, { agents, count: agents.length }), true;
    if (msg.method === 'calllog.query') return conn.reply(msg.id, { records, total: 2, hasMore: false }), true;
    if (msg.method === 'contact.list') return conn.reply(msg.id, { contacts: [{ number: '1002', name: '甲', note: '', starred: true }, { number: '1003', name: '乙', note: '', starred: false }], total: 2 }), true;
    return false;
  };
  await withConsole({ onRequest }, async (page, phone) => {
    assert.deepEqual(await page.evaluate(() => Object.keys(SipApp.icons.PATHS).sort()), [...ICONS].sort());
    const seen = new Set();
    // [what is on the screen, [selector, the icons drawn there]...]
    const expect = async (what, places) => {
      for (const [sel, want] of places) {
        let got = [];
        const same = async () => {
          got = await iconsAt(page, sel);
          return JSON.stringify(got) === JSON.stringify(want);
        };
        await waitFor(same, 5000, `${what}: ${sel}`).catch(() => {});
        assert.deepEqual(got, want, `${what}: ${sel}`);
        got.forEach((i) => seen.add(i));
      }
    };
    const agent = (mode) => phone.push('cti.agent', { agentMode: mode, displayName: '', isBusy: false, isWork: false, isLeave: false, agentStatus: 'free' });
    const establish = (over, panel) => {
      phone.push('call.established', { callId: 'c1', call: call(over) });
      phone.push('call.panel', panel);
    };
    const dialHead = async (key, want) => {
      await page.click(`#callbar button[data-key=${key}]`);
      await expect(`dial dialog from ${key}`, [['#dial-dialog .dial-head', [want]]]);
      await page.keyboard.press('Escape');
    };

    await expect('no call', [['#call-dial', ['phone']]]);
    await page.click('#call-dial');
    await expect('the dial dialog', [['#dial-dialog .dial-head', ['phone']], ['#dial-dialog .tabs', ['dialpad']]]);
    await page.keyboard.press('Escape');

    agent('normal');
    establish({ hasVideo: true, video: { negotiated: true, enabled: true } }, callPanel('talking', [leg('1002', '')]));
    await waitFor(async () => (await buttons(page, '#callbar .callbar-controls')).includes('保持'), 5000, 'talking');
    await expect('a talking video call', [
      ['#card-call .call-status', ['phone']],
      ['#callbar .callbar-parties', ['phone']],
      ['#callbar .callbar-controls', ['dialpad', 'pause', 'hangup']],
      ['#card-call .media', ['speakerOn', 'micOn', 'videoOn']],
      ['#card-video .video-head', ['rotate', 'mirror', 'rotate', 'mirror']],
    ]);
    for (const sel of ['#card-call .media .media-row:nth-child(1) button', '#card-call .media .media-row:nth-child(2) button', '#card-call .media .media-row:nth-child(3) button'])
      assert.deepEqual(await looks(page, sel), ON, `${sel} on`);
    assert.deepEqual(await looks(page, '#callbar button[data-key=hold]'), OFF, 'hold off');
    await dialHead('consult', 'consult');
    await dialHead('transfer', 'transfer');
    await shot(page, 'icons-talking');

    // muted, held, video off: the other look of each two-state button
    establish({ muted: true, micMuted: true, speakerMuted: true, hasVideo: true, video: { negotiated: true, enabled: false } }, callPanel('talking', [leg('1002', '')]));
    await waitFor(async () => (await buttons(page, '#callbar .callbar-controls')).includes('取消保持'), 5000, 'held');
    await expect('a held call, muted', [
      ['#card-call .call-status', ['pause']],
      ['#callbar .callbar-controls', ['dialpad', 'replay', 'hangup']],
      ['#card-call .media', ['speakerOff', 'micOff', 'videoOff']],
    ]);
    for (const sel of ['#card-call .media .media-row:nth-child(1) button', '#card-call .media .media-row:nth-child(2) button', '#card-call .media .media-row:nth-child(3) button'])
      assert.deepEqual(await looks(page, sel), OFF, `${sel} off`);
    assert.deepEqual(await looks(page, '#callbar button[data-key=hold]'), ON, 'hold on');
    assert.deepEqual(await looks(page, '#card-video .video-head button'), OFF, 'rotate off');
    await shot(page, 'icons-held');

    phone.push('call.ringing', { callId: 'c1', call: call({ state: 'ringing', direction: 'outgoing' }) });
    phone.push('call.panel', { callPanel: null, conferencePanel: null });
    await expect('dialling out', [['#card-call .call-status', ['callOut']]]);
    phone.push('call.incoming', { callId: 'c1', call: call({ state: 'ringing', direction: 'incoming' }) });
    await expect('ringing in', [['#card-call .call-status', ['callIn']], ['#callbar button[data-key=reject]', ['block']]]);

    establish({ cti: { talkState: 'consult' } },
      callPanel('consult-ringing', [leg('1002', '客户'), leg('1003', '李四', { callType: 'consult', callStatus: 'ringing' })], { callMode: 'consult', owner: '1001', title: '咨询中' }));
    await expect('a consultation', [['#card-call .call-status', ['consult']], ['#card-call .parties', ['stop']]]);
    establish({ cti: { talkState: 'threeWay' } }, callPanel('three-way', [leg('1002', '甲'), leg('1003', '乙')], { owner: '1001' }));
    await expect('a three-way call', [['#card-call .call-status', ['threeway']], ['#card-call .parties', ['hangup', 'hangup']]]);
    establish({ cti: { talkState: 'monitor' } }, callPanel('monitoring', [leg('1002', '客户', { target: { number: '1006', name: '' } })]));
    await expect('monitoring', [['#card-call .call-status', ['monitor']], ['#card-call .parties', ['arrow']], ['#card-call button[data-key=hangup]', ['stop']]]);

    const members = [
      { member: { number: '1001', name: '我' }, intercom: false, owner: true, state: 'talking', timestamp: '' },
      { member: { number: '1002', name: '甲' }, intercom: false, owner: false, state: 'talking', timestamp: '' },
      { member: { number: '1003', name: '乙' }, intercom: false, owner: false, state: 'dialing', timestamp: '' },
    ];
    establish({ cti: { talkState: 'conference' } }, { callPanel: null, conferencePanel: { confId: 'k', owner: '1001', memberList: members } });
    await expect('a conference', [['#card-call .call-status', ['conference']], ['#card-call .parties', ['removeCircle', 'close']]]);
    await dialHead('addMember', 'conference');

    // the agents of the dial dialog: the call-mode action a status offers
    phone.push('call.terminated', { callId: 'c1', reason: 'bye', call: call({ state: 'terminated' }) });
    phone.push('call.panel', { callPanel: null, conferencePanel: null });
    agent('monitor');
    await page.click('#call-dial');
    await page.click('#dial-dialog .tabs button:has-text("在线座席")');
    await expect('the agents', [['#dial-dialog .agent-list .agent-status', ['takeover', 'monitor']]]);
    await page.keyboard.press('Escape');

    await page.click('#nav a[data-view=history]');
    await expect('the history', [['#view-history tbody tr:nth-child(1)', ['callIn', 'videoOn', 'phone', 'videoOn', 'trash']], ['#view-history tbody tr:nth-child(2)', ['callOut', 'phone', 'videoOn', 'trash']]]);
    await page.click('#nav a[data-view=contacts]');
    await page.click('#view-contacts .tabs button:text("所有联系人")');
    await expect('the contacts', [['#view-contacts tbody tr:nth-child(2)', ['star', 'phone', 'videoOn', 'trash']]]);
    await shot(page, 'icons-contacts');
    assert.deepEqual([...ICONS].filter((i) => !seen.has(i)), [], 'icons never drawn');
  });
});

test('data from the phone is shown as text: markup, long names, emoji and right-to-left text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const long = '很长的名字'.repeat(40) + 'W'.repeat(120);
  const rtl = 'مرحبا بالعالم שלום';
  await withConsole({}, async (page, phone) => {
    phone.push('cti.agent', { agentMode: 'normal', displayName: evil, isBusy: false, isWork: false, isLeave: false, agentStatus: 'free' });
    phone.push('register.state', { state: 'failed', account: '1001', reason: `<script>window.__pwned=2</script>${long}`, registrars: [{ server: evil, ok: false }] });
    phone.push('call.established', { callId: 'c1', call: call({ remote: '13800138000', remoteName: evil }) });
    phone.push('call.panel', callPanel('three-way', [
      leg('13800138000', evil, { skillGroup: `<b onmouseover="window.__pwned=3">组</b>${long}` }),
      leg('1003', `😀👩‍👩‍👧‍👦 ${long}`),
      leg('1004', rtl, { peer: { number: '1004', name: rtl, note: `<iframe src="javascript:window.__pwned=4"></iframe>` } }),
    ], { owner: '1001', title: `<i>${long}</i>` }));
    await waitFor(async () => (await text(page, '#callbar')).includes('强制挂断'), 5000, 'rows drawn');
    const r = await page.evaluate(() => ({
      pwned: window.__pwned,
      imgs: [...document.querySelectorAll('img')].filter((i) => !i.getAttribute('src').startsWith('/img/')).length,
      bad: document.querySelectorAll('#views script, #callbar script, iframe, b, i').length,
      bar: document.getElementById('callbar').textContent,
      state: document.querySelector('#card-connection .state-line').textContent,
    }));
    assert.equal(r.pwned, undefined);
    assert.equal(r.imgs, 0);
    assert.equal(r.bad, 0);
    assert.ok(r.bar.includes(evil) && r.bar.includes(rtl) && r.bar.includes('😀👩‍👩‍👧‍👦'), 'names shown as text');
    assert.ok(r.state.startsWith('注册状态：注册失败（<script>window.__pwned=2</script>'));
    await assertFits(page, assert);
    await shot(page, 'hostile-1280');
    await page.setViewportSize({ width: 400, height: 900 });
    await assertFits(page, assert);
    await shot(page, 'hostile-400');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('the dial dialog: empty number, a call, suggestions, the agents tab and the DTMF pad', async () => {
  let agentCalls = 0;
  const agents = [
    { agent: '1001', displayName: '我自己', acd: 'a', agentMode: 'normal', agentStatus: 'free' },
    { agent: '1003', displayName: '<b>李四</b>', acd: '售后, 投诉 ,,VIP', agentMode: 'normal', agentStatus: 'free' },
    { agent: '1004', displayName: '赵六', acd: '售后', agentMode: 'normal', agentStatus: 'talking' },
    { agent: '1005', displayName: '孙七', acd: '', agentMode: 'normal', agentStatus: 'ringing' },
    { agent: '1006', displayName: '周八', acd: '', agentMode: 'normal', agentStatus: 'busy' },
  ];
  const onRequest = (msg, conn) => {
    if (msg.method === 'cti.listAgents') {
      agentCalls++;
      if (agentCalls === 1) conn.fail(msg.id, 'cti_busy', '上一个坐席操作尚未完成');
      else conn.reply(msg.id, { agents, count: agents.length });
      return true;
    }
    if (msg.method === 'contact.list')
      return conn.reply(msg.id, { count: 1, total: 3, contacts: [{ number: '13800138000', name: '<img src=x onerror=alert(1)>', note: 'VIP', starred: true }] }), true;
    if (msg.method === 'call.dial') return conn.reply(msg.id, { callId: 'c9' }), true;
    return false;
  };
  await withConsole({ onRequest }, async (page, phone) => {
    phone.push('cti.agent', { agentMode: 'normal', displayName: '', isBusy: false, isWork: false, isLeave: false, agentStatus: 'free' });
    await waitFor(() => page.isVisible('#badge-agent'), 5000, 'online');
    await page.click('#call-dial');
    assert.equal(await page.isVisible('#dial-dialog'), true);
    assert.deepEqual(await buttons(page, '#dial-dialog .dial-actions'), ['呼叫', '视频呼叫']);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await toasts(page)).includes('请输入号码'), 5000, 'empty toast');
    assert.equal(await page.isVisible('#dial-dialog'), true);
    assert.equal(phone.sent('call.dial').length, 0);

    // keys typed without focus, suggestions from recent dials and contacts
    await page.keyboard.type('138');
    assert.equal(await page.inputValue('.dial-input'), '138');
    await page.focus('.dial-input');
    await waitFor(async () => (await page.locator('.suggest').innerText().catch(() => '')).includes('VIP'), 5000, 'suggestions');
    assert.match(await page.locator('.suggest').innerText(), /最近呼叫\s+13800138000\s+通信录\s+13800138000 <img src=x onerror=alert\(1\)> - VIP ★/);
    await shot(page, 'dial-suggest');
    await page.click('.suggest-item >> nth=1');
    assert.equal(await page.inputValue('.dial-input'), '13800138000');
    await page.click('#dial-dialog button[data-action=dialVideo]');
    await waitFor(() => phone.sent('call.dial').length === 1, 5000, 'dial');
    assert.deepEqual(phone.sent('call.dial')[0].params, { target: '13800138000', video: true });
    await waitFor(() => page.isHidden('#dial-dialog'), 5000, 'closed');

    // agents: cti_busy retried without a toast, own number never listed
    await page.click('#call-dial');
    await page.click('#dial-dialog .tabs button:has-text("在线座席")');
    await waitFor(async () => (await page.locator('.agent-list').innerText()).includes('赵六'), 5000, 'agents');
    assert.equal(agentCalls, 2);
    assert.equal((await toasts(page)).some((t) => t.startsWith('获取在线座席失败')), false);
    const list = await page.locator('.agent-list').innerText();
    assert.ok(!list.includes('我自己'), 'own number listed');
    assert.match(list, /1003\s+<b>李四<\/b>\s+空闲\s+售后\s+more/);
    assert.equal(await page.getAttribute('.agent-row:has-text("1003") .tag:has-text("more")', 'title'), '投诉, VIP');
    const rowButtons = async (n) => page.evaluate((num) => [...document.querySelectorAll('.agent-row')].filter((r) => r.textContent.includes(num)).flatMap((r) => [...r.querySelectorAll('button')].map((b) => b.textContent)), n);
    assert.deepEqual(await rowButtons('1003'), ['呼叫', '视频呼叫']);
    assert.deepEqual(await rowButtons('1004'), []); // talking, and this agent does not monitor
    assert.deepEqual(await rowButtons('1005'), ['代接']);
    assert.deepEqual(await rowButtons('1006'), []);
    await shot(page, 'dial-agents');
    await page.fill('#dial-dialog input[type=search]', '投诉');
    await waitFor(async () => !(await page.locator('.agent-list').innerText()).includes('赵六'), 5000, 'filtered');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#dial-dialog'), true);

    // offline agent: no agents tab
    phone.push('cti.agent', { agentMode: 'none' });
    await page.click('#call-dial');
    assert.equal(await page.isHidden('#dial-dialog .tabs button:has-text("在线座席")'), true);
    await page.mouse.click(1200, 780);
    assert.equal(await page.isHidden('#dial-dialog'), true);

    // the DTMF pad during a call
    phone.push('call.established', { callId: 'c1', call: call() });
    phone.push('call.panel', callPanel('talking', [leg('1002', '')]));
    await waitFor(() => page.isVisible('#callbar button[data-key=dtmf]'), 5000, 'dtmf button');
    await page.click('#callbar button[data-key=dtmf]');
    for (const k of ['1', '#', '*']) await page.click(`#dtmf-pad button[data-key="${k}"]`);
    await waitFor(() => phone.sent('call.dtmf').length === 3, 5000, 'digits');
    assert.deepEqual(phone.sent('call.dtmf').map((m) => m.params.digit), ['1', '#', '*']);
    await shot(page, 'dtmf');
  });
});

test('consult mode: a busy agent has no buttons; a monitoring agent gets 监听 for a talking one', async () => {
  const agents = [
    { agent: '1003', displayName: '李四', acd: '', agentMode: 'normal', agentStatus: 'free' },
    { agent: '1004', displayName: '赵六', acd: '', agentMode: 'normal', agentStatus: 'talking' },
  ];
  const onRequest = (msg, conn) => (msg.method === 'cti.listAgents' ? (conn.reply(msg.id, { agents, count: 2 }), true) : false);
  await withConsole({ onRequest }, async (page, phone) => {
    phone.push('cti.agent', { agentMode: 'monitor', isBusy: false, isWork: false, isLeave: false, agentStatus: 'free' });
    phone.push('call.established', { callId: 'c1', call: call() });
    phone.push('call.panel', callPanel('talking', [leg('1002', '')]));
    await waitFor(() => page.isVisible('#callbar button[data-key=consult]'), 5000, 'consult button');
    await page.click('#callbar button[data-key=consult]');
    assert.deepEqual(await buttons(page, '#dial-dialog .dial-actions'), ['咨询', '三方通话']);
    await page.click('#dial-dialog .tabs button:has-text("在线座席")');
    await waitFor(async () => (await page.locator('.agent-list').innerText()).includes('赵六'), 5000, 'agents');
    const rows = await page.evaluate(() => [...document.querySelectorAll('.agent-row')].map((r) => [...r.querySelectorAll('button')].map((b) => b.textContent)));
    assert.deepEqual(rows, [['咨询', '三方通话'], []]);
    await page.keyboard.press('Escape');
    phone.push('call.terminated', { callId: 'c1', reason: 'bye', call: call({ state: 'terminated' }) });
    await waitFor(() => page.isHidden('#callbar'), 5000, 'ended');
    await page.click('#call-dial');
    await page.click('#dial-dialog .tabs button:has-text("在线座席")');
    await waitFor(async () => (await page.locator('.agent-list').innerText()).includes('赵六'), 5000, 'agents');
    const callRows = await page.evaluate(() => [...document.querySelectorAll('.agent-row')].map((r) => [...r.querySelectorAll('button')].map((b) => b.textContent)));
    assert.deepEqual(callRows, [['呼叫', '视频呼叫'], ['监听']]);
  });
});

test('a phone that is not running: 未连接 without error toasts, then it starts and the console connects', async () => {
  const phone = await consolePhone({ state: idleState({ calls: [call({ state: 'terminated' })] }) });
  phone.state.down = true;
  const page = await consolePage(browser);
  try {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${phone.httpBase}/#/call`);
    await waitFor(async () => (await text(page, '#card-connection .state-line')).startsWith('未连接到软电话'), 5000, 'offline line');
    assert.equal(await text(page, '#badge-conn'), '未连接');
    assert.equal(await page.evaluate(() => document.getElementById('badge-conn').className), 'badge red');
    await shot(page, 'offline');
    await page.waitForTimeout(1500);
    assert.deepEqual(await toasts(page), []);
    phone.state.down = false;
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 20000, 'connected later');
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 5000, 'state');
    // the snapshot lists only an ended call: no call card
    assert.match(await text(page, '#card-call'), /当前没有进行中的通话/);
    assert.equal(await page.isHidden('#callbar'), true);
    assert.deepEqual(await toasts(page), []);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('the call card: failures, sliders, auto answer, video subscription and the update card', async () => {
  const onRequest = (msg, conn) => {
    if (msg.method === 'video.subscribe' && !conn.videoRefused) {
      conn.videoRefused = true;
      return conn.fail(msg.id, 'video_disabled', '视频通话已关闭'), true;
    }
    return false;
  };
  await withConsole({ onRequest }, async (page, phone) => {
    phone.push('call.failed', { callId: 'c1', reason: '486 Busy Here', missed: false, ctiManaged: false, call: call({ state: 'terminated' }) });
    phone.push('call.failed', { callId: 'c2', reason: '由呼叫中心处理', missed: false, ctiManaged: true, call: call({ state: 'terminated' }) });
    phone.push('cti.failed', { kind: 'call', message: '外呼失败：号码无效' });
    await waitFor(async () => (await toasts(page)).length >= 2, 5000, 'toasts');
    await page.waitForTimeout(200);
    assert.deepEqual(await toasts(page), ['呼叫失败：486 Busy Here', '外呼失败：号码无效']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#toasts .toast.err').length), 2);

    phone.push('system.autoAnswer', { enabled: true });
    await waitFor(() => page.isChecked('#auto-answer'), 5000, 'auto answer');
    await page.click('#auto-answer');
    await waitFor(() => phone.sent('system.setAutoAnswer').length === 1, 5000, 'setAutoAnswer');
    assert.deepEqual(phone.sent('system.setAutoAnswer')[0].params, { enabled: false });

    // speaker slider: shown as 0 while muted; a release sends at once
    phone.push('call.established', { callId: 'c3', call: call({ id: 'c3', speakerMuted: true, speakerVolume: 60 }) });
    await waitFor(() => page.isVisible('#card-call .media'), 5000, 'media rows');
    assert.equal(await page.inputValue('#card-call input[aria-label=扬声器音量]'), '0');
    phone.push('call.audio', { callId: 'c3', call: call({ id: 'c3', speakerVolume: 60 }) });
    await waitFor(async () => (await page.inputValue('#card-call input[aria-label=扬声器音量]')) === '60', 5000, 'volume');
    await page.$eval('#card-call input[aria-label=扬声器音量]', (s) => {
      s.value = '35';
      s.dispatchEvent(new Event('input'));
      s.dispatchEvent(new Event('change'));
    });
    await waitFor(() => phone.sent('call.setSpeakerVolume').length === 1, 5000, 'volume sent');
    await page.waitForTimeout(300); // the release cancelled the pending send
    assert.equal(phone.sent('call.setSpeakerVolume').length, 1);
    assert.deepEqual(phone.sent('call.setSpeakerVolume')[0].params, { speakerVolume: 35 });

    // the values read as percentages; the microphone's gain goes to 200 %,
    // and its middle, marked on the track, is 100 %: the sound as it comes
    const mic = '#card-call input[aria-label=麦克风增益]';
    const valueOf = (sel) => page.$eval(sel, (s) => s.parentElement.querySelector('.value').textContent);
    assert.equal(await valueOf('#card-call input[aria-label=扬声器音量]'), '35%');
    assert.equal(await page.getAttribute(mic, 'max'), '200');
    assert.equal(await page.inputValue(mic), '100');
    assert.equal(await valueOf(mic), '100%');
    assert.match(await page.getAttribute(mic, 'title'), /100% 为原声/);
    assert.deepEqual(await page.$eval(mic, (s) => [...s.list.options].map((o) => o.value)), ['100']);
    const track = await page.locator(mic).boundingBox();
    await page.mouse.click(track.x + track.width * 0.75, track.y + track.height / 2);
    await waitFor(() => phone.sent('call.setMicGain').length >= 1, 5000, 'gain sent');
    const gain = phone.sent('call.setMicGain').at(-1).params.gain;
    assert.ok(gain >= 140 && gain <= 160, `three quarters of the track is ${gain}`);
    assert.equal(await valueOf(mic), `${gain}%`);
    await shot(page, 'call-media-rows');

    // video: refused once with its text, then subscribed with the chosen values
    await page.selectOption('#card-video select[name=maxWidth]', '640');
    await page.selectOption('#card-video select[name=fps]', '15');
    await page.click('#card-video .toolbar button');
    await waitFor(async () => (await toasts(page)).includes('视频订阅失败：视频通话已关闭'), 5000, 'refused');
    assert.equal(await text(page, '#card-video .card-title .badge'), '未订阅');
    await page.click('#card-video .toolbar button');
    await waitFor(async () => (await text(page, '#card-video .card-title .badge')) === '已订阅', 5000, 'subscribed');
    const sub = phone.sent('video.subscribe').at(-1).params;
    assert.equal(sub.remote.maxWidth, 640);
    assert.equal(sub.remote.fps, 15);
    assert.ok(sub.local, 'local channel asked for');
    assert.equal(await page.isDisabled('#card-video .video-box button >> nth=0'), false);
    assert.equal(await text(page, '#card-video .toolbar button'), '取消订阅');

    // the update card through its phases
    const phases = [
      [{ phase: 'downloading', info: { version: '2.0.0' }, progress: 41.26 }, '正在下载 v2.0.0：41.3%', ['取消下载'], '更新下载中 41%'],
      [{ phase: 'ready', info: { version: '2.0.0' }, waitingCall: true }, 'v2.0.0 已下载完成（通话结束后自动重启），可安装并重启。', ['安装并重启'], '更新待安装 v2.0.0'],
      [{ phase: 'failed', info: { version: '2.0.0' } }, '更新失败：未知原因', [], '更新失败'],
      [{ phase: 'checking', info: { version: '2.0.0' } }, '更新状态：checking（v2.0.0）', [], null],
    ];
    for (const [u, card, btns, badge] of phases) {
      phone.push('system.update', u);
      await waitFor(async () => (await text(page, '#card-update .text')) === card, 5000, u.phase);
      assert.deepEqual(await buttons(page, '#card-update'), btns);
      if (badge) assert.equal(await text(page, '#badge-update'), badge);
      else assert.equal(await page.isHidden('#badge-update'), true);
    }
    phone.push('system.update', { phase: 'ready', info: { version: '2.0.0' } });
    await waitFor(async () => (await buttons(page, '#card-update')).includes('安装并重启'), 5000, 'ready');
    await page.click('#card-update button');
    assert.match(await text(page, '.modal'), /软电话会替换自身程序并重启，通话会被挂断。继续？/);
    await page.click('.modal button:has-text("确定")');
    await waitFor(() => phone.sent('update.apply').length === 1, 5000, 'apply');
    await shot(page, 'call-card');
    phone.push('system.update', { phase: 'idle' });
    await waitFor(() => page.isHidden('#card-update'), 5000, 'idle hides the card');
  });
});

test('the launch link handed to the loader names the account and its registrars, never a password', async () => {
  const phone = await consolePhone({ state: idleState({ instance: 3 }) });
  phone.state.config = {
    account: { server: 'pbx.example', port: 5070, account: '1001', transport: 'tcp', passwordSet: true, preferPrimary: true,
               slaves: [{ server: 'b1.example', port: 5080, domain: '' }, { server: 'b2.example', port: 0, domain: 'd' }] },
  };
  const page = await consolePage(browser);
  try {
    await page.addInitScript(() => {
      window.__links = [];
      let api;
      Object.defineProperty(window, 'SipPhoneBootstrap', {
        configurable: true,
        get: () => api,
        set: (v) => {
          const set = v.setLaunchUri;
          v.setLaunchUri = (u) => (window.__links.push(u), set(u));
          api = v;
        },
      });
    });
    await page.goto(`${phone.httpBase}/`);
    await waitFor(() => page.evaluate(() => window.__links.length > 0), 10000, 'launch link');
    assert.deepEqual(await page.evaluate(() => window.__links), [
      'sip://1001@pbx.example:5070?transport=tcp&instance=3&slave=b1.example%3A5080&slave=b2.example&preferprimary=1',
    ]);
    // TLS: sips, no transport parameter; without an account no link
    const other = await page.evaluate(() => [
      SipApp.store.launchLinkOf({ account: { server: 's', port: 0, account: 'a', transport: 'tls' } }, 0),
      SipApp.store.launchLinkOf({ account: { server: '', account: 'a' } }, 0),
    ]);
    assert.deepEqual(other, ['sips://a@s', null]);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('views: the fragment or the path picks one, each is mounted once, shown on switch and on reconnection', async () => {
  const phone = await consolePhone({ state: idleState({ update: { phase: 'ready', info: { version: '2.0.0' } } }) });
  const page = await consolePage(browser);
  try {
    // the history view's hooks, recorded: those of its module when one
    // registers, else of a stand-in registered the same way
    await page.addInitScript(() => {
      window.calls = [];
      const record = (v) => ({
        mount: (sec) => (calls.push('mount:' + sec.id), v.mount && v.mount(sec)),
        show: (...a) => (calls.push('show'), v.show && v.show(...a)),
        hide: (...a) => (calls.push('hide'), v.hide && v.hide(...a)),
      });
      const views = { history: record({}) };
      window.SipApp = {
        views: new Proxy(views, {
          set: (t, k, v) => ((t[k] = k === 'history' ? record(v) : v), true),
        }),
      };
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${phone.httpBase}/history`);
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 10000, 'connected');
    const visible = () => page.evaluate(() => [...document.querySelectorAll('main > section')].filter((s) => !s.hidden).map((s) => s.id));
    const active = () => page.evaluate(() => [...document.querySelectorAll('#nav a.active')].map((a) => a.dataset.view));
    assert.deepEqual(await visible(), ['view-history']);
    assert.deepEqual(await active(), ['history']);
    await waitFor(() => page.evaluate(() => calls.filter((c) => c === 'show').length >= 2), 5000, 'shown again once connected');
    assert.equal((await page.evaluate(() => calls))[0], 'mount:view-history');

    await page.click('#nav a[data-view=diag]');
    await waitFor(async () => (await visible())[0] === 'view-diag', 5000, 'diag');
    assert.equal(page.url(), `${phone.httpBase}/history#/diag`);
    assert.equal((await page.evaluate(() => calls)).at(-1), 'hide');

    // the update badge switches to 通话 and brings its card into view
    await page.click('#badge-update');
    await waitFor(async () => (await visible())[0] === 'view-call', 5000, 'call view');
    assert.equal(await page.evaluate(() => document.getElementById('card-update').classList.contains('flash')), true);
    assert.equal(phone.sent('update.start').length, 0); // ready: nothing to download

    await page.goBack();
    await waitFor(async () => (await visible())[0] === 'view-diag', 5000, 'back to diag');
    await page.click('#nav a[data-view=history]');
    await page.evaluate(() => (window.calls = []));
    phone.connections.at(-1).close(1011, 'gone');
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 20000, 'reconnected');
    await waitFor(() => page.evaluate(() => calls.includes('show')), 5000, 'shown after reconnecting');
    assert.deepEqual(await page.evaluate(() => calls.filter((c) => c.startsWith('mount'))), []);
    await page.goto(`${phone.httpBase}/#/nothing`);
    await waitFor(async () => (await visible())[0] === 'view-call', 5000, 'unknown view: call');
  } finally {
    await page.close();
    await phone.close();
  }
});

test('the dial dialog offers the dials placed since the greeting, newest first, without a reload', async () => {
  await withConsole({}, async (page, phone) => {
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 5000, 'greeted');
    // the greeting knew 1002 and 13800138000; the phone then placed two more
    // (one from another front end) and 1002 again
    for (const [id, remote] of [['c1', '1380013999'], ['c2', '13800138001'], ['c3', '1002']]) {
      phone.push('call.dialing', { callId: id, call: call({ id, state: 'ringing', remote }) });
      phone.push('call.terminated', { callId: id, reason: 'bye', missed: false, call: call({ id, state: 'terminated', remote }) });
    }
    await waitFor(() => page.isHidden('#callbar'), 5000, 'calls over');
    await page.click('#call-dial');
    await page.fill('.dial-input', '1');
    await waitFor(async () => (await page.locator('.suggest').innerText().catch(() => '')).includes('最近呼叫'), 5000, 'suggestions');
    const recent = await page.$$eval('.suggest .suggest-item', (items) => items.map((i) => i.textContent));
    assert.deepEqual(recent, ['1002', '13800138001', '1380013999', '13800138000']);
    await shot(page, 'dial-recent-current');
  });
});

test('a call-bar command whose connection closes before the answer says its result is unknown; one without a connection says it was not done', async () => {
  const onRequest = (msg) => msg.method === 'call.hangup'; // never answered
  await withConsole({ onRequest }, async (page, phone) => {
    phone.push('call.established', { callId: 'c1', call: call() });
    phone.push('call.panel', callPanel('talking', [leg('1002', '')]));
    await waitFor(async () => (await buttons(page, '#callbar .callbar-controls')).includes('挂断'), 5000, 'controls');
    await page.click('#callbar button[data-key=hangup]');
    await waitFor(() => phone.sent('call.hangup').length === 1, 5000, 'hangup sent');
    phone.state.down = true;
    phone.connections.at(-1).close(1011, 'gone');
    await waitFor(async () => (await toasts(page)).includes('与软电话的连接已断开，结果未知'), 5000, 'the unknown result');
    // no connection: the auto-answer switch is refused with a message and keeps its state
    await waitFor(async () => (await text(page, '#badge-conn')) === '未连接', 10000, 'disconnected');
    await page.click('#auto-answer');
    await waitFor(async () => (await toasts(page)).includes('未连接软电话，操作未执行'), 5000, 'the switch refused');
    assert.equal(await page.isChecked('#auto-answer'), false);
  });
});

test('a lost phone: the top bar no longer claims a registration until the phone greets again', async () => {
  await withConsole({}, async (page, phone) => {
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 5000, 'registered');
    phone.state.down = true;
    phone.connections.at(-1).close(1011, 'gone');
    await waitFor(async () => (await text(page, '#badge-conn')) === '未连接', 10000, 'disconnected');
    assert.equal(await text(page, '#badge-reg'), '未注册');
    assert.equal(await page.evaluate(() => document.getElementById('badge-reg').className), 'badge red clickable');
    assert.equal(await text(page, '#local-account'), '1001');
    await shot(page, 'lost-phone');
    phone.state.down = false;
    await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 20000, 'back');
    await waitFor(async () => (await text(page, '#badge-reg')) === '已注册', 5000, 'registered again');
  });
});

test('the DTMF pad at 100 % and 200 %: never over hold and hang-up, shows the digits sent, takes typed digits, closes three ways', async () => {
  // 200 %: the same window shows half as many CSS pixels each way
  // an agent's bar has the call-centre buttons between; a plain phone's has
  // hold and hang-up right after the pad's button
  for (const [zoom, width, height, agentMode] of [['100', 1280, 800, 'none'], ['100', 1280, 800, 'normal'], ['200', 640, 400, 'none'], ['200', 640, 400, 'normal']]) {
    await withConsole({ state: idleState({ agentMode }), view: { width, height } }, async (page, phone) => {
      phone.push('call.established', { callId: 'c1', call: call() });
      phone.push('call.panel', callPanel('talking', [leg('1002', '')]));
      const pad = page.locator('#dtmf-pad');
      const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
      for (const where of ['#callbar', '#card-call']) {
        await waitFor(() => page.isVisible(`${where} button[data-key=dtmf]`), 5000, 'dtmf button');
        await page.click(`${where} button[data-key=dtmf]`);
        await pad.waitFor({ state: 'visible', timeout: 5000 });
        const p = await pad.boundingBox();
        for (const key of ['hold', 'hangup']) {
          const b = await page.locator(`${where} button[data-key=${key}]`).boundingBox();
          assert.ok(!overlaps(p, b), `${zoom} %: the pad ${JSON.stringify(p)} covers ${where} ${key} ${JSON.stringify(b)}`);
        }
        assert.ok(p.y + p.height <= height, `${zoom} %: the pad ends below the window`);
        await shot(page, `dtmf-${zoom}-${agentMode}-${where.slice(1)}`);
        await page.keyboard.press('Escape');
        assert.equal(await pad.isHidden(), true, 'Escape closes the pad');
      }

      // digits clicked and typed are sent, and the pad shows them
      const before = phone.sent('call.dtmf').length;
      await page.click('#callbar button[data-key=dtmf]');
      await page.click('#dtmf-pad button[data-key="1"]');
      await page.keyboard.type('59#');
      await waitFor(() => phone.sent('call.dtmf').length === before + 4, 5000, 'the digits sent');
      assert.deepEqual(phone.sent('call.dtmf').slice(before).map((m) => m.params.digit), ['1', '5', '9', '#']);
      await waitFor(async () => (await text(page, '#dtmf-pad .dtmf-sent')) === '159#', 5000, 'the digits shown');
      await shot(page, `dtmf-${zoom}-${agentMode}-sent`);

      // its close control, and a press outside it
      await page.click('#dtmf-pad .pad-close');
      assert.equal(await pad.isHidden(), true, 'the close control closes the pad');
      await page.click('#callbar button[data-key=dtmf]');
      assert.equal(await text(page, '#dtmf-pad .dtmf-sent'), '', 'a pad opened again starts empty');
      await page.mouse.click(width - 20, height - 20);
      assert.equal(await pad.isHidden(), true, 'a press outside closes the pad');
    });
  }
});

test('the dial dialog opened from the call bar at 100 % and 200 % is never over hold and hang-up', async () => {
  for (const [zoom, width, height] of [['100', 1280, 800], ['200', 640, 400]]) {
    await withConsole({ state: idleState({ agentMode: 'normal' }), view: { width, height } }, async (page, phone) => {
      phone.push('call.established', { callId: 'c1', call: call() });
      phone.push('call.panel', callPanel('talking', [leg('1002', '')]));
      const dialog = page.locator('#dial-dialog');
      const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
      for (const [where, opener] of [['#callbar', 'consult'], ['#callbar', 'transfer'], ['#card-call', 'consult']]) {
        await waitFor(() => page.isVisible(`${where} button[data-key=${opener}]`), 5000, `the ${opener} button`);
        await page.click(`${where} button[data-key=${opener}]`);
        await dialog.waitFor({ state: 'visible', timeout: 5000 });
        const d = await dialog.boundingBox();
        for (const key of ['hold', 'hangup']) {
          const b = await page.locator(`${where} button[data-key=${key}]`).boundingBox();
          assert.ok(!overlaps(d, b), `${zoom} %: the dialog ${JSON.stringify(d)} covers ${where} ${key} ${JSON.stringify(b)}`);
        }
        assert.ok(d.y + d.height <= height, `${zoom} %: the dialog ends below the window`);
        // what is cut scrolls: the number field stays reachable
        await page.locator('#dial-dialog .dial-input').scrollIntoViewIfNeeded();
        assert.equal(await page.locator('#dial-dialog .dial-input').isVisible(), true);
        await shot(page, `dial-from-bar-${zoom}-${opener}-${where.slice(1)}`);
        await page.keyboard.press('Escape');
        assert.equal(await dialog.isHidden(), true, 'Escape closes the dialog');
      }
    });
  }
});

test('the dial dialog dials full-width digits and grouped numbers plainly, and takes no more than 64 characters', async () => {
  const onRequest = (msg, conn) => (msg.method === 'call.dial' ? (conn.reply(msg.id, { callId: 'c9' }), true) : false);
  await withConsole({ onRequest }, async (page, phone) => {
    const cases = [
      ['１００２', '1002'],
      ['138 0013 8000', '13800138000'],
      ['010-6552-9988', '01065529988'],
      ['+86 (10) 6552 9988', '+861065529988'],
      ['*86#', '*86#'],
      ['sip:1002@pbx.example', 'sip:1002@pbx.example'],
      ['wang wei', 'wang wei'],
    ];
    for (const [typed, sent] of cases) {
      const before = phone.sent('call.dial').length;
      await page.click('#call-dial');
      await page.fill('.dial-input', typed);
      await page.keyboard.press('Enter');
      await waitFor(() => phone.sent('call.dial').length === before + 1, 5000, `dialled ${typed}`);
      assert.equal(phone.sent('call.dial').at(-1).params.target, sent, typed);
    }
    await page.click('#call-dial');
    const box = await page.locator('#dial-dialog').boundingBox();
    await page.locator('.dial-input').pressSequentially('1'.repeat(300), { delay: 0 });
    assert.equal((await page.inputValue('.dial-input')).length, 64);
    assert.deepEqual(await page.locator('#dial-dialog').boundingBox(), box, 'the popup keeps its size');
    await shot(page, 'dial-long-number');
  });
});

test('the console asks the phone only for files it serves: no favicon request, no 404', async () => {
  const phone = await consolePhone({});
  const page = await consolePage(browser);
  const missing = [];
  page.on('response', (r) => {
    if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`);
  });
  // the browser's own requests (the icon) show only as the page's load errors
  page.on('console', (m) => {
    if (m.type() === 'error' && /Failed to load resource/.test(m.text())) missing.push(m.text());
  });
  try {
    await page.goto(`${phone.httpBase}/`);
    await waitFor(() => page.evaluate(() => document.getElementById('badge-conn').textContent === '已连接'), 15000, 'connected');
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(missing, []);
  } finally {
    await page.close();
    await phone.close();
  }
});

test('the page does not jump when a call starts or ends; a failed call is toasted in the phone\'s words', async () => {
  for (const [width, agentMode] of [[1280, 'none'], [1280, 'normal'], [640, 'none']]) {
    await withConsole({ state: idleState({ agentMode }), view: { width, height: 800 } }, async (page, phone) => {
      const firstCard = () => page.locator('#view-call .card').first().boundingBox();
      await waitFor(async () => (await text(page, '#badge-conn')) === '已连接', 10000, 'connected');
      const idle = await firstCard();
      phone.push('call.incoming', { callId: 'c1', call: call({ direction: 'incoming', state: 'ringing' }) });
      await waitFor(() => page.isVisible('#callbar button[data-key=answer]'), 5000, 'the ringing bar');
      assert.equal((await firstCard()).y, idle.y, `${width} ${agentMode}: ringing moved the page`);
      phone.push('call.established', { callId: 'c1', call: call() });
      phone.push('call.panel', callPanel('talking', [leg('1002', '')]));
      await waitFor(() => page.isVisible('#callbar button[data-key=hangup]'), 5000, 'the talking bar');
      assert.equal((await firstCard()).y, idle.y, `${width} ${agentMode}: the call moved the page`);
      if (width === 1280 && agentMode === 'none') await shot(page, 'no-jump-talking');
      phone.push('call.failed', { callId: 'c1', reason: '404 Not Found', reasonText: '404 号码不存在', missed: false, ctiManaged: false });
      await waitFor(() => page.isHidden('#callbar'), 5000, 'the bar gone');
      assert.equal((await firstCard()).y, idle.y, `${width} ${agentMode}: the end moved the page`);
      await waitFor(async () => (await toasts(page)).includes('呼叫失败：404 号码不存在'), 5000, 'the failure in the phone\'s words');
    });
  }
});
