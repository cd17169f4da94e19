#pragma once
// The video of one call: one RTP/RTCP port pair, the agreed codec
// (videoAgreement), the camera and encoders of the sending side, the
// depacketizer and decoder of the receiving side, the call's switches and
// the RTCP session with picture-loss feedback.
//
//   camera --capture task--> encoder --sendFrame--> RTP
//                       \--> local preview --> FrameSink (local = true)
//                       \--> kept as the frozen frame
//   placeholder timer (5 fps) --grey or frozen picture--> sendFrame
//   RTP --receive thread--> access units --auCh(4)--> decode task
//                                                     --> FrameSink (local = false)
//   RTCP PLI/FIR in --> next encoded frame is a key frame
//   loss or a new stream on receive --> PLI out (at most one per 500 ms)
//
// Threads that enter an engine:
//  - the SIP user agent's tasks: construction, negotiation, the switches,
//    Start and Close;
//  - a receive thread of its own ("vrtp-recv"), blocking in a read of the
//    RTP socket from Start to Close;
//  - long-lived tasks on the executor: the camera supervisor (from
//    construction), the decode task (from Start) and, while the camera
//    runs, one capture task;
//  - timers on the executor: the placeholder tick (every 200 ms from
//    Start) and the no-remote-video diagnosis (8 s after Start);
//  - the RTCP session's receive thread and report timer;
//  - short tasks that fire the state callback from the decode and capture
//    paths.
// The sink, the state callback and the local-wanted function are called
// with no engine lock held. Switches and counters are atomics. Lock order:
// sndMu before the agreement's lock (read); the agreement's lock (read)
// before recvMu; decMu before the agreement's lock (read).
//
// Owned by the SIP user agent through a shared_ptr; Close (or destruction)
// stops every task of the engine within its bound. A capture task still
// blocked in a camera read past that bound holds the engine itself (a
// strong reference for each frame it reads), so the last owner's release
// never waits for it: the engine goes when that read returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/queue.h"
#include "media/offer.h"
#include "media/rtcp_session.h"
#include "media/sdp.h"
#include "media/srtp.h"
#include "media/srtp_policy.h"
#include "media/video_offer.h"
#include "video/camera.h"
#include "video/codec.h"
#include "video/frame.h"
#include "video/negotiation.h"

namespace video {

// The receiver of an engine's pictures. local is false for decoded remote
// frames (called on the decode task) and true for local preview frames
// (called on the capture task). Called with no engine lock held; it must
// return quickly. The frame is the receiver's to keep.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void OnFrame(bool local, Frame frame) = 0;
};

// What an engine reads cameras through and writes its RTP datagrams with;
// the defaults are ListCameras, OpenCamera and a write to the engine's RTP
// socket (tests give cameras that stall, fail or count their opens, and
// writes that fail).
struct VideoEngineOptions {
  std::function<std::vector<CameraInfo>()> listCameras;
  std::function<base::Result<std::unique_ptr<Camera>>(const std::string& id, int w, int h, int fps)> openCamera;
  // Called under the send lock for every datagram; an error drops it.
  std::function<boost::system::error_code(std::span<const std::uint8_t> datagram)> writeRTP;
};

// The published size of the remote picture.
struct VideoSize {
  int W = 0;
  int H = 0;
  bool operator==(const VideoSize&) const = default;
};

struct VideoStats {
  std::uint64_t rxPackets = 0;
  std::uint64_t txPackets = 0;
  std::uint64_t rxLost = 0;
};

class VideoEngine final : public media::rtcpEndpoint,
                          public media::videoSections,
                          public std::enable_shared_from_this<VideoEngine> {
 public:
  ~VideoEngine() override;
  VideoEngine(const VideoEngine&) = delete;
  VideoEngine& operator=(const VideoEngine&) = delete;

  // ---- wiring (caller's task) ----
  // From the account's SRTP setting, right after construction.
  void SetSRTPPolicy(media::SRTPPolicy p);
  void SetSDPIP(std::string ip);
  // Remote and local pictures go here; none drops them.
  void SetFrameSink(std::shared_ptr<FrameSink> sink);
  // Someone besides the preview wants local pictures (the web hub).
  void SetLocalWantedFunc(std::function<bool()> fn);
  // Whether anybody looks at the remote pictures now (a window, a page).
  // While it says no, units are still decoded (the stream stays whole and
  // RemoteSize follows it) but no picture is made for the sink. Without
  // one, every picture goes to the sink.
  void SetRemoteWantedFunc(std::function<bool()> fn);
  // Fired when the video state may have changed (see engine.cpp); carries
  // no data: the receiver reads Available, IsEnabled, IsPreviewOn,
  // IsSending and RemoteSize.
  void SetStateCallback(std::function<void()> fn);
  // The camera to use and its capture settings; bitsPerSecond is the
  // encoder rate. Takes effect when capture (re)starts.
  void StartCamera(std::string id, std::string name, int width, int height, int fps, int bitsPerSecond);

  // ---- switches ----
  // The call's video switch: off stops capture and placeholders and drops
  // everything received; back on resets reception and asks for a key frame.
  void SetEnabled(bool on);
  // Local preview pictures go to the sink.
  void SetVideoPreview(bool on);
  // The local camera may be used.
  void SetSendEnabled(bool on);
  // The peer does not want the phone's video: nothing is sent, the camera
  // and the preview go on.
  void SetRemoteHold(bool on);

  // ---- queries ----
  int LocalPort() const { return localPort; }
  bool IsEnabled() const { return enabled.load(); }
  bool IsPreviewOn() const { return previewOn.load(); }
  bool IsSending() const;
  bool Available() const { return agreement.Available(); }
  std::optional<media::VideoCodec> NegotiatedCodec() const { return agreement.NegotiatedCodec(); }
  // Nothing until a remote picture has been decoded.
  std::optional<VideoSize> RemoteSize() const;
  VideoStats Stats() const;
  bool SRTPActive() const;
  std::string SRTPSuite() const;

  // ---- negotiation (SIP user agent's tasks) ----
  // The phone's video offer section, or nothing when no codec is usable.
  std::optional<media::sdpSection> offerSection(std::string_view dir) override;
  // The answer section for the agreed codec, or nothing before an agreement.
  std::optional<media::sdpSection> answerSection(std::string_view dir) override;
  // The video section of a peer's offer or answer: true when a codec was
  // agreed, SRTP is as the policy wants, and the remote end is set. A false
  // leaves an earlier agreement in place; the caller closes the engine.
  bool ApplyOffer(const media::MediaInfo* offer);
  bool ApplyAnswer(const media::MediaInfo* answer);

  // ---- lifecycle ----
  // Starts reception, decoding, placeholders and RTCP; called once.
  void Start();
  // Stops everything and closes the sockets; later calls do nothing.
  // Never call it from the sink or the state callback.
  void Close();

  // Asks the peer for a key frame (RTCP PLI for the stream received).
  void RequestKeyframe();

  // ---- what the RTCP session needs of the engine ----
  void rtcpOnFeedback(const media::rtcpPacket& pkt) override;
  std::optional<std::vector<std::uint8_t>> rtcpProtect(std::span<const std::uint8_t> pkt) override;
  std::uint32_t rtcpRTPTime() override;
  media::rtcpRecvStateT rtcpRecvState() override;
  std::uint32_t rtcpSSRC() const override { return ssrc; }
  std::pair<std::uint64_t, std::uint64_t> rtcpTxStats() const override;
  std::optional<std::vector<std::uint8_t>> rtcpUnprotect(std::span<const std::uint8_t> pkt) override;
  // The RTCP session (tests shorten its report interval before Start).
  media::rtcpSession& RTCP() { return *rtcp; }
  std::uint32_t SSRC() const { return ssrc; }

 private:
  friend base::Result<std::shared_ptr<VideoEngine>> newVideoEngine(std::string localIP, VideoEngineOptions opts);
  friend struct videoEngineTestPeer;
  VideoEngine(std::string localIP, VideoEngineOptions opts);

  // engine.cpp
  void notifyState();
  void notifyStateAsync();
  void syncCamera();
  void emit(bool local, Frame frame);
  bool localWanted() const;
  bool localFramesWanted() const;
  bool remoteFramesWanted() const;
  void punchHole();
  void setRemote(const boost::asio::ip::udp::endpoint& addr, int rtcpPort);
  bool hasRemote() const;
  std::optional<boost::asio::ip::udp::endpoint> remoteAddr() const;
  std::uint8_t payloadType() const { return agreement.PeerPT(); }
  bool finishApply(const media::MediaInfo& mi);
  bool stopped() const { return stopFlag.load(); }
  // One datagram without waiting; under sndMu.
  boost::system::error_code sendWire(std::span<const std::uint8_t> wire, const boost::asio::ip::udp::endpoint& to);

  // send.cpp
  struct captureState;
  struct cameraSlot;
  void cameraSupervisor(std::stop_token st);
  void superviseOnce();
  void stopCapture();
  // The capture task's body: one step at a time, each under a strong
  // reference taken from `weak`, so that nothing of the engine is touched
  // once it has gone.
  static void runCapture(const std::weak_ptr<VideoEngine>& weak, const base::ContextPtr& ctx,
                         const std::shared_ptr<cameraSlot>& slot);
  // Opens the camera (first step) or reads and sends one frame; false
  // ends the capture.
  bool captureStep(captureState& cs, const base::ContextPtr& ctx, cameraSlot& slot);
  // Encodes one camera frame and sends it, when the call sends video.
  void encodeCaptured(captureState& cs, const YUV420P& f);
  // A packet the send context refused (false) or protected (true): a run
  // of refusals is reported as not sending. Under sndMu.
  void noteProtect(bool ok);
  void placeholderOnce();
  void placeholderTick(std::stop_token st);
  bool armPlaceholder();
  bool placeholderNeeded() const;
  // The last camera frame, kept for the placeholder ticks of a stall; the
  // frame it replaces.
  std::optional<YUV420P> keepFreezeFrame(YUV420P&& f);
  const YUV420P* freezeFrame(std::optional<YUV420P>& into);
  void sendFrame(ByteView frame);

  // receive.cpp
  void recvLoop(std::stop_token st);
  // One datagram read from the RTP socket; plain is the receive thread's
  // buffer for the decrypted packet.
  void handleDatagram(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& from,
                      std::vector<std::uint8_t>& plain);
  void handleRTP(const media::rtpPacket& pkt);
  // Closes the open access unit; false when it was held back for want of
  // a key frame.
  bool flushAU(videoDepacketizer& dep);
  void resetReceive();
  void decodeLoop(std::stop_token st);
  void decodeOne(Bytes au);
  void diagNoRemoteVideo();

  VideoEngineOptions opts;

  boost::asio::io_context io;
  boost::asio::ip::udp::socket conn;
  boost::asio::ip::udp::socket rtcpConn;
  std::unique_ptr<media::rtcpSession> rtcp;
  std::string localIP;
  mutable std::mutex sdpIPMu;
  std::string sdpIP;
  int localPort = 0;

  mutable std::shared_mutex remoteMu;
  std::optional<boost::asio::ip::udp::endpoint> remote;

  videoAgreement agreement;
  std::atomic<bool> answerSecure{false};  // the offer's profile was RTP/SAVP

  std::mutex sndMu;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::optional<std::chrono::steady_clock::time_point> lastTS;
  std::vector<std::uint8_t> sendBuf;
  std::vector<std::uint8_t> sendProt;
  std::uint32_t txRefusedRun = 0;          // under sndMu: packets refused in a row by SRTP
  std::atomic<bool> txRefused{false};      // such a run is long: nothing of ours gets out

  std::atomic<bool> forceKey{false};
  std::atomic<bool> enabled{true};
  std::atomic<bool> sendEnabled{false};
  std::atomic<bool> previewOn{true};
  std::atomic<bool> holdTx{false};
  std::atomic<std::int64_t> captureFrameAt{0};  // steady clock, ns; 0 before the first
  std::mutex freezeMu;
  std::optional<YUV420P> freeze;
  std::atomic<std::int64_t> startAt{0};  // steady clock, ns
  std::atomic<std::shared_ptr<const std::function<bool()>>> localWantedFn;
  std::atomic<std::shared_ptr<const std::function<bool()>>> remoteWantedFn;

  std::mutex recvMu;
  std::uint32_t recvSSRC = 0;
  bool hasSeq = false;
  std::uint16_t lastSeq = 0;
  Bytes au;
  bool inFrame = false;
  std::uint32_t frameTS = 0;
  bool waitKey = true;
  std::atomic<std::uint64_t> rxLost{0};
  base::BoundedQueue<Bytes> auCh{4};

  std::string rxCodec;  // under recvMu: the codec of the packets being assembled

  std::mutex decMu;
  std::unique_ptr<Decoder> dec;
  std::string decCodec;     // under decMu: the codec dec was made for
  std::string decFailedFor;  // under decMu: the codec whose decoder could not be made last
  int decW = 0, decH = 0;  // decode task only
  std::atomic<std::int32_t> remoteW{0}, remoteH{0};

  mutable std::mutex camMu;
  bool camConfigured = false;
  std::string cameraID, cameraName;
  int camW = 0, camH = 0, camFPS = 0, camBitrate = 0;
  base::CancelFunc camCancel;
  base::ContextPtr camDone;  // ended by the capture task when it returns
  std::shared_ptr<cameraSlot> camSlot;  // the running capture's camera, closable from here
  base::BoundedQueue<int> camReq{1};

  mutable std::shared_mutex sinkMu;
  std::shared_ptr<FrameSink> sink;
  mutable std::shared_mutex stateMu;
  std::function<void()> stateCb;

  std::atomic<bool> stopFlag{false};
  std::mutex lifeMu;
  bool started = false;
  bool closed = false;

  std::atomic<std::uint64_t> rxPackets{0}, anyPkts{0}, rxOtherPT{0}, txPackets{0}, txBytes{0};
  std::atomic<std::uint64_t> placeholderCount{0};

  mutable media::cryptoState crypto;

  // Placeholder task state (one tick at a time: each tick arms the next).
  std::unique_ptr<Encoder> phEnc;
  std::string phCodec;
  int phW = 0, phH = 0;
  std::optional<YUV420P> phGray;
  std::optional<YUV420P> phFrozen;
  std::chrono::steady_clock::time_point phDue{};

  // A thread of its own rather than a pool task: it blocks in recvfrom on
  // the RTP socket from Start to Close; Close shuts the socket's reading
  // side to end it.
  std::jthread recvTask;
  // Capture tasks; not waited for by Close beyond the camera's 1.5 s stop
  // bound, joined at destruction. Before tasks: a capture task may
  // outlive the others.
  base::TaskGroup capture{"video-capture"};
  // The supervisor, the decode task, the timers and the state callbacks.
  // Last member: its tasks use the others.
  base::TaskGroup tasks{"video-engine"};
};

// The camera a capture reads, kept where another task can close it: a
// device's read ends only with a frame or the device's close.
struct VideoEngine::cameraSlot {
  // Keeps the capture's camera; false when the slot was closed first (the
  // camera is then closed here).
  bool hold(std::shared_ptr<Camera> cam);
  // Closes the camera held, and any held later.
  void close();

 private:
  std::mutex mu;
  std::shared_ptr<Camera> cam;
  bool closed = false;
};

// Creates the video engine of one call on a fresh even/odd RTP/RTCP port
// pair. Errors: the binder's ("绑定 RTP/RTCP 端口对失败（RTP 需为偶数端口）"
// or the socket error).
base::Result<std::shared_ptr<VideoEngine>> NewVideoEngine(std::string localIP);
base::Result<std::shared_ptr<VideoEngine>> newVideoEngine(std::string localIP, VideoEngineOptions opts);

// The largest standard H.263 picture size within w x h (128x96 when none fits).
VideoSize standardH263Size(int w, int h);

// An I420 picture of w x h, luma 64 and chroma 128 (the placeholder's grey).
YUV420P newGrayFrame(int w, int h);

}  // namespace video
