// Cost of one 20 ms frame per codec: encode and decode. FFmpeg's
// adpcm_g722 runs in the same program for comparison.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "media/codec.h"

namespace {

// Times one frame per loop pass for each codec, in both directions, on a single synthetic signal.
// The signal is built before timing starts, and the loops then step through its 50 frames and wrap
// around, so the cost is averaged over changing input. The decode runs first encode all 50 frames
// untimed and then replay the payloads in order. For G.722, the Av wrapper puts libavcodec through
// the same loop, and its decoder is fed payloads from the project's own encoder.
std::vector<std::int16_t> Speechish(int rate, int samples) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The peaks add up to at most 7000 + 3000 + 1500 = 11500, so the cast to 16 bits cannot
    // overflow. The highest tone, 3100 Hz, stays below the 4 kHz limit of 8 kHz audio.
    v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
        7000 * std::sin(2 * std::numbers::pi * 220 * t) + 3000 * std::sin(2 * std::numbers::pi * 1330 * t) +
        1500 * std::sin(2 * std::numbers::pi * 3100 * t));
  }
  return v;
}

constexpr int kFrames = 50;  // one second of frames cycled through

void BM_Encode(benchmark::State& state, const char* name) {
  auto c = media::FindCodecByName(name);
  if (!c) {
    state.SkipWithError("codec missing");
    return;
  }
  const auto fs = static_cast<std::size_t>(c->FrameSize());
  const auto pcm = Speechish(c->SampleRate(), static_cast<int>(fs) * kFrames);
  std::size_t f = 0;
  for (auto _ : state) {
    // The span is a view into pcm, so no copy of the input is timed. With 160-sample frames, f =
    // 49 reads samples 7840 to 7999, the end of the buffer.
    auto out = c->Encode(std::span(pcm).subspan(f * fs, fs));
    benchmark::DoNotOptimize(out);
    f = (f + 1) % kFrames;
  }
}

void BM_Decode(benchmark::State& state, const char* name) {
  auto c = media::FindCodecByName(name);
  if (!c) {
    state.SkipWithError("codec missing");
    return;
  }
  const auto fs = static_cast<std::size_t>(c->FrameSize());
  const auto pcm = Speechish(c->SampleRate(), static_cast<int>(fs) * kFrames);
  std::vector<std::vector<std::uint8_t>> payloads;
  // One codec object encodes here and decodes in the loop.
  for (int i = 0; i < kFrames; ++i) payloads.push_back(*c->Encode(std::span(pcm).subspan(i * fs, fs)));
  std::size_t f = 0;
  for (auto _ : state) {
    auto out = c->Decode(payloads[f]);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % kFrames;
  }
}

// Owns the libavcodec context, frame and packet of one run.
struct Av {
  Av(bool encoder) {
    const AVCodec* codec =
        encoder ? avcodec_find_encoder(AV_CODEC_ID_ADPCM_G722) : avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722);
    ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = 16000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->bit_rate = 64000;
    ctx->bits_per_coded_sample = 8;
    // 320 samples at 16 kHz are 20 ms, which at 64 kbit/s makes 160 bytes.
    ctx->frame_size = 320;
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2");
    frame = av_frame_alloc();
    pkt = av_packet_alloc();
  }
  ~Av() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
};

void BM_FFmpegG722Encode(benchmark::State& state) {
  Av av(true);
  const int fs = av.ctx->frame_size;
  const auto pcm = Speechish(16000, fs * kFrames);
  // av_frame_get_buffer sizes its allocation from the sample count, format and channel layout, so
  // these must be set first.
  av.frame->nb_samples = fs;
  av.frame->format = AV_SAMPLE_FMT_S16;
  av.frame->sample_rate = 16000;
  av_channel_layout_copy(&av.frame->ch_layout, &av.ctx->ch_layout);
  av_frame_get_buffer(av.frame, 0);
  std::size_t f = 0;
  for (auto _ : state) {
    // The encoder may still hold a reference to the last frame's buffer; this gives the frame its
    // own before it is overwritten.
    av_frame_make_writable(av.frame);
    std::copy_n(pcm.begin() + static_cast<long>(f) * fs, fs, reinterpret_cast<std::int16_t*>(av.frame->data[0]));
    // Output is drained after every send, since libavcodec refuses new input while its output is
    // full.
    avcodec_send_frame(av.ctx, av.frame);
    while (avcodec_receive_packet(av.ctx, av.pkt) == 0) av_packet_unref(av.pkt);
    f = (f + 1) % kFrames;
  }
  state.counters["frame_samples"] = fs;
}

void BM_FFmpegG722Decode(benchmark::State& state) {
  auto ours = media::FindCodecByName("G722");
  const auto pcm = Speechish(16000, 320 * kFrames);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int i = 0; i < kFrames; ++i) {
    auto p = *ours->Encode(std::span(pcm).subspan(static_cast<std::size_t>(i) * 320, 320));
    // libavcodec may read past the end of the data, so each payload gets zeroed padding.
    p.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    payloads.push_back(std::move(p));
  }
  Av av(false);
  std::size_t f = 0;
  for (auto _ : state) {
    av.pkt->data = payloads[f].data();
    // The payload without its padding: 320 samples at two per byte.
    av.pkt->size = 160;
    avcodec_send_packet(av.ctx, av.pkt);
    while (avcodec_receive_frame(av.ctx, av.frame) == 0) av_frame_unref(av.frame);
    f = (f + 1) % kFrames;
  }
  // The packet only borrowed the vector's memory, so the pointer is dropped before av frees the
  // packet.
  av.pkt->data = nullptr;
  av.pkt->size = 0;
}

BENCHMARK_CAPTURE(BM_Encode, PCMA, "PCMA");
BENCHMARK_CAPTURE(BM_Decode, PCMA, "PCMA");
BENCHMARK_CAPTURE(BM_Encode, PCMU, "PCMU");
BENCHMARK_CAPTURE(BM_Decode, PCMU, "PCMU");
BENCHMARK_CAPTURE(BM_Encode, G722, "G722");
BENCHMARK_CAPTURE(BM_Decode, G722, "G722");
BENCHMARK(BM_FFmpegG722Encode);
BENCHMARK(BM_FFmpegG722Decode);
BENCHMARK_CAPTURE(BM_Encode, opus, "opus");
BENCHMARK_CAPTURE(BM_Decode, opus, "opus");

}  // namespace
