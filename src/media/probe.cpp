/*
 * Gathers media statistics for one call and records its audio to WAV files when an environment
 * variable asks for it. The feeding methods add to atomic counters and hand copies of the samples
 * to a recording's own serial writer, so the disk work stays off the caller's thread. A timer task
 * empties the interval counters into one log line a second and re-arms itself until thirty reports
 * are out, while the totals keep growing. Closing runs in a fixed order: stop the timer, drain the
 * writers, patch sizes and rate into the headers, log the totals.
 */
#include "media/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "logx/log.h"
#include "platform/dirs.h"

namespace media {

namespace {

// Little-endian, as WAV requires, whatever the host's byte order: 16000 (0x3E80) goes out as 80
// 3E.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = std::uint8_t(v >> (8 * i));
}

// pwrite may store fewer bytes than asked or be interrupted by a signal, so the loop continues
// from where the last call stopped.
bool pwriteAll(int fd, const std::uint8_t* p, std::size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= std::size_t(w);
    off += w;
  }
  return true;
}

// Atomic maximum. A failed exchange reloads cur, so the loop ends as soon as another thread has
// stored something at least as large.
void raiseTo(std::atomic<std::int64_t>& a, std::int64_t v) {
  auto cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

// ---- wavDump ----------------------------------------------------------------

base::Result<std::unique_ptr<wavDump>> wavDump::newWavDump(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  // The two size fields, at offsets 4 and 40, stay zero until close knows the byte count.
  std::uint8_t h[44] = {};
  std::memcpy(h, "RIFF", 4);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  // Format chunk: 16 bytes long, PCM (1), one channel, 8000 Hz, 8000 * 2 = 16000 bytes a second, 2
  // bytes a frame, 16 bits a sample.
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, 8000);
  put32(h + 28, 16000);
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  // pwrite does not move the file offset, so the seek further down is what makes writeFile's plain
  // writes start behind the header.
  if (!pwriteAll(fd, h, sizeof h, 0)) {
    // The message is built before the descriptor is closed, because close may change errno.
    auto err = base::Errorf("write {}: {}", path, std::strerror(errno));
    ::close(fd);
    return base::Fail(err);
  }
  ::lseek(fd, 44, SEEK_SET);
  std::unique_ptr<wavDump> d(new wavDump);
  d->f = fd;
  d->path = path;
  return d;
}

wavDump::~wavDump() {
  close();
  if (f >= 0) ::close(f);
}

// The limit check here is only a cheap filter: bytes counts what is on disk, not the blocks still
// queued, so writeFile checks again. The samples are copied because the write happens after the
// caller's span may be gone.
void wavDump::write(std::span<const std::int16_t> samples) {
  if (samples.empty() || f < 0 || bytes.load() >= maxBytes()) return;
  std::vector<std::int16_t> block(samples.begin(), samples.end());
  // Testing closed and posting form one step under mu, so no block can reach the writer after
  // close has set the flag.
  std::lock_guard lk(mu);
  if (closed) return;
  (void)writer.Post([this, block = std::move(block)] { writeFile(block); });  // full: dropped
}

// The header holds a single rate, the one in force when close runs; samples already written are
// not converted. The size limit follows it too: 960000 bytes at 8000 Hz, 1920000 at 16000 Hz.
void wavDump::setRate(int r) { rate.store(r); }

// Runs on the writer, one block at a time, so buf needs no lock. With 959900 bytes written at 8000
// Hz, a block of 160 samples (320 bytes) would pass 960000 and is left out.
void wavDump::writeFile(const std::vector<std::int16_t>& block) {
  auto size = std::int64_t(block.size()) * 2;
  if (bytes.load() + size > maxBytes()) return;  // the whole block, never a part
  buf.resize(std::size_t(size));
  for (std::size_t i = 0; i < block.size(); i++) put16(buf.data() + 2 * i, std::uint16_t(block[i]));
  ssize_t w = ::write(f, buf.data(), buf.size());
  // Counts what write really stored, so a short or failed write does not inflate the sizes in the
  // header.
  if (w > 0) bytes.fetch_add(w);
}

void wavDump::close() {
  if (f < 0) return;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
  }
  // Every block handed over before the close is written; no time bound, as
  // the header below must follow the last sample.
  writer.Close(std::chrono::milliseconds::max());
  // The writer has finished, so this count is final.
  std::int64_t n = bytes.load();
  int r = rate.load();
  std::uint8_t v[4];
  // The RIFF size leaves out the file's first 8 bytes, hence 44 - 8 = 36 on top of the samples.
  // One second at 8000 Hz has n = 16000 and gives 16036.
  put32(v, std::uint32_t(n + 36));
  pwriteAll(f, v, 4, 4);
  put32(v, std::uint32_t(n));
  pwriteAll(f, v, 4, 40);
  put32(v, std::uint32_t(r));
  pwriteAll(f, v, 4, 24);
  put32(v, std::uint32_t(r * 2));
  pwriteAll(f, v, 4, 28);
  ::close(f);
  f = -1;
  logx::Info("【诊断】WAV 已写出", {{"file", path}, {"采样率", r}, {"秒", r > 0 ? n / (std::int64_t(r) * 2) : 0}});
}

// ---- folder -------------------------------------------------------------------

std::filesystem::path logDir() {
  auto cfg = platform::UserConfigDir();
  if (!cfg) return ".";
  return *cfg / "zuro-dad-eroza" / "logs";
}

// The files of the given port stay because newWavDump empties them when it opens them again.
void cleanOldDumps(const std::filesystem::path& folder, int port) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return;
  const std::string keep[] = {fmt::format("rx-{}.wav", port), fmt::format("play-{}.wav", port),
                              fmt::format("mic-{}.wav", port)};
  // Paths are collected first and removed after the walk, so the directory does not change under
  // its iterator.
  std::vector<std::filesystem::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    bool ours = name.starts_with("rx-") || name.starts_with("play-") || name.starts_with("mic-");
    if (!ours || !name.ends_with(".wav")) continue;
    if (name == keep[0] || name == keep[1] || name == keep[2]) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) std::filesystem::remove(p, ec);
}

// ---- mediaProbe -----------------------------------------------------------------

std::unique_ptr<mediaProbe> mediaProbe::newMediaProbe(int port) {
  const char* v = std::getenv("SIP_PHONE_AUDIODUMP");
  if (!v || !*v) return nullptr;
  std::unique_ptr<mediaProbe> p(new mediaProbe);
  p->port = port;
  auto dir = logDir();
  cleanOldDumps(dir, port);
  struct Rec {
    const char* name;
    const char* warn;
    std::unique_ptr<wavDump>* slot;
  } recs[] = {{"rx", "诊断 WAV（rx）创建失败", &p->rx},
              {"play", "诊断 WAV（play）创建失败", &p->play},
              {"mic", "诊断 WAV（mic）创建失败", &p->mic}};
  // A recording that cannot be created leaves its pointer null, and the feeding methods test for
  // that; the statistics work without it.
  for (auto& r : recs) {
    auto d = wavDump::newWavDump((dir / fmt::format("{}-{}.wav", r.name, port)).string());
    if (!d) {
      logx::Warn(r.warn, {{"err", d.error()}});
    } else {
      *r.slot = std::move(*d);
    }
  }
  logx::Info("【诊断】媒体探针已启用，WAV 输出到", {{"dir", dir.string()}, {"rtpPort", port}});
  return p;
}

mediaProbe::~mediaProbe() { close(); }

// Takes effect once, and not at all after close. The view and startAt are set before the timer is
// armed, because report reads both without the lock.
void mediaProbe::start(ProbeView view) {
  std::lock_guard lk(mu);
  if (started || stop) return;
  started = true;
  eng = std::move(view);
  startAt = std::chrono::steady_clock::now();
  nextAt = startAt;
  armLocked();
}

// If a report ends 1.3 s after the start, the next is still due at 2.0 s, so the delay is 0.7 s.
void mediaProbe::armLocked() {
  // On the one-second grid from the start, however late a report ran.
  nextAt += std::chrono::seconds(1);
  (void)timer.After(nextAt - std::chrono::steady_clock::now(), [this](std::stop_token st) { tick(st); });
}

// mu is not held during report, which calls into the engine and logs; otherwise close would have
// to wait there to set stop. That is also why stop is tested again before re-arming.
void mediaProbe::tick(std::stop_token st) {
  {
    std::lock_guard lk(mu);
    if (stop || st.stop_requested()) return;
  }
  report();
  if (second.fetch_add(1) + 1 >= 30) return;  // the first 30 s only
  std::lock_guard lk(mu);
  if (!stop) armLocked();
}

// Each exchange reads and clears in one step, so a count arriving meanwhile falls into the next
// report instead of being lost. The figures cover the time since the previous report, which is a
// little over a second when the timer runs late.
void mediaProbe::report() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startAt).count();
  std::int64_t samples = micSamples.exchange(0);
  std::int64_t sumSq = micSumSq.exchange(0);
  // Root of the mean square: 8000 samples of magnitude 1000 sum to 8000000000, and the result is
  // 1000. With no samples it is 0, which avoids a division by zero.
  std::int64_t rms = samples > 0 ? std::int64_t(std::sqrt(double(sumSq) / double(samples))) : 0;
  std::int64_t depth = eng.depth ? eng.depth() : 0;
  std::int64_t trimmed = eng.trimmed ? eng.trimmed() : 0;
  std::int64_t gain = eng.micGain ? std::llround(eng.micGain() * 100) : 0;
  logx::Info("【诊断】媒体汇总", {{"启动后ms", std::int64_t(ms)},
                                  {"收包", rxPkts.exchange(0)},
                                  {"写入音频样本/s", rxAudio.exchange(0)},
                                  {"补静音样本/s", rxFill.exchange(0)},
                                  {"播放回调次数/s", rdCalls.exchange(0)},
                                  {"回调请求样本/s", rdReq.exchange(0)},
                                  {"实际读出样本/s", rdGot.exchange(0)},
                                  {"深度", depth},
                                  {"累计截断", trimmed},
                                  {"采集样本/s", samples},
                                  {"采集峰值", micPeak.exchange(0)},
                                  {"采集RMS", rms},
                                  {"麦克风增益%", gain}});
}

// call_once makes an explicit call followed by the destructor's harmless, and a concurrent caller
// waits for the first to finish. The view's trimmed function is called here, so what it refers to
// must still exist.
void mediaProbe::close() {
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard lk(mu);
      // Set under mu before the timer is closed, so a running tick can no longer arm another
      // report.
      stop = true;
    }
    // A report still running gets up to 200 ms; the next one is cancelled.
    // A probe that never started has nothing to wait for.
    (void)timer.Close(std::chrono::milliseconds(200));
    if (rx) rx->close();
    if (play) play->close();
    if (mic) mic->close();
    std::int64_t trimmed = eng.trimmed ? eng.trimmed() : 0;
    logx::Info("【诊断】本次通话媒体合计", {{"rtpPort", port},
                                           {"音频样本", totRx.load()},
                                           {"补静音样本", totFill.load()},
                                           {"回调请求样本", totReq.load()},
                                           {"实际读出样本", totRead.load()},
                                           {"累计截断样本", trimmed}});
  });
}

void mediaProbe::addPkt() { rxPkts.fetch_add(1); }

void mediaProbe::writeRx(std::span<const std::int16_t> s) {
  rxAudio.fetch_add(std::int64_t(s.size()));
  totRx.fetch_add(std::int64_t(s.size()));
  if (rx) rx->write(s);
}

// The silence goes into the recording as real zeros, so the gaps keep their length in the file.
void mediaProbe::writeFill(int count) {
  if (count <= 0) return;
  rxFill.fetch_add(count);
  totFill.fetch_add(count);
  if (rx) {
    std::vector<std::int16_t> zeros(std::size_t(count), 0);
    rx->write(zeros);
  }
}

// The requested sum minus the delivered sum is what the playout buffer could not supply.
void mediaProbe::addRead(int requested, int delivered) {
  rdCalls.fetch_add(1);
  rdReq.fetch_add(requested);
  totReq.fetch_add(requested);
  rdGot.fetch_add(delivered);
  totRead.fetch_add(delivered);
}

void mediaProbe::writePlay(std::span<const std::int16_t> s) {
  if (play) play->write(s);
}

// Peak and sum are built in locals, so the shared atomics are touched once per block rather than
// once per sample. The 64-bit magnitude holds 32768 for the sample -32768.
void mediaProbe::writeMic(std::span<const std::int16_t> s) {
  if (s.empty()) return;
  std::int64_t peak = 0, sum = 0;
  for (auto v : s) {
    std::int64_t a = std::abs(std::int64_t(v));
    peak = std::max(peak, a);
    sum += a * a;
  }
  raiseTo(micPeak, peak);
  micSumSq.fetch_add(sum);
  micSamples.fetch_add(std::int64_t(s.size()));
  if (mic) mic->write(s);
}

void mediaProbe::setRate(int r) {
  if (rx) rx->setRate(r);
  if (play) play->setRate(r);
  if (mic) mic->setRate(r);
}

}  // namespace media
