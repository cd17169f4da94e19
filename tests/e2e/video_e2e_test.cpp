// Video calls of the Phone on 127.0.0.1 through kamailio: two of our
// phones with the built-in test pattern as camera (each codec in turn, and
// a lossy relay on one direction), baresip with its vp8/vp9 and fakevideo
// modules, and linphone with its still picture, both ways. Pictures are counted where the App would
// get them (the recorder's frame sink).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../video/engine_testpeer.h"
#include "calls_rig.h"
#include "config/config.h"
#include "linphone_peer.h"
#include "logx/log.h"
#include "support/socket_peer.h"
#include "support/video_recorder.h"
#include "video/camera.h"
#include "video/engine.h"

using namespace std::chrono_literals;
using namespace callrig;

namespace {

constexpr int kW = 352, kH = 288;

config::VideoConfig testPattern() {
  config::VideoConfig v;
  v.CameraID = std::string(video::kTestPatternID);
  v.Width = kW;
  v.Height = kH;
  v.FPS = 15;
  v.BitrateKbps = 400;
  return v;
}

// One of our phones as `user`, reporting to a video recorder, with the
// test pattern as its camera.
struct VideoPhone {
  VideoPhone(const peers::Kamailio& kam, const std::string& user, std::string srtp = "", sip::Tuning tuning = {})
      : sink(std::make_shared<testsupport::VideoRecorder>()),
        rig(kam,
            [&](config::Account& a) {
              a.Account_ = user;
              a.Password = "pass" + user;
              if (!srtp.empty()) a.SRTP = srtp;
            },
            std::move(tuning), sink) {
    if (rig.phone) rig.phone->SetVideoConfig(testPattern());
  }
  std::shared_ptr<testsupport::VideoRecorder> sink;
  PhoneRig rig;
};

// The first call announced to `p` after the `seen` it had before.
std::optional<Ev> newIncoming(VideoPhone& p, std::size_t seen) {
  EXPECT_TRUE(p.sink->WaitFor([&] {
    return std::count_if(p.sink->calls.begin(), p.sink->calls.end(), [](const Ev& e) { return e.kind == "incoming"; }) >
           std::ptrdiff_t(seen);
  }, 10s)) << p.sink->Dump();
  auto all = p.sink->Of("incoming");
  if (all.size() <= seen) return std::nullopt;
  return all[seen];
}

// 1001 calls 1002 with video (dialling `target`); 1002 answers with video.
// The two call ids, or empty ones after a failure (reported).
std::pair<std::string, std::string> videoCall(VideoPhone& a, VideoPhone& b, const std::string& target) {
  const std::size_t seen = b.sink->Of("incoming").size();
  auto id = a.rig.phone->DialVideo(base::Context::Background(), target);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Message());
  if (!id) return {};
  auto in = newIncoming(b, seen);
  if (!in) return {};
  EXPECT_TRUE(in->in.HasVideo);
  EXPECT_TRUE(b.rig.phone->AnswerVideo(in->id).has_value());
  EXPECT_TRUE(a.sink->WaitKind("established", *id, 10s)) << a.sink->Dump();
  EXPECT_TRUE(b.sink->WaitKind("established", in->id, 10s)) << b.sink->Dump();
  return {*id, in->id};
}

std::string codecOf(PhoneRig& rig, const std::string& id) {
  auto v = rig.Video(id);
  if (!v) return "none";
  auto c = v->NegotiatedCodec();
  return c ? c->Name : "none";
}

void hangUp(VideoPhone& a, VideoPhone& b, const std::string& ida, const std::string& idb) {
  ASSERT_TRUE(a.rig.phone->Hangup(ida).has_value());
  EXPECT_TRUE(b.sink->WaitKind("terminated", idb, 10s));
}

}  // namespace

// Each codec in turn (kamailio cuts the offer down to it): both receivers
// decode the other side's test pattern at the configured size (H.263+ at
// CIF, the standard size that fits), the preview runs, and the state
// reports the size.
TEST(VideoCall, OurPhonesThroughKamailioWithEachCodec) {
  peers::Kamailio kam({"WITH_VIDEO"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  VideoPhone a(kam, "1001"), b(kam, "1002");
  ASSERT_TRUE(a.rig.ready) << a.rig.error;
  ASSERT_TRUE(b.rig.ready) << b.rig.error;
  for (std::string codec : {"H264", "VP8", "VP9", "H263-1998"}) {
    SCOPED_TRACE(codec);
    auto [ida, idb] = videoCall(a, b, fmt::format("sip:1002@127.0.0.1:{};vc={}", kam.port, codec));
    ASSERT_FALSE(ida.empty());
    EXPECT_EQ(codecOf(a.rig, ida), codec);
    EXPECT_EQ(codecOf(b.rig, idb), codec);
    auto stats = [&] {
      auto va = a.rig.Video(ida), vb = b.rig.Video(idb);
      if (!va || !vb) return std::string("no engine");
      return fmt::format("1001 rx {} lost {} tx {}; 1002 rx {} lost {} tx {}", va->Stats().rxPackets,
                         va->Stats().rxLost, va->Stats().txPackets, vb->Stats().rxPackets, vb->Stats().rxLost,
                         vb->Stats().txPackets);
    };
    EXPECT_TRUE(a.sink->WaitFrames(ida, false, 5, kW, kH)) << a.sink->Frames(ida, false).width << " " << stats();
    EXPECT_TRUE(b.sink->WaitFrames(idb, false, 5, kW, kH)) << b.sink->Frames(idb, false).width << " " << stats();
    EXPECT_TRUE(a.sink->WaitFrames(ida, true, 1));
    EXPECT_TRUE(a.rig.phone->VideoActive(ida));
    EXPECT_TRUE(b.rig.phone->VideoActive(idb));
    EXPECT_TRUE(b.sink->WaitFor([&, idb = idb] {
      for (auto& [id, s] : b.sink->videos)
        if (id == idb && s.Negotiated && s.Sending && s.Width == kW && s.Height == kH) return true;
      return false;
    }));
    hangUp(a, b, ida, idb);
  }
}

namespace {

// A UDP relay on a port of the kernel's choice that forwards what it gets
// to 127.0.0.1:`to` (once set) and drops everything while `drop` is set.
class LossyRelay {
 public:
  LossyRelay() : fd_(testsupport::BindLoopback(SOCK_DGRAM)), port(testsupport::LocalPort(fd_)) {
    // A thread of the test's own for the relay's life, blocking in poll.
    t_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~LossyRelay() {
    t_.request_stop();
    t_.join();
    ::close(fd_);
  }
  std::atomic<int> to{0};
  std::atomic<bool> drop{false};
  std::atomic<int> forwarded{0}, dropped{0};

 private:
  void run(std::stop_token st) {
    std::vector<std::uint8_t> buf(65536);
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      int dest = to.load();
      if (dest == 0 || drop.load()) {
        ++dropped;
        continue;
      }
      auto sa = testsupport::LoopbackAddr(dest);
      ::sendto(fd_, buf.data(), std::size_t(n), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ++forwarded;
    }
  }
  int fd_;

 public:
  const int port;

 private:
  std::jthread t_;
};

}  // namespace

// 1001's video reaches 1002 through a relay (kamailio writes the relay's
// port into 1002's answer). A burst of loss freezes 1002's picture; its
// picture-loss request brings a key frame and the picture back.
TEST(VideoCall, LossBurstIsRepairedByTheNextKeyFrame) {
  // The picture-loss request and its arrival are seen in the debug log.
  auto logDir = peers::ScratchDir("video-log");
  ASSERT_TRUE(logx::Init("debug", logDir.string(), true, false).has_value());
  struct restore {
    ~restore() { (void)logx::Init("info", "", false, true); }
  } atEnd;
  auto logText = [&] { return peers::ReadFile(logx::logPath(logDir.string())); };
  LossyRelay relay;
  peers::Kamailio kam({"WITH_VIDEO", "WITH_VIDEO_RELAY"}, {{"@VIDEO_RELAY_PORT@", std::to_string(relay.port)}});
  ASSERT_TRUE(kam.ready) << kam.Log();
  VideoPhone a(kam, "1001"), b(kam, "1002");
  ASSERT_TRUE(a.rig.ready) << a.rig.error;
  ASSERT_TRUE(b.rig.ready) << b.rig.error;
  auto id = a.rig.phone->DialVideo(base::Context::Background(), fmt::format("sip:1002@127.0.0.1:{};vc=VP8", kam.port));
  ASSERT_TRUE(id.has_value());
  auto in = b.sink->Wait("incoming", "", 10s);
  ASSERT_TRUE(in);
  auto bv = b.rig.Video(in->id);
  ASSERT_TRUE(bv);
  relay.to = bv->LocalPort();
  ASSERT_TRUE(b.rig.phone->AnswerVideo(in->id).has_value());
  ASSERT_TRUE(a.sink->WaitKind("established", *id, 10s));
  ASSERT_TRUE(b.sink->WaitFrames(in->id, false, 10, kW, kH)) << relay.forwarded.load();

  relay.drop = true;
  ASSERT_TRUE(testsupport::WaitFor([&] { return relay.dropped.load() >= 20; }, 5s));
  std::this_thread::sleep_for(300ms);
  b.sink->ResetFrames(in->id, false);
  const std::size_t mark = logText().size();
  relay.drop = false;
  EXPECT_TRUE(b.sink->WaitFrames(in->id, false, 5, kW, kH, 5s)) << "the picture did not come back";
  EXPECT_GT(bv->Stats().rxLost, 0u);
  std::string after = logText().substr(mark);
  EXPECT_NE(after.find("已请求关键帧（RTCP PLI）"), std::string::npos) << after;
  EXPECT_NE(after.find("对端请求关键帧（RTCP 反馈）"), std::string::npos) << after;
  hangUp(a, b, *id, in->id);
}

// ---------------------------------------------------------------------------
// baresip with fakevideo as camera and display.

namespace {

peers::BaresipOptions baresipVideo(std::uint16_t kamPort, std::string codecs) {
  peers::BaresipOptions o;
  o.registrar = kamPort;
  o.recordAudio = false;
  o.videoCodecs = std::move(codecs);
  o.videoSize = fmt::format("{}x{}", kW, kH);
  return o;
}

}  // namespace

// Our phone calls baresip, then baresip calls our phone, with each of
// baresip's codecs: our side decodes baresip's pictures at its size, and
// baresip decodes ours at ours (its log names the size it receives).
TEST(VideoCall, WithBaresipBothWaysVP8AndVP9) {
  peers::Kamailio kam({"WITH_VIDEO"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  for (std::string codec : {"VP8", "VP9"}) {
    SCOPED_TRACE(codec);
    peers::Baresip bs(baresipVideo(kam.port, codec));
    REQUIRE_BARESIP(bs);
    VideoPhone a(kam, "1001");
    ASSERT_TRUE(a.rig.ready) << a.rig.error;
    ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();

    // Ours to baresip (it answers by itself).
    auto id = a.rig.phone->DialVideo(base::Context::Background(), "1002");
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(a.sink->WaitKind("established", *id, 10s)) << a.sink->Dump() << bs.Log();
    EXPECT_EQ(codecOf(a.rig, *id), codec);
    EXPECT_TRUE(a.sink->WaitFrames(*id, false, 5, kW, kH)) << a.sink->Frames(*id, false).width << "\n" << bs.Log();
    auto v = a.rig.Video(*id);
    ASSERT_TRUE(v);
    EXPECT_TRUE(peers::WaitFor([&] { return v->Stats().txPackets > 30; }));
    // baresip decoded our picture at our size.
    EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas(fmt::format("receiving with resolution {} x {}", kW, kH)); }))
        << bs.Log();
    ASSERT_TRUE(a.rig.phone->Hangup(*id).has_value());
    EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas("terminated"); })) << bs.Log();

    // baresip to ours.
    bs.Command("dial", fmt::format("sip:1001@127.0.0.1:{}", kam.port));
    auto in = a.sink->Wait([&](const Ev& e) { return e.kind == "incoming"; }, 10s);
    ASSERT_TRUE(in) << bs.Log();
    auto inc = a.sink->Of("incoming").back();
    EXPECT_TRUE(inc.in.HasVideo) << bs.Log();
    ASSERT_TRUE(a.rig.phone->AnswerVideo(inc.id).has_value());
    ASSERT_TRUE(a.sink->WaitKind("established", inc.id, 10s));
    EXPECT_EQ(codecOf(a.rig, inc.id), codec);
    EXPECT_TRUE(a.sink->WaitFrames(inc.id, false, 5, kW, kH)) << bs.Log();
    auto v2 = a.rig.Video(inc.id);
    ASSERT_TRUE(v2);
    EXPECT_TRUE(peers::WaitFor([&] { return v2->Stats().txPackets > 30; }));
    const std::string resolution = fmt::format("receiving with resolution {} x {}", kW, kH);
    EXPECT_TRUE(peers::WaitFor([&] {
      auto log = bs.Log();
      return log.find(resolution) != log.rfind(resolution);
    })) << bs.Log();
    ASSERT_TRUE(a.rig.phone->Hangup(inc.id).has_value());
    EXPECT_TRUE(peers::WaitFor([&] { return bs.Log().rfind("terminated") != bs.Log().find("terminated"); }))
        << bs.Log();
  }
}

// How many pictures baresip has shown in its call, from its video stream's
// debug ("vidisp: ... frames=N"); -1 when it names none.
long long baresipShown(peers::Baresip& bs) {
  static const std::regex shown(R"(vidisp: \S* ?\d+ x \d+ frames=(\d+))");
  std::string st = bs.Command("video_debug");
  std::smatch m;
  return std::regex_search(st, m, shown) ? std::stoll(m.str(1)) : -1;
}

// An SRTP video call with baresip (SRTP mandatory, VP8) that baresip holds
// and resumes: afterwards our video still reaches baresip and its video
// us. Our stream's numbers start past 32768, where a packet out of the
// stream's order would make every later one an SRTP replay.
TEST(VideoCall, WithBaresipSRTPHeldAndResumed) {
  peers::Kamailio kam({"WITH_VIDEO"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto o = baresipVideo(kam.port, "VP8");
  o.mediaenc = "srtp-mand";
  peers::Baresip bs(o);
  REQUIRE_BARESIP(bs);
  sip::Tuning tuning;
  tuning.newVideoEngine = [](const std::string& ip) {
    auto e = video::NewVideoEngine(ip);
    if (e) video::videoEngineTestPeer{**e}.setSendSeq(40000);
    return e;
  };
  VideoPhone a(kam, "1001", "required", std::move(tuning));
  ASSERT_TRUE(a.rig.ready) << a.rig.error;
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << bs.Log();

  auto id = a.rig.phone->DialVideo(base::Context::Background(), "1002");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(a.sink->WaitKind("established", *id, 10s)) << a.sink->Dump() << bs.Log();
  auto v = a.rig.Video(*id);
  ASSERT_TRUE(v);
  EXPECT_EQ(codecOf(a.rig, *id), "VP8");
  EXPECT_TRUE(v->SRTPActive());
  auto bothWays = [&](const char* when) {
    const int ours = a.sink->Frames(*id, false).frames;
    const long long theirs = baresipShown(bs);
    EXPECT_TRUE(a.sink->WaitFrames(*id, false, ours + 10)) << when << "\n" << bs.Log();
    EXPECT_TRUE(peers::WaitFor([&] { return baresipShown(bs) >= theirs + 10; }))
        << when << ": baresip shows " << baresipShown(bs) << ", before " << theirs << "\n"
        << bs.Command("video_debug");
  };
  bothWays("before the hold");
  // On hold our video stops; the resume brings it back.
  bs.Command("hold");
  auto stalled = [&] {
    auto sent = v->Stats().txPackets;
    std::this_thread::sleep_for(300ms);
    return v->Stats().txPackets == sent;
  };
  EXPECT_TRUE(peers::WaitFor(stalled, 5s)) << "still sending while baresip holds\n" << bs.Log();
  bs.Command("resume");
  bothWays("after the resume");
  EXPECT_TRUE(v->IsSending());
  ASSERT_TRUE(a.rig.phone->Hangup(*id).has_value());
  EXPECT_TRUE(peers::WaitFor([&] { return bs.LogHas("terminated"); })) << bs.Log();
}

// ---------------------------------------------------------------------------
// linphone (linphone-daemon) with its still picture as camera.

namespace {

// What linphone's own statistics say of the video stream of its call `id`:
// the codec it runs ("VP8"), or empty without a running video stream.
std::string linphoneVideoCodec(peers::Linphone& lp, int id) {
  std::string st = lp.Command(fmt::format("call-stats {}", id));
  std::smatch m;
  static const std::regex video(R"(Type: Video\n[\s\S]*?Mime: (\S+))");
  return std::regex_search(st, m, video) ? m.str(1) : std::string();
}

}  // namespace

// Our phone calls linphone, then linphone calls our phone, with VP8 and
// with H.264 (kamailio cuts each offer down to the one codec): our side
// decodes linphone's picture at its size and linphone decodes ours (its log
// counts a first decoded frame per call and names the size it decodes).
// linphone's H.264 encoder is a plugin (Debian's
// mediastreamer2-plugin-openh264); without it, its log says so, an offer
// of H.264 alone has its video refused and the call goes on as audio only.
TEST(VideoCall, WithLinphoneBothWaysVP8AndH264) {
  peers::Kamailio kam({"WITH_VIDEO"});
  ASSERT_TRUE(kam.ready) << kam.Log();
  peers::LinphoneOptions o;
  o.registrar = kam.port;
  o.video = true;
  o.videoSize = "cif";
  peers::Linphone lp(o);
  if (!lp.available) GTEST_SKIP() << "linphone-daemon is not installed";
  ASSERT_TRUE(lp.started) << lp.why << "\n" << lp.Log();
  VideoPhone a(kam, "1001");
  ASSERT_TRUE(a.rig.ready) << a.rig.error;
  ASSERT_TRUE(peers::WaitFor([&] { return registered(kam, "1002"); })) << lp.SIPLog();
  const std::string decoded = "First video frame decoded successfully";
  auto dump = [&] { return a.sink->Dump() + lp.EventDump() + lp.SIPLog(); };

  for (std::string codec : {"VP8", "H264"}) {
    SCOPED_TRACE(codec);
    const bool refused = codec == "H264" && lp.LogCount("Could not find encoder for H264") > 0;
    const std::string ourSize = fmt::format("format set to type=video;encoding={};vsize={}x{};", codec, kW, kH);
    // Both ends of an established video call run `codec` and decode the
    // other's picture.
    auto bothDecode = [&](const std::string& id, std::size_t decodedBefore, std::size_t sizeBefore) {
      EXPECT_EQ(codecOf(a.rig, id), codec);
      EXPECT_TRUE(a.sink->WaitFrames(id, false, 5, kW, kH)) << a.sink->Frames(id, false).width << "\n" << dump();
      EXPECT_TRUE(peers::WaitFor([&] { return lp.LogCount(decoded) > decodedBefore; })) << dump();
      EXPECT_TRUE(peers::WaitFor([&] { return lp.LogCount(ourSize) > sizeBefore; })) << dump();
      auto lid = lp.CallId();
      EXPECT_TRUE(lid && linphoneVideoCodec(lp, *lid) == codec) << dump();
    };

    // Ours to linphone (it answers by itself).
    std::size_t decodedBefore = lp.LogCount(decoded), sizeBefore = lp.LogCount(ourSize);
    lp.ForgetEvents();
    auto id = a.rig.phone->DialVideo(base::Context::Background(),
                                      fmt::format("sip:1002@127.0.0.1:{};vc={}", kam.port, codec));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(a.sink->WaitKind("established", *id, 10s)) << dump();
    ASSERT_TRUE(lp.WaitState("LinphoneCallStreamsRunning")) << dump();
    if (refused) {
      // Its answer refuses the video section; our side closes its camera
      // and window and keeps the call and its audio.
      EXPECT_NE(lp.SIPLog().find("m=video 0 "), std::string::npos) << dump();
      EXPECT_TRUE(peers::WaitFor([&] { return !a.rig.phone->VideoActive(*id); })) << dump();
      auto lid = lp.CallId();
      EXPECT_TRUE(lid && linphoneVideoCodec(lp, *lid).empty());
      EXPECT_TRUE(lp.PlayTone());
      EXPECT_TRUE(peers::WaitFor([&] {
        auto e = a.rig.Engine(*id);
        return e && e->Stats().received > 50;
      })) << "the call's audio stopped\n" << dump();
      EXPECT_FALSE(lp.Reached("LinphoneCallEnd"));
    } else {
      bothDecode(*id, decodedBefore, sizeBefore);
    }
    ASSERT_TRUE(a.rig.phone->Hangup(*id).has_value());
    EXPECT_TRUE(lp.WaitState("LinphoneCallReleased")) << dump();
    if (refused) continue;

    // linphone to ours; we answer with video, linphone hangs up.
    decodedBefore = lp.LogCount(decoded);
    sizeBefore = lp.LogCount(ourSize);
    const std::size_t seen = a.sink->Of("incoming").size();
    lp.ForgetEvents();
    ASSERT_NE(lp.Command(fmt::format("call sip:1001@127.0.0.1:{};vc={}", kam.port, codec)).find("Status: Ok"),
              std::string::npos);
    auto in = newIncoming(a, seen);
    ASSERT_TRUE(in) << dump();
    EXPECT_TRUE(in->in.HasVideo) << dump();
    ASSERT_TRUE(a.rig.phone->AnswerVideo(in->id).has_value());
    ASSERT_TRUE(a.sink->WaitKind("established", in->id, 10s)) << dump();
    ASSERT_TRUE(lp.WaitState("LinphoneCallStreamsRunning")) << dump();
    bothDecode(in->id, decodedBefore, sizeBefore);
    auto lid = lp.CallId();
    ASSERT_TRUE(lid);
    lp.Command(fmt::format("terminate {}", *lid));
    EXPECT_TRUE(a.sink->WaitKind("terminated", in->id, 10s)) << dump();
    EXPECT_TRUE(lp.WaitState("LinphoneCallReleased")) << dump();
  }
}
