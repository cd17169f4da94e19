/*
 * Carries call audio between the PulseAudio streams and the call core. Recorded fragments pass
 * from onRead through the collector to period, which captures them and, with micPacing, may play
 * as well. Without micPacing clockPeriods makes that choice at timed wake-ups, and in both modes
 * onPacket plays when a packet comes. All these paths end in playOut, which asks playRoom before
 * it writes.
 */
#include "audio/pulse_call.h"

#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "logx/log.h"

namespace audio {

paCallDevice::~paCallDevice() {
  conn->ml()->setPaced(false);
  conn->ml()->setTicking(false);
  conn->ml()->setPaceFd(-1);
  // The wake hook and the stream callbacks hold this object as a raw pointer, so they are cut off
  // before its members go.
  conn->lock();
  conn->ml()->setWakeHook(nullptr, nullptr);
  dropStream(rec);
  dropStream(play);
  conn->unlock();
  logx::Info("音频流回调统计", {{"periods", periods},
                                {"readCallbacks", reads},
                                {"fragments", fragments},
                                {"fragmentBytes", fragmentBytes},
                                {"writeCallbacks", writeRequests},
                                {"droppedBytes", droppedBytes}});
  // Only now, with no callback running or to come, may the processor close.
  core->closeProcessor();
}

void paCallDevice::onRead(pa_stream* s, std::size_t length, void* ud) {
  auto* d = static_cast<paCallDevice*>(ud);
  d->reads++;
  while (length > 0) {
    const void* data = nullptr;
    std::size_t nbytes = 0;
    // Zero bytes means an empty buffer, with nothing to drop. Null data with a size is a hole,
    // which the collector turns into silence and which still has to be dropped.
    if (lib->pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
    d->fragments++;
    d->fragmentBytes += nbytes;
    // A backlog beyond the bound (the loop was held up): its oldest part
    // goes unheard rather than late.
    if (length > nbytes && length - nbytes >= d->backlog) {
      d->droppedBytes += nbytes;
      lib->pa_stream_drop(s);
      length -= nbytes;
      continue;
    }
    d->mic.push(static_cast<const std::uint8_t*>(data), nbytes, [d](const std::uint8_t* in) { d->period(in); });
    lib->pa_stream_drop(s);
    // A fragment may be longer than the length left; the min keeps the unsigned count from
    // wrapping.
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
  // The library stamps its report with wall-clock time, so the steady clock cannot be compared
  // with it.
  gettimeofday(&now, nullptr);
  const auto since = std::chrono::seconds(now.tv_sec - ti->timestamp.tv_sec) +
                     std::chrono::microseconds(now.tv_usec - ti->timestamp.tv_usec);
  // The byte rate is one period times the periods in a second: 1920 bytes at 20 ms give 96000.
  return timedQueue(ti->write_index, ti->read_index, ti->playing != 0, since, out.size() * (1000 / kPeriodMs));
}

void paCallDevice::onPacket(void* ud) {
  auto* d = static_cast<paCallDevice*>(ud);
  const auto now = std::chrono::steady_clock::now();
  // playedAt counts refused attempts too, so a packet close behind any attempt starts no second
  // read and leaves the packet times as they were.
  if (now - d->playedAt < kPacketGap) return;
  d->packets = true;
  d->packetPeriod = d->periods;
  d->packetAt = now;
  d->playOut();
}

void paCallDevice::onWake(void* ud, bool packet) {
  if (packet) {
    onPacket(ud);
    return;
  }
  static_cast<paCallDevice*>(ud)->clockPeriods(std::chrono::steady_clock::now());
}

void paCallDevice::clockPeriods(std::chrono::steady_clock::time_point now) {
  if (micPacing) return;
  constexpr auto step = std::chrono::milliseconds(kPeriodMs);
  // Far behind (the loop was held up): the clock starts afresh.
  if (clockDue == std::chrono::steady_clock::time_point{} || now - clockDue > 3 * step) clockDue = now;
  // Makes up the steps missed: at 20 ms and due 45 ms ago, three rounds run and the next is due in
  // 15 ms.
  while (clockDue <= now) {
    clockDue += step;
    const auto sincePacket = now - packetAt;
    // Elapsed steps stand in for the microphone's period count: 50 ms at 20 ms counts as 2, not
    // yet enough to read without a packet.
    if (periodPlays(packets, std::uint64_t(sincePacket / step), queued(), sincePacket, out.size(), step)) playOut();
  }
}

void paCallDevice::period(const std::uint8_t* in) {
  periods++;
  if (micPacing && periodPlays(packets, periods - packetPeriod, queued(), std::chrono::steady_clock::now() - packetAt, out.size(),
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
  // Silence goes in ahead of the first period. The flag falls only once that write succeeds, so a
  // failed one is tried again with the next period.
  if (lead && lib->pa_stream_write(play, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE) == 0) {
    room.refilled(silence.size());
    lead = false;
  }
  // With no free callback the library copies the bytes, so out can be reused at once. A failed
  // write is not booked.
  if (lib->pa_stream_write(play, out.data(), out.size(), nullptr, 0, PA_SEEK_RELATIVE) == 0) room.wrote(out.size());
}

}  // namespace audio
