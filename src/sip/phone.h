#pragma once
// Phone: the one SIP user agent of the process. It implements core::Telephony
// for the App and reports back through the App's core::EventSink.
//
//   auto phone = sip::NewPhone(app, audioManager, cfg.Account.RPort);  // any media::CallAudio
//   auto pair = sip::BindSIPListenerPair();         // UDP + TCP on one port
//   udpTask.Start([&](std::stop_token) { (*phone)->ServeUDP(ctx, pair->udp); });
//   tcpTask.Start([&](std::stop_token) { (*phone)->ServeTCP(ctx, pair->tcp); });
//   ...
//   (*phone)->Unregister(ctx3s);
//   (*phone)->Close();
//
// Threads that enter a Phone: the SIP stack's request tasks (INVITE, ACK,
// NOTIFY handlers; CANCEL and BYE hand their work to tasks of the Phone),
// the caller's listener tasks in ServeUDP / ServeTCP, the Phone's own tasks
// and timers on the process executor (the call flows, the control
// channel's reports), each call's hold lane, the registration's tasks
// (through its hooks), and the App's callers of Telephony (App tasks, GUI
// thread, web requests).
//
// The Phone owns and wires the Registration (registration.h: the account,
// the registration loops, NAT keepalives, network watcher and STUN), the
// TLSListener (tls.h: the TLS listener and the servers' certificate checks)
// and the ControlChannel (control.h); each holds its own locks and task
// group.
//
// Locks: mu_ guards the UDP/TCP listener port, the peer-name lookup, the
// dialog caches and the call table; lanesMu_ the hold lanes; videoMu_ the
// video settings. Each is a leaf lock, held only for a few field reads and
// writes (lanesMu_ also while a lane is made or a hold exchange or a hang-up
// is queued on it), never together with another nor while one of the parts
// above is called. No lock is held while an EventSink method runs or while a
// SIP request is sent or awaited, so the App may call back into the Phone
// from any report.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "config/config.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "media/call_audio.h"
#include "sip/control.h"
#include "sip/registration.h"
#include "sip/tls.h"
#include "sipstack/dialog.h"
#include "sipstack/ua.h"

namespace media {
class Engine;
class Offer;
}
namespace video {
class VideoEngine;
}

namespace sip {

// Time base of the registration machinery. The production values are the
// protocol's; tests shrink `second` so that 64 s of backoff pass in
// milliseconds, and watch every computed wait through `onWait`.
// How long an incoming call may ring unanswered: then it ends with 480, as
// a caller who gave up (an INVITE nobody cancels, such as a scanner's, would
// otherwise keep every real caller busy).
inline constexpr std::chrono::seconds kRingLimit{60};

struct Tuning {
  // Length of one "second" of registration timing (retry waits, refresh
  // time, the 30 s response limit and the 2 s removal limit).
  std::chrono::milliseconds second{1000};
  // Observes each wait of a registration loop: registrar key, "retry" or
  // "refresh", and the wait in seconds of the scale above.
  std::function<void(const std::string& key, std::string_view kind, std::int64_t seconds)> onWait;
  // SIP transaction timers (T1, T2, T4).
  sipstack::Timing sipTiming;
  // Length of one "second" of call timing (the delayed automatic answer,
  // the hold re-INVITE's 5 s end and 30 s wait, the 10 s ACK wait of an
  // answered re-INVITE).
  std::chrono::milliseconds callSecond{1000};
  // The ring limit of incoming calls.
  std::chrono::milliseconds ringLimit{kRingLimit};
  // NAT keepalives and the network watcher (nat.cpp). The intervals of the
  // CR LF CR LF on each TCP/TLS registrar connection and of the CR LF from
  // the UDP listener to each UDP registrar.
  std::chrono::milliseconds connKeepalive{30000};
  std::chrono::milliseconds udpKeepalive{20000};
  // Watcher period (0 or less: 5 s) and the wall-clock jump taken for sleep
  // and wake (0 or less: 20 s).
  std::chrono::milliseconds watchTick{0};
  std::chrono::milliseconds watchGap{0};
  // The wall clock the watcher reads; absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> watchNow;
  // The outbound-address probe (context, "host:port" of the registrar);
  // absent: probeOutboundIP.
  std::function<base::Result<std::string>(const base::ContextPtr&, const std::string&)> watchProbe;
  // Runs in the TLS listener's start before it reads its certificate and
  // binds its port (tests: a start that takes its time); absent: nothing.
  std::function<void()> tlsStarting;
  // Makes a call's video engine on the local address (tests: engines with
  // cameras of their own, or a failure); absent: video::NewVideoEngine.
  std::function<base::Result<std::shared_ptr<video::VideoEngine>>(const std::string& localIP)> newVideoEngine;
};

class Phone;

// Creates the user agent, its client (rport as given) and server, and
// installs the request handlers. Errors: "创建 UA 失败: ...",
// "创建 SIP 客户端失败: ...", "创建 SIP 服务端失败: ...".
// `audio` (may be null: calls then carry no sound) must outlive the Phone.
base::Result<std::shared_ptr<Phone>> NewPhone(std::shared_ptr<core::EventSink> sink, media::CallAudio* audio,
                                              bool rport, Tuning tuning = {});

// A UDP socket and a TCP listener bound to the same port on every IPv4
// address, picked from 40000-49999 from a random start. The descriptors
// belong to the caller until handed to ServeUDP / ServeTCP.
struct ListenerPair {
  int udp = -1;
  int tcp = -1;
  int port = 0;
};
base::Result<ListenerPair> BindSIPListenerPair();
// A TCP listener on a free port of the same range (for the TLS listener).
struct TCPListener {
  int fd = -1;
  int port = 0;
};
base::Result<TCPListener> BindFreeTCPPort();


// The registrar's server and port, the server in brackets when it holds a colon.
std::string serverDest(const config::Account& registrar);
// How out-of-dialog requests to a registrar are addressed: the account's
// URI there (request URI; From and To without a tag), the transport, and
// where the request is sent (the proxy when set, else the registrar).
struct registrarAddress {
  std::string transport;  // normalised: "udp", "tcp" or "tls"
  sipstack::Uri ruri;
  sipstack::NameAddr aor;
  std::string dest;
};
registrarAddress addressAt(const config::Account& registrar);
// Whether a new account keeps the same registrar bindings as the old one.
bool sameRegistrarSet(const config::Account& oldAcc, const config::Account& newAcc);
// The expiry granted by a 200 to REGISTER: the expires of the Contact that
// is `own` binding (the first Contact when none is, or without `own`), else
// Expires, else the requested value.
int parseRegisterExpires(const sipstack::Response& resp, int requested, const sipstack::Uri* own = nullptr);
// The local IP the system would use towards `target` ("host:port"), found
// by connecting a UDP socket (nothing is sent). Error "出向地址不可用" when
// the socket has no IP.
base::Result<std::string> probeOutboundIP(const base::ContextPtr& ctx, const std::string& target);

namespace detail {
// Port scan order of the listener binding: from `start` to `hi`, then from
// `lo` up to start - 1.
std::vector<int> scanOrder(int start, int lo, int hi);
// The pair binding with injectable binders (each gives a descriptor or an error).
using Binder = std::function<base::Result<int>(const std::string& addr)>;
base::Result<ListenerPair> bindPair(int start, const Binder& udp, const Binder& tcp);
}  // namespace detail

class Phone final : public core::Telephony {
 public:
  ~Phone() override;
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // ---- listeners ----
  // Serve a socket bound by BindSIPListenerPair until it fails or `ctx` ends.
  base::Status ServeUDP(const base::ContextPtr& ctx, int fd);
  base::Status ServeTCP(const base::ContextPtr& ctx, int fd);
  // Lets the stack bind "ip:port" itself on "udp" or "tcp" and serve it.
  base::Status ListenAndServe(const base::ContextPtr& ctx, const std::string& network, const std::string& addr);

  // ---- Telephony ----
  base::Status Answer(const std::string& callId) override;
  base::Status AnswerVideo(const std::string& callId) override;
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> AudioDevices() override;
  bool CameraSupported() override;
  base::Status Close() override;
  base::Result<std::string> Dial(const base::ContextPtr& ctx, const std::string& target) override;
  base::Result<std::string> DialVideo(const base::ContextPtr& ctx, const std::string& target) override;
  base::Status Hangup(const std::string& callId) override;
  bool IncomingHasVideo(const std::string& callId) override;
  base::Status Mute(const std::string& callId, bool on) override;
  base::Status MuteMic(const std::string& callId, bool on) override;
  base::Status MuteSpeaker(const std::string& callId, bool on) override;
  base::Status Register(const base::ContextPtr& ctx, const config::Account& account) override;
  base::Status Reject(const std::string& callId, int code) override;
  base::Result<std::string> SendCTICommand(const std::string& action, const nlohmann::json& params) override;
  base::Status SendHeartbeat(const std::string& agentMode, bool busy, const std::string& displayName,
                             const std::string& status, bool isWork, bool leave,
                             std::chrono::nanoseconds expires) override;
  base::Status SendDTMF(const std::string& callId, const std::string& digits) override;
  base::Status SetAutoAnswer(bool on) override;
  base::Status SetCamera(const std::string& cameraId) override;
  base::Status SetMicGain(const std::string& callId, double factor) override;
  base::Status SetMicrophone(const std::string& deviceId) override;
  base::Status SetRPort(bool on) override;
  base::Status SetSpeaker(const std::string& deviceId) override;
  base::Status SetSpeakerVolume(const std::string& callId, double factor) override;
  base::Status SetVideoCallEnabled(bool on) override;
  base::Status SetVideoEnabled(const std::string& callId, bool on) override;
  base::Status SetVideoPreview(const std::string& callId, bool on) override;
  base::Status Unregister(const base::ContextPtr& ctx) override;
  bool VideoActive(const std::string& callId) override;
  bool VideoCallEnabled() override;
  std::vector<core::VideoDevice> VideoDevices() override;
  bool VideoSupported() override;

  // ---- optional operations ----
  void SetPeerNameLookup(std::function<std::string(const std::string&)> lookup) override;
  std::optional<std::vector<core::RegistrarStatus>> Registrars() override { return RegistrarStates(); }
  void SetVideoConfig(const config::VideoConfig& video) override;
  void EndCallsAtExit(const base::ContextPtr& ctx) override;

  // One entry per configured registrar, primary first.
  std::vector<core::RegistrarStatus> RegistrarStates();

  // A receiver of a call's pictures (local: the camera's preview).
  using videoFrameFn = std::function<void(bool local, const core::RGBAImagePtr& frame)>;

  bool AutoAnswer() const { return autoAnswer_.load(); }
  // How long Close waits for the Phone's tasks, timers and hold lanes once
  // the calls, the registration and the stack have been ended.
  static constexpr std::chrono::seconds kTaskCloseWait{5};
  // Port of the UDP/TCP listener pair; 0 until the first listener started
  // or SetListenerPort.
  int LocalPort();
  // Names the port of the listener pair about to be served (start-up calls
  // it before ServeUDP and ServeTCP), so that a registration started at once
  // already carries it. The first port noted stays.
  void SetListenerPort(int port) { noteLocalPort("udp", port); }
  // Folder of the TLS listener's certificate (start-up: the instance's
  // "tls" folder; empty: the per-user configuration folder's "tls"). Also
  // holds the pins of the servers' certificates. Takes effect at the next
  // listener start.
  void SetTLSDir(const std::string& dir);

 private:
  friend base::Result<std::shared_ptr<Phone>> NewPhone(std::shared_ptr<core::EventSink>, media::CallAudio*, bool,
                                                       Tuning);
  friend struct PhoneTestPeer;
  Phone(std::shared_ptr<core::EventSink> sink, media::CallAudio* audio, Tuning tuning);

  // ---- handlers and run-time settings ----
  void setupHandlers();
  void noteLocalPort(const std::string& network, int port);
  void setClientHost(const std::string& host);
  void setClientConnAddr(const std::string& host, int port);
  void setClientRPort(bool on);

  // ---- local addresses and Contact ----
  std::string localAddr();
  std::string localIP();
  std::string declaredIP();
  std::string localHost();
  void applyDeclaredIP(const config::Account& acc);
  sipstack::Uri contactFor(const config::Account& acc);

  // ---- registration (Registration, register.cpp and nat.cpp) ----
  std::unique_ptr<Registration> newRegistration();
  // What an account's registration changes here: the declared Via host,
  // the server certificate check, the TLS listener, the outbound socket.
  void applyAccount(const config::Account& acc);
  // A task or a timer of the Phone's group; dropped once Close has begun.
  bool startTask(std::function<void()> fn);
  void startTimer(std::chrono::milliseconds delay, std::function<void()> fn);

  // ---- calls (call.cpp, outgoing.cpp, incoming.cpp, teardown.cpp, hold.cpp) ----
  // At most one call exists. A call leaves calls_ only through
  // endCallImmediate, which reports it ended exactly once.
  struct callSession;
  using callPtr = std::shared_ptr<callSession>;
  base::Result<std::string> dial(const base::ContextPtr& ctx, const std::string& target, bool video);
  void ensureDialogCaches(const config::Account& acc);
  std::shared_ptr<sipstack::DialogClientCache> dialogClient();
  std::shared_ptr<sipstack::DialogServerCache> dialogServer();
  base::Result<std::shared_ptr<sipstack::DialogClientSession>> dccInvite(const std::string& offer,
                                                                          const std::string& displayName,
                                                                          sipstack::Uri target,
                                                                          const config::Account& acc);
  // `tried`: the next hops the call's INVITE has gone to.
  void outgoingFlow(callPtr call, config::Account acc, std::vector<std::string> tried);
  // The registered registrars, in list order, through which the call's
  // INVITE (its dialled text kept in the call) would go to a next hop none
  // of `tried` is, one per next hop.
  struct inviteRoute {
    config::Account registrar;
    sipstack::Uri target;
    std::string hop;
  };
  std::vector<inviteRoute> otherRoutes(const callPtr& call, const std::vector<std::string>& tried);
  // The call's INVITE (its offer and name kept in the call) through the
  // first of those; each that fails at once (a transport error) is added to
  // `tried` and the next one taken. Nothing when no other is left.
  struct inviteSent {
    std::shared_ptr<sipstack::DialogClientSession> dialog;
    config::Account registrar;
  };
  std::optional<inviteSent> inviteElsewhere(const callPtr& call, std::vector<std::string>& tried);
  // Waits until the EventSink has announced the call (core::DialAnnouncements),
  // the call ends, or a bound passes: the call's progress comes after its start.
  void awaitAnnouncement(const callPtr& call);
  void logMediaEncryption(const callPtr& call);
  void attachMedia(const callPtr& call);
  void handleIncoming(const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx);
  base::Status answerIncoming(const std::string& callId, int mode, bool beep);
  void answerTask(callPtr call, int mode, bool beep);
  void ringLimitReached(const callPtr& call);
  std::string buildAnswer(const callPtr& call, int mode);
  bool callerIsServer(const std::string& source);
  // `confirmed`: the INVITE transaction the stack matched the ACK to, if any.
  void handleAck(const sipstack::Request& req, const std::shared_ptr<sipstack::ServerTransaction>& confirmed);
  void handleIncomingCancel(const sipstack::Request& req, const std::shared_ptr<sipstack::ServerTransaction>& tx);
  void handleRemoteBye(const sipstack::Request& req, const std::shared_ptr<sipstack::ServerTransaction>& tx);
  callPtr getCall(const std::string& callId);
  callPtr matchByCallID(const std::string& sipCallId);
  callPtr matchForTeardown(const std::string& sipCallId, std::string_view kind);
  std::string callIDOfLocked(const callSession& c);
  callPtr endCallImmediate(const std::string& callId, const std::string& reason);
  void cleanupCall(const std::string& callId, const std::string& reason);
  // The SIP side of a hang-up. `leaving` (the end of the process, bounding
  // the wait for the far end) answers a ringing incoming call with 480
  // rather than 603 and waits for an outgoing call's CANCEL to end the
  // dialog.
  void hangupTask(callPtr call, const base::ContextPtr& leaving = nullptr);
  void sendHoldReInvite(callPtr call, bool on);
  // A hold (on) or resume whose re-INVITE failed: the engines back to the
  // state before, and the EventSink told when it is a core::HoldSink.
  void holdFailed(const callPtr& call, bool on, const std::string& why);
  void handleReInvite(const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx);
  // The call and its audio engine, or ErrCallNotFound.
  base::Result<std::pair<callPtr, std::shared_ptr<media::Engine>>> callEngine(const std::string& callId);

  // ---- video in calls (video.cpp) ----
  // Where a call's decoded and local frames go: the EventSink's frame sink
  // (when it offers one, see core::VideoSinkSource) bound to the call id.
  videoFrameFn videoSinkFor(const std::string& callId);
  // The call's video engine: created at dial or for an accepted incoming
  // offer; started once by startVideo, taken out and closed by closeVideo.
  std::shared_ptr<video::VideoEngine> videoOf(const callPtr& call);
  // A new video engine for a call (Tuning's maker when given).
  base::Result<std::shared_ptr<video::VideoEngine>> newVideoEngine();
  void startVideo(const callPtr& call, bool sendLocal);
  void closeVideo(const callPtr& call);
  void notifyVideoState(const callPtr& call);
  // Applies or drops the video of a 2xx (its SDP body) to our offer.
  void applyVideoAnswer(const callPtr& call, const std::string& answer);
  // The video of a peer's re-INVITE offer on a call with video: the
  // answer's video direction, or empty when the video was dropped (and
  // the engine closed).
  std::string reInviteVideo(const callPtr& call, const std::shared_ptr<video::VideoEngine>& video,
                            const media::Offer& offer);
  config::VideoConfig videoConfig();
  bool cameraUsable();
  // "sendrecv" when the camera is usable, else "recvonly".
  std::string videoOfferDirection();
  std::chrono::milliseconds callSeconds(std::int64_t n) const { return tuning_.callSecond * n; }

  // ---- fields (see the lock notes at the top) ----
  const std::shared_ptr<core::EventSink> sink_;  // set once
  media::CallAudio* const audio_;                // set once, may be null
  const Tuning tuning_;
  std::shared_ptr<sipstack::UserAgent> ua_;      // set once
  std::shared_ptr<sipstack::Client> client_;     // set once
  std::shared_ptr<sipstack::Server> server_;     // set once
  const std::string userAgent_;

  std::mutex mu_;
  int localPort_ = 0;                        // guarded by mu_
  std::function<std::string(const std::string&)> peerNameLookup_;  // guarded by mu_
  // Dialog caches of calls, built for the Contact text dialogKey_.
  std::shared_ptr<sipstack::DialogClientCache> dcc_;  // guarded by mu_
  std::shared_ptr<sipstack::DialogServerCache> dsc_;  // guarded by mu_
  std::string dialogKey_;                             // guarded by mu_
  std::map<std::string, std::shared_ptr<callSession>> calls_;  // guarded by mu_

  std::atomic<bool> autoAnswer_{false};
  // The video settings: read by every call set-up and camera test, written
  // by SetVideoConfig, SetVideoCallEnabled and SetCamera.
  std::shared_mutex videoMu_;
  config::VideoConfig videoCfg_;  // guarded by videoMu_

  // ---- TLS listener (tls.h) ----
  // Its serve loop runs on the stack of ua_. Before reg_ and tasks_, whose
  // accounts start it and whose Contacts carry its port, so gone after them.
  std::unique_ptr<TLSListener> newTLSListener();
  std::unique_ptr<TLSListener> tls_ = newTLSListener();

  // ---- registration (registration.h) ----
  // Made by NewPhone once the stack is; its hooks build the Contact and
  // apply an account here. After the fields its hooks use, so gone (its
  // loops ended) before them; before tasks_ and the hold lanes, whose calls
  // ask it for the account, so gone after them.
  std::unique_ptr<Registration> reg_;

  // The Phone's tasks and timers: closed by Close (kTaskCloseWait). After
  // the fields they use, so gone before them.
  base::TaskGroup tasks_{"sip phone"};
  // Hold lanes by call id: each call's hold and resume exchanges run one at
  // a time in the order asked for. A lane goes once drained and its call
  // gone; Close closes the rest. After tasks_: hold exchanges start timers.
  std::mutex lanesMu_;
  std::map<std::string, std::unique_ptr<base::Strand>> holdLanes_;  // guarded by lanesMu_
  bool lanesClosed_ = false;                                        // guarded by lanesMu_

  // ---- call-centre control channel (control.cpp) ----
  // Its hooks read the account, the registrars and the answering addresses
  // of reg_ and run its reports on startTask. Declared last: built when
  // every other member is, and gone (its timers and tasks ended) before any
  // of them.
  std::unique_ptr<ControlChannel> newControlChannel();
  std::unique_ptr<ControlChannel> cti_ = newControlChannel();
};

}  // namespace sip

#include "sip/call_session.h"
