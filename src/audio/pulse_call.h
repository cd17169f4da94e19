#pragma once
// The call stream's device on PulseAudio: its streams' sizes and the
// callbacks that run its periods.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/call_stream.h"
#include "audio/pacing.h"
#include "audio/pulse_conn.h"

namespace audio {

// The call stream's buffers on the server, for 20 ms periods:
// - record: fragments of one period from a source run at one period of
//   latency, so the server sends one message a period. The server's queue
//   is left at its largest: a source that keeps a latency of its own (a
//   virtual or network source) posts blocks as long as that, and a block
//   longer than the queue would be lost whole. The callback keeps at most
//   four periods, or two of the source's fragments when they are longer
//   (recordBacklog); what waits beyond them is dropped, oldest first,
//   rather than sent late;
// - playback: three periods in all (the sink's buffer included), asked for
//   one period at a time, so the server requests at most once a period;
//   that gives the sink half a period and the stream's queue two and a
//   half. Playing starts with the second period written (the server's
//   default start level, one and a half periods), so 20 to 40 ms of
//   playout wait ahead of the speaker while the devices keep time, and no
//   more than 60 ms when the microphone side catches up on a backlog
//   (a period finding no room is not written).
constexpr int kPeriodMs = 20;
constexpr std::uint32_t kRecordQueuePeriods = 4;
constexpr std::uint32_t kPlayPeriods = 3;

// The record backlog the callback keeps, in bytes, for the fragment size
// the server gave the stream.
constexpr std::size_t recordBacklog(std::size_t fragment, std::size_t period) {
  return std::max<std::size_t>(kRecordQueuePeriods * period, 2 * fragment);
}
// Whether the microphone's periods come one at a time, and so may pace the
// playout: a source whose fragments are longer than two periods hands
// many at once, and the playout goes by the loop's clock instead.
constexpr bool micPaces(std::size_t fragment, std::size_t period) { return fragment <= 2 * period; }

// The running call stream: a record and a playback stream on the
// backend's connection. The record callback collects whole periods and
// runs the per-period work; its output goes to the playback stream.
class paCallDevice {
 public:
  paCallDevice(std::shared_ptr<paConn> c, std::unique_ptr<callStream> cs, std::size_t frames)
      : conn(std::move(c)), core(std::move(cs)), mic(frames * 2), out(frames * 2, 0), frames(frames) {}

  std::shared_ptr<paConn> conn;
  pa_stream* rec = nullptr;
  pa_stream* play = nullptr;
  std::unique_ptr<callStream> core;
  periodCollector mic;
  std::vector<std::uint8_t> out;
  std::size_t frames = 0;
  // What the server lets us write (its requests less our writes), kept
  // here rather than asked of the library each period; set up once the
  // playback stream's attributes are known. Callback thread or lock held.
  playRoom room{0, 0, 1, std::chrono::milliseconds(1)};
  // A period of silence to write ahead of the next one.
  bool lead = false;
  // The period count and the time when a packet last woke the loop.
  std::uint64_t packetPeriod = 0;
  std::chrono::steady_clock::time_point packetAt{};
  std::chrono::steady_clock::time_point playedAt{};  // the last read
  bool packets = false;
  static constexpr std::chrono::milliseconds kPacketGap{15};
  // The record backlog kept (recordBacklog), and whether the microphone's
  // periods pace the playout; else the loop's clock does, a period due at
  // clockDue and each one after.
  std::size_t backlog = 0;
  bool micPacing = true;
  std::chrono::steady_clock::time_point clockDue{};
  const std::vector<std::uint8_t> silence = std::vector<std::uint8_t>(out.size(), 0);
  // How the server handed the stream over, for the line at its end:
  // callbacks of each side, record fragments and their bytes.
  std::uint64_t reads = 0, fragments = 0, fragmentBytes = 0, writeRequests = 0, periods = 0, droppedBytes = 0;

  ~paCallDevice();

  // The readable length comes with the call, the room to write with the
  // server's requests: a period costs one peek, one drop and one write.
  static void onRead(pa_stream* s, std::size_t length, void* ud);

  // The playback stream ran dry: a period of silence leads the next.
  static void onUnderflow(pa_stream*, void* ud) { static_cast<paCallDevice*>(ud)->lead = true; }

  // The server's request: `nbytes` is all it lets us write now.
  static void onWritable(pa_stream*, std::size_t nbytes, void* ud);

  // The bytes the playback queue holds now, by the server's last timing
  // report (the library asks for one now and then, and at once after an
  // underrun); unknown until the first. Not the library's interpolation of
  // the timing: from a report that finds the stream not playing it stands
  // still until the stream plays again, so a queue it told as too long
  // stayed too long while the stream waited for data, and the speaker went
  // silent for good.
  std::optional<std::size_t> queued() const;

  // The far end's packet woke the loop: it is played now, not with the
  // next microphone period. Not sooner than kPacketGap after the last
  // read: packets of 10 ms, a digit's event packets beside the audio or
  // anything else on the socket do not read more than a period's pace; a
  // packet left so is read with the next.
  static void onPacket(void* ud);

  // A wake-up of the paced loop: a packet's (onPacket), or the clock's
  // while the microphone does not pace the playout: each period due by
  // then reads the playout when periodPlays says so, as a microphone
  // period would.
  static void onWake(void* ud, bool packet);
  void clockPeriods(std::chrono::steady_clock::time_point now);

  // A microphone period: the playout first when periodPlays says so (while
  // the packets wake the loop they pace it), then the capture.
  void period(const std::uint8_t* in);

  // A period finding no room is not read: the queue stays bounded when the
  // microphone side runs ahead, and what the far end sent waits in the
  // engine's playout, whose own bounds take up the lateness (at a quiet
  // moment), rather than being read and lost. A period left out to shorten
  // a queue standing higher than it must is read and let go: that is the
  // delay going.
  void playOut();
};

}  // namespace audio
