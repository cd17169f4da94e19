/*
 * Generates sine tones, measures how closely a coded tone matches its source, and wraps one FFmpeg
 * encoder or decoder as an independent reference. A test makes a tone, passes it through a codec
 * and gives both signals to the SNR search, which finds the codec's delay itself. The FFmpeg
 * wrapper opens its context once and reuses one frame and one packet for its calls, so coder state
 * carries over between them. Failures in it are thrown as exceptions.
 */
#pragma once
// Helpers shared by the codec tests: test tones, SNR after aligning the
// codec delay, and FFmpeg's independent G.722 / G.711 coders.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace codectest {

// Starts at phase zero. At 8000 Hz, a 1000 Hz tone of amplitude 8000 begins 0, 5657, 8000. The
// amplitude must fit in 16 bits.
inline std::vector<std::int16_t> Tone(int rate, double hz, double amplitude, int samples) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i)
    v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
  return v;
}

struct Aligned {
  double snrDb = -1e9;
  int delay = 0;
};

// Best SNR of out against ref delayed by 0..maxDelay samples, measured over
// ref[skip, ref.size() - maxDelay).
inline Aligned BestSNR(std::span<const std::int16_t> ref, std::span<const std::int16_t> out,
                       int maxDelay, int skip) {
  Aligned best;
  for (int d = 0; d <= maxDelay; ++d) {
    double sig = 0, noise = 0;
    // The end depends on maxDelay, not d, so with a long enough out each delay is scored over the
    // same reference samples.
    for (std::size_t i = static_cast<std::size_t>(skip);
         i + static_cast<std::size_t>(maxDelay) < ref.size() && i + d < out.size(); ++i) {
      const double x = ref[i];
      const double y = out[i + static_cast<std::size_t>(d)];
      sig += x * x;
      noise += (x - y) * (x - y);
    }
    // An exact match would divide by zero and counts as 200 dB. Signal energy 100 times the noise
    // gives 20 dB.
    const double snr = noise == 0 ? 200.0 : 10 * std::log10(sig / noise);
    // On a tie the smaller delay stays.
    if (snr > best.snrDb) best = {snr, d};
  }
  return best;
}

// One FFmpeg coder (encoder or decoder) in mono S16 at `rate`.
class Av {
 public:
  Av(AVCodecID id, bool encoder, int rate) {
    codec_ = encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    if (!codec_) throw std::runtime_error("ffmpeg codec missing");
    ctx_ = avcodec_alloc_context3(codec_);
    ctx_->sample_rate = rate;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    if (encoder) {
      ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
      ctx_->bit_rate = id == AV_CODEC_ID_ADPCM_G722 ? 64000 : 0;
    } else {
      ctx_->bits_per_coded_sample = 8;
    }
    // Opening reads the fields set above, so they must be filled in first.
    if (avcodec_open2(ctx_, codec_, nullptr) < 0) throw std::runtime_error("avcodec_open2");
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Av() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // A copy would free the same FFmpeg objects twice.
  Av(const Av&) = delete;
  Av& operator=(const Av&) = delete;

  int FrameSize() const { return ctx_->frame_size > 0 ? ctx_->frame_size : 320; }

  // Encodes exactly one frame of FrameSize() samples.
  std::vector<std::uint8_t> Encode(std::span<const std::int16_t> pcm) {
    // Drops the previous call's buffer and clears the fields, which av_frame_get_buffer needs set
    // again to size the new one.
    av_frame_unref(frame_);
    frame_->nb_samples = static_cast<int>(pcm.size());
    frame_->format = AV_SAMPLE_FMT_S16;
    frame_->sample_rate = ctx_->sample_rate;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) throw std::runtime_error("av_frame_get_buffer");
    std::copy(pcm.begin(), pcm.end(), reinterpret_cast<std::int16_t*>(frame_->data[0]));
    if (avcodec_send_frame(ctx_, frame_) < 0) throw std::runtime_error("avcodec_send_frame");
    std::vector<std::uint8_t> out;
    // Drains what is ready; the result is empty if the encoder is still holding samples.
    while (avcodec_receive_packet(ctx_, pkt_) == 0) {
      out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
      av_packet_unref(pkt_);
    }
    return out;
  }

  std::vector<std::int16_t> Decode(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
    // FFmpeg may read past the end of its input, so zeroed padding follows the data and is not
    // counted in size.
    buf.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    av_packet_unref(pkt_);
    pkt_->data = buf.data();
    pkt_->size = static_cast<int>(bytes.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) throw std::runtime_error("avcodec_send_packet");
    std::vector<std::int16_t> out;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      const auto* s = reinterpret_cast<const std::int16_t*>(frame_->data[0]);
      out.insert(out.end(), s, s + frame_->nb_samples);
      av_frame_unref(frame_);
    }
    // buf is freed on return, so the packet must not keep pointing to it.
    pkt_->data = nullptr;
    pkt_->size = 0;
    return out;
  }

 private:
  // Belongs to FFmpeg and is not freed; the three pointers below are owned.
  const AVCodec* codec_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

}  // namespace codectest
