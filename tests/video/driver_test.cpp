/*
 * Tests camera listing, format negotiation and capture against a fake V4L2 table, plus one listing
 * through the real one. Most capture tests follow one path: install the fake, open and record
 * through start(), push raw bytes into the node, then Read() a frame and inspect its planes. The
 * capture thread runs beside the test, so waits on the fake's streaming and idle states order the
 * steps. Several tests end by checking that Close() left no descriptor open and no buffer mapped.
 */
#include "video/driver.h"

#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "fake_v4l2.h"
#include "support/wait.h"

namespace video::driver {
namespace {

using testsupport::WaitFor;
using video::fake::FakeNode;
using video::fake::FakeV4L2;
using video::fake::ScopedV4L2;

// Size 0 means no image size is known, so the stride follows from format and width alone.
formatCap cap(std::uint32_t fcc, int w, int h) { return formatCap{w, h, fcc, rowStride(w, h, fcc, 0), false}; }

// The cases fix the preference NV12, YUYV, BGR24, XBGR32, MJPEG, with a requested format ahead of
// them all. Size decides just between entries of equal format rank: the smallest that covers the
// request, or else the one that falls short by least.
TEST(NegotiateFormat, RanksFormatThenSize) {
  struct Case {
    const char* name;
    std::vector<formatCap> caps;
    int w, h;
    std::uint32_t fcc;
    std::size_t want;  // index into caps
  };
  const Case cases[] = {
      {"exact NV12 over YUYV", {cap(kFmtNV12, 640, 480), cap(kFmtNV12, 1280, 720), cap(kFmtYUYV, 1280, 720)},
       1280, 720, 0, 1},
      {"larger NV12 over exact YUYV", {cap(kFmtYUYV, 1280, 720), cap(kFmtNV12, 1920, 1080)}, 1280, 720, 0, 1},
      {"smaller deficit below the request", {cap(kFmtNV12, 640, 480), cap(kFmtNV12, 1280, 720)}, 1920, 1080, 0, 1},
      {"requested YUY2 over any NV12", {cap(kFmtNV12, 1280, 720), cap(kFmtYUYV, 320, 240)}, 1280, 720, kFmtYUYV, 1},
      {"no size: smallest NV12", {cap(kFmtNV12, 1280, 720), cap(kFmtNV12, 320, 240), cap(kFmtYUYV, 160, 120)}, 0,
       0, 0, 1},
      {"equal scores: the first", {cap(kFmtNV12, 640, 480), cap(kFmtNV12, 640, 480)}, 640, 480, 0, 0},
      {"smallest cover over the exact of a worse format",
       {cap(kFmtBGR24, 640, 480), cap(kFmtYUYV, 800, 600), cap(kFmtYUYV, 1280, 720)}, 640, 480, 0, 1},
      {"RGB24 over RGB32", {cap(kFmtXBGR32, 640, 480), cap(kFmtBGR24, 640, 480)}, 640, 480, 0, 1},
      {"MJPEG only when nothing else", {cap(kFmtMJPEG, 640, 480), cap(kFmtXBGR32, 160, 120)}, 640, 480, 0, 1},
      {"unknown formats are skipped", {cap(fourcc('H', '2', '6', '4'), 640, 480), cap(kFmtMJPEG, 320, 240)}, 640,
       480, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The choice is both input and output: it carries the request in and is overwritten with the
    // winning entry.
    formatChoice f;
    f.width = c.w;
    f.height = c.h;
    f.fcc = c.fcc;
    ASSERT_TRUE(negotiateFormat(c.caps, f));
    EXPECT_TRUE(f.negotiated);
    EXPECT_EQ(f.fcc, c.caps[c.want].fcc);
    EXPECT_EQ(f.width, c.caps[c.want].width);
    EXPECT_EQ(f.height, c.caps[c.want].height);
    EXPECT_EQ(f.stride, c.caps[c.want].stride);
  }
  formatChoice none;
  // When no entry is usable, the call fails and leaves the negotiated flag unset.
  auto st = negotiateFormat(std::vector<formatCap>{cap(fourcc('H', '2', '6', '4'), 640, 480)}, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "camera provides no supported video format");
  EXPECT_FALSE(none.negotiated);
  EXPECT_FALSE(negotiateFormat({}, none));
}

TEST(RowStride, ByFormatAndImageSize) {
  struct Case {
    std::uint32_t fcc;
    int w, h;
    std::int64_t size;
    int want;
  };
  // BGR24 rows round up to 4 bytes: 638 * 3 = 1914 becomes 1916. An image size can widen a row, as
  // 2600 * 480 / 480 = 2600, but not narrow it: 640 * 480 / 480 = 640 is below 1920, so 1920
  // stays. For NV12 the size also holds half-height chroma, so 506880 / 480 / 1.5 = 704. Height 0
  // must not be divided by, and MJPEG ignores its compressed size and gets a decoded BGR row, 640
  // * 3.
  for (const Case& c : {Case{kFmtBGR24, 638, 480, 0, 1916}, Case{kFmtBGR24, 640, 480, 921600, 1920},
                        Case{kFmtBGR24, 640, 480, 640 * 480, 1920}, Case{kFmtXBGR32, 640, 480, 0, 2560},
                        Case{kFmtXBGR32, 640, 480, 2600 * 480, 2600}, Case{kFmtNV12, 640, 480, 0, 640},
                        Case{kFmtNV12, 640, 480, 704 * 480 * 3 / 2, 704}, Case{kFmtYUYV, 640, 480, 0, 1280},
                        Case{kFmtYUYV, 640, 0, 1000, 1280}, Case{kFmtMJPEG, 640, 480, 50000, 1920},
                        Case{fourcc('H', '2', '6', '4'), 640, 480, 0, 2560}}) {
    SCOPED_TRACE(testing::Message() << formatFromFCC(c.fcc) << " " << c.w << "x" << c.h << " " << c.size);
    EXPECT_EQ(rowStride(c.w, c.h, c.fcc, c.size), c.want);
  }
  // RGB without a stride gives no buffer.
  formatChoice f{640, 480, kFmtBGR24, 0, false, true};
  EXPECT_EQ(frameBufSize(f), 0);
  // YUYV does not need the stride: 640 * 480 * 2 = 614400 comes from the picture size.
  f.fcc = kFmtYUYV;
  EXPECT_EQ(frameBufSize(f), 614400);
}

// ---- Devices through the fake table ----

FakeNode node(std::string dev, std::string id, std::string card, std::vector<video::fake::FakeFormat> formats) {
  FakeNode n;
  n.node = std::move(dev);
  n.id = std::move(id);
  n.card = std::move(card);
  n.formats = std::move(formats);
  return n;
}

TEST(DriverList, CaptureNodesWithNamesInOrder) {
  // Four of the five nodes test a special case: video1 does not capture, video2 has no card name
  // and is listed under its ID, video3 cannot be opened, and video4 has no ID to open it by later.
  auto meta = node("/dev/video1", "/dev/v4l/by-id/usb-cam-video-index1", "Cam", {});
  meta.capture = false;
  auto busy = node("/dev/video3", "/dev/v4l/by-id/busy", "Busy", {});
  busy.failOpen = true;
  ScopedV4L2 fake(std::make_shared<FakeV4L2>(std::vector<FakeNode>{
      node("/dev/video0", "/dev/v4l/by-id/usb-cam-video-index0", "Cam", {}), meta,
      node("/dev/video2", "/dev/v4l/by-path/pci-0:1", "", {}), busy,
      node("/dev/video4", "", "NoName", {})}));
  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, testing::ElementsAre(DeviceInfo{"/dev/v4l/by-id/usb-cam-video-index0", "Cam"},
                                          DeviceInfo{"/dev/v4l/by-path/pci-0:1", "/dev/v4l/by-path/pci-0:1"}));
  // Listing has to open nodes to query them, and must close each one again.
  EXPECT_EQ(fake->OpenDescriptors(), 0u);

  // A failure to enumerate the nodes is an error, unlike a single node that fails to open, which
  // is left out.
  fake->failNodes = true;
  auto failed = List();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to list camera: failed to enum device");
}

// Both names lead to the same fake node: the device is opened by kID, while the tests push frames
// and query state by kNode.
constexpr const char* kNode = "/dev/video0";
constexpr const char* kID = "/dev/v4l/by-id/fake-cam";

std::shared_ptr<FakeV4L2> oneCamera(std::vector<video::fake::FakeFormat> formats) {
  return std::make_shared<FakeV4L2>(std::vector<FakeNode>{node(kNode, kID, "Fake Cam", std::move(formats))});
}

// Sample value of plane byte i for a test picture: distinct, predictable.
std::uint8_t sample(std::size_t i, int salt) { return static_cast<std::uint8_t>((i * 7 + salt * 31) & 0xff); }

struct Started {
  std::shared_ptr<Device> dev;
  std::shared_ptr<Reader> reader;
};

// Opens the device, starts recording and returns once the fake reports streaming, so that a test
// can push frames at once. ASSERT macros need a void function, so failures are recorded with
// EXPECT and the reader stays null; callers must check it before use. The fake is declared before
// the result in each test, so that the device is destroyed first.
Started start(ScopedV4L2& fake, RecordRequest req) {
  Started s;
  s.dev = NewDevice(kID);
  auto st = s.dev->Open();
  EXPECT_TRUE(st) << st.error().Message();
  auto r = s.dev->VideoRecord(req);
  EXPECT_TRUE(r) << r.error().Message();
  if (r) s.reader = *r;
  EXPECT_TRUE(WaitFor([&] { return fake->Streaming(kNode); }));
  return s;
}

TEST(DriverCapture, NV12IsDeliveredAsPlanar420) {
  ScopedV4L2 fake(oneCamera({{kFmtNV12, {{640, 480}, {64, 48}}}, {kFmtYUYV, {{64, 48}}}}));
  auto& n = fake->Node(0);
  // The driver may answer with longer rows than asked for. Here 16 bytes of padding follow each
  // 64-byte row.
  n.answerBytesPerLine = 80;  // padded rows
  auto s = start(fake, {64, 48, ""});
  ASSERT_TRUE(s.reader);
  const FormatInfo info = s.dev->Info();
  EXPECT_EQ(info.Width, 64);
  EXPECT_EQ(info.Height, 48);
  EXPECT_EQ(info.Stride, 80);
  EXPECT_EQ(info.Format, "NV12");

  const int w = 64, h = 48, stride = 80;
  // Luma takes 80 * 48 = 3840 bytes and the interleaved chroma half as much, 5760 in total.
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(stride) * h * 3 / 2);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = sample(i, 1);
  fake->Push(kNode, raw);
  auto got = s.reader->Read();
  ASSERT_TRUE(got) << got.error().Message();
  const auto* img = dynamic_cast<const YCbCrImage*>(got->Img);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Ratio, Subsample::R420);
  EXPECT_EQ(img->R.Dx(), w);
  // The delivered planes are tightly packed; the padding is gone.
  EXPECT_EQ(img->YStride, w);
  EXPECT_EQ(img->CStride, w / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(img->Y[y * w + x], raw[y * stride + x]) << x << "," << y;
  // Chroma starts after h padded luma rows, at byte 3840, with Cb on even and Cr on odd positions.
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      ASSERT_EQ(img->Cb[r * (w / 2) + c], raw[h * stride + r * stride + 2 * c]);
      ASSERT_EQ(img->Cr[r * (w / 2) + c], raw[h * stride + r * stride + 2 * c + 1]);
    }
  }
  EXPECT_TRUE(s.dev->Close());
  EXPECT_EQ(fake->OpenDescriptors(), 0u);
  EXPECT_EQ(fake->Mapped(), 0u);
}

TEST(DriverCapture, YUYVIsDeliveredAsPlanar422) {
  ScopedV4L2 fake(oneCamera({{kFmtYUYV, {{640, 480}}}, {kFmtNV12, {{320, 240}}}}));
  // Naming YUY2 overrides the usual preference for NV12, which this camera also offers.
  auto s = start(fake, {640, 480, "YUY2"});
  ASSERT_TRUE(s.reader);
  EXPECT_EQ(s.dev->Info().Format, "YUY2");
  const int w = 640, h = 480;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(w) * 2 * h);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = sample(i, 2);
  fake->Push(kNode, raw);
  auto got = s.reader->Read();
  ASSERT_TRUE(got);
  const auto* img = dynamic_cast<const YCbCrImage*>(got->Img);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Ratio, Subsample::R422);
  // The hand-off frame of a 640 x 480 YUYV device: 614,400 bytes.
  EXPECT_EQ(img->Y.size() + img->Cb.size() + img->Cr.size(), 614400u);
  for (int y = 0; y < h; ++y) {
    for (int p = 0; p < w / 2; ++p) {
      // Four bytes hold two pixels in the order Y, Cb, Y, Cr, so pair p of a row starts at 4 * p.
      const std::size_t s4 = static_cast<std::size_t>(y) * w * 2 + 4 * p;
      ASSERT_EQ(img->Y[y * w + 2 * p], raw[s4]);
      ASSERT_EQ(img->Y[y * w + 2 * p + 1], raw[s4 + 2]);
      ASSERT_EQ(img->Cb[y * (w / 2) + p], raw[s4 + 1]);
      ASSERT_EQ(img->Cr[y * (w / 2) + p], raw[s4 + 3]);
    }
  }
}

TEST(DriverCapture, BGRDevicesGiveRawFrames) {
  // For these formats the bytes must arrive unconverted, in the device's own order, top row first.
  for (auto [fcc, bpp, name] : {std::tuple{kFmtBGR24, 3, "RGB24"}, std::tuple{kFmtXBGR32, 4, "RGB32"}}) {
    SCOPED_TRACE(name);
    ScopedV4L2 fake(oneCamera({{fcc, {{32, 16}}}}));
    auto s = start(fake, {32, 16, ""});
    ASSERT_TRUE(s.reader);
    EXPECT_EQ(s.dev->Info().Format, name);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(32) * bpp * 16);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = sample(i, 3);
    fake->Push(kNode, raw);
    auto got = s.reader->Read();
    ASSERT_TRUE(got);
    const auto* f = dynamic_cast<const RawFrame*>(got->Img);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->BPP, bpp);
    EXPECT_EQ(f->Stride, 32 * bpp);
    EXPECT_FALSE(f->BottomUp);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), f->Pix.begin(), f->Pix.end()));
  }
}

// Makes a single-colour JPEG, so that a decoded pixel can be checked at any position. The
// arguments are in BGR order, as in the buffer.
std::vector<std::uint8_t> jpegOf(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < bgr.size(); i += 3) {
    bgr[i] = b;
    bgr[i + 1] = g;
    bgr[i + 2] = r;
  }
  tjhandle t = tjInitCompress();
  // A null pointer with length 0 lets TurboJPEG allocate the output, so it is copied out and then
  // released with tjFree.
  unsigned char* out = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(t, bgr.data(), w, 3 * w, h, TJPF_BGR, &out, &len, TJSAMP_422, 90, 0), 0);
  std::vector<std::uint8_t> jpeg(out, out + len);
  tjFree(out);
  tjDestroy(t);
  return jpeg;
}

TEST(DriverCapture, MJPEGIsDecodedToBGRAndBadFramesAreDropped) {
  ScopedV4L2 fake(oneCamera({{kFmtMJPEG, {{64, 32}}}, {fourcc('H', '2', '6', '4'), {{64, 32}}}}));
  auto s = start(fake, {64, 32, ""});
  ASSERT_TRUE(s.reader);
  EXPECT_EQ(s.dev->Info().Format, "MJPEG");
  // Capture starts before the first push because the message is written while frames are being
  // handled. Read() returns the last frame pushed, so by then the bad ones have been dealt with.
  testing::internal::CaptureStderr();
  fake->Push(kNode, std::vector<std::uint8_t>(500, 0x5a));           // not a JPEG
  fake->Push(kNode, jpegOf(32, 32, 0, 0, 0));                        // another size
  auto good = jpegOf(64, 32, 40, 120, 200);
  // Twenty bytes keep the start of a valid JPEG but lose the picture data.
  fake->Push(kNode, std::vector<std::uint8_t>(good.begin(), good.begin() + 20));  // cut short
  fake->Push(kNode, good);
  auto got = s.reader->Read();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_THAT(err, testing::HasSubstr("Wrong MJPEG frame size: 32x32 != 64x32"));
  const auto* f = dynamic_cast<const RawFrame*>(got->Img);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->BPP, 3);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      const auto c = f->At(x, y);
      // At() gives 16-bit channels, so the shift brings them back to 8 bits. JPEG is lossy, hence
      // the tolerance of 4.
      ASSERT_NEAR(c.R >> 8, 200, 4);
      ASSERT_NEAR(c.G >> 8, 120, 4);
      ASSERT_NEAR(c.B >> 8, 40, 4);
    }
  }
}

TEST(DriverCapture, ShortBufferIsDroppedAndTheNextDelivered) {
  ScopedV4L2 fake(oneCamera({{kFmtNV12, {{640, 480}}}}));
  auto s = start(fake, {640, 480, ""});
  ASSERT_TRUE(s.reader);
  const std::size_t need = 640 * 480 * 3 / 2;
  testing::internal::CaptureStderr();
  // The third argument is the byte count the driver reports, here one less than a full frame of
  // 460800.
  fake->Push(kNode, std::vector<std::uint8_t>(need, 1), need - 1);
  ASSERT_TRUE(WaitFor([&] { return fake->Idle(kNode); }));
  // A driver that claims more than its buffer holds is read only as far as
  // the buffer goes.
  fake->Push(kNode, std::vector<std::uint8_t>(need, 2), 1u << 30);
  auto got = s.reader->Read();
  const std::string err = testing::internal::GetCapturedStderr();
  // An exact match also shows that the oversized claim on the second frame logs nothing.
  EXPECT_EQ(err, "Wrong frame buffer size: 460799 < 460800\n");
  ASSERT_TRUE(got);
  const auto* img = dynamic_cast<const YCbCrImage*>(got->Img);
  ASSERT_NE(img, nullptr);
  // The frames are filled with 1 and 2, so the value tells which one was delivered.
  EXPECT_EQ(img->Y[0], 2);
}

TEST(DriverCapture, AHandedOverFrameStaysIntactUntilTheNextRead) {
  ScopedV4L2 fake(oneCamera({{kFmtYUYV, {{16, 8}}}}));
  auto s = start(fake, {16, 8, ""});
  ASSERT_TRUE(s.reader);
  fake->Push(kNode, std::vector<std::uint8_t>(16 * 2 * 8, 10));
  auto first = s.reader->Read();
  ASSERT_TRUE(first);
  const auto* img = dynamic_cast<const YCbCrImage*>(first->Img);
  ASSERT_NE(img, nullptr);
  // The next frame is converted and waits in the hand-off meanwhile.
  fake->Push(kNode, std::vector<std::uint8_t>(16 * 2 * 8, 20));
  ASSERT_TRUE(WaitFor([&] { return fake->Idle(kNode); }));
  for (auto v : img->Y) ASSERT_EQ(v, 10);
  // This Read() ends the guarantee for the first image; img must not be used after it.
  auto second = s.reader->Read();
  ASSERT_TRUE(second);
  for (auto v : dynamic_cast<const YCbCrImage*>(second->Img)->Y) ASSERT_EQ(v, 20);
}

TEST(DriverCapture, CloseReleasesAWaitingCaptureThreadAndReader) {
  ScopedV4L2 fake(oneCamera({{kFmtNV12, {{64, 48}}}}));
  auto s = start(fake, {64, 48, ""});
  ASSERT_TRUE(s.reader);
  // A frame nobody reads: the capture thread waits in the hand-off.
  fake->Push(kNode, std::vector<std::uint8_t>(64 * 48 * 3 / 2, 1));
  ASSERT_TRUE(WaitFor([&] { return fake->Idle(kNode); }));
  auto first = s.reader->Read();
  ASSERT_TRUE(first);
  // The reader now waits for a frame that never comes.
  auto pending = std::async(std::launch::async, [&] { return s.reader->Read(); });
  // A timeout here shows that the reader is blocked, so the Close() below has something to
  // release.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_TRUE(s.dev->Close());
  ASSERT_EQ(pending.wait_for(testsupport::kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEndOfStream()));
  EXPECT_TRUE(s.dev->Close());  // harmless
  EXPECT_FALSE(s.reader->Read());
  EXPECT_EQ(fake->OpenDescriptors(), 0u);
  EXPECT_EQ(fake->Mapped(), 0u);
}

TEST(DriverCapture, CloseWhileTheCaptureThreadWaitsInTheHandOff) {
  ScopedV4L2 fake(oneCamera({{kFmtNV12, {{64, 48}}}}));
  auto s = start(fake, {64, 48, ""});
  ASSERT_TRUE(s.reader);
  fake->Push(kNode, std::vector<std::uint8_t>(64 * 48 * 3 / 2, 1));
  ASSERT_TRUE(WaitFor([&] { return fake->Idle(kNode); }));
  // Close() runs on its own thread so that a deadlock with the capture thread shows as a failed
  // wait.
  auto closed = std::async(std::launch::async, [&] { return s.dev->Close(); });
  ASSERT_EQ(closed.wait_for(testsupport::kWait), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  // The frame still in the hand-off is discarded: after Close() the reader gets end of stream, not
  // the old picture.
  auto r = s.reader->Read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEndOfStream()));
}

TEST(DriverCapture, AFailingDeviceEndsTheStream) {
  ScopedV4L2 fake(oneCamera({{kFmtNV12, {{64, 48}}}}));
  auto s = start(fake, {64, 48, ""});
  ASSERT_TRUE(s.reader);
  // Set after start(), so that the error hits a running stream rather than the setup.
  fake->Node(0).failDQBUF = ENODEV;
  fake->Push(kNode, std::vector<std::uint8_t>(64 * 48 * 3 / 2, 1));
  auto r = s.reader->Read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEndOfStream()));
  // The stream has already ended by itself, but Close() is still what releases the descriptor.
  EXPECT_TRUE(s.dev->Close());
  EXPECT_EQ(fake->OpenDescriptors(), 0u);
}

TEST(DriverDevice, RecordingTwiceIsRefused) {
  ScopedV4L2 fake(oneCamera({{kFmtNV12, {{64, 48}}}}));
  auto s = start(fake, {64, 48, ""});
  ASSERT_TRUE(s.reader);
  // The refusal must leave the running capture untouched, which the next frame confirms.
  auto again = s.dev->VideoRecord({64, 48, ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "camera already recording");
  // Still capturing with the first reader.
  fake->Push(kNode, std::vector<std::uint8_t>(64 * 48 * 3 / 2, 3));
  auto got = s.reader->Read();
  ASSERT_TRUE(got);
  EXPECT_TRUE(s.dev->Close());
  // A closed device opens and records again.
  ASSERT_TRUE(s.dev->Open());
  // Recording again gives a new reader, and the value 4 shows that its frame comes from the new
  // session.
  auto r = s.dev->VideoRecord({64, 48, ""});
  ASSERT_TRUE(r) << r.error().Message();
  fake->Push(kNode, std::vector<std::uint8_t>(64 * 48 * 3 / 2, 4));
  got = (*r)->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(dynamic_cast<const YCbCrImage*>(got->Img)->Y[0], 4);
  EXPECT_TRUE(s.dev->Close());
  EXPECT_EQ(fake->OpenDescriptors(), 0u);
}

// The kernel's own table: listing works on any machine (none here has a
// camera; where one has, it is listed with a name).
TEST(DriverList, RealDeviceTable) {
  // No fake is installed here. This also fails if an earlier test left its table in place.
  ASSERT_EQ(CurrentV4L2Sys(), RealV4L2Sys());
  auto list = List();
  ASSERT_TRUE(list) << list.error().Message();
  for (const auto& d : *list) {
    EXPECT_FALSE(d.ID.empty());
    EXPECT_FALSE(d.Name.empty());
  }
  // The skip comes last, so a failing List() is still reported on a machine without a camera.
  if (list->empty()) GTEST_SKIP() << "no capture device on this machine";
}

TEST(DriverDevice, SizeRangesOfferTheirCornersAndCommonSizes) {
  // The fields are minimum, maximum and step, first for width and then for height. All five
  // expected YUY2 sizes fall on the steps: 720 is 120 + 75 * 8.
  video::fake::FakeFormat ranged{kFmtYUYV, {}, v4l2_frmsize_stepwise{160, 1920, 8, 120, 1080, 8}};
  // This range allows 100, 400 and 700 on each side. 320 x 240 lies within it but misses the
  // steps, so just the two corners are offered.
  video::fake::FakeFormat odd{kFmtNV12, {}, v4l2_frmsize_stepwise{100, 700, 300, 100, 700, 300}};
  ScopedV4L2 fake(oneCamera({ranged, odd}));
  auto dev = NewDevice(kID);
  ASSERT_TRUE(dev->Open());
  using P = std::tuple<int, int, std::string>;
  EXPECT_THAT(dev->Properties(),
              testing::ElementsAre(P{160, 120, "YUY2"}, P{320, 240, "YUY2"}, P{640, 480, "YUY2"},
                                   P{1280, 720, "YUY2"}, P{1920, 1080, "YUY2"}, P{100, 100, "NV12"},
                                   P{700, 700, "NV12"}));
  auto r = dev->VideoRecord({1280, 720, "YUY2"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(dev->Info().Width, 1280);
  EXPECT_EQ(dev->Info().Height, 720);
  EXPECT_TRUE(dev->Close());
}

TEST(DriverDevice, OpenAndRecordFailures) {
  ScopedV4L2 fake(oneCamera({{kFmtNV12, {{64, 48}}}}));
  {
    auto dev = NewDevice(kID);
    // Recording needs an open device; the refusal does not stop the Open() that follows.
    auto r = dev->VideoRecord({64, 48, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "camera not open");
    ASSERT_TRUE(dev->Open());
    EXPECT_THAT(dev->Properties(), testing::ElementsAre(std::tuple{64, 48, std::string("NV12")}));
    // A second Open() is refused, while a second Close() succeeds.
    auto again = dev->Open();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "camera already open");
    EXPECT_TRUE(dev->Close());
    EXPECT_TRUE(dev->Close());
  }
  {
    auto r = NewDevice("/dev/v4l/by-id/other")->Open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to open device: ");
  }
  // Each case alters a working camera in one way. Open() still succeeds, and the fault appears in
  // VideoRecord(), either while choosing a format, in the driver's answer or when streaming
  // starts.
  struct Case {
    const char* name;
    void (*setup)(FakeNode&);
    const char* want;
  };
  const Case cases[] = {
      {"no usable format", [](FakeNode& n) { n.formats = {{kFmtJPEG + 1, {{64, 48}}}}; },
       "没有可用的视频格式: camera provides no supported video format"},
      {"driver answers another format", [](FakeNode& n) { n.answerFcc = kFmtYUYV; },
       "failed to open device: camera provides no supported video format"},
      {"driver answers an absurd size", [](FakeNode& n) { n.answerWidth = 1 << 20; }, "不支持的分辨率 1048576x48"},
      {"driver answers a size past 32 bits", [](FakeNode& n) { n.answerHeight = -1; }, "不支持的分辨率 64x4294967295"},
      {"streaming fails", [](FakeNode& n) { n.failStreamOn = true; }, "failed to open device: failed to start streaming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = oneCamera({{kFmtNV12, {{64, 48}}}});
    // The camera is altered before its table is installed, so the device sees the fault from the
    // first call on.
    c.setup(table->Node(0));
    ScopedV4L2 f(table);
    auto dev = NewDevice(kID);
    ASSERT_TRUE(dev->Open());
    auto r = dev->VideoRecord({64, 48, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // After a failed recording the device is still open and needs Close(); the counts then show
    // that the partial setup was undone.
    EXPECT_TRUE(dev->Close());
    EXPECT_EQ(table->OpenDescriptors(), 0u);
    EXPECT_EQ(table->Mapped(), 0u);
  }
}

}  // namespace
}  // namespace video::driver
