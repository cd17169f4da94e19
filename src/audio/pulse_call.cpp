#include "audio/pulse_call.h"

#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "logx/log.h"

namespace audio {

paCallDevice::~paCallDevice() {
  conn->ml()->setPaced(false);
  conn->ml()->setPaceFd(-1);
  conn->lock();
  conn->ml()->setPacketHook(nullptr, nullptr);
  dropStream(rec);
  dropStream(play);
  conn->unlock();
  logx::Info("音频流回调统计", {{"periods", periods},
                                {"readCallbacks", reads},
                                {"fragments", fragments},
                                {"fragmentBytes", fragmentBytes},
                                {"writeCallbacks", writeRequests}});
  // Only now, with no callback running or to come, may the processor close.
  core->closeProcessor();
}

void paCallDevice::onRead(pa_stream* s, std::size_t length, void* ud) {
  auto* d = static_cast<paCallDevice*>(ud);
  d->reads++;
  while (length > 0) {
    const void* data = nullptr;
    std::size_t nbytes = 0;
    if (lib->pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
    d->fragments++;
    d->fragmentBytes += nbytes;
    d->mic.push(static_cast<const std::uint8_t*>(data), nbytes, [d](const std::uint8_t* in) { d->period(in); });
    lib->pa_stream_drop(s);
    length -= std::min(length, nbytes);
  }
}

void paCallDevice::onWritable(pa_stream*, std::size_t nbytes, void* ud) {
  auto* d = static_cast<paCallDevice*>(ud);
  d->writeRequests++;
  d->room.request(nbytes);
}

std::optional<std::size_t> paCallDevice::queued() const {
  const pa_timing_info* ti = lib->pa_stream_get_timing_info(play);
  if (!ti || ti->read_index_corrupt || ti->write_index_corrupt) return std::nullopt;
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto since = std::chrono::seconds(now.tv_sec - ti->timestamp.tv_sec) +
                     std::chrono::microseconds(now.tv_usec - ti->timestamp.tv_usec);
  return timedQueue(ti->write_index, ti->read_index, ti->playing != 0, since, out.size() * (1000 / kPeriodMs));
}

void paCallDevice::onPacket(void* ud) {
  auto* d = static_cast<paCallDevice*>(ud);
  const auto now = std::chrono::steady_clock::now();
  if (now - d->playedAt < kPacketGap) return;
  d->packets = true;
  d->packetPeriod = d->periods;
  d->packetAt = now;
  d->playOut();
}

void paCallDevice::period(const std::uint8_t* in) {
  periods++;
  if (periodPlays(packets, periods - packetPeriod, queued(), std::chrono::steady_clock::now() - packetAt, out.size(),
                  std::chrono::milliseconds(kPeriodMs)))
    playOut();
  core->capture(in, mic.periodBytes(), frames);
  // The socket is the engine's while it receives (it may start or close
  // while the stream runs).
  conn->ml()->setPaceFd(core->receiveFd());
}

void paCallDevice::playOut() {
  const auto now = std::chrono::steady_clock::now();
  playedAt = now;
  if (!room.fits(out.size(), now, queued())) {
    if (room.leftOut()) core->render(out.data(), out.size(), frames);
    return;
  }
  core->render(out.data(), out.size(), frames);
  if (lead && lib->pa_stream_write(play, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE) == 0) {
    room.refilled(silence.size());
    lead = false;
  }
  if (lib->pa_stream_write(play, out.data(), out.size(), nullptr, 0, PA_SEEK_RELATIVE) == 0) room.wrote(out.size());
}

}  // namespace audio
