/*
 * Checks the built-in test-pattern camera pixel by pixel and by its pacing, then the choice of a
 * camera from a list, and last the listing and opening of device cameras. The device tests run
 * against a fake V4L2 layer: they build a table of FakeNode entries, install it with a ScopedV4L2
 * object and only then call ListCameras or OpenCamera, so the table must be in place before the
 * call. The tests keep access to the table, through which they inject failures, push frames and
 * count open descriptors.
 */
#include "video/camera.h"

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_v4l2.h"
#include "support/wait.h"
#include "video/driver.h"

namespace video {
namespace {

using Clock = std::chrono::steady_clock;
using video::fake::FakeNode;
using video::fake::FakeV4L2;
using video::fake::ScopedV4L2;

// The three readers step by each plane's own stride, not by the frame's width. cbAt and crAt take
// chroma coordinates: luma pixel (79, 448) has its chroma at column 39, row 224.
std::uint8_t lumaAt(const YUV420P& f, int x, int y) { return f.Y[static_cast<std::size_t>(y) * f.StrideY + x]; }
std::uint8_t cbAt(const YUV420P& f, int c, int r) { return f.U[static_cast<std::size_t>(r) * f.StrideU + c]; }
std::uint8_t crAt(const YUV420P& f, int c, int r) { return f.V[static_cast<std::size_t>(r) * f.StrideV + c]; }

// The marker's first column and width in the band's top row, or (-1, 0).
std::pair<int, int> marker(const YUV420P& f, int bandTop) {
  int first = -1, n = 0;
  for (int x = 0; x < f.W; ++x) {
    // Every 235 sample in the row is counted, adjacent or not, so the result describes a solid
    // marker only because the rest of the band is darker.
    if (lumaAt(f, x, bandTop) == 235) {
      if (first < 0) first = x;
      ++n;
    }
  }
  return {first, n};
}

TEST(TestPattern, BarsBandAndMovingMarkerAt640x480) {
  const auto t0 = Clock::now();
  auto cam = newTestPatternCamera(640, 480, 25);
  EXPECT_EQ(cam->Format(), (CameraFormat{640, 480, 25}));
  auto ctx = base::Context::Background();
  std::vector<std::pair<int, int>> marks;
  YUV420P first;
  Clock::time_point second;
  for (int i = 1; i <= 51; ++i) {
    auto f = cam->ReadFrame(ctx);
    ASSERT_TRUE(f) << f.error().Message();
    // Copied, because the pixel checks after the loop need the picture whose marker still stands
    // at column 0.
    if (i == 1) first = *f;
    if (i == 2) second = Clock::now();
    marks.push_back(marker(*f, 450));
  }
  // Frames are paced 40 ms apart from the first, which is due at once.
  EXPECT_GE(second - t0, std::chrono::milliseconds(40));
  // 51 frames have 50 gaps between them. Both time checks are lower bounds, so a slow machine
  // cannot fail them.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50 * 40));
  EXPECT_EQ(marks[0], std::pair(0, 40));
  EXPECT_EQ(marks[1], std::pair(12, 40));
  // The marker moves 12 columns a frame and starts again at 640 - 40 = 600: index 49 gives 49 * 12
  // = 588, and index 50 would give 600, which is column 0 again.
  EXPECT_EQ(marks[49], std::pair(588, 40));
  EXPECT_EQ(marks[50], std::pair(0, 40));

  // Each row holds Y, Cb and Cr of one bar, from left to right.
  const std::uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                   {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
  for (int b = 0; b < 8; ++b) {
    // The first and last column of each 80-pixel bar catch an edge that is off by one. Luma row
    // 449 and chroma row 224 are the last ones above the band.
    for (int x : {80 * b, 80 * b + 79}) {
      EXPECT_EQ(lumaAt(first, x, 0), bars[b][0]) << x;
      EXPECT_EQ(lumaAt(first, x, 449), bars[b][0]) << x;
      EXPECT_EQ(cbAt(first, x / 2, 224), bars[b][1]) << x;
      EXPECT_EQ(crAt(first, x / 2, 0), bars[b][2]) << x;
    }
  }
  // The 30-row band: dark grey with neutral chroma, the marker white.
  EXPECT_EQ(lumaAt(first, 40, 450), 32);
  EXPECT_EQ(lumaAt(first, 639, 479), 32);
  EXPECT_EQ(lumaAt(first, 39, 479), 235);
  // Chroma row 225 covers luma rows 450 and 451, so it is the first row of the band; (319, 239) is
  // the last chroma sample of the frame.
  EXPECT_EQ(cbAt(first, 0, 225), 128);
  EXPECT_EQ(crAt(first, 319, 239), 128);
}

TEST(TestPattern, ParametersAreAdjusted) {
  struct Case {
    int w, h, fps;
    CameraFormat want;
    int bandH, markCols;  // the marker's columns: its width, clipped to the frame
  };
  // Odd sides round down to even (7 becomes 6), sides below 2 become 2, a side that is too long is
  // cut to kMaxFrameSide, and a rate of zero or less becomes 25.
  for (const Case& c : {Case{3, 3, 0, {2, 2, 25}, 0, 0}, Case{100, 100, 10, {100, 100, 10}, 6, 6},
                        Case{-5, 7, -1, {2, 6, 25}, 1, 2}, Case{1 << 20, 64, 5, {kMaxFrameSide, 64, 5}, 4, 256}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps);
    auto cam = newTestPatternCamera(c.w, c.h, c.fps);
    ASSERT_EQ(cam->Format(), c.want);
    auto f = cam->ReadFrame(base::Context::Background());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->W, c.want.Width);
    ASSERT_EQ(f->H, c.want.Height);
    int band = 0;
    // The last column shows a bar above the band (never white) and the
    // band's grey or the marker in it.
    for (int y = 0; y < f->H; ++y) band += lumaAt(*f, f->W - 1, y) == 32 || lumaAt(*f, f->W - 1, y) == 235;
    // In the 2 x 6 frame the marker covers the whole band row, last column included, so there it
    // is the test for 235 that brings the count to 1.
    EXPECT_EQ(band, c.bandH);
    if (c.bandH > 0) {
      EXPECT_EQ(marker(*f, f->H - c.bandH), std::pair(0, c.markCols));
    }
  }
  // 2 x 2: bars 0 and 4, nothing else.
  auto tiny = newTestPatternCamera(3, 3, 0)->ReadFrame(base::Context::Background());
  // Comparing the whole plane also pins its size: four samples, so the rows carry no padding.
  EXPECT_EQ(tiny->Y, (std::vector<std::uint8_t>{235, 106, 235, 106}));
}

TEST(TestPattern, FramesGivenBackAreDrawnAgainExactlyAsNewOnes) {
  // Two patterns in step, one given each frame back: the same pictures
  // while the marker crosses the band and starts again.
  auto fresh = newTestPatternCamera(64, 48, 25), reused = newTestPatternCamera(64, 48, 25);
  const auto bg = base::Context::Background();
  for (int i = 0; i < 55; ++i) {
    auto want = fresh->ReadFrame(bg);
    auto got = reused->ReadFrame(bg);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->Y, want->Y) << "frame " << i;
    ASSERT_EQ(got->U, want->U) << "frame " << i;
    ASSERT_EQ(got->V, want->V) << "frame " << i;
    EXPECT_EQ(got->StrideY, want->StrideY);
    // At frame 20 the pattern does not get its own frame back but is offered one of the wrong
    // size. Frame 21 must still match, which would fail if the 32 x 24 buffer were drawn into.
    if (i == 20) {
      reused->Recycle(NewYUV420P(32, 24));  // not one of its own: ignored
    } else {
      reused->Recycle(std::move(*got));
    }
  }
}

TEST(TestPattern, ContextEndsAWaitAndCloseChangesNothing) {
  auto cam = newTestPatternCamera(64, 48, 1);
  auto [done, cancel] = base::Context::WithCancel(base::Context::Background());
  // The first frame is due at once, yet a context that has already ended wins over it. The read
  // after this one shows that the cancelled call did no harm.
  cancel();
  auto r = cam->ReadFrame(done);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  ASSERT_TRUE(cam->ReadFrame(base::Context::Background()));
  // The next frame is a second away: the deadline ends the wait first.
  auto [soon, stop] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(5));
  r = cam->ReadFrame(soon);
  stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_TRUE(cam->Close());
  // The pattern still delivers after Close. At one frame a second this read may have to wait for
  // most of a second.
  EXPECT_TRUE(cam->ReadFrame(base::Context::Background()));
}

TEST(PickCamera, ByIDThenByName) {
  const std::vector<CameraInfo> list = {{"/dev/v4l/by-id/a", "Cam A"}, {"/dev/v4l/by-id/b", "Cam B"},
                                        {"/dev/v4l/by-id/c", "Cam B"}};
  struct Case {
    std::string id, name, want;
  };
  // A matching id outranks the name. With an unknown id the first camera of that name is taken, so
  // "Cam B" gives b and not c. A name passed as the id matches nothing here, although OpenCamera
  // accepts one.
  for (const Case& c : {Case{"/dev/v4l/by-id/b", "Cam A", "/dev/v4l/by-id/b"},
                        Case{"/dev/v4l/by-id/gone", "Cam B", "/dev/v4l/by-id/b"}, Case{"", "Cam A", "/dev/v4l/by-id/a"},
                        Case{"/dev/v4l/by-id/gone", "Nobody", ""}, Case{"", "", ""}, Case{"Cam A", "", ""}}) {
    EXPECT_EQ(PickCamera(list, c.id, c.name), c.want) << c.id << " / " << c.name;
  }
}

constexpr const char* kNode0 = "/dev/video0";
constexpr const char* kNode2 = "/dev/video2";

FakeNode node(std::string dev, std::string id, std::string card) {
  FakeNode n;
  n.node = std::move(dev);
  n.id = std::move(id);
  n.card = std::move(card);
  // The open tests depend on these two sizes: 64 x 48 meets the small requests exactly, while 100
  // x 100 is covered by 320 x 240 alone.
  n.formats = {{driver::kFmtNV12, {{64, 48}, {320, 240}}}};
  return n;
}

// Shared ownership lets a test hand the table to ScopedV4L2 and still look into it afterwards.
std::shared_ptr<FakeV4L2> twoCameras() {
  return std::make_shared<FakeV4L2>(
      std::vector<FakeNode>{node(kNode0, "/dev/v4l/by-id/first", "First"), node(kNode2, "/dev/v4l/by-id/second", "Second")});
}

const CameraInfo kPattern{std::string(kTestPatternID), std::string(kTestPatternName)};

TEST(ListCameras, DevicesThenTheTestPattern) {
  ScopedV4L2 fake(twoCameras());
  EXPECT_THAT(ListCameras(), testing::ElementsAre(CameraInfo{"/dev/v4l/by-id/first", "First"},
                                                  CameraInfo{"/dev/v4l/by-id/second", "Second"}, kPattern));
  fake->failNodes = true;
  // The capture must start before the call, since the warning is written while ListCameras runs.
  testing::internal::CaptureStderr();
  EXPECT_THAT(ListCameras(), testing::ElementsAre(kPattern));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("枚举摄像头失败，仅提供内置测试画面"));
  ScopedV4L2 none(std::make_shared<FakeV4L2>(std::vector<FakeNode>{}));
  EXPECT_THAT(ListCameras(), testing::ElementsAre(kPattern));
}

TEST(OpenCamera, TestPatternByIDOrName) {
  // With no device in the table, a successful open can only come from the built-in pattern.
  ScopedV4L2 none(std::make_shared<FakeV4L2>(std::vector<FakeNode>{}));
  for (const auto& id : {std::string(kTestPatternID), std::string(kTestPatternName)}) {
    auto cam = OpenCamera(id, 320, 240, 15);
    ASSERT_TRUE(cam) << id;
    EXPECT_EQ((*cam)->Format(), (CameraFormat{320, 240, 15}));
  }
}

TEST(OpenCamera, Failures) {
  struct Case {
    const char* name;
    void (*setup)(FakeV4L2&);
    const char* want;
  };
  // The wanted texts hold the whole error chain, outermost message first. The last two rows break
  // node 0 only, so they also show that an empty id takes the first camera and does not fall back
  // to the healthy second one. The lambdas must stay without captures to convert to the plain
  // function pointer.
  const Case cases[] = {
      {"enumeration fails", [](FakeV4L2& f) { f.failNodes = true; },
       "枚举摄像头失败: failed to list camera: failed to enum device"},
      {"no device", [](FakeV4L2& f) { f.Node(0).capture = f.Node(1).capture = false; }, "未找到可用摄像头"},
      {"device cannot be opened", [](FakeV4L2& f) { f.Node(0).failEnumFmt = EIO; },
       "打开设备失败（可能被其他程序占用）: failed to open device: failed to get config"},
      {"capture cannot start", [](FakeV4L2& f) { f.Node(0).formats = {{driver::kFmtJPEG + 1, {{64, 48}}}}; },
       "启动摄像头采集失败: 没有可用的视频格式: camera provides no supported video format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = twoCameras();
    c.setup(*table);
    ScopedV4L2 fake(table);
    auto cam = OpenCamera("", 64, 48, 15);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().Message(), c.want);
    // A failure after the node was opened must close it again.
    EXPECT_EQ(table->OpenDescriptors(), 0u);
  }
}

TEST(OpenCamera, DeviceFramesAsI420UntilClosed) {
  ScopedV4L2 fake(twoCameras());
  testing::internal::CaptureStderr();
  auto cam = OpenCamera("Second", 100, 100, 15);  // by name; 320 x 240 covers the request
  // The capture ends before the first assertion, because a failed ASSERT returns from the test and
  // would leave stderr captured.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cam) << cam.error().Message();
  EXPECT_THAT(log, testing::HasSubstr("摄像头已打开"));
  EXPECT_THAT(log, testing::HasSubstr("格式=NV12 实际=320x240@15 请求=100x100@15"));
  EXPECT_EQ((*cam)->Format(), (CameraFormat{320, 240, 15}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return fake->Streaming(kNode2); }));
  EXPECT_FALSE(fake->Streaming(kNode0));

  const int w = 320, h = 240;
  std::vector<std::uint8_t> nv12(w * h * 3 / 2);
  // 251 does not divide the row length, so neighbouring rows differ: row 1 starts with 320 % 251 =
  // 69. A wrong stride or offset therefore shows up.
  for (std::size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<std::uint8_t>(i % 251);
  fake->Push(kNode2, nv12);
  auto f = (*cam)->ReadFrame(base::Context::Background());
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->W, w);
  EXPECT_TRUE(std::equal(f->Y.begin(), f->Y.end(), nv12.begin()));
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      // NV12 keeps Cb and Cr interleaved after the luma plane. For c = 1, r = 1 the pair lies at
      // 76800 + 320 + 2 = 77122 and 77123.
      ASSERT_EQ(cbAt(*f, c, r), nv12[w * h + r * w + 2 * c]);
      ASSERT_EQ(crAt(*f, c, r), nv12[w * h + r * w + 2 * c + 1]);
    }
  }
  // A read waiting for a frame ends with the device's close.
  auto pending = std::async(std::launch::async, [&] { return (*cam)->ReadFrame(base::Context::Background()); });
  // The other thread may or may not have entered ReadFrame by now; both orders must end in
  // ErrEndOfStream.
  EXPECT_TRUE((*cam)->Close());
  ASSERT_EQ(pending.wait_for(testsupport::kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), driver::ErrEndOfStream()));
  EXPECT_TRUE((*cam)->Close());
  EXPECT_EQ(fake->OpenDescriptors(), 0u);
}

}  // namespace
}  // namespace video
