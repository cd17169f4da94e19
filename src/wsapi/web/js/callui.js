/*
 * callui.js: what the call bar and the call card show of the current call:
 * the status text, the party rows with their buttons, the panel controls,
 * and the rule that only one call-centre command runs at a time. Both
 * places draw the same descriptions with `button`, so a redraw in one never
 * disagrees with the other.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var dom = SipApp.dom;
  var el = dom.el;
  var store = SipApp.store;
  var ui = SipApp.ui;
  var util = SipApp.util;
  var display = SipApp.display;

  function sdk() {
    return store.sdk;
  }

  // ---- one call-centre command at a time ----
  var inflight = null;

  // Runs fn (returning a promise) as the one call-centre command of the
  // page, under the control key `key`; toasts okText on success and the
  // error text (unless offline) on failure, then has every button rebuilt.
  function runCTI(key, fn, okText) {
    if (inflight) {
      ui.toast('上一个操作尚未完成');
      return Promise.resolve(false);
    }
    inflight = key;
    store.emit('ctiBusy', key);
    return util.attempt(fn).then(
      function () {
        if (okText) ui.toast(okText, 'ok');
        return true;
      },
      function (e) {
        util.reportActionError(e);
        return false;
      }
    ).then(function (ok) {
      inflight = null;
      store.emit('ctiBusy', null);
      return ok;
    });
  }

  function busyKey() {
    return inflight;
  }

  // A plain request the user asked for: its error is toasted, offline as
  // "未连接软电话，" and notDone. Resolves the answer, or undefined when it
  // failed.
  function plain(fn, okText, notDone) {
    return util.attempt(fn).then(
      function (r) {
        if (okText) ui.toast(okText, 'ok');
        return r;
      },
      function (e) {
        util.reportActionError(e, '', notDone);
        return undefined;
      }
    );
  }

  // ---- state helpers ----
  function panels() {
    var p = store.state.panel || {};
    return { call: p.callPanel || null, conf: p.conferencePanel || null };
  }

  function ctiOf(call) {
    return (call && call.cti) || {};
  }

  function isConsult(cti) {
    return cti.talkState === 'consult' || !!cti.consultInProgress;
  }

  function isThreeWay(cti) {
    return cti.talkState === 'threeWay' || cti.talkState === 'three-way';
  }

  function isMonitor(cti) {
    return cti.talkState === 'monitor';
  }

  function isConference(cti) {
    return cti.talkState === 'conference';
  }

  // An outgoing call whose far end said it rings (a "call.ringing" came).
  function farEndRinging(call) {
    return !!call && call.state === 'ringing' && call.direction !== 'incoming' && !!call.id && store.state.farRinging === call.id;
  }

  // The status line of the current call.
  function displayStatus(call) {
    var pp = panels();
    // The phone's own two-party panel is not redrawn for a hold, and it
    // knows nothing of the far end's ringing: the call says both.
    if (!pp.conf && (!pp.call || pp.call.state === 'talking') && call && call.state === 'established' && call.muted)
      return '通话保持中';
    if (farEndRinging(call) && (!pp.call || pp.call.state === 'dialing')) return '振铃中';
    if (pp.call && pp.call.title) return pp.call.title;
    var cti = ctiOf(call);
    if (isConsult(cti)) {
      if (cti.consultPhase === 'talking') return '咨询通话中';
      if (cti.consultPhase === 'ringing') return '咨询振铃中';
      return '咨询呼叫中';
    }
    if (isThreeWay(cti)) return '三方通话中';
    if (isMonitor(cti)) return cti.monitorPhase === 'whisper' || cti.monitorPhase === 'whispering' ? '监听耳语中' : '监听中';
    if (isConference(cti)) return '会议中';
    if (call && call.state === 'ringing') {
      return call.direction === 'incoming' || cti.callPhase === 'ringing' ? '振铃中' : '呼叫中';
    }
    if (call && call.state === 'established') return '通话中';
    if (cti.callPhase === 'ringing') return '振铃中';
    if (cti.callPhase === 'talking') return '通话中';
    return '呼叫中';
  }

  // The icon before the status line: what kind of call this is.
  function statusIcon(call) {
    var cti = ctiOf(call);
    if (isConsult(cti)) return 'consult';
    if (isThreeWay(cti)) return 'threeway';
    if (isMonitor(cti)) return 'monitor';
    if (isConference(cti) || panels().conf) return 'conference';
    if (call && call.state === 'ringing') return call.direction === 'incoming' ? 'callIn' : 'callOut';
    if (call && call.state === 'established' && call.muted) return 'pause';
    return 'phone';
  }

  // This agent leads a consultation. A server's panel says so by its call
  // mode; the panel the phone derives itself names no mode, and its
  // consultation states are only ever those of the agent who consults.
  function leadsConsult(cp) {
    if (!cp) return false;
    var mode = String(cp.callMode || '').trim().toLowerCase();
    if (mode !== 'consult' && !(mode === '' && /^consult-/.test(cp.state || ''))) return false;
    if (cp.owner) return display.isSelf(cp.owner);
    return (cp.callList || []).some(function (l) { return l && String(l.callType || '').trim().toLowerCase() === 'consult'; });
  }

  // This agent started the three-way call.
  function startedThreeWay(cp, call) {
    if (cp && cp.owner) return display.isSelf(cp.owner);
    var cti = ctiOf(call);
    return !!cti.owner && display.isSelf(cti.owner);
  }

  var LEG_STATE = { incoming: '来电', dialing: '拨号中', ringing: '振铃中', talking: '通话中', holding: '保持中' };

  function memberFlags(state) {
    var parts = String(state || '').split('+');
    return {
      phase: parts[0] || '',
      vmuted: parts.indexOf('vmuted') >= 0,
      muted: parts.indexOf('muted') >= 0,
      deafened: parts.indexOf('deafened') >= 0
    };
  }

  function memberDialling(phase) {
    return phase === 'dialing' || phase === 'ringing' || phase === 'calling';
  }

  function videoNegotiated(call) {
    return !!(call && call.video && call.video.negotiated);
  }

  // Conference rows from the held conference panel.
  function conferenceRows(conf, call) {
    var owner = conf.owner || '';
    var hostMember = null;
    (conf.memberList || []).forEach(function (m) {
      if (!hostMember && m && (m.owner || (owner && display.sameNumber((m.member || {}).number, owner)))) hostMember = m;
    });
    var hostNumber = hostMember ? (hostMember.member || {}).number : owner;
    var selfHost = !!hostNumber && display.isSelf(hostNumber);
    var seen = {};
    var rows = [];
    (conf.memberList || []).forEach(function (m) {
      if (!m) return;
      var p = m.member || {};
      var key = display.norm(p.number);
      if (key && seen[key]) return;
      seen[key] = true;
      var isHost = m === hostMember;
      var f = memberFlags(m.state);
      var row = { number: p.number || '', name: p.name || '', note: p.note || '', host: isHost, buttons: [] };
      var num = p.number || '';
      if (!isHost && memberDialling(f.phase)) {
        if (selfHost) row.buttons.push(withIcon(ctiButton('cancel:' + key, '取消呼叫', function () { return sdk().removeConferenceMembers([num]); }, null, 'danger'), 'close'));
      } else {
        if (selfHost && !isHost)
          row.buttons.push(withIcon(ctiButton('remove:' + key, '移除成员', function () { return sdk().removeConferenceMembers([num]); }, null, 'danger'), 'removeCircle'));
        var toggles = [];
        if (videoNegotiated(call)) toggles.push(['vmute', f.vmuted, '禁视频', '取消禁视频', 'setConferenceMemberVideoMuted']);
        toggles.push(['mute', f.muted, '禁音', '取消禁音', 'setConferenceMemberMuted']);
        toggles.push(['deaf', f.deafened, '禁听', '取消禁听', 'setConferenceMemberDeafened']);
        toggles.forEach(function (t) {
          var on = t[1];
          var b = ctiButton(t[0] + ':' + key, on ? t[3] : t[2], function () { return sdk()[t[4]](num, !on); });
          b.on = on;
          b.readOnly = !selfHost;
          row.buttons.push(b);
        });
      }
      rows.push(row);
    });
    return rows;
  }

  // The party rows of the current call.
  function displayRows(call) {
    var pp = panels();
    var rows = [];
    var seen = {};
    function add(row) {
      var key = display.norm(row.number);
      if (!row.arrow) {
        if (key && display.isSelf(row.number)) return;
        if (key && seen[key]) return;
        if (key) seen[key] = true;
      }
      rows.push(row);
    }
    if (pp.conf) return conferenceRows(pp.conf, call);
    if (pp.call) {
      var cp = pp.call;
      var legs = (cp.callList || []).filter(Boolean);
      if (cp.state === 'monitoring' || cp.state === 'whispering') {
        var first = legs[0] || {};
        add({ arrow: true, number: (first.peer || {}).number || '', name: (first.peer || {}).name || '',
              to: (first.target || {}).number || '', toName: (first.target || {}).name || '', buttons: [] });
        return rows;
      }
      var leads = leadsConsult(cp);
      var threeOwner = cp.state === 'three-way' && startedThreeWay(cp, call);
      legs.forEach(function (l, i) {
        var peer = l.peer || {};
        var num = peer.number || '';
        var row = { number: num, name: peer.name || '', note: peer.note || '', buttons: [] };
        if (i === 0 && l.skillGroup) row.tag = l.skillGroup;
        if (leads && i > 0) {
          if (!row.note) row.note = LEG_STATE[l.callStatus] || '';
          row.buttons.push(withIcon(ctiButton('finishConsult', cp.state === 'consult-talking' ? '结束咨询' : '取消咨询', function () { return sdk().finishConsult(); }, null, 'danger'), 'stop'));
        }
        if (threeOwner) {
          row.buttons.push(withIcon(ctiButton('exit:' + display.norm(num), '强制挂断', function () { return sdk().exitThreeWay(num); }, null, 'danger'), 'hangup'));
        }
        add(row);
      });
      return rows;
    }
    if (!call) return rows;
    var cti = ctiOf(call);
    // As the history shows a peer: the name the call-centre server or the
    // dial gave, else the address book's name and note for the number, and
    // the caller's SIP display name only for a number the book does not hold.
    var remote = { number: call.remote || '', name: call.peerName || (call.contact ? call.contact.name : call.remoteName) || '',
                   note: (call.contact && call.contact.note) || '', buttons: [] };
    if (isConsult(cti)) {
      add(remote);
      if (cti.consultee) {
        var phase = cti.consultPhase === 'talking' ? '通话中' : cti.consultPhase === 'ringing' ? '振铃中' : '拨号中';
        add({ number: cti.consultee, name: cti.consulteeName || '', note: phase,
              buttons: [withIcon(ctiButton('finishConsult', '结束咨询', function () { return sdk().finishConsult(); }, null, 'danger'), 'stop')] });
      }
      return rows;
    }
    if (isThreeWay(cti)) {
      var owner = !!cti.owner && display.isSelf(cti.owner);
      [[cti.firstParty, cti.firstPartyName], [cti.secondParty, cti.secondPartyName], [cti.thirdParty, cti.thirdPartyName]].forEach(function (p) {
        if (!p[0]) return;
        var num = p[0];
        add({ number: num, name: p[1] || '', note: '',
              buttons: owner ? [withIcon(ctiButton('exit:' + display.norm(num), '强制挂断', function () { return sdk().exitThreeWay(num); }, null, 'danger'), 'hangup')] : [] });
      });
      return rows;
    }
    if (isMonitor(cti)) {
      add({ arrow: true, number: cti.callerNo || cti.monitor || '', name: cti.callerName || cti.monitorName || '',
            to: cti.calledNo || cti.target || '', toName: cti.calledName || cti.targetName || '', buttons: [] });
      return rows;
    }
    if (isConference(cti)) {
      var members = (cti.members || []).map(function (m) {
        return { member: { number: m.telNo, name: m.displayName || '' }, owner: !!cti.owner && display.sameNumber(m.telNo, cti.owner), state: m.state };
      });
      return conferenceRows({ owner: cti.owner || '', memberList: members }, call);
    }
    add(remote);
    return rows;
  }

  // ---- controls ----
  // A button description: {key, label, img (a picture) or icon (an inline
  // icon), cls, run(ev), cti, on (two-state: true or false), readOnly}.
  function ctiButton(key, label, fn, okText, cls, img) {
    return {
      key: key,
      label: label,
      cls: cls,
      img: img,
      cti: true,
      run: function () { return runCTI(key, fn, okText); }
    };
  }

  function plainButton(key, label, fn, cls, img) {
    return { key: key, label: label, cls: cls, img: img, run: fn };
  }

  function withIcon(d, icon) {
    d.icon = icon;
    return d;
  }

  function openDial(mode) {
    var f = function (ev) {
      var pt = ui.pointOf(ev);
      SipApp.dialpad.open(mode, pt.x, pt.y, ev && ev.currentTarget && ev.currentTarget.parentNode);
    };
    return f;
  }

  function opener(d) {
    d.opens = true;
    return d;
  }

  // The global buttons of the call card and the call bar, in order.
  function panelControls(call) {
    var pp = panels();
    var cp = pp.call;
    var conf = pp.conf;
    var agent = store.state.agent || {};
    var out = [];
    var ringingIn = call && call.state === 'ringing' && call.direction === 'incoming';
    if (ringingIn || (cp && cp.state === 'incoming')) {
      out.push(plainButton('answer', '接听', function () { return plain(function () { return sdk().answer(); }); }, 'good', 'phone-out'));
      if (call && call.hasVideo)
        out.push(plainButton('answerVideo', '视频接听', function () { return plain(function () { return sdk().answer({ video: true }); }); }, 'good', 'video-out'));
      out.push(withIcon(plainButton('reject', '拒接', function () { return plain(function () { return sdk().hangup(); }); }, 'danger'), 'block'));
      return out;
    }
    if (!cp && !conf) return out;
    var st = cp ? cp.state : '';
    var inConf = !!conf;
    var leads = leadsConsult(cp);
    if (inConf || ['talking', 'consult-talking', 'three-way', 'monitoring', 'whispering'].indexOf(st) >= 0) {
      out.push(withIcon(opener(plainButton('dtmf', '按键', function (ev) {
        var pt = ui.pointOf(ev);
        SipApp.dialpad.openDtmf(pt.x, pt.y, ev && ev.currentTarget && ev.currentTarget.parentNode);
      })), 'dialpad'));
    }
    if (agent.online && !inConf && st === 'talking' && (!cp.callMode || cp.callMode === 'normal')) {
      out.push(opener(plainButton('consult', '咨询', openDial('consult'), null, 'consult')));
      out.push(opener(plainButton('transfer', '转移', openDial('transfer'), null, 'transfer')));
      out.push(ctiButton('conference', '会议', function () { return sdk().addConferenceMembers([]); }, null, null, 'conference'));
    }
    if (agent.online && leads && st === 'consult-talking') {
      out.push(ctiButton('consultThreeWay', '三方通话', function () { return sdk().consultThreeWay(); }, null, null, 'threeway'));
      out.push(ctiButton('consultTransfer', '咨询转移', function () { return sdk().consultTransfer(); }, null, null, 'consult-transfer'));
    }
    if (st === 'monitoring')
      out.push(ctiButton('whisper', '耳语', function () { return sdk().whisper(); }, null, null, 'whisper'));
    if (st === 'whispering')
      out.push(ctiButton('whisper', '监听', function () { return sdk().stopWhisper(); }, null, null, 'monitor'));
    if (st === 'monitoring' || st === 'whispering') {
      out.push(ctiButton('intervene', '插话', function () { return sdk().intervene(); }, null, null, 'intervene'));
      out.push(ctiButton('intercept', '强拦', function () { return sdk().intercept(); }, null, null, 'intercept'));
    }
    if (inConf && conferenceOwnerIsSelf(conf)) {
      out.push(opener(plainButton('addMember', '添加成员', openDial('conference'), null, 'add-member')));
      out.push(ctiButton('finishConference', '结束会议', function () { return sdk().finishConference(); }, null, 'danger', 'end-conference'));
    }
    if (st === 'talking' && !inConf) {
      // two-state: on while the call is held
      var held = !!(call && call.muted);
      var hold = held
        ? withIcon(plainButton('hold', '取消保持', function () { return plain(function () { return sdk().unhold(); }); }), 'replay')
        : withIcon(plainButton('hold', '保持', function () { return plain(function () { return sdk().hold(); }); }), 'pause');
      hold.on = held;
      out.push(hold);
    }
    if (!leads) {
      var label = inConf ? '退出会议' : st === 'three-way' ? '退出三方' : st === 'monitoring' || st === 'whispering' ? '结束监听' : '挂断';
      var hang = plainButton('hangup', label, function () { return plain(function () { return sdk().hangup(); }); }, 'danger', inConf ? 'exit-conference' : null);
      out.push(withIcon(hang, st === 'monitoring' || st === 'whispering' ? 'stop' : 'hangup'));
    }
    return out;
  }

  function conferenceOwnerIsSelf(conf) {
    if (!conf) return false;
    if (conf.owner) return display.isSelf(conf.owner);
    return (conf.memberList || []).some(function (m) { return m && m.owner && display.isSelf((m.member || {}).number); });
  }

  // ---- drawing ----
  // A <button> for a description; a call-centre command in flight under the
  // same key shows the spinner and is disabled.
  function button(d) {
    var b = el('button', { type: 'button', class: 'btn small' + (d.cls ? ' ' + d.cls : ''), dataset: { key: d.key } });
    if (d.on === true || d.on === false) SipApp.icons.mark(b, d.on);
    if (d.opens) b.setAttribute('data-opens-dialog', '1');
    if (d.key === inflight && d.cti) {
      b.appendChild(el('span', { class: 'spin', 'aria-hidden': 'true' }));
      b.disabled = true;
    } else if (d.img) {
      b.appendChild(el('img', { src: '/img/' + d.img + '.png', alt: '' }));
    } else if (d.icon) {
      b.appendChild(SipApp.icons.svg(d.icon));
    }
    b.appendChild(document.createTextNode(d.label));
    if (d.readOnly) {
      b.disabled = true;
      b.title = '仅主持人可操作';
    } else {
      b.addEventListener('click', function (ev) { d.run(ev); });
    }
    return b;
  }

  // One party row: number, name, note, tag, host mark and its buttons.
  function partyRow(r) {
    var row = el('div', { class: 'party' });
    if (r.host) row.appendChild(el('img', { class: 'host', src: '/img/host.png', alt: '主持人', title: '主持人' }));
    if (r.arrow) {
      row.appendChild(el('span', { class: 'party-number' }, r.number || '—'));
      if (r.name) row.appendChild(el('span', { class: 'party-name' }, r.name));
      row.appendChild(el('span', { class: 'arrow', title: '→', 'aria-label': '→' }, SipApp.icons.svg('arrow')));
      row.appendChild(el('span', { class: 'party-number' }, r.to || '—'));
      if (r.toName) row.appendChild(el('span', { class: 'party-name' }, r.toName));
      return row;
    }
    row.appendChild(el('span', { class: 'party-number', title: r.number || null }, r.number || '—'));
    if (r.name && r.name !== r.number) row.appendChild(el('span', { class: 'party-name', title: r.name }, r.name));
    if (r.note) row.appendChild(el('span', { class: 'party-note', title: r.note }, r.note));
    if (r.tag) row.appendChild(el('span', { class: 'tag', title: r.tag }, r.tag));
    if (r.buttons && r.buttons.length) {
      var bs = el('span', { class: 'party-buttons' });
      r.buttons.forEach(function (d) { bs.appendChild(button(d)); });
      row.appendChild(bs);
    }
    return row;
  }

  SipApp.callui = {
    runCTI: runCTI,
    busyKey: busyKey,
    plain: plain,
    displayStatus: displayStatus,
    statusIcon: statusIcon,
    displayRows: displayRows,
    panelControls: panelControls,
    leadsConsult: leadsConsult,
    button: button,
    partyRow: partyRow,
    legStateText: function (s) { return LEG_STATE[s] || ''; }
  };
})();
