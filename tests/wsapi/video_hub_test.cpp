// Video frames for web pages: the push parameters, scaling and JPEG coding,
// the hub's streams, throttles and newest-frame queue over test
// connections, and the frames a real page receives through the server,
// decoded by ffmpeg.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "wsapi/video_hub.h"
#include "wsfixture.h"

namespace wstest {
namespace {

using core::RGBAImage;
using core::RGBAImagePtr;
using wsapi::videoParams;

RGBAImagePtr Solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto img = std::make_shared<RGBAImage>();
  img->Width = w;
  img->Height = h;
  img->Stride = w * 4;
  img->Pix.resize(static_cast<std::size_t>(w * h * 4));
  for (std::size_t i = 0; i < img->Pix.size(); i += 4) {
    img->Pix[i] = r;
    img->Pix[i + 1] = g;
    img->Pix[i + 2] = b;
    img->Pix[i + 3] = 255;
  }
  return img;
}

// Random pixels: a JPEG that stays large whatever the quality.
RGBAImagePtr Noise(int w, int h, unsigned seed = 1) {
  auto img = Solid(w, h, 0, 0, 0);
  std::mt19937 rng(seed);
  auto* p = const_cast<std::uint8_t*>(img->Pix.data());
  for (std::size_t i = 0; i < img->Pix.size(); ++i) p[i] = static_cast<std::uint8_t>(rng());
  return img;
}

// The size in a JPEG's frame header, read from its markers; {0, 0} when the
// bytes are not a JPEG with a baseline or progressive frame.
std::pair<int, int> JpegSize(const std::string& j, std::size_t from = 0) {
  auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(j[i])); };
  if (j.size() < from + 4 || at(from) != 0xFF || at(from + 1) != 0xD8) return {0, 0};
  std::size_t i = from + 2;
  while (i + 9 < j.size()) {
    if (at(i) != 0xFF) return {0, 0};
    unsigned marker = at(i + 1);
    std::size_t len = at(i + 2) << 8 | at(i + 3);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)
      return {static_cast<int>(at(i + 7) << 8 | at(i + 8)), static_cast<int>(at(i + 5) << 8 | at(i + 6))};
    i += 2 + len;
  }
  return {0, 0};
}

bool EndsWithEOI(const std::string& j) {
  return j.size() >= 2 && static_cast<unsigned char>(j[j.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(j.back()) == 0xD9;
}

TEST(VideoParams, ClampAppliesEachRule) {
  struct Case {
    videoParams in, want;
  };
  for (const Case& c : {Case{{}, {640, 640, 30, 75}}, Case{{10, 5000, 60, 10}, {64, 1920, 30, 30}},
                        Case{{-5, 64, -1, 100}, {640, 64, 30, 95}}, Case{{1920, 1921, 30, 29}, {1920, 1920, 30, 30}},
                        Case{{320, 240, 5, 95}, {320, 240, 5, 95}}}) {
    EXPECT_EQ(c.in.clamp(), c.want) << c.in.text();
  }
  EXPECT_EQ((videoParams{640, 480, 30, 75}).text(), "640x480@30fps q75");
  EXPECT_EQ(nlohmann::json(videoParams{1, 2, 3, 4}),
            (nlohmann::json{{"maxWidth", 1}, {"maxHeight", 2}, {"fps", 3}, {"quality", 4}}));
}

TEST(EncodeFrame, ScalesDownToFitKeepingTheAspectAndNeverUp) {
  struct Case {
    int w, h;
    videoParams p;
    int wantW, wantH;
  };
  for (const Case& c : {Case{1280, 720, {640, 640, 30, 75}, 640, 360}, Case{720, 1280, {640, 640, 30, 75}, 360, 640},
                        Case{320, 240, {640, 640, 30, 75}, 320, 240}, Case{641, 481, {640, 480, 30, 75}, 639, 480},
                        Case{5000, 1, {64, 64, 30, 75}, 64, 1}}) {
    auto enc = wsapi::encodeFrame(*Solid(c.w, c.h, 10, 200, 30), c.p);
    ASSERT_TRUE(enc) << c.w << "x" << c.h;
    EXPECT_EQ(enc->width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(enc->height, c.wantH) << c.w << "x" << c.h;
    EXPECT_EQ(JpegSize(*enc->jpeg), (std::pair<int, int>{c.wantW, c.wantH})) << c.w << "x" << c.h;
    EXPECT_TRUE(EndsWithEOI(*enc->jpeg));
  }
  // Quality changes the size of a busy picture.
  auto noise = Noise(320, 240);
  auto low = wsapi::encodeFrame(*noise, {640, 640, 30, 30});
  auto high = wsapi::encodeFrame(*noise, {640, 640, 30, 95});
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->jpeg->size(), high->jpeg->size());

  // Pictures whose rows do not fit their pixels are refused, not read.
  for (auto bad : {Solid(0, 10, 0, 0, 0), Solid(4, 4, 0, 0, 0)}) {
    auto img = std::make_shared<RGBAImage>(*bad);
    img->Pix.resize(img->Pix.size() / 2);
    EXPECT_FALSE(wsapi::encodeFrame(*img, {640, 640, 30, 75}));
  }
}

TEST(ScaleRGBA, KeepsFlatColoursAndBlendsNeighbours) {
  auto flat = wsapi::scaleRGBA(*Solid(101, 33, 12, 34, 56), 50, 16);
  ASSERT_EQ(flat.Pix.size(), 50u * 16u * 4u);
  for (std::size_t i = 0; i < flat.Pix.size(); i += 4) {
    ASSERT_EQ(flat.Pix[i], 12);
    ASSERT_EQ(flat.Pix[i + 1], 34);
    ASSERT_EQ(flat.Pix[i + 2], 56);
  }
  // Two columns, black and white, halved: the one pixel is their mean.
  auto two = Solid(2, 1, 0, 0, 0);
  auto* p = const_cast<std::uint8_t*>(two->Pix.data());
  std::fill_n(p + 4, 4, std::uint8_t(255));
  auto half = wsapi::scaleRGBA(*two, 1, 1);
  EXPECT_NEAR(half.Pix[0], 128, 1);
}

// A connection that records what the hub writes; it can hold the sending
// task inside a write until the test lets it go.
class TestConn : public wsapi::VideoConn {
 public:
  explicit TestConn(std::uint64_t id) : id_(id) {}
  struct Msg {
    int channel;
    std::uint32_t seq;
    std::shared_ptr<const std::string> jpeg;
  };
  std::uint64_t id() const override { return id_; }
  void TrySendBinary(std::array<std::uint8_t, 5> head, std::shared_ptr<const std::string> body) override {
    std::unique_lock lk(mu_);
    msgs_.push_back({head[0], std::uint32_t(head[1]) << 24 | std::uint32_t(head[2]) << 16 |
                                  std::uint32_t(head[3]) << 8 | head[4],
                     std::move(body)});
    ++inSend_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    --inSend_;
  }
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return inSend_ > 0; });
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return msgs_.size() >= n; });
  }
  std::vector<Msg> Msgs() {
    std::lock_guard lk(mu_);
    return msgs_;
  }

 private:
  std::uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  bool hold_ = false;
  int inSend_ = 0;
};

class VideoHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    app = core::New(cfg, bus);
    hub = wsapi::newVideoHub(*app);
  }
  void TearDown() override {
    hub->Close();
    hub.reset();
    app.reset();
  }
  std::shared_ptr<TestConn> Conn() { return std::make_shared<TestConn>(hub->nextConnID()); }
  // A frame as the user agent delivers it: through the App's fan-out.
  void Frame(bool local, const RGBAImagePtr& img) { app->VideoFrameSink()->OnVideoFrame("c1", local, img); }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::unique_ptr<core::App> app;
  std::shared_ptr<wsapi::videoHub> hub;
};

TEST_F(VideoHubTest, EqualParametersShareOneJpegWithTheirOwnSequenceNumbers) {
  auto a = Conn(), b = Conn(), c = Conn();
  EXPECT_EQ(a->id(), 1u);
  auto [lp, rp] = hub->Subscribe(a, false, {}, {}, false);
  EXPECT_EQ(rp, (videoParams{640, 640, 30, 75}));
  EXPECT_EQ(lp, (videoParams{640, 640, 30, 75}));  // answered even when not wanted
  hub->Subscribe(b, false, {}, {640, 640, 30, 75}, false);
  hub->Subscribe(c, false, {}, {320, 320, 30, 75}, true);  // a stream of its own
  EXPECT_EQ(app->WebVideoState().Viewers, 3);
  EXPECT_TRUE(app->WebVideoState().HideWindow);

  Frame(false, Solid(1280, 720, 1, 2, 3));
  ASSERT_TRUE(a->WaitCount(1) && b->WaitCount(1) && c->WaitCount(1));
  auto ma = a->Msgs()[0], mb = b->Msgs()[0], mc = c->Msgs()[0];
  EXPECT_EQ(ma.channel, 1);
  EXPECT_EQ(ma.seq, 1u);
  EXPECT_EQ(mb.seq, 1u);
  EXPECT_EQ(ma.jpeg, mb.jpeg);  // one coding for the stream
  EXPECT_EQ(JpegSize(*ma.jpeg), (std::pair<int, int>{640, 360}));
  EXPECT_EQ(JpegSize(*mc.jpeg), (std::pair<int, int>{320, 180}));

  // Local frames are dropped at once while no page wants them.
  Frame(true, Solid(64, 64, 0, 0, 0));
  // A page that subscribes again starts at 1; the others go on counting.
  std::this_thread::sleep_for(40ms);  // past the 30 fps throttle of the first frame
  hub->Subscribe(b, false, {}, {}, false);
  Frame(false, Solid(64, 64, 9, 9, 9));
  ASSERT_TRUE(a->WaitCount(2) && b->WaitCount(2));
  EXPECT_EQ(a->Msgs()[1].seq, 2u);
  EXPECT_EQ(a->Msgs()[1].channel, 1);
  EXPECT_EQ(b->Msgs()[1].seq, 1u);

  hub->Unsubscribe(c->id());
  hub->Unsubscribe(c->id());  // no subscription left: nothing
  hub->Unsubscribe(a->id());
  hub->Unsubscribe(b->id());
  EXPECT_EQ(app->WebVideoState(), core::WebVideoState{});
  EXPECT_FALSE(hub->hasSubscriber(false));
}

TEST_F(VideoHubTest, LocalSubscribersGetBothChannelsOnOneCounter) {
  auto remoteOnly = Conn(), both = Conn();
  hub->Subscribe(remoteOnly, false, {}, {}, false);
  hub->Subscribe(both, true, {160, 120, 30, 60}, {}, false);
  EXPECT_TRUE(app->LocalVideoWanted());
  Frame(true, Solid(640, 480, 50, 60, 70));
  ASSERT_TRUE(both->WaitCount(1));
  Frame(false, Solid(320, 240, 50, 60, 70));
  ASSERT_TRUE(both->WaitCount(2) && remoteOnly->WaitCount(1));
  auto m = both->Msgs();
  EXPECT_EQ(m[0].channel, 2);
  EXPECT_EQ(m[0].seq, 1u);
  EXPECT_EQ(JpegSize(*m[0].jpeg), (std::pair<int, int>{160, 120}));
  EXPECT_EQ(m[1].channel, 1);
  EXPECT_EQ(m[1].seq, 2u);
  for (auto& r : remoteOnly->Msgs()) EXPECT_EQ(r.channel, 1);
  EXPECT_EQ(remoteOnly->Msgs().size(), 1u);
}

TEST_F(VideoHubTest, OnlyTheNewestWaitingFrameIsSent) {
  auto page = Conn();
  hub->Subscribe(page, false, {}, {1920, 1920, 30, 75}, false);
  page->Hold(true);
  Frame(false, Solid(100, 64, 0, 0, 0));
  ASSERT_TRUE(page->WaitHeld());  // the sending task is inside the first write
  for (int w = 101; w <= 140; ++w) Frame(false, Solid(w, 64, 0, 0, 0));
  std::this_thread::sleep_for(50ms);  // past the throttle of the first frame
  page->Hold(false);
  ASSERT_TRUE(page->WaitCount(2));
  std::this_thread::sleep_for(100ms);  // nothing else is on its way
  auto m = page->Msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(JpegSize(*m[0].jpeg).first, 100);
  EXPECT_EQ(JpegSize(*m[1].jpeg).first, 140);
  EXPECT_EQ(m[1].seq, 2u);
}

TEST_F(VideoHubTest, EachStreamIsThrottledToItsOwnRate) {
  auto fast = Conn(), slow = Conn();
  hub->Subscribe(fast, false, {}, {640, 640, 30, 75}, false);
  hub->Subscribe(slow, false, {}, {640, 640, 5, 75}, false);
  // Frames at least 40 ms apart: every one passes the 30 fps throttle, the
  // 5 fps stream at most one per 200 ms.
  const auto start = std::chrono::steady_clock::now();
  constexpr int kFrames = 15;
  for (int i = 1; i <= kFrames; ++i) {
    Frame(false, Solid(64, 64, 1, 1, 1));
    ASSERT_TRUE(fast->WaitCount(static_cast<std::size_t>(i))) << i;
    std::this_thread::sleep_for(40ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fast->Msgs().size(), static_cast<std::size_t>(kFrames));
  const auto slowCount = slow->Msgs().size();
  EXPECT_GE(slowCount, 1u);
  EXPECT_LE(slowCount, static_cast<std::size_t>(1 + elapsed / 200ms));
  EXPECT_LT(slowCount, static_cast<std::size_t>(kFrames));
}

TEST_F(VideoHubTest, CodingErrorSkipsTheFrameAndTheNextOneIsSent) {
  auto page = Conn();
  hub->Subscribe(page, false, {}, {}, false);
  auto broken = std::make_shared<RGBAImage>(*Solid(64, 64, 0, 0, 0));
  broken->Pix.resize(10);
  Frame(false, broken);
  Frame(false, nullptr);  // ignored
  std::this_thread::sleep_for(50ms);
  Frame(false, Solid(64, 64, 0, 0, 0));
  ASSERT_TRUE(page->WaitCount(1));
  EXPECT_EQ(page->Msgs()[0].seq, 1u);
}

// ---- through the server, as a page sees it ----

class VideoPageTest : public ServerFixture {
 protected:
  void Frame(bool local, const RGBAImagePtr& img) { app->VideoFrameSink()->OnVideoFrame("c1", local, img); }
  // Frames until the page has one binary message (a frame that meets the
  // connection busy with an event or a response is dropped, its sequence
  // number spent); `offered` counts the frames.
  std::optional<std::string> FrameUntilReceived(WSClient& page, bool local, const RGBAImagePtr& img,
                                                int* offered = nullptr) {
    for (int i = 1; i <= 100; ++i) {
      Frame(local, img);
      if (offered) *offered = i;
      if (auto m = page.NextBinary(100ms)) return m;
    }
    return std::nullopt;
  }
};

// ffmpeg's decoding of a JPEG as RGB24 bytes; empty when it fails.
std::string DecodeWithFfmpeg(const std::string& jpeg) {
  auto dir = std::filesystem::temp_directory_path() /
             ("vhub-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "in.jpg", std::ios::binary);
    f.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
  }
  std::string cmd = "ffmpeg -nostdin -v error -y -i '" + (dir / "in.jpg").string() +
                    "' -f rawvideo -pix_fmt rgb24 '" + (dir / "out.raw").string() + "'";
  std::string out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(dir / "out.raw", std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST_F(VideoPageTest, SubscribedPageGetsFramesOfTheLayoutThatFfmpegDecodes) {
  Start();
  auto page = Page();
  auto sub = page->Call(1, "video.subscribe", json::object());
  ASSERT_TRUE(sub);
  ASSERT_EQ((*sub)["ok"], true) << sub->dump();
  EXPECT_EQ((*sub)["data"], (json{{"remote", {{"maxWidth", 640}, {"maxHeight", 640}, {"fps", 30}, {"quality", 75}}},
                                  {"keepWindow", false},
                                  {"call", nullptr},
                                  {"transforms", json(app->VideoTransforms())}}));
  EXPECT_EQ(app->WebVideoState().Viewers, 1);

  int offered = 0;
  auto msg = FrameUntilReceived(*page, false, Solid(1280, 720, 200, 40, 90), &offered);
  ASSERT_TRUE(msg);
  ASSERT_GT(msg->size(), 5u);
  EXPECT_EQ(static_cast<unsigned char>((*msg)[0]), 1);
  EXPECT_EQ(msg->substr(1, 3), std::string("\0\0\0", 3));
  EXPECT_GE(static_cast<unsigned char>((*msg)[4]), 1);
  EXPECT_LE(static_cast<unsigned char>((*msg)[4]), offered);
  const std::string jpeg = msg->substr(5);
  EXPECT_EQ(JpegSize(jpeg), (std::pair<int, int>{640, 360}));
  auto rgb = DecodeWithFfmpeg(jpeg);
  ASSERT_EQ(rgb.size(), 640u * 360u * 3u);
  for (std::size_t i : {std::size_t(0), rgb.size() / 2, rgb.size() - 3}) {
    EXPECT_NEAR(static_cast<unsigned char>(rgb[i]), 200, 8) << i;
    EXPECT_NEAR(static_cast<unsigned char>(rgb[i + 1]), 40, 8) << i;
    EXPECT_NEAR(static_cast<unsigned char>(rgb[i + 2]), 90, 8) << i;
  }
  // No local channel: local pictures never reach the page.
  for (int i = 0; i < 5; ++i) Frame(true, Solid(64, 64, 0, 0, 0));
  auto next = FrameUntilReceived(*page, false, Solid(64, 48, 1, 2, 3));
  ASSERT_TRUE(next);
  EXPECT_EQ(static_cast<unsigned char>((*next)[0]), 1);
  EXPECT_GT(static_cast<unsigned char>((*next)[4]), 1);
  while (auto more = page->NextBinary(100ms)) EXPECT_EQ(static_cast<unsigned char>((*more)[0]), 1);

  // Asking for the local picture too, with a call running.
  core::IncomingCall in;
  in.Remote = "9000";
  app->OnIncoming("c1", in);
  auto both = page->Call(2, "video.subscribe",
                         json{{"local", {{"maxWidth", 10}, {"fps", 60}, {"quality", 100}}}, {"keepWindow", true}});
  ASSERT_TRUE(both);
  ASSERT_EQ((*both)["ok"], true);
  EXPECT_EQ((*both)["data"]["local"], (json{{"maxWidth", 64}, {"maxHeight", 640}, {"fps", 30}, {"quality", 95}}));
  EXPECT_EQ((*both)["data"]["call"]["id"], "c1");
  EXPECT_EQ((*both)["data"]["keepWindow"], true);
  auto local = FrameUntilReceived(*page, true, Solid(128, 96, 0, 255, 0), &offered);
  ASSERT_TRUE(local);
  EXPECT_EQ(static_cast<unsigned char>((*local)[0]), 2);
  // A new subscription counts from 1 again.
  EXPECT_EQ(local->substr(1, 3), std::string("\0\0\0", 3));
  EXPECT_LE(static_cast<unsigned char>((*local)[4]), offered);
  EXPECT_EQ(JpegSize(local->substr(5)), (std::pair<int, int>{64, 48}));

  auto off = page->Call(3, "video.unsubscribe", std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["data"], (json{{"local", false}, {"remote", false}}));
  EXPECT_EQ(app->WebVideoState().Viewers, 0);
}

TEST_F(VideoPageTest, ClosingThePageEndsItsSubscription) {
  Start();
  auto stays = Page();
  ASSERT_EQ((*stays->Call(1, "video.subscribe", json{{"keepWindow", true}}))["ok"], true);
  {
    auto goes = Page();
    ASSERT_EQ((*goes->Call(1, "video.subscribe", json::object()))["ok"], true);
    EXPECT_TRUE(testsupport::WaitFor([&] { return app->WebVideoState().Viewers == 2; }));
    EXPECT_TRUE(app->WebVideoState().HideWindow);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return app->WebVideoState().Viewers == 1; }));
  EXPECT_FALSE(app->WebVideoState().HideWindow);
  EXPECT_TRUE(FrameUntilReceived(*stays, false, Solid(64, 64, 0, 0, 0)));
}

TEST_F(VideoPageTest, VideoMethodsFollowTheEnginesSwitchesAndTheTransforms) {
  struct Off : coretest::FakeTelephony {
    bool supported = true;
    bool VideoSupported() override { return supported; }
    bool VideoCallEnabled() override { return false; }
  };
  auto off = std::make_shared<Off>();
  off->sink = app.get();
  app->SetTel(off);
  Start();
  auto page = Page();
  auto r = page->Call(1, "video.subscribe", json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], (json{{"code", "video_unsupported"}, {"message", "视频通话已关闭"}}));
  off->supported = false;
  r = page->Call(2, "video.subscribe", json{{"remote", "not checked first"}});
  EXPECT_EQ((*r)["error"], (json{{"code", "video_unsupported"}, {"message", "当前构建未启用视频支持"}}));

  // rotate wins over rotation; rotation over mirror.
  r = page->Call(3, "video.setTransform", json{{"rotate", true}, {"rotation", 180}});
  ASSERT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["data"]["remote"], (json{{"rotation", 90}, {"mirror", false}}));
  EXPECT_EQ((*r)["data"], json(app->VideoTransforms()));
  r = page->Call(4, "video.setTransform", json{{"channel", "local"}, {"rotation", -90}, {"mirror", true}});
  EXPECT_EQ((*r)["data"]["local"], (json{{"rotation", 270}, {"mirror", false}}));
  r = page->Call(5, "video.setTransform", json{{"channel", "local"}, {"mirror", true}});
  EXPECT_EQ((*r)["data"]["local"], (json{{"rotation", 270}, {"mirror", true}}));
  r = page->Call(6, "video.setTransform", json{{"rotation", 9223372036854775807LL}});
  ASSERT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["data"]["remote"]["rotation"], 0);  // 2^63 - 1 is 7 modulo 360: rounded down to 0
  app->SetTel(tel);
}

// A page that subscribes and then never reads its socket: the program
// keeps no backlog for it. Its connection stalls, the stalled frame write
// ends it after the video write limit and its subscription goes; memory
// stays within a small bound meanwhile.
TEST_F(VideoPageTest, PageThatNeverReadsKeepsNoBacklog) {
  wsapi::Options opts;
  opts.videoWriteTimeout = 500ms;
  Start(opts);
  // A raw page with a small receive buffer, so its window closes soon.
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().open(tcp::v4());
  ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  ws.write(net::buffer(std::string(R"({"id":1,"method":"video.subscribe","params":{"remote":{"quality":95}}})")));
  ASSERT_TRUE(testsupport::WaitFor([&] { return app->WebVideoState().Viewers == 1; }));

  auto rss = [] {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
  };
  const long before = rss();
  long peak = before;
  auto img = Noise(640, 480);
  int frames = 0;
  // The page never reads: frames go on arriving until its connection is
  // given up (bounded by frame count, not time).
  while (app->WebVideoState().Viewers == 1 && frames < 20000) {
    Frame(false, img);
    ++frames;
    std::this_thread::sleep_for(2ms);
    if (frames % 100 == 0) peak = std::max(peak, rss());
  }
  EXPECT_EQ(app->WebVideoState().Viewers, 0) << "frames offered: " << frames;
  EXPECT_TRUE(testsupport::WaitFor([&] { return srv->ConnCount() == 0; }));
  // At most the frame in flight and the one waiting: far below 64 MiB.
  EXPECT_LT(peak - before, 64L << 20);
  std::printf("never-reading page: %d frames offered, resident growth %ld KiB\n", frames, (peak - before) >> 10);
}

}  // namespace
}  // namespace wstest
