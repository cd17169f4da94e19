// Video coding: encode and decode frames per second at 640x480 and 1280x720
// for each codec, and the cost of the frame operations (RGBA conversion,
// scaling) through libyuv, as the video path does them, beside libswscale
// with a context made per call (the other way to do them).
//
//   build/bench/video_bench --benchmark_filter=Encode
//
// items_per_second is frames per second of wall-clock time (the encoders
// run two threads of their own).

#include <benchmark/benchmark.h>

#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "video/codec.h"
#include "video/video_testutil.h"

namespace {

constexpr int kFrames = 30;  // two seconds at 15 fps, cycled through

std::vector<video::YUV420P> Pictures(int w, int h) {
  std::vector<video::YUV420P> v;
  for (int i = 0; i < kFrames; ++i) v.push_back(videotest::MovingPicture(w, h, i));
  return v;
}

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
    auto out = (*enc)->Encode(pics[i % kFrames], i % kFrames == 0);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes += out->bytes.size();
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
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
    const int ds[4] = {640, 320, 320, 0};
    sws_scale(s, src, ss, 0, 720, dst, ds);
    sws_freeContext(s);
    benchmark::DoNotOptimize(out.Y.data());
  }
  state.SetItemsProcessed(state.iterations());
}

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

}  // namespace
