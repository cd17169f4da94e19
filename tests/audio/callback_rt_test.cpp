// The call stream's period work must be safe on a sound server's callback
// thread: in steady state it allocates nothing and takes no lock of ours.
//
// This executable replaces the global operator new/delete and wraps the
// pthread lock calls (-Wl,--wrap, see CMakeLists.txt) with counting
// versions. They count only on a thread that raised the thread-local
// `counting` flag, so the test harness and other threads are never seen.
//
// Why the audio layer takes no lock on that thread: callStream holds no
// mutex; it reaches only its own buffers (sized at construction), the
// processor (owned by the stream, closed only after its streams are
// dropped) and the engine port. The PulseAudio record callback runs with
// the server connection's mainloop lock held by libpulse itself, and
// touches only its paCallDevice; the tone callback, on the same thread,
// takes pulseBackend's toneMu_ between periods, never inside one, and
// connMu_ is taken only by the manager's calls. What the engine port does
// is the engine's business: the media engine holds its playMu/micMu for a
// buffer copy or one encode and send. The WebRTC processor guards its
// capture and render sides with mutexes of its own (uncontended: one
// thread does both); the test checks that every lock seen in a processed
// period is one of those.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "audio/apm_glue.h"
#include "audio/call_stream.h"
#include "audio/engine_port.h"
#include "audio/preprocess.h"
#include "replaced_new.h"

namespace {

thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;
thread_local std::uint64_t locks = 0;

}  // namespace


void NoteAllocation() noexcept {
  if (counting) allocations++;
}

// Lock calls from code linked into this executable (our libraries, the
// statically linked WebRTC processor, inline std::mutex).
extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_trylock(pthread_mutex_t* m);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t* l);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t* l);
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  if (counting) locks++;
  return __real_pthread_mutex_lock(m);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* m) {
  if (counting) locks++;
  return __real_pthread_mutex_trylock(m);
}
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  if (counting) locks++;
  return __real_pthread_rwlock_rdlock(l);
}
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  if (counting) locks++;
  return __real_pthread_rwlock_wrlock(l);
}
}

namespace audio {
namespace {

struct Counts {
  std::uint64_t allocations = 0;
  std::uint64_t locks = 0;
};

template <class F>
Counts counted(F&& f) {
  allocations = 0;
  locks = 0;
  counting = true;
  f();
  counting = false;
  return {allocations, locks};
}

// An engine that neither locks nor allocates: a tone out, a checksum in.
class QuietEngine : public CallEngine {
 public:
  explicit QuietEngine(int rate) : rate_(rate) {}
  int SampleRate() const override { return rate_; }
  bool PlayoutMuted() const override { return false; }
  void ReadPlayback(std::span<std::int16_t> out) override {
    for (auto& s : out) s = std::int16_t(6000 * std::sin(0.05 * double(n_++)));
  }
  void FeedMic(std::span<const std::int16_t> mic) override {
    for (auto s : mic) sum_ += std::uint64_t(s < 0 ? -s : s);
    fed_ += mic.size();
  }
  void SetDTMFListener(std::function<void(const std::string&)>) override {}
  void SetRateListener(std::function<void(int)>) override {}
  std::uint64_t fed() const { return fed_; }

 private:
  int rate_;
  std::uint64_t n_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t fed_ = 0;
};

TEST(CallbackThread, CountersSeeAllocationsAndLocks) {
  // Without this the zero counts below would prove nothing.
  std::mutex mu;
  auto c = counted([&] {
    std::lock_guard lk(mu);
    // Through a volatile pointer so the compiler cannot drop the pair.
    static std::vector<int>* volatile kept;
    kept = new std::vector<int>(10);
    delete kept;
  });
  EXPECT_EQ(c.allocations, 2u);
  EXPECT_EQ(c.locks, 1u);
}

// The processor is made ready for its stream's rate when it is created, on
// the task that starts the stream, so the first periods on the device
// thread do not build the library's components again (left at the
// library's default format, the first 8 kHz frame did: over 2000
// allocations). Only the gain controller's voice detector still sizes its
// two analysis buffers on its first chunk.
TEST(CallbackThread, FirstPeriodsAllocateNothing) {
  struct Case {
    bool aec, ns, agc;
  } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}, {true, true, false}, {true, true, true}};
  for (int rate : {8000, 16000}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, aec " << c.aec << " ns " << c.ns << " agc " << c.agc);
      auto eng = std::make_shared<QuietEngine>(rate);
      auto prep = newPreprocessor(rate, c.aec, c.ns, c.agc);
      ASSERT_NE(prep, nullptr);
      callStream cs(eng, std::move(prep));
      std::size_t frames = std::size_t(rate / 50);
      std::vector<std::uint8_t> out(frames * 2), in(frames * 2, 0x11);
      auto n = counted([&] {
        for (int period = 0; period < 5; period++) cs.onPeriod(out.data(), out.size(), in.data(), in.size(), frames);
      });
      EXPECT_EQ(eng->fed(), 5 * frames);
      EXPECT_LE(n.allocations, c.agc ? 2u : 0u);
    }
  }
}

TEST(CallbackThread, PeriodsAllocateNothingAfterWarmUp) {
  struct Case {
    int rate;
    std::size_t frames;  // per device period
    bool aec, ns, agc;
  } cases[] = {
      {8000, 160, false, false, false},  // no processor
      {8000, 160, true, true, true},     // 20 ms periods
      {16000, 320, true, true, true},
      {16000, 256, true, false, false},  // periods that do not cut into 10 ms frames
      {8000, 441, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames, aec " << c.aec << " ns "
                                      << c.ns << " agc " << c.agc);
    auto eng = std::make_shared<QuietEngine>(c.rate);
    auto prep = newPreprocessor(c.rate, c.aec, c.ns, c.agc);
    ASSERT_EQ(prep != nullptr, c.aec || c.ns || c.agc);
    callStream cs(eng, std::move(prep));
    std::vector<std::uint8_t> out(c.frames * 2), in(c.frames * 2);
    std::uint32_t noise = 1;
    auto period = [&] {
      for (auto& b : in) {
        noise = noise * 1664525u + 1013904223u;
        b = std::uint8_t(noise >> 24);
      }
      cs.onPeriod(out.data(), out.size(), in.data(), in.size(), c.frames);
    };
    // Warm-up: two seconds of periods.
    for (std::size_t i = 0; i < 2 * std::size_t(c.rate) / c.frames; i++) period();
    std::uint64_t before = eng->fed();
    // Then thirty seconds of steady state.
    auto n = counted([&] {
      for (std::size_t i = 0; i < 30 * std::size_t(c.rate) / c.frames; i++) period();
    });
    EXPECT_GT(eng->fed(), before + 29 * std::size_t(c.rate));  // the periods really ran through
    EXPECT_EQ(n.allocations, 0u);
    if (!c.aec && !c.ns && !c.agc) {
      EXPECT_EQ(n.locks, 0u);
      continue;
    }
    // The library's own locks per 10 ms frame, measured on a processor of
    // its own; the periods may take those and nothing more.
    int len = c.rate / 100;
    apmState* h = apm_create(c.rate, c.aec, c.ns, c.agc);
    ASSERT_NE(h, nullptr);
    std::vector<std::int16_t> mic(len, 100), ref(len, 200);
    for (int i = 0; i < 100; i++) apm_process(h, mic.data(), ref.data(), len);
    auto lib = counted([&] {
      for (int i = 0; i < 100; i++) apm_process(h, mic.data(), ref.data(), len);
    });
    apm_destroy(h);
    double perFrame = double(lib.locks) / 100;
    double frames = double(eng->fed() - before) / len;
    std::printf("%d Hz, %zu-frame periods: %llu lock calls in %.0f processed 10 ms frames (library: %.1f per frame)\n",
                c.rate, c.frames, static_cast<unsigned long long>(n.locks), frames, perFrame);
    EXPECT_NEAR(double(n.locks), perFrame * frames, perFrame + 0.5);
  }
}

}  // namespace
}  // namespace audio
