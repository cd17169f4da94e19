// Type declarations of sip-phone-sdk.js, the browser client of the phone's
// web control protocol. The records mirror the JSON the phone sends.

export type SipRegisterStateName = 'registering' | 'registered' | 'failed' | 'unregistered';
export type SipCallStateName = 'ringing' | 'established' | 'terminated';
export type SipVideoChannelName = 'remote' | 'local';

export interface SipVideoState {
  negotiated: boolean;
  enabled: boolean;
  previewOn: boolean;
  sending: boolean;
  width: number;
  height: number;
}

export interface SipContactInfo {
  name: string;
  note: string;
  starred: boolean;
}

export interface SipCTIConferenceMember {
  telNo: string;
  displayName?: string;
  state: string;
  skillGroup?: string;
}

export interface SipCTIState {
  talkState: string;
  consultInProgress?: boolean;
  consulter?: string;
  consulterName?: string;
  consultee?: string;
  consulteeName?: string;
  consultPhase?: string;
  owner?: string;
  ownerName?: string;
  firstParty?: string;
  firstPartyName?: string;
  secondParty?: string;
  secondPartyName?: string;
  thirdParty?: string;
  thirdPartyName?: string;
  monitor?: string;
  monitorName?: string;
  target?: string;
  targetName?: string;
  monitorPhase?: string;
  callerNo?: string;
  callerName?: string;
  calledNo?: string;
  calledName?: string;
  ravuCallId?: string;
  callPhase?: string;
  agent?: string;
  agentName?: string;
  skillGroup?: string;
  confId?: string;
  members?: SipCTIConferenceMember[];
}

export interface SipCall {
  id: string;
  direction: 'incoming' | 'outgoing';
  remote: string;
  remoteName: string;
  peerName?: string;
  consult?: boolean;
  state: SipCallStateName;
  /**
   * The call is on hold (hold() / unhold(); "call.muted" tells each change).
   * The microphone and the speaker have micMuted and speakerMuted.
   */
  muted: boolean;
  autoAnswer?: boolean;
  micMuted: boolean;
  speakerMuted: boolean;
  micGain: number;
  speakerVolume: number;
  hasVideo: boolean;
  video: SipVideoState;
  contact?: SipContactInfo;
  cti: SipCTIState;
  /** when the call was answered, in milliseconds since 1970 (the call
   * history's answeredAt); 0 until it is answered. A talk timer counts from
   * it, also on a page loaded during the call. */
  answeredAt: number;
}

export interface SipRegistrarStatus {
  server: string;
  domain?: string;
  ok: boolean;
  reason?: string;
}

export interface SipRegisterState {
  state: SipRegisterStateName;
  account: string;
  reason: string;
  registrars?: SipRegistrarStatus[];
}

export interface SipVideoTransform {
  rotation: number;
  mirror: boolean;
}

export interface SipVideoTransforms {
  remote: SipVideoTransform;
  local: SipVideoTransform;
}

export interface SipUpdateInfo {
  version: string;
  url: string;
  sha256?: string;
  notes?: string;
  os?: string;
  arch?: string;
  force?: boolean;
}

export interface SipUpdateConfig {
  url: string;
  appId: string;
  intervalMinutes: number;
  prerelease: boolean;
}

export interface SipUpdateStatus {
  phase: 'idle' | 'available' | 'downloading' | 'ready' | 'failed';
  info: SipUpdateInfo;
  host?: string;
  downloaded?: number;
  total?: number;
  progress?: number;
  waitingCall?: boolean;
  error?: string;
}

/** The answer of checkUpdateNow(). */
export interface SipUpdateCheck {
  /** no update site configured: nothing was asked */
  skipped: boolean;
  upToDate: boolean;
  latestVersion: string;
  /** a new release was offered to the user by this check */
  notified: boolean;
  /** the updater's word for not offering a release, or empty */
  reason: string;
  /** one line in Chinese */
  text: string;
  currentVersion: string;
}

export interface SipState {
  version: string;
  os: string;
  arch: string;
  buildTime?: string;
  register: SipRegisterState;
  /**
   * The calls the phone knows: the live one (state "ringing" or
   * "established"), if any, and up to five that ended lately (state
   * "terminated"), oldest first. A page that wants the current call takes
   * the last one that is not terminated.
   */
  calls: SipCall[];
  update?: SipUpdateStatus;
  autoAnswer: boolean;
  video: SipVideoTransforms;
  updateConfig: SipUpdateConfig;
  updatePrimarySite?: string;
  recentDial: string[] | null;
  instance: number;
  agentMode?: string;
}

export interface SipAgentState {
  displayName: string;
  agentMode: string;
  isBusy: boolean;
  isWork: boolean;
  isLeave: boolean;
  phoneStatus: string;
  agentStatus: string;
}

export interface SipAgent {
  agent: string;
  displayName: string;
  acd: string;
  agentMode: string;
  agentStatus: string;
}

export interface SipCTIActionResult {
  action: string;
  seq: string;
  data?: unknown;
}

export interface SipPanelParty {
  number: string;
  name?: string;
  note?: string;
}

export interface SipCallPanelLeg {
  callerNo: string;
  calledNo: string;
  peer: SipPanelParty;
  intercom: boolean;
  skillGroup: string;
  callType: string;
  callStatus: string;
  /** Unix milliseconds, as are the two below (0: not known) */
  startTime: number;
  ringingTime: number;
  offhookTime: number;
  target?: SipPanelParty;
}

export interface SipCallPanel {
  callId: string;
  agent: string;
  callType: string;
  callMode: string;
  owner?: string;
  state: string;
  /** Unix milliseconds */
  startTime: number;
  failCause?: string;
  title: string;
  callList: SipCallPanelLeg[] | null;
}

export interface SipConferenceMemberPanel {
  member: SipPanelParty;
  intercom: boolean;
  owner: boolean;
  state: string;
  /** Unix milliseconds: when the member joined or was first seen */
  timestamp: number;
}

export interface SipConferencePanel {
  confId: string;
  owner: string;
  memberList: SipConferenceMemberPanel[];
}

export interface SipCallPanelState {
  callPanel: SipCallPanel | null;
  conferencePanel: SipConferencePanel | null;
}

export interface SipContactJSON {
  number: string;
  name: string;
  note: string;
  starred: boolean;
  updatedAt?: string;
}

/**
 * A contact as saved: the phone keeps the first 256 characters of the
 * number, the name and the note; a save's answer names what it cut.
 */
export interface SipContactInput {
  number: string;
  name?: string;
  note?: string;
  starred?: boolean;
}

export interface SipContactImportResult {
  added: number;
  updated: number;
  skipped: number;
  total?: number;
  filename?: string;
}

export interface SipContactList {
  count: number;
  total: number;
  contacts: SipContactJSON[];
}

export interface SipCallRecord {
  callId: string;
  direction: 'incoming' | 'outgoing';
  remote: string;
  remoteName: string;
  displayName: string;
  /** milliseconds since 1970; 0 when it did not happen */
  startedAt: number;
  answeredAt: number;
  endedAt: number;
  hasVideo: boolean;
  missed: boolean;
  reason: string;
  contact?: SipContactInfo;
}

export interface SipCallLogPage {
  records: SipCallRecord[];
  total: number;
  hasMore: boolean;
}

export interface SipAudioDevice {
  id: string;
  name: string;
}

export interface SipVideoDevice {
  id: string;
  name: string;
}

export interface SipAudioDevices {
  mics: SipAudioDevice[];
  speakers: SipAudioDevice[];
  ready: boolean;
  preprocessSupported: boolean;
}

export interface SipVideoDevices {
  cameras: SipVideoDevice[];
  supported: boolean;
  cameraSupported: boolean;
}

export interface SipAudioConfig {
  micId: string;
  speakerId: string;
  ringSpeakerId: string;
  aec: boolean;
  ns: boolean;
  agc: boolean;
  ready?: boolean;
  preprocessSupported?: boolean;
}

export interface SipVideoConfig {
  enabled?: boolean;
  disabled: boolean;
  cameraId: string;
  cameraName: string;
  width: number;
  height: number;
  fps: number;
  bitrateKbps: number;
  supported?: boolean;
  cameraSupported?: boolean;
  /** the `cameraId` that means "no camera" (always "disabled"); a camera is
   * switched off when `cameraId` equals it */
  cameraDisabled?: string;
}

export interface SipLogConfig {
  level: string;
  dir: string;
  file: boolean;
  console: boolean;
  sipTrace: boolean;
}

export interface SipSlave {
  server: string;
  port: number;
  domain: string;
}

export interface SipAccountSnapshot {
  enabled: boolean;
  server: string;
  port: number;
  expires: number;
  ctiHeartbeat: number;
  rport: boolean;
  stunEnabled: boolean;
  stunServer: string;
  proxy: string;
  transport: string;
  tlsVerify: boolean;
  srtp: string;
  domain: string;
  publicIP: string;
  account: string;
  authUser: string;
  displayName: string;
  slaves?: SipSlave[];
  preferPrimary: boolean;
  passwordSet: boolean;
}

export type SipAccountPatch = Partial<Omit<SipAccountSnapshot, 'passwordSet'>> & {
  password?: string;
  /** forget the stored password */
  clearPassword?: boolean;
};

export interface SipAppConfig {
  version: string;
  os: string;
  arch: string;
  account: SipAccountSnapshot;
  audio: SipAudioConfig;
  video: SipVideoConfig;
  log: SipLogConfig;
  /**
   * `token` goes to pages on this machine only; `allowedOrigins` only to the
   * phone's own console (and programs that send no Origin).
   */
  ws: { port: number; actualPort: number; allowRemote: boolean; token?: string; allowedOrigins?: string[] };
  update: SipUpdateConfig;
  autoStart: boolean;
}

export interface SipVideoStats {
  fps: number;
  kbps: number;
  width: number;
  height: number;
}

export interface SipVideoParams {
  maxWidth: number;
  maxHeight: number;
  fps: number;
  quality: number;
}

export interface SipVideoChannelOptions {
  el: HTMLVideoElement;
  maxWidth?: number;
  maxHeight?: number;
  fps?: number;
  quality?: number;
  onStats?: (stats: SipVideoStats) => void;
}

export type SipVideoChannel = HTMLVideoElement | SipVideoChannelOptions;

export interface SipVideoSubscribeOptions {
  remote: SipVideoChannel;
  local?: SipVideoChannel;
  maxWidth?: number;
  maxHeight?: number;
  fps?: number;
  quality?: number;
  keepWindow?: boolean;
  onStats?: (stats: SipVideoStats) => void;
}

export interface SipVideoSubscription {
  remote: SipVideoParams;
  local?: SipVideoParams;
  keepWindow: boolean;
  call: SipCall | null;
  rotate(channel?: SipVideoChannelName): Promise<SipVideoTransforms>;
  mirror(channel?: SipVideoChannelName): Promise<SipVideoTransforms>;
  clear(): void;
  /** the known transforms (the answer's, then every change) */
  transforms(): SipVideoTransforms;
}

export interface SipVideoFrame {
  channel: SipVideoChannelName;
  seq: number;
  blob: Blob;
  size: number;
}

/**
 * The code of a failure, one per cause. From the phone: "invalid_params" (a
 * parameter missing, of the wrong type, unknown to a settings patch or out
 * of range, a file with no usable contact, or a message that is not a JSON
 * object; the message names what), "not_ready" (no telephony yet),
 * "call_not_found", "video_unsupported" (the build has no video, or video
 * calls are off), "call_no_video" (the call is an audio call: video cannot be
 * switched on it), "update_not_newer", "update_busy" (a download is under
 * way), "update_not_available" (nothing offered to download),
 * "update_not_ready" (install asked before the download finished),
 * "contacts_unavailable", "calllog_unavailable", "audio_unavailable",
 * "config_unavailable" (the setting cannot be changed in this process, such
 * as autostart of a sandbox instance), "cti_busy", "cti_timeout",
 * "cti_failed", "cti_not_agent", "unknown_method", "forbidden" (an operation
 * only the phone's own console or a program on this machine may use: port,
 * remote access, restart, log folder, update site and application id,
 * allowed origins, update methods from another machine) and "internal". From
 * the SDK and the loader: "not_connected" (a request while there is no
 * connection; the message says why), "disconnected" (the connection closed
 * before the answer, whose result is unknown), "send_failed",
 * "connect_failed" (no phone found, or none to launch), "connect_timeout",
 * "origin_not_allowed" (the phone does not admit this page's origin and asks
 * nobody), "origin_pending" (the phone's user is being asked about it now),
 * "origin_refused" (the phone's user refused it; only the console's settings
 * can allow it), "sdk_load_failed", "destroyed", "closed" (the loader was
 * closed), "cancelled" (no file chosen), "unsupported" (no browser document)
 * and "http_error" (an HTTP route answered an error other than a refused
 * body).
 */
export type SipErrorCode =
  | 'invalid_params'
  | 'not_ready'
  | 'call_not_found'
  | 'video_unsupported'
  | 'call_no_video'
  | 'update_not_newer'
  | 'update_busy'
  | 'update_not_available'
  | 'update_not_ready'
  | 'contacts_unavailable'
  | 'calllog_unavailable'
  | 'audio_unavailable'
  | 'config_unavailable'
  | 'cti_busy'
  | 'cti_timeout'
  | 'cti_failed'
  | 'cti_not_agent'
  | 'unknown_method'
  | 'forbidden'
  | 'internal'
  | 'not_connected'
  | 'disconnected'
  | 'send_failed'
  | 'connect_failed'
  | 'connect_timeout'
  | 'origin_not_allowed'
  | 'origin_pending'
  | 'origin_refused'
  | 'sdk_load_failed'
  | 'destroyed'
  | 'closed'
  | 'cancelled'
  | 'unsupported'
  | 'http_error';

/** An error of a request: the phone's message and code, or the SDK's own. */
export interface SipPhoneError extends Error {
  code: SipErrorCode;
}

/** Who watches the call's video in web pages ("video.web"). */
export interface SipWebVideoState {
  /** some page wants the local or the remote picture */
  active: boolean;
  /** active, and some page did not ask to keep the desktop video window */
  hideWindow: boolean;
  local: boolean;
  remote: boolean;
  /** number of subscribed pages */
  viewers: number;
}

export interface SipPhoneSDKOptions {
  /** WebSocket address; "ws://<page host>/ws" on http(s) pages, else "ws://127.0.0.1:8765/ws" */
  url?: string;
  /** access token of a phone that allows remote pages */
  token?: string;
  /** "sip://" or "sips://" launch link: starts the phone once, logs in on every connection */
  sipUri?: string;
  unregisterOnDisconnect?: boolean;
  autoReconnect?: boolean;
  /**
   * milliseconds; 500 by default: the first wait after a close, doubled after
   * each attempt that does not open, at most 4000 ms (or this value when it is
   * larger), so that a phone that is back is found within 5 s
   */
  reconnectDelay?: number;
  autoAnswer?: boolean;
  updateUrl?: string;
  updateAppId?: string;
  updateIntervalMinutes?: number;
  updatePrerelease?: boolean;
}

/** The payload of the call events: the call as it stands, when still known. */
export interface SipCallEvent {
  callId: string;
  call?: SipCall;
}

export interface SipEventMap {
  connected: undefined;
  disconnected: { code: number; reason: string };
  'video.frame': SipVideoFrame;
  'system.state': SipState;
  'register.state': SipRegisterState;
  'call.dialing': SipCallEvent;
  'call.incoming': SipCallEvent;
  'call.ringing': SipCallEvent & { earlyMedia: boolean };
  'call.established': SipCallEvent;
  /** reason: the phone's ("local_hangup", "remote_hangup", "rejected",
   * "remote_cancel", "failed"), or the SDK's own "lost": a call this page
   * knew that the phone's state no longer lists as live once the page is
   * connected again (the phone stopped, crashed or restarted, or the call
   * ended while the connection was down); raised before that
   * "system.state", with the call as last known and missed false. */
  'call.terminated': SipCallEvent & { reason: string; missed: boolean };
  /** reason: the SIP status line or the phone's word; reasonText: the same
   * as the phone's desktop says it ("404 号码不存在", "486 对方忙"), any
   * other reason as it is */
  'call.failed': SipCallEvent & { reason: string; reasonText: string; missed: boolean; ctiManaged: boolean };
  'call.video': SipCallEvent;
  'call.audio': SipCallEvent;
  /** the call was put on hold (muted true) or taken off it (false); with
   * `error` when a hold or resume failed at the far end: `muted` is then
   * the state the call kept */
  'call.muted': { callId: string; muted: boolean; error?: string };
  'cti.state': SipCallEvent;
  'call.panel': SipCallPanelState;
  'cti.agent': SipAgentState;
  'cti.result': { seq: string; success: boolean; code: string; message: string; action?: string; data?: unknown };
  'cti.failed': { callId: string; kind: string; reason: string; message: string };
  'video.transform': SipVideoTransforms;
  'video.web': SipWebVideoState;
  'system.ready': { version: string };
  'system.config': { section: 'account' | 'audio' | 'video' | 'log' | 'ws' | 'autoStart'; values: unknown };
  'system.autoAnswer': { enabled: boolean };
  'system.updateConfig': SipUpdateConfig;
  'system.update': SipUpdateStatus;
  'update.status': SipUpdateStatus;
  'contact.changed': { action: string; total: number };
  'calllog.changed': { action: string; deleted: number };
  'audio.ready': { ready: boolean };
  '*': { event: string; data: unknown };
}

export type SipEventName = keyof SipEventMap;
export type SipEventHandler<K extends SipEventName> = (data: SipEventMap[K]) => void;

export declare class SipPhoneSDK {
  constructor(options?: SipPhoneSDKOptions);
  url: string;
  token: string;
  sipUri: string;
  unregisterOnDisconnect: boolean;
  autoReconnect: boolean;
  reconnectDelay: number;
  autoAnswer?: boolean;
  readonly connected: boolean;
  readonly httpBase: string;

  /**
   * Opens the connection. A page whose origin the phone does not admit is
   * refused with code "origin_not_allowed" ("origin_pending" while the
   * phone's user is being asked, "origin_refused" once refused there) and a
   * message starting
   * "此网页未获软电话允许"; the user allows the origin in the phone's
   * prompt "允许网页 … 控制软电话？" (named in the message only while it is
   * on the phone's screen) or in the console's settings
   * (http://127.0.0.1:PORT/settings, "允许的网页来源"), and the next attempt
   * connects without a restart. Once the user refused the page in that
   * prompt, the message says so ("软电话用户已拒绝此来源") and only the
   * settings can allow it. An absent phone gives "connect_failed", an
   * opening handshake that does not finish within 10 s "connect_timeout".
   * One attempt at a time: a call while one is under way shares its promise;
   * every attempt settles.
   */
  connect(): Promise<void>;
  close(): void;
  destroy(): void;
  /** a name that is not in SipEventMap is refused by the compiler */
  on<K extends SipEventName>(event: K, handler: SipEventHandler<K>): this;
  off<K extends SipEventName>(event: K, handler: SipEventHandler<K>): this;

  dial(target: string, options?: { video?: boolean; name?: string }): Promise<{ callId: string }>;
  answer(options?: { video?: boolean }): Promise<{ callId: string }>;
  hangup(): Promise<{ callId: string }>;
  hold(): Promise<{ callId: string }>;
  unhold(): Promise<{ callId: string }>;
  muteMic(muted: boolean): Promise<{ callId: string }>;
  muteSpeaker(muted: boolean): Promise<{ callId: string }>;
  setMicGain(percent: number): Promise<{ callId: string }>;
  setSpeakerVolume(percent: number): Promise<{ callId: string }>;
  sendDTMF(digit: string | number): Promise<{ callId: string }>;
  setVideo(enabled: boolean): Promise<{ callId: string }>;
  setAutoAnswer(enabled: boolean): Promise<{ enabled: boolean }>;
  register(): Promise<{ enabled: boolean; state: SipRegisterStateName }>;
  unregister(): Promise<{ enabled: boolean; state: SipRegisterStateName }>;
  getState(): Promise<SipState>;
  getBuildInfo(): Promise<{ version: string; buildTime: string }>;
  getCallPanel(): Promise<SipCallPanelState>;
  getAgentState(): Promise<SipAgentState>;

  ctiAction(action: string, arg?: string | string[] | Record<string, unknown>): Promise<SipCTIActionResult>;
  listAgents(): Promise<{ agents: SipAgent[]; count: number }>;
  consult(target: string): Promise<SipCTIActionResult>;
  consultThreeWay(target: string): Promise<SipCTIActionResult>;
  transfer(target: string): Promise<SipCTIActionResult>;
  consultTransfer(target: string): Promise<SipCTIActionResult>;
  monitor(target: string): Promise<SipCTIActionResult>;
  takeover(target: string): Promise<SipCTIActionResult>;
  exitThreeWay(target: string): Promise<SipCTIActionResult>;
  stopMonitor(): Promise<SipCTIActionResult>;
  finishConsult(): Promise<SipCTIActionResult>;
  finishConference(): Promise<SipCTIActionResult>;
  whisper(): Promise<SipCTIActionResult>;
  stopWhisper(): Promise<SipCTIActionResult>;
  intervene(): Promise<SipCTIActionResult>;
  intercept(): Promise<SipCTIActionResult>;
  leave(): Promise<SipCTIActionResult>;
  resume(): Promise<SipCTIActionResult>;
  setIdle(): Promise<SipCTIActionResult>;
  setBusy(): Promise<SipCTIActionResult>;
  setAgentBusy(busy: boolean): Promise<SipCTIActionResult>;
  setWork(seconds?: number): Promise<SipCTIActionResult>;
  addConferenceMembers(members: string | string[]): Promise<SipCTIActionResult>;
  removeConferenceMembers(members: string | string[]): Promise<SipCTIActionResult>;
  setConferenceMemberMuted(member: string, on: boolean): Promise<SipCTIActionResult>;
  setConferenceMemberDeafened(member: string, on: boolean): Promise<SipCTIActionResult>;
  setConferenceMemberVideoMuted(member: string, on: boolean): Promise<SipCTIActionResult>;

  exportContacts(): Promise<{ csv: string; count: number }>;
  importContacts(csv: string | null): Promise<SipContactImportResult>;
  /**
   * `query` finds a name by its characters, pinyin or initials (spaces
   * between syllables are ignored, ü may be typed v or u: "wang wei",
   * "lubu"), a number by text or digits, or a note.
   */
  listContacts(options?: { query?: string }): Promise<SipContactList>;
  /** `truncated` names the fields the phone cut to their first 256 characters */
  saveContact(
    contact: SipContactInput,
    prevNumber?: string,
  ): Promise<{ contact: SipContactJSON; count: number; truncated: Array<'number' | 'name' | 'note'> }>;
  deleteContacts(numbers?: string[]): Promise<{ deleted: number; count: number }>;
  setContactsStarred(numbers: string[], starred: boolean): Promise<{ updated: number; count: number }>;
  clearContacts(): Promise<{ deleted: number; count: number }>;
  downloadContacts(filename?: string): Promise<{ count: number; filename: string }>;
  exportContactsJSON(): Promise<{ count: number; contacts: SipContactJSON[] }>;
  importContactsJSON(contacts: string | { contacts: SipContactInput[] } | SipContactInput[]): Promise<SipContactImportResult>;
  importContactsFromFile(): Promise<SipContactImportResult & { filename: string }>;
  importContactsFile(file: Blob): Promise<SipContactImportResult>;
  /**
   * Newest first. `remote` keeps the records whose number contains it
   * (case-sensitive) and those of the contacts a contact search for it
   * finds (by name, pinyin, initials, note or number).
   */
  queryCallLog(options?: { remote?: string; limit?: number; offset?: number }): Promise<SipCallLogPage>;
  deleteCallLog(callIds?: string[]): Promise<{ deleted: number }>;
  clearCallLog(): Promise<{ deleted: number }>;

  getConfig(): Promise<SipAppConfig>;
  /** answers the account as saved; a key it does not take is refused ("invalid_params", named) */
  setAccount(patch: SipAccountPatch): Promise<SipAccountSnapshot>;
  listAudioDevices(): Promise<SipAudioDevices>;
  listVideoDevices(): Promise<SipVideoDevices>;
  /** a device id that listAudioDevices() does not list is refused with "invalid_params" */
  setAudioConfig(patch: Partial<SipAudioConfig>): Promise<SipAudioConfig>;
  setVideoConfig(patch: Partial<SipVideoConfig>): Promise<SipVideoConfig>;
  /** console only for `dir` (the log folder): another page gets "forbidden" */
  setLogConfig(patch: Partial<SipLogConfig>): Promise<SipLogConfig>;
  /**
   * Console only: the phone's own console or a program of this user on
   * this machine; another page gets "forbidden". `restartRequired` is false
   * when nothing changed, and when the settings now match what the server
   * listens with (`actualPort`).
   */
  setWSPort(
    port?: number,
    allowRemote?: boolean,
  ): Promise<{ port: number; allowRemote: boolean; actualPort: number; restartRequired: boolean }>;
  /**
   * Replaces the origins of pages that may drive the phone ("http(s)://host[:port]"),
   * at once. Console only: another page gets "forbidden".
   */
  setAllowedOrigins(origins: string[]): Promise<{ allowedOrigins: string[] }>;
  setAutoStart(enabled: boolean): Promise<{ enabled: boolean }>;
  /**
   * Console only. The calls end first, and the pages hear of it
   * ("call.terminated" with "local_hangup"), then the pages are closed
   * with 4409 "restart".
   */
  restartApp(): Promise<{ restarting: boolean }>;
  /** this machine only (and the update site's origin only): another machine gets "forbidden" */
  notifyUpdate(info: SipUpdateInfo): Promise<{ phase: string; version: string; currentVersion: string }>;
  /**
   * This machine only; `url` and `appId` console only ("forbidden" for
   * another page). `intervalMinutes` at least 1 (above 1440 it is cut to
   * 1440). What the phone took is written again on every connection.
   */
  setUpdateConfig(settings: Partial<SipUpdateConfig>): Promise<SipUpdateConfig>;
  updateStatus(): Promise<SipUpdateStatus>;
  /** this machine only; "update_busy" while downloading, "update_not_available" with nothing offered */
  startUpdate(): Promise<SipUpdateStatus>;
  /** this machine only */
  cancelUpdate(): Promise<SipUpdateStatus>;
  /** this machine only; "update_not_ready" before the download finished */
  applyUpdate(): Promise<{ phase: 'ready'; applying: true }>;
  /** this machine only */
  checkUpdateNow(): Promise<SipUpdateCheck>;

  subscribeVideo(options: SipVideoSubscribeOptions): Promise<SipVideoSubscription>;
  unsubscribeVideo(): Promise<{ remote: boolean; local: boolean }>;
  rotateVideo(channel?: SipVideoChannelName): Promise<SipVideoTransforms>;
  mirrorVideo(channel?: SipVideoChannelName): Promise<SipVideoTransforms>;
  videoTransforms(): SipVideoTransforms;
  clearVideo(): void;
}

export default SipPhoneSDK;

declare global {
  interface Window {
    SipPhoneSDK: typeof SipPhoneSDK;
  }
}
