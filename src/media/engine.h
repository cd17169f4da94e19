#pragma once
// The audio side of one call: RTP/RTCP sockets, the negotiated codec, the
// microphone-to-network and network-to-speaker paths, and the per-call
// switches (hold, mutes, gains, early-media keepalive).
//
// Threads that enter an engine:
//  - the sound device's callback thread: FeedMic and ReadPlayback, which
//    also takes the datagrams waiting on the RTP socket (while it reads,
//    the receive task rests);
//  - the engine's own receive task (started by Start, ended by Close);
//  - the SIP user agent's tasks: construction, SDP negotiation, Start,
//    Close and the switches.
// Switches, gains, payload types, the sample rate, the listeners and the
// counters are atomics, read per call. Locks are held only for a buffer
// copy, one encode or one datagram send: codecMu only to read or replace
// the codec pointer; playMu around the playout ring and its sequence
// tracker; micMu around the microphone buffer (then sndMu inside it);
// sndMu around seq/ts and one send; remoteMu read inside either, released
// at once; rxMu around one datagram's read and handling (playMu inside
// it), which the receive task takes only while the device does not pull.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "base/error.h"
#include "base/executor.h"
#include "media/codec.h"
#include "media/dtmf.h"
#include "media/playout.h"
#include "media/probe.h"
#include "media/rtcp_session.h"
#include "media/rtp.h"
#include "media/sdp.h"
#include "media/srtp_policy.h"

namespace media {

// Media encryption of one engine (SDES-SRTP), plugged in by the crypto
// layer with setCrypto. Without one, no a=crypto line is offered or
// answered, remote crypto lines are not applied, and RTP goes out and is
// taken in the clear.
class mediaCrypto {
 public:
  virtual ~mediaCrypto() = default;
  virtual std::vector<std::string> offerLines() = 0;
  virtual std::vector<std::string> answerLines() = 0;
  virtual base::Status applyRemoteOffer(const std::vector<std::string>& lines) = 0;
  virtual base::Status applyRemoteAnswer(const std::vector<std::string>& lines) = 0;
  virtual bool active() = 0;
  virtual std::string suiteName() = 0;
  // Forgets the receive context (a new remote stream starts).
  virtual void resetRx() = 0;
  // The protected packet, or nothing when it must be dropped.
  virtual std::optional<std::vector<std::uint8_t>> protectRTP(std::span<const std::uint8_t> pkt, const rtpHeader& h) = 0;
  // The plain packet, or nothing when it is not accepted.
  virtual std::optional<std::vector<std::uint8_t>> unprotectRTP(std::span<const std::uint8_t> pkt, const rtpHeader& h) = 0;
  // The call path's forms: protect or unprotect pkt into out, whose
  // capacity the caller keeps between packets. Nothing when the packet must
  // be dropped; otherwise true when out holds the result, false when pkt
  // goes on unchanged (no SRTP in force).
  virtual std::optional<bool> protectRTPTo(std::span<const std::uint8_t> pkt, const rtpHeader& h,
                                           std::vector<std::uint8_t>& out) {
    return copyResult(protectRTP(pkt, h), out);
  }
  virtual std::optional<bool> unprotectRTPTo(std::span<const std::uint8_t> pkt, const rtpHeader& h,
                                             std::vector<std::uint8_t>& out) {
    return copyResult(unprotectRTP(pkt, h), out);
  }
  virtual void setPolicy(SRTPPolicy) {}
  // RTCP: a packet without a valid common header is dropped also without
  // encryption.
  virtual std::optional<std::vector<std::uint8_t>> protectRTCPPkt(std::span<const std::uint8_t> pkt) {
    return plainRTCP(pkt);
  }
  virtual std::optional<std::vector<std::uint8_t>> unprotectRTCPPkt(std::span<const std::uint8_t> pkt) {
    return plainRTCP(pkt);
  }

 protected:
  static std::optional<bool> copyResult(std::optional<std::vector<std::uint8_t>> r, std::vector<std::uint8_t>& out) {
    if (!r) return std::nullopt;
    out.assign(r->begin(), r->end());
    return true;
  }
  static std::optional<std::vector<std::uint8_t>> plainRTCP(std::span<const std::uint8_t> pkt) {
    if (pkt.size() < 4 || (pkt[0] >> 6) != 2) return std::nullopt;
    return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
  }
};

// A codec paired with the payload type it is written under.
struct codecPT {
  std::shared_ptr<Codec> c;
  std::uint8_t pt = 0;
};

struct engineStats {
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t sent = 0;
};

class Engine final : public rtcpEndpoint {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Resets the codec, starts the receive task and sends a hole punch.
  // Called once.
  void Start();
  // Stops the receive task and closes the sockets. The device manager must
  // have let go of the engine; never call it from the receive task.
  void Close();

  // Device thread: microphone samples at SampleRate().
  void FeedMic(std::span<const std::int16_t> samples);
  // Device thread: fills the whole buffer (silence where nothing is
  // buffered) and returns its length. What waited before the first read
  // plays from the oldest; a backlog the reads do not need (that start, a
  // burst, a stall of the reads) is taken back a little at each read
  // (playRing::Play), so the playout delay comes back to half a frame, or a
  // frame while late audio keeps using it.
  int ReadPlayback(std::span<std::int16_t> out);
  // The socket the far end's datagrams wait on while the engine receives,
  // else -1: the device's loop may wait on it for its next read.
  int ReceiveFd();

  void SetMuted(bool on);
  void SetRemoteHold(bool on);
  void SetMicMuted(bool on);
  void SetPlayMuted(bool on);
  bool PlayMuted() const;
  void SetMicGain(float g);
  float MicGain() const;
  void SetSpeakerVolume(float v);
  float SpeakerVolume() const;
  void SetKeepalive(bool on);
  void SetSDPIP(std::string ip);
  void SetSRTPPolicy(SRTPPolicy p);
  bool SRTPActive() const;
  std::string SRTPSuite() const;
  // Called with the new rate on the task that applies an SDP; none removes it.
  void SetSampleRateListener(std::function<void(int)> fn);
  // Called with each new digit the peer sends; none removes it.
  void SetDTMFListener(std::function<void(std::string)> fn);
  // Queues "0".."9", "*", "#" or "A".."D" as a telephone event, sent after
  // the digits dialled before it. Fails, sending nothing, for any other
  // text, and when the queue is full or the engine closed.
  base::Status SendDTMF(std::string_view digit);

  std::shared_ptr<media::Codec> Codec() const;
  std::uint8_t PayloadType() const;
  int SampleRate() const;
  int LocalPort() const { return localPort; }
  std::string LocalIP() const { return localIP; }
  engineStats Stats() const;

  // SDP offer and answer (offer.cpp).
  std::string SDPOffer();
  std::string SDPOfferWithDirection(std::string_view dir);
  base::Result<std::string> SDPAnswer(std::string_view offer);
  base::Result<std::string> SDPAnswerWithDirection(std::string_view offer, std::string_view dir);
  std::string SDPNegotiatedAnswer();
  base::Status SDPApplyAnswer(std::string_view answer);
  // A description of ours as it goes to the peer: with the call's session
  // version in its o= line (one more than the last sent when it changed).
  std::string StampSDP(std::string sdp) { return sdpVersion.Stamp(std::move(sdp)); }

  // What the RTCP session needs of the engine.
  void rtcpOnFeedback(const rtcpPacket&) override {}
  std::optional<std::vector<std::uint8_t>> rtcpProtect(std::span<const std::uint8_t> pkt) override;
  std::uint32_t rtcpRTPTime() override;
  rtcpRecvStateT rtcpRecvState() override;
  std::uint32_t rtcpSSRC() const override { return ssrc; }
  std::pair<std::uint64_t, std::uint64_t> rtcpTxStats() const override;
  std::optional<std::vector<std::uint8_t>> rtcpUnprotect(std::span<const std::uint8_t> pkt) override;
  // The RTCP session (tests shorten its report interval before Start).
  rtcpSession& RTCP() { return *rtcp; }
  // The bound RTCP socket (RTP port + 1), for the RTCP session to own.
  boost::asio::ip::udp::socket& rtcpSocket() { return rtcpConn; }
  // The peer's RTCP port from the last negotiation (0: RTP port + 1).
  int remoteRTCPPort() const { return remoteRTCP.load(); }

  // Installs the crypto layer; before the first negotiation.
  void setCrypto(std::shared_ptr<mediaCrypto> c);

  // SDP address of offers and answers: SetSDPIP's address, else the local IP.
  std::string sdpIPForSDP() const;
  std::uint32_t SSRC() const { return ssrc; }
  // The engine's local codec list with static payload types.
  std::vector<codecPT> allCodecItems() const;
  codecPT itemForPT(std::uint8_t pt);
  sdpSection audioSection(std::string_view dir, const std::vector<codecPT>& items, bool offer);

 private:
  friend base::Result<std::shared_ptr<Engine>> newEngine(std::string localIP,
                                                         std::vector<std::shared_ptr<media::Codec>> table,
                                                         base::Error opusErr);
  friend struct engineTestPeer;
  Engine(std::string localIP, std::vector<std::shared_ptr<media::Codec>> table);

  base::Status bindRTPRTCP();
  void punchHole();
  void sendPacket(const media::Codec& c, std::span<const std::uint8_t> payload);
  // One datagram to `to` without waiting (the socket stays blocking for the
  // receive task); under sndMu.
  boost::system::error_code sendWire(std::span<const std::uint8_t> wire, const boost::asio::ip::udp::endpoint& to);
  bool hasRemote() const;
  void setRemote(const boost::asio::ip::udp::endpoint& addr, int rtcpPort);
  void recvLoop(std::stop_token st);
  // The device's share of the receive path: what waits on the socket, read
  // without waiting, on the device's thread (from ReadPlayback).
  void pullReceived();
  bool devicePulls() const;
  // One datagram into rxBuf without waiting, its sender in `from`; under
  // rxMu. recvfrom's result (-1 with errno when none waits).
  ssize_t readDatagram(int fd, boost::asio::ip::udp::endpoint& from);
  // Arms the pacer tick due at `at` for the current chain; under pacerMu.
  // False when refused.
  bool armPacer(std::chrono::steady_clock::time_point at);
  void paceTick(std::stop_token st, std::uint64_t gen, std::chrono::steady_clock::time_point due);
  void paceSilence();
  // Called where the engine is entered anyway (a datagram arrives, the
  // speaker reads): starts the 20 ms chain at once when the microphone has
  // gone quiet while the pacer only watches.
  void wakePacer();
  void handleDatagram(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& from);
  void handleDTMFEvent(const rtpPacket& pkt);
  std::optional<std::chrono::milliseconds> sendDTMFPacket(int n, std::uint8_t code, std::uint8_t pt, int step,
                                                          std::uint32_t& stamp, const std::string& digit);
  std::shared_ptr<media::Codec> rxCodecFor(std::uint32_t pt) const;
  void playPush(std::uint32_t ssrc, std::uint16_t seq, std::span<const std::int16_t> samples);
  void fillLoss(int count, int frameLen);
  void applyNegotiatedCodec(const std::shared_ptr<media::Codec>& c);
  base::Status applyNegotiation(std::string_view sdp, bool isOffer);
  void applyTelephoneEvents(const MediaInfo& mi, int clockRate, bool isOffer);
  bool listensForDTMF(std::uint32_t pt) const;

  std::vector<std::shared_ptr<media::Codec>> table;

  mutable std::shared_mutex codecMu;
  std::shared_ptr<media::Codec> codec;
  std::atomic<std::uint32_t> activePT{0};
  // Every format the last negotiation lets the peer send (the answer to
  // our offer may keep several); each is decoded and played.
  std::atomic<std::shared_ptr<const std::vector<codecPT>>> rxCodecs;
  std::atomic<std::int32_t> sampleRate{8000};
  std::atomic<std::shared_ptr<std::function<void(int)>>> rateChange;
  // Telephone events: the payload types received events are read under
  // (every one the last negotiation kept), and the one sent, with its clock.
  std::atomic<std::shared_ptr<const std::vector<std::uint8_t>>> dtmfRx;
  std::atomic<std::uint32_t> dtmfTxPT{kDTMFSendPT};
  std::atomic<std::int32_t> dtmfTxRate{8000};
  std::atomic<std::shared_ptr<std::function<void(std::string)>>> dtmfIn;
  std::atomic<std::uint64_t> lastDTMF{0};

  boost::asio::io_context io;
  boost::asio::ip::udp::socket conn;
  boost::asio::ip::udp::socket rtcpConn;
  std::atomic<int> remoteRTCP{0};
  std::unique_ptr<rtcpSession> rtcp;

  std::atomic<std::int32_t> srtpPolicy{0};
  // What answers repeat of the last remote offer: its transport profile
  // and the telephone-event format chosen from it.
  mutable std::mutex answerMu;
  bool answerSecure = false;
  sdpCodec answerEvent{kDTMFSendPT, "telephone-event", 8000, 0, "0-16"};

  mutable std::shared_mutex remoteMu;
  std::optional<boost::asio::ip::udp::endpoint> remote;
  std::string localIP;
  mutable std::mutex sdpIPMu;
  std::string sdpIP;
  int localPort = 0;
  std::uint32_t ssrc = 0;

  std::mutex sndMu;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::vector<std::uint8_t> sendBuf;   // the plain packet
  std::vector<std::uint8_t> sendProt;  // the same after SRTP

  std::atomic<bool> muted{false};
  std::atomic<bool> holdTx{false};
  std::atomic<bool> micMuted{false};
  std::atomic<bool> playMuted{false};
  std::atomic<bool> keepalive{false};
  std::atomic<std::int32_t> micGainOff{0};
  std::atomic<std::int32_t> playVolOff{0};

  std::mutex playMu;
  playRing ring;
  std::uint32_t recvSSRC = 0;
  bool hasSeq = false;
  std::uint16_t lastSeq = 0;
  std::uint32_t extSeq = 0;
  std::chrono::steady_clock::time_point lastTrimLog{};
  // Samples the ring's reads have taken out of a backlog since the last
  // read that took none (device thread, under playMu).
  int shortenRun = 0;

  std::mutex micMu;
  std::vector<std::int16_t> micBuf;
  std::array<std::uint8_t, Codec::kMaxPayload> micPayload{};  // one encoded frame

  // Diagnostic recordings and statistics; null unless SIP_PHONE_AUDIODUMP is
  // set. Created with the engine, closed first by Close.
  std::unique_ptr<mediaProbe> probe;

  std::shared_ptr<mediaCrypto> crypto;

  sdpVersioning sdpVersion;  // of the descriptions the call sent

  // Receive state (touched by whoever holds rxMu: the receive task or the
  // device's pull): buffers kept for the call so a packet costs no
  // allocation.
  bool rxHasPrev = false;
  std::uint16_t rxPrevSeq = 0;
  std::uint32_t rxPrevSSRC = 0;
  std::vector<std::uint8_t> rxBuf;        // the datagram read
  std::vector<std::uint8_t> rxPlain;      // the same after SRTP
  std::vector<std::int16_t> rxPcm;        // its decoded samples
  std::vector<std::int16_t> rxResampled;  // a second format at the playout rate
  std::vector<std::int16_t> rxFill;       // one concealment frame (under playMu)

  dtmfQueue dtmfSend;
  // A thread of its own rather than a pool task: it blocks on the RTP
  // socket for the whole call (resting while the device pulls); Close
  // shuts the socket's reading side to end it.
  std::jthread recvTask;
  // Receiving: one reader at a time (the receive task or the device's
  // pull), a datagram read and handled under rxMu so that they are handled
  // in the order they came. rxFd is the socket while the engine receives
  // (from Start until Close, -1 otherwise; under rxMu).
  std::mutex rxMu;
  int rxFd = -1;
  std::atomic<std::int64_t> lastPullNs{0};  // steady clock of the device's last pull
  std::mutex rxParkMu;
  std::condition_variable_any rxPark;
  std::atomic<std::int64_t> lastFeedNs{0};  // steady clock of the last FeedMic
  std::mutex lifeMu;
  bool closed = false;

  std::atomic<std::uint64_t> rxPackets{0}, rxLost{0}, txPackets{0}, txBytes{0}, anyPkts{0};

  // Sends silence in the device's stead while no microphone samples come
  // (the device not yet running, stalled, or restarting), so RTP leaves
  // from Start on and its timestamp follows the wall clock: a timer every
  // 20 ms on the executor while the device is absent. While the device
  // feeds, the chain only watches, once every pacerWatch; an arriving
  // datagram or a speaker read that finds the microphone quiet for three
  // frames starts the 20 ms chain at once (wakePacer). A frame a pool hop
  // makes late by a fraction of a millisecond is taken up by the peer's
  // jitter buffer; the device's own frames never pass through here.
  std::mutex pacerMu;
  bool pacerOn = false;                // set by Start
  std::uint64_t pacerGen = 0;          // the chain in force; older ticks end
  std::atomic<bool> pacerFast{false};  // the 20 ms chain runs
  std::chrono::milliseconds pacerWatch{1000};
  std::atomic<std::uint64_t> pacerTicks{0};
  // Last member: its tasks use the others.
  base::TaskGroup pacer{"media-pacer"};
};

// Creates the engine of one call on a fresh even/odd RTP/RTCP port pair.
// Errors: "绑定 RTP/RTCP 端口对失败（RTP 需为偶数端口）" or the socket error.
base::Result<std::shared_ptr<Engine>> NewEngine(std::string localIP);
// The same over a given codec table (tests: a table without Opus).
base::Result<std::shared_ptr<Engine>> newEngine(std::string localIP, std::vector<std::shared_ptr<Codec>> table,
                                                base::Error opusErr);

}  // namespace media
