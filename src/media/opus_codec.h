#pragma once
// Opus glue over libopus. Internal to the media module; the rest of the
// program reaches Opus through the codec table (media/codec.h).

#include <memory>

#include "base/error.h"
#include "media/codec.h"

struct OpusEncoder;
struct OpusDecoder;

namespace media {

// Small adapters for the variadic libopus control requests.
OpusEncoder* sp_opus_encoder_new(int rate, int channels, int* err);  // VOIP application
int sp_opus_set_bitrate(OpusEncoder* enc, int bitsPerSecond);        // OPUS_SET_BITRATE
int sp_opus_reset_encoder(OpusEncoder* enc);                         // OPUS_RESET_STATE
int sp_opus_reset_decoder(OpusDecoder* dec);                         // OPUS_RESET_STATE

// newOpusCodec with a given sampling rate and bit rate, so that tests can
// drive the set-up's failure paths (libopus refuses odd rates). The phone
// uses newOpusCodec (8000 Hz, 16000 bit/s).
base::Result<std::shared_ptr<Codec>> newOpusCodecWith(int rate, int bitrate);

}  // namespace media
