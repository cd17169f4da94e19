// Video coding: encode and decode frames per second at 640x480 and 1280x720
// for each codec, and the cost of the frame operations (RGBA conversion,
// scaling) through libyuv, as the video path does them, beside libswscale
// with a context made per call (the other way to do them).
//
//   build/bench/video_bench --benchmark_filter=Encode
//
// items_per_second is frames per second of wall-clock time (the encoders
// run two threads of their own).
//
// EngineCPU: two call engines in this process on 127.0.0.1, each with the
// built-in test pattern at 640x480 and 25 fps as its camera, sending,
// receiving, decoding and converting to RGBA for a window of
// VIDEO_BENCH_SECONDS (default 20) after the first decoded frames. It
// reports the process's CPU seconds per minute for the pair (both ends;
// the test pattern's drawing included) and the frames each end decoded.
//
//   VIDEO_BENCH_SECONDS=60 build/bench/video_bench --benchmark_filter=EngineCPU

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "media/sdp.h"
#include "video/camera.h"
#include "video/codec.h"
#include "video/engine.h"
#include "video/video_testutil.h"

namespace {

constexpr int kFrames = 30;  // two seconds at 15 fps, cycled through

// Builds the whole cycle of pictures up front, each numbered by its position, so that drawing the
// pattern stays out of the timed loops that use it.
std::vector<video::YUV420P> Pictures(int w, int h) {
  std::vector<video::YUV420P> v;
  for (int i = 0; i < kFrames; ++i) v.push_back(videotest::MovingPicture(w, h, i));
  return v;
}

// Two steps only, split at a width of 1280: 640 gets 800000 and 1280 gets 1500000. The encode and
// decode benchmarks both use it, so the decoder is fed streams of the same rate as the encoder is
// timed at.
int Bitrate(int w) { return w >= 1280 ? 1500000 : 800000; }

void BM_Encode(benchmark::State& state, const char* codec) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto enc = video::NewEncoder(codec, w, h, 15, Bitrate(w));
  if (!enc) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  const auto pics = Pictures(w, h);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // A key frame is asked for at 0, 30, 60 and so on. Those are the points where the cycle jumps
    // from picture 29 back to picture 0, so no frame has to be predicted across that jump.
    auto out = (*enc)->Encode(pics[i % kFrames], i % kFrames == 0);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes += out->bytes.size();
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  // The mean over key frames and predicted frames together, so it depends on the key frame spacing
  // of one in kFrames.
  state.counters["bytes/frame"] = static_cast<double>(bytes) / static_cast<double>(i);
}

void BM_Decode(benchmark::State& state, const char* codec) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto enc = video::NewEncoder(codec, w, h, 15, Bitrate(w));
  auto dec = video::NewDecoder(codec);
  if (!enc || !dec) {
    state.SkipWithError("coder missing");
    return;
  }
  // A key frame first: the cycle starts again with it.
  std::vector<video::Bytes> aus;
  for (const auto& p : Pictures(w, h)) {
    // The key frame request stays on until one output with bytes has been stored, so an encoder
    // that returns nothing for its first picture is asked again on the next. Failed or empty
    // outputs are left out, which means aus may hold fewer entries than there are pictures; the
    // timed loop therefore wraps on aus.size() and not on kFrames.
    auto out = (*enc)->Encode(p, aus.empty());
    if (out && !out->bytes.empty()) aus.push_back(std::move(out->bytes));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto pic = (*dec)->Decode(aus[i % aus.size()]);
    if (!pic) {
      state.SkipWithError(pic.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(pic);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}

void BM_ToRGBA(benchmark::State& state) {
  const auto pic = videotest::MovingPicture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0);
  for (auto _ : state) {
    auto f = video::ToRGBA(pic);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToRGBA_swscale(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto pic = videotest::MovingPicture(w, h, 0);
  // RGBA takes four bytes per pixel: 640x480 needs 1,228,800 bytes, and 256 spare bytes follow.
  // The buffer is allocated once, so the loop times the context and the conversion but no output
  // allocation.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(4 * w * h) + 256);
  for (auto _ : state) {
    SwsContext* s = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
    const std::uint8_t* src[4] = {pic.Y.data(), pic.U.data(), pic.V.data(), nullptr};
    const int ss[4] = {pic.StrideY, pic.StrideU, pic.StrideV, 0};
    std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int ds[4] = {4 * w, 0, 0, 0};
    sws_scale(s, src, ss, 0, h, dst, ds);
    sws_freeContext(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The camera's 1280x720 to the 640x480 the encoder takes.
void BM_Scale(benchmark::State& state) {
  const auto pic = videotest::MovingPicture(1280, 720, 0);
  for (auto _ : state) {
    // The result is a new picture on every round, so its allocation is part of the measured cost;
    // the swscale variant below reuses one output picture.
    auto f = video::ScaleYUV(pic, 640, 480);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Scale_swscale(benchmark::State& state) {
  const auto pic = videotest::MovingPicture(1280, 720, 0);
  video::YUV420P out = video::NewYUV420P(640, 480);
  for (auto _ : state) {
    SwsContext* s = sws_getContext(1280, 720, AV_PIX_FMT_YUV420P, 640, 480, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    const std::uint8_t* src[4] = {pic.Y.data(), pic.U.data(), pic.V.data(), nullptr};
    const int ss[4] = {pic.StrideY, pic.StrideU, pic.StrideV, 0};
    std::uint8_t* dst[4] = {out.Y.data(), out.U.data(), out.V.data(), nullptr};
    // These strides are the width and half the width for the two chroma planes, and they must
    // agree with the planes of the 640x480 picture allocated above.
    const int ds[4] = {640, 320, 320, 0};
    // All 720 source rows go in as one slice. The picture is stretched to fit: halved across, but
    // divided by only 1.5 down.
    sws_scale(s, src, ss, 0, 720, dst, ds);
    sws_freeContext(s);
    benchmark::DoNotOptimize(out.Y.data());
  }
  state.SetItemsProcessed(state.iterations());
}

double selfCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts frames and drops them. The counters are atomic because the benchmark thread polls them
// while the engines deliver.
class countingSink : public video::FrameSink {
 public:
  void OnFrame(bool local, video::Frame) override { (local ? localFrames : remoteFrames)++; }
  std::atomic<int> localFrames{0}, remoteFrames{0};
};

// Sends a section through SDP text and back, so each engine gets its peer's description as parsed
// from a message. Text that does not parse yields an empty MediaInfo.
media::MediaInfo parsedVideo(const media::sdpSection& s) {
  auto mi = media::parseMediaInfo(media::buildSDP(1, "127.0.0.1", {s}), "video");
  return mi ? *mi : media::MediaInfo{};
}

void BM_EngineCPU(benchmark::State& state, const char* codec) {
  const char* env = std::getenv("VIDEO_BENCH_SECONDS");
  // Unset gives 20; text that is not a number reads as 0 and is raised to 1, so the window is
  // never zero and the divisions by wall time hold.
  const int seconds = env ? std::max(1, std::atoi(env)) : 20;
  for (auto _ : state) {
    auto a = video::NewVideoEngine("127.0.0.1"), b = video::NewVideoEngine("127.0.0.1");
    if (!a || !b) {
      state.SkipWithError("no port pair");
      return;
    }
    auto off = (*a)->offerSection("sendrecv");
    // With one codec left in the offer, the negotiation cannot settle on a different one than the
    // benchmark is named after.
    std::erase_if(off->Codecs, [&](const media::sdpCodec& c) { return c.Encoding != codec; });
    auto offer = parsedVideo(*off);
    if (!(*b)->ApplyOffer(&offer)) {
      state.SkipWithError("offer refused");
      return;
    }
    // The answer is built only after the offer has been applied.
    auto answer = parsedVideo(*(*b)->answerSection("sendrecv"));
    (*a)->ApplyAnswer(&answer);
    auto sa = std::make_shared<countingSink>(), sb = std::make_shared<countingSink>();
    for (auto [e, sink] : {std::pair{*a, sa}, std::pair{*b, sb}}) {
      // The sink goes in before the camera and the engine start, so counting is in place for the
      // first frame.
      e->SetFrameSink(sink);
      e->StartCamera(std::string(video::kTestPatternID), "", 640, 480, 25, 800000);
      e->SetSendEnabled(true);
      e->SetEnabled(true);
      e->Start();
    }
    // Waits at most 100 x 100 ms = 10 s for five remote frames at both ends, which keeps start-up
    // out of the window. After that the measurement goes ahead regardless.
    for (int i = 0; i < 100 && (sa->remoteFrames < 5 || sb->remoteFrames < 5); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The counters keep running from the start, so the rates use differences: 7 before and 507
    // after 20 s make 25 fps.
    const int ra = sa->remoteFrames, rb = sb->remoteFrames;
    const double c0 = selfCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = selfCPUSeconds() - c0;
    // The measured length is used, as a sleep may last longer than asked. With it, 4 CPU seconds
    // in 20 s report as 12 per minute.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["cpu_s_per_min"] = cpu / wall * 60.0;
    state.counters["fps_a"] = (sa->remoteFrames - ra) / wall;
    state.counters["fps_b"] = (sb->remoteFrames - rb) / wall;
    (*a)->Close();
    (*b)->Close();
  }
}

// Starts without an arrow because each use supplies it. The two Args become range(0), the width,
// and range(1), the height.
#define SIZES Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_CAPTURE(BM_Encode, H264, "H264")->SIZES;
BENCHMARK_CAPTURE(BM_Encode, VP8, "VP8")->SIZES;
BENCHMARK_CAPTURE(BM_Encode, VP9, "VP9")->SIZES;
BENCHMARK_CAPTURE(BM_Encode, H263, "H263-1998")->SIZES;
BENCHMARK_CAPTURE(BM_Decode, H264, "H264")->SIZES;
BENCHMARK_CAPTURE(BM_Decode, VP8, "VP8")->SIZES;
BENCHMARK_CAPTURE(BM_Decode, VP9, "VP9")->SIZES;
BENCHMARK_CAPTURE(BM_Decode, H263, "H263-1998")->SIZES;
BENCHMARK(BM_ToRGBA)->SIZES;
BENCHMARK(BM_ToRGBA_swscale)->SIZES;
BENCHMARK(BM_Scale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scale_swscale)->Unit(benchmark::kMillisecond);
// One iteration is one whole call, so the library must not repeat it to fill its minimum time.
// Manual time takes the value from SetIterationTime, leaving out negotiation and warm-up.
BENCHMARK_CAPTURE(BM_EngineCPU, VP8, "VP8")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EngineCPU, H264, "H264")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
