// A small application against the SDK's and the loader's declarations,
// checked by `tsc --strict`. The @ts-expect-error lines must stay errors:
// they prove the declarations are typed, not `any`.

import SipPhoneSDK, {
  type SipCall,
  type SipCallLogPage,
  type SipPhoneError,
  type SipState,
  type SipVideoSubscription,
} from '../../../src/wsapi/web/sdk/sip-phone-sdk';
import SipPhoneBootstrap, { type SipPhoneFacade } from '../../../src/wsapi/web/sdk/sip-phone-bootstrap';

function showCall(call: SipCall): string {
  const talk = call.answeredAt > 0 ? Math.round((Date.now() - call.answeredAt) / 1000) : 0;
  return `${call.direction} ${call.remote} ${call.state} video=${call.video.enabled} talk=${talk}s`;
}

async function direct(): Promise<void> {
  const phone = new SipPhoneSDK({ url: 'ws://127.0.0.1:8765/ws', reconnectDelay: 1000 });
  phone.on('call.established', (d) => console.log(d.callId)).on('disconnected', (d) => console.log(d.code, d.reason));
  phone.on('*', (e) => console.log(e.event, e.data));
  phone.on('call.terminated', (d) => console.log(d.reason === 'lost', d.missed, d.call?.remote));
  phone.on('call.muted', (d) => console.log(d.muted, d.error ?? ''));
  // @ts-expect-error an event the phone does not send (typos included)
  phone.on('call.establised', (d) => console.log(d));
  await phone.connect();
  const state: SipState = await phone.getState();
  state.calls.forEach((c) => console.log(showCall(c)));
  console.log(state.register.state === 'registered', phone.httpBase, phone.connected);
  const { callId } = await phone.dial('1002', { name: '客户' });
  await phone.sendDTMF(5);
  await phone.hangup();
  const page: SipCallLogPage = await phone.queryCallLog({ remote: '1002', limit: 20 });
  console.log(callId, page.records[0]?.startedAt ?? 0, page.hasMore);
  const video = document.createElement('video');
  const sub: SipVideoSubscription = await phone.subscribeVideo({
    remote: { el: video, fps: 15, onStats: (s) => console.log(s.fps, s.kbps) },
  });
  const t = await sub.rotate('local');
  console.log(t.local.rotation, sub.transforms().remote.mirror);
  await phone.ctiAction('consult', '1001');
  await phone.addConferenceMembers(['1003', '1004']);
  const cfg = await phone.getConfig();
  const saved = await phone.setAccount({ enabled: true, server: cfg.account.server, password: 'x' });
  console.log(saved.passwordSet, (await phone.setVideoConfig({ fps: 15 })).cameraId === cfg.video.cameraDisabled);
  const started = await phone.startUpdate();
  const check = await phone.checkUpdateNow();
  console.log(started.phase, check.upToDate, check.text, (await phone.applyUpdate()).applying);
  try {
    await phone.setUpdateConfig({ intervalMinutes: 30 });
  } catch (e) {
    const err = e as SipPhoneError;
    console.log(err.code, err.message);
  }
  // @ts-expect-error a target is a string
  await phone.dial(1002);
  // @ts-expect-error no such option
  new SipPhoneSDK({ reconnectDelay: '3s' });
  // @ts-expect-error the state is read-only
  phone.connected = true;
  phone.destroy();
}

function viaLoader(): SipPhoneFacade {
  const phone = SipPhoneBootstrap.connect({
    sipUri: 'sip://1001:secret@127.0.0.1:5060',
    onClient: (p, build) => console.log(build.version, build.buildTime, p.connected),
    onLaunchBlocked: (info) => console.log(info.reason === 'no_user_gesture', info.uri),
    onError: (e) => console.log(e.code === 'origin_not_allowed', e.message),
    // another phone than the one this page found: offered to the user, not taken
    onOtherPhone: (other) => console.log(other.httpBase, other.instanceId, other.slot ?? 0),
    logger: (m) => console.log(m),
    unregisterOnDisconnect: true,
  });
  phone.on('call.incoming', (d) => console.log(d.callId)).on('disconnected', (d) => console.log(d.code));
  void phone.ready.then((p) => p.dial('1002'));
  // the SDK's methods, typed on the facade (they reject until it is loaded)
  void phone.getState().then((s: SipState) => s.calls.length);
  void phone.subscribeVideo({ remote: document.createElement('video') }).then((s) => s.rotate());
  console.log(phone.connected, phone.httpBase);
  // @ts-expect-error a target is a string, on the facade as well
  void phone.dial(1002);
  // @ts-expect-error the facade has no member the SDK lacks
  void phone.dail('1002');
  // @ts-expect-error the state is read-only
  phone.connected = true;
  const launched: boolean = SipPhoneBootstrap.launchFromGesture();
  console.log(launched, SipPhoneBootstrap.RESTART_CLOSE_CODE === 4409, phone.videoSubscribed);
  void SipPhoneBootstrap.ensurePhone({ url: 'ws://127.0.0.1:8766/ws' }).then((f) => console.log(f.httpBase));
  // @ts-expect-error a launch link is a string
  SipPhoneBootstrap.setLaunchUri(5060);
  return phone;
}

// The plain-script globals.
const fromWindow: typeof SipPhoneSDK = window.SipPhoneSDK;
void window.SipPhoneBootstrap.probePhone('http://127.0.0.1:8765').then((r) => r.kind === 'phone' && r.version);
void direct;
void viaLoader;
void fromWindow;
