// Type declarations of sip-phone-bootstrap.js, the loader that finds the
// running phone, loads its SDK and keeps the connection across restarts and
// updates. The SDK's own types come from sip-phone-sdk.d.ts, served beside
// this file, so that the facade's methods are typed as the SDK's.

import type {
  SipEventHandler,
  SipEventName,
  SipPhoneError,
  SipPhoneSDK,
  SipVideoSubscribeOptions,
  SipVideoSubscription,
} from './sip-phone-sdk';

export interface SipPhoneBuild {
  version: string;
  buildTime: string;
}

export interface SipPhoneFound extends SipPhoneBuild {
  httpBase: string;
  /** the instance's own name from its status ("" from a phone that names none) */
  instanceId: string;
  /** the instance slot, null when the phone does not say */
  slot: number | null;
}

/** a phone met while the loader looks for the instance it is bound to */
export type SipOtherPhone = SipPhoneFound;

export interface SipPhoneLoaded extends SipPhoneFound {
  /** the SDK class the phone serves */
  client: typeof SipPhoneSDK;
}

export type SipProbeResult =
  | { kind: 'phone'; version: string; buildTime: string; instanceId: string; slot: number | null }
  | { kind: 'refused' }
  | { kind: 'occupied' }
  | { kind: 'free' };

export interface SipLaunchBlocked {
  uri: string;
  httpBase: string;
  reason: 'no_user_gesture' | 'launch_failed';
}

export interface SipEnsureOptions {
  /** WebSocket address; "ws://127.0.0.1:8765/ws" by default */
  url?: string;
  /** HTTP root; derived from url by default */
  httpUrl?: string;
  /** launch link that starts the phone when none runs */
  sipUri?: string;
  /**
   * access token of a phone on another machine that allows remote pages:
   * sent only to the host and port of `url`, which is then the only address
   * tried (no port scan, no launch); a phone on loopback gets no token
   */
  token?: string;
  onLaunchBlocked?: (info: SipLaunchBlocked) => void;
  /**
   * false: only the address of `url` is tried, no other port is probed (a
   * phone that is not running there is launched on that port when a link
   * allows it); true by default on loopback
   */
  searchPorts?: boolean;
  /** only the phone naming this instance is taken (another is told to onOtherPhone) */
  instanceId?: string;
  /**
   * told of a phone that answers but is not the instance looked for: another
   * slot, or another program answering as the phone on a port; the loader
   * stays with its own. A page that offers it to the user connects to its
   * `httpBase` with a loader of its own.
   */
  onOtherPhone?: (info: SipOtherPhone) => void;
}

export interface SipBootstrapOptions extends SipEnsureOptions {
  /** called after the first load and after every SDK replacement */
  onClient?: (phone: SipPhoneFacade, build: SipPhoneBuild) => void;
  /**
   * called with the reason of each failed attempt to find, load or connect
   * to the phone, before the first connection and between later ones: the
   * way a page learns why it is not connected (`ready` waits for success).
   * Codes include "origin_not_allowed" (not admitted, nobody asked),
   * "origin_pending" (the phone's user is being asked), "origin_refused"
   * (the phone's user refused the page), "connect_failed", "connect_timeout".
   */
  onError?: (error: SipPhoneError) => void;
  /** the loader's own log; the console with "[bootstrap] " by default */
  logger?: (message: string) => void;
  /** every other option goes to the SDK's constructor */
  [sdkOption: string]: unknown;
}

/**
 * The one object the application holds: it forwards to the current SDK
 * instance and moves listeners, properties and the video subscription to
 * every new instance. Before the SDK is loaded, each of its requests
 * rejects with code "not_connected" and a message "尚未连接软电话：…" that
 * says why (still looking, or the last failure, also in `cause`);
 * `connected` is false. After `close` they reject with code "closed".
 */
export interface SipPhoneFacade
  extends Omit<SipPhoneSDK, 'on' | 'off' | 'connect' | 'close' | 'destroy' | 'subscribeVideo' | 'unsubscribeVideo'> {
  /**
   * Resolves with the facade at the first connection, also when earlier
   * attempts failed; it rejects only when the loader is closed before that
   * ("引导器已关闭"). Why the phone is not reached meanwhile goes to the
   * `onError` option. A phone that runs but does not admit this page's
   * origin gives a message starting "此网页未获软电话允许" (not "not
   * running") and the code "origin_pending" with the phone's prompt named
   * while it is on the phone's screen, "origin_refused" with
   * "软电话用户已拒绝此来源" once the user refused the page there, else
   * "origin_not_allowed"; once the
   * user allows the origin (the phone's prompt or its console's settings,
   * "允许的网页来源") the loader connects by itself, without a reload or a
   * restart, and `ready` resolves.
   */
  readonly ready: Promise<SipPhoneFacade>;
  readonly videoSubscribed: boolean;
  on<K extends SipEventName>(event: K, handler: SipEventHandler<K>): SipPhoneFacade;
  off<K extends SipEventName>(event: K, handler: SipEventHandler<K>): SipPhoneFacade;
  connect(): Promise<void>;
  close(): void;
  destroy(): void;
  subscribeVideo(options: SipVideoSubscribeOptions): Promise<SipVideoSubscription>;
  unsubscribeVideo(): Promise<{ remote: boolean; local: boolean }>;
}

export interface SipPhoneBootstrapAPI {
  readonly DEFAULT_HTTP_PORT: 8765;
  readonly PORT_PROBE_MAX: 10;
  readonly PORT_PROBE_TIMEOUT: 500;
  readonly SCAN_STEP_INTERVAL: 50;
  readonly RECONNECT_BASE_INTERVAL: 1000;
  readonly RECONNECT_MAX_INTERVAL: 4000;
  readonly RESTART_CLOSE_CODE: 4409;
  readonly RESTART_RECONNECT_BASE: 500;
  readonly RESTART_RECONNECT_MAX: 5000;
  readonly RESTART_WAIT_MAX: 120000;
  readonly LAUNCH_WAIT_ATTEMPTS: 30;
  readonly LAUNCH_WAIT_INTERVAL: 500;
  readonly AUTO_LAUNCH_WAIT_ATTEMPTS: 8;

  ensurePhone(options?: SipEnsureOptions): Promise<SipPhoneFound>;
  load(options?: SipEnsureOptions): Promise<SipPhoneLoaded>;
  connect(options?: SipBootstrapOptions): SipPhoneFacade;
  setLaunchUri(uri: string | null): string | null;
  /** call inside a click handler: opens the last launch link again */
  launchFromGesture(): boolean;

  probePhone(httpBase: string, token?: string): Promise<SipProbeResult>;
  /** probes without a token; with `instanceId`, only that instance is taken and the others go to `onOther` */
  scanPorts(
    host: string,
    start: number,
    options?: { protocol?: string; instanceId?: string; onOther?: (info: SipOtherPhone) => void },
  ): Promise<(SipPhoneFound & { port: number }) | null>;
  findFreePort(host: string, start: number, options?: { protocol?: string }): Promise<number>;
  buildLaunchUri(link: string, port: number): string;
  waitForPhone(httpBase: string, attempts?: number, token?: string, instanceId?: string): Promise<SipPhoneFound>;
  maskLink(link: string): string;
}

declare const SipPhoneBootstrap: SipPhoneBootstrapAPI;
export default SipPhoneBootstrap;

declare global {
  interface Window {
    SipPhoneBootstrap: SipPhoneBootstrapAPI;
  }
}
