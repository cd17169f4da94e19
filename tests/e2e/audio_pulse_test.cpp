// The device backend and manager against a real PulseAudio server, started
// in user mode with null sinks inside a scratch XDG_RUNTIME_DIR and HOME.
// Skipped when pulseaudio cannot start here.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/backend.h"
#include "audio/device_id.h"
#include "audio/manager.h"
#include "audio/tones.h"
#include "fakes.h"
#include "replaced_new.h"

extern char** environ;

// Counting global operator new: counts only on a thread that raised the
// thread-local flag (the call stream's callback thread, in one test below).
namespace {
thread_local bool countAllocs = false;
std::atomic<std::uint64_t> countedAllocs{0};
}  // namespace
void NoteAllocation() noexcept {
  if (countAllocs) countedAllocs++;
}

namespace audio {
namespace {

using testing::FakeEngine;
using testing::WaitFor;
namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

class PulseServer : public ::testing::Test {
 protected:
  static inline pid_t server = -1;
  static inline pid_t clock = -1;
  static inline fs::path root;
  static inline std::string skip;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/audio-e2e-XXXXXX";
    if (!mkdtemp(tmpl)) {
      skip = "no temp folder";
      return;
    }
    root = tmpl;
    fs::create_directories(root / "run");
    fs::create_directories(root / "home");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    unsetenv("PULSE_SERVER");
    skip = startServer();
  }

  // The server with its devices, and a player keeping the null sink
  // clocked; an empty text when it runs, else why not.
  static std::string startServer() {
    server = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--realtime=no",
                    "--high-priority=no", "--use-pid-file=no", "--log-target=file:" + (root / "pa.log").string(),
                    "-L", "module-native-protocol-unix", "-L",
                    "module-null-sink sink_name=spk sink_properties=device.description=NullSpeaker", "-L",
                    "module-null-sink sink_name=micsrc sink_properties=device.description=MicFeed", "-L",
                    "module-remap-source source_name=mic master=micsrc.monitor "
                    "source_properties=device.description=NullMic"});
    if (server < 0) return "pulseaudio not installed";
    bool up = WaitFor([] { return run({"pactl", "info"}) == 0 || waitpid(server, nullptr, WNOHANG) == server; },
                        std::chrono::seconds(15));
    if (!up || run({"pactl", "info"}) != 0) {
      stop(server);
      return "pulseaudio did not start";
    }
    run({"pactl", "set-default-source", "mic"});
    run({"pactl", "set-default-sink", "spk"});
    // Keeps the null sink clocked while nothing else plays.
    clock = spawn({"pacat", "--raw", "--rate=8000", "--channels=1", "--format=s16le", "--latency-msec=20", "-d",
                   "spk", "/dev/zero"});
    return "";
  }

  static void stopServer() {
    stop(clock);
    stop(server);
  }

  static void TearDownTestSuite() {
    stopServer();
    if (!root.empty()) {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

TEST_F(PulseServer, ListsDevicesWithDefaultsFirst) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto [mics, spks] = (*b)->Devices();
  ASSERT_FALSE(mics.empty());
  ASSERT_FALSE(spks.empty());
  EXPECT_EQ(mics[0], (AudioDevice{"", "系统默认麦克风"}));
  EXPECT_EQ(spks[0], (AudioDevice{"", "系统默认扬声器"}));
  auto find = [](const std::vector<AudioDevice>& l, const std::string& name) -> const AudioDevice* {
    for (const auto& d : l) {
      if (d.Name == name) return &d;
    }
    return nullptr;
  };
  const auto* mic = find(mics, "NullMic");
  const auto* spk = find(spks, "NullSpeaker");
  ASSERT_NE(mic, nullptr);
  ASSERT_NE(spk, nullptr);
  EXPECT_EQ(mic->ID, encodeDeviceID("mic"));
  EXPECT_EQ(spk->ID, encodeDeviceID("spk"));
  // Capture devices only: the server's monitors of the two sinks are not
  // offered as microphones.
  std::vector<std::string> micIDs;
  for (const auto& d : mics) micIDs.push_back(d.ID);
  EXPECT_EQ(micIDs, (std::vector<std::string>{"", encodeDeviceID("mic")}));
  (*b)->Close();
}

TEST_F(PulseServer, DuplexStreamRunsPeriodsAndLoopsSpeakerToMonitor) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    auto eng = std::make_shared<FakeEngine>();
    eng->rate = rate;
    eng->playValue = 3000;
    // The speaker's monitor as microphone: what the engine plays comes back.
    auto st = (*b)->Start(encodeDeviceID("spk.monitor"), encodeDeviceID("spk"), eng, Preprocess{});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(WaitFor([&] { return eng->reads.load() >= 40; }, std::chrono::seconds(10)))
        << eng->reads.load() << " periods";
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard lk(eng->mu);
          return std::count_if(eng->fed.begin(), eng->fed.end(), [](std::int16_t s) { return s > 1000; }) > 100;
        },
        std::chrono::seconds(10)));
    (*b)->Stop();
    std::lock_guard lk(eng->mu);
    EXPECT_EQ(eng->fed.size() % std::size_t(rate / 50), 0u);  // whole 20 ms periods without a processor
  }
  (*b)->Close();
}

// A low-latency server may give the playback stream a target shorter than
// one period (here libpulse's own override of the stream's attributes, as
// a user sets it): the speaker plays all the same, and the microphone's
// periods come whole.
TEST_F(PulseServer, SpeakerPlaysWhenTheServerGivesLessThanAPeriod) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  for (const char* ms : {"15", "5"}) {
    SCOPED_TRACE(ms);
    ::setenv("PULSE_LATENCY_MSEC", ms, 1);
    auto eng = std::make_shared<FakeEngine>();
    eng->playValue = 3000;
    auto st = (*b)->Start(encodeDeviceID("spk.monitor"), encodeDeviceID("spk"), eng, Preprocess{});
    ::unsetenv("PULSE_LATENCY_MSEC");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // A second of the speaker's tone back at its monitor.
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard lk(eng->mu);
          return std::count_if(eng->fed.begin(), eng->fed.end(), [](std::int16_t s) { return s > 1000; }) >= 8000;
        },
        std::chrono::seconds(10)))
        << eng->reads.load() << " periods";
    (*b)->Stop();
    std::lock_guard lk(eng->mu);
    EXPECT_EQ(eng->fed.size() % 160, 0u);
  }
  (*b)->Close();
}

// A server that does not get the processor for a while (a busy machine;
// here it is stopped outright, a fifth of a second at a time) leaves the
// stream's queue and its timing behind, and may let it run dry: once the
// server runs again, the speaker plays on.
TEST_F(PulseServer, SpeakerPlaysOnAfterTheServerStalls) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto eng = std::make_shared<FakeEngine>();
  eng->rate = 16000;
  eng->playValue = 3000;
  auto st = (*b)->Start(encodeDeviceID("spk.monitor"), encodeDeviceID("spk"), eng, Preprocess{});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto fedCount = [&] {
    std::lock_guard lk(eng->mu);
    return eng->fed.size();
  };
  // The tone's share of the microphone's samples from `from` on, once there
  // are `n` of them.
  auto toneShare = [&](std::size_t from, std::size_t n) {
    if (!WaitFor([&] { return fedCount() >= from + n; }, std::chrono::seconds(20))) return -1.0;
    std::lock_guard lk(eng->mu);
    auto first = eng->fed.begin() + std::ptrdiff_t(from);
    return double(std::count_if(first, first + std::ptrdiff_t(n), [](std::int16_t s) { return s > 1000; })) / double(n);
  };
  EXPECT_GT(toneShare(16000, 16000), 0.5) << "no loopback before the stalls";
  {
    struct resume {
      ~resume() { kill(server, SIGCONT); }
    } guard;
    for (int i = 0; i < 12; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 200 * (i % 3)));
      kill(server, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(server, SIGCONT);
    }
  }
  // A second to settle, then two seconds of the tone.
  const std::size_t after = fedCount() + 16000;
  const double share = toneShare(after, 32000);
  EXPECT_GT(share, 0.9) << eng->reads.load() << " periods";
  (*b)->Stop();
  (*b)->Close();
}

// A source that does not follow the latency asked of it and posts its
// audio in large blocks (the server's sine generator hands over two
// seconds at a time): the microphone carries its tone all the same, and
// the speaker is read at the period's pace between the blocks, not in a
// rush when a block comes.
TEST_F(PulseServer, MicrophoneThatPostsLargeBlocksIsHeardAndThePlayoutKeepsItsPace) {
  ASSERT_EQ(run({"pactl", "load-module", "module-sine-source", "source_name=sine", "frequency=440"}), 0);
  struct unload {
    ~unload() { run({"pactl", "unload-module", "module-sine-source"}); }
  } guard;
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    auto eng = std::make_shared<FakeEngine>();
    eng->rate = rate;
    auto st = (*b)->Start(encodeDeviceID("sine"), encodeDeviceID("spk"), eng, Preprocess{});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto tone = [&] {
      std::lock_guard lk(eng->mu);
      return std::count_if(eng->fed.begin(), eng->fed.end(), [](std::int16_t s) { return std::abs(s) > 1000; });
    };
    // Two seconds of the tone's loud samples (about half of them).
    EXPECT_TRUE(WaitFor([&] { return tone() >= rate; }, std::chrono::seconds(20)))
        << tone() << " loud samples of " << eng->fed.size();
    // Over four seconds, 200 periods: the speaker's reads come at least a
    // quarter as often (read only when a block comes, a few a block).
    const int before = eng->reads.load();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count() * 50;
    const int reads = eng->reads.load() - before;
    std::printf("speaker reads in %.0f periods: %d\n", periods, reads);
    EXPECT_GT(reads, periods / 4);
    (*b)->Stop();
  }
  (*b)->Close();
}

TEST_F(PulseServer, ProcessedStreamAndUnknownDeviceFailure) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto eng = std::make_shared<FakeEngine>();
  ASSERT_TRUE((*b)->Start("", "", eng, Preprocess{true, true, true}).has_value());
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard lk(eng->mu);
        return eng->fed.size() >= 8000;
      },
      std::chrono::seconds(10)));
  // A new start replaces the running stream; an id of a device that does not exist fails.
  auto st = (*b)->Start(encodeDeviceID("no-such-source"), "", eng, Preprocess{});
  EXPECT_FALSE(st.has_value());
  // A malformed id falls back to the default device.
  EXPECT_TRUE((*b)->Start("zz", "", eng, Preprocess{}).has_value());
  (*b)->Close();
}

TEST_F(PulseServer, TonePlaysBesideCallStreamAndItsDeviceIdlesOut) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto* info = dynamic_cast<toneDeviceInfo*>(b->get());
  ASSERT_NE(info, nullptr);
  auto eng = std::make_shared<FakeEngine>();  // plays silence
  ASSERT_TRUE((*b)->Start(encodeDeviceID("spk.monitor"), encodeDeviceID("spk"), eng, Preprocess{}).has_value());

  const auto& t = Tones();
  std::string spk = encodeDeviceID("spk");
  ASSERT_TRUE((*b)->PlayTone(t.ringback, true, spk).has_value());
  EXPECT_TRUE(info->toneDeviceOpen());
  // The ringback reaches the speaker's monitor through the running call stream.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard lk(eng->mu);
        return std::count_if(eng->fed.begin(), eng->fed.end(), [](std::int16_t s) { return std::abs(s) > 2000; }) >
               50;
      },
      std::chrono::seconds(10)));
  // Same rate, channels and device: the open tone device is reused.
  ASSERT_TRUE((*b)->PlayTone(t.beep, false, spk).has_value());
  EXPECT_EQ(info->toneOpens(), 1);
  // A one-shot tone leaves the device open briefly, then it closes by itself.
  EXPECT_TRUE(WaitFor([&] { return !info->toneDeviceOpen(); }, std::chrono::seconds(10)));
  // A different device identifier opens a new device; StopTone closes it at once.
  ASSERT_TRUE((*b)->PlayTone(t.ringtone, true, "系统默认").has_value());
  EXPECT_EQ(info->toneOpens(), 2);
  (*b)->StopTone();
  EXPECT_FALSE(info->toneDeviceOpen());
  // An empty tone only stops.
  EXPECT_TRUE((*b)->PlayTone(std::make_shared<wavPCM>(), false, spk).has_value());
  EXPECT_FALSE(info->toneDeviceOpen());
  // Enumeration, the call stream and every tone device share the backend's
  // one connection (one callback thread).
  EXPECT_GE((*b)->Devices().second.size(), 2u);
  EXPECT_EQ(info->serverConnections(), 1);
  (*b)->Close();
}

// The backend's connection outlives a sound server that goes away: the
// streams of the next call and tone open on a new one once it is back.
TEST_F(PulseServer, StreamsOpenOnANewConnectionAfterTheServerRestarts) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto* info = dynamic_cast<toneDeviceInfo*>(b->get());
  ASSERT_NE(info, nullptr);
  auto eng = std::make_shared<FakeEngine>();
  ASSERT_TRUE((*b)->Start("", "", eng, Preprocess{}).has_value());
  (*b)->Stop();
  stopServer();
  auto st = (*b)->Start("", "", eng, Preprocess{});
  ASSERT_FALSE(st.has_value());
  // The connection's callback thread may not have seen the server go yet:
  // then the streams are made and their start fails on the dead connection.
  const std::string why = st.error().Message();
  EXPECT_TRUE(why.starts_with("初始化音频设备失败: ") || why == "启动音频设备失败: PulseAudio: Connection terminated")
      << why;
  EXPECT_FALSE((*b)->PlayTone(Tones().beep, false, "系统默认").has_value());
  EXPECT_EQ((*b)->Devices().second.size(), 1u);  // the default entry only

  ASSERT_EQ(startServer(), "");
  ASSERT_TRUE((*b)->Start("", "", eng, Preprocess{}).has_value());
  int before = eng->reads.load();
  EXPECT_TRUE(WaitFor([&] { return eng->reads.load() >= before + 25; }, std::chrono::seconds(10)));
  EXPECT_TRUE((*b)->PlayTone(Tones().beep, false, "系统默认").has_value());
  EXPECT_GE((*b)->Devices().second.size(), 2u);
  EXPECT_EQ(info->serverConnections(), 2);
  (*b)->Close();
}

TEST_F(PulseServer, ManagerRunsCallStreamAndTones) {
  auto m = Manager::NewManager();
  ASSERT_TRUE(m->Ready());
  auto [mics, spks] = m->Devices();
  // The default entry and the remapped microphone; the sinks' monitors are
  // not capture devices and are not listed.
  EXPECT_EQ(mics.size(), 2u);
  auto eng = std::make_shared<FakeEngine>();
  m->SetPreprocess({true, true, false});
  m->AttachEngine(eng);
  EXPECT_TRUE(WaitFor([&] { return eng->reads.load() >= 25; }, std::chrono::seconds(10)));
  m->PlayDTMF("5");
  m->PlayRingback();
  m->StopRing();
  eng->ChangeRate(16000);
  int before = eng->reads.load();
  EXPECT_TRUE(WaitFor([&] { return eng->reads.load() >= before + 25; }, std::chrono::seconds(10)));
  m->DetachEngine();
  m->Close();
  EXPECT_FALSE(m->Ready());
}

// Far-end speech stand-in: noise through a two-pole resonance, gated by a
// syllable-rate envelope, so it has the bursts and pauses of speech.
class SpeechEngine : public CallEngine {
 public:
  explicit SpeechEngine(int rate) : rate_(rate) {}
  int SampleRate() const override { return rate_; }
  bool PlayoutMuted() const override { return false; }
  void ReadPlayback(std::span<std::int16_t> out) override {
    std::normal_distribution<double> noise(0.0, 1.0);
    double r = 0.97, w = 2 * M_PI * 500.0 / rate_;
    for (auto& s : out) {
      double x = noise(rng_) + 2 * r * std::cos(w) * y1_ - r * r * y2_;
      y2_ = y1_;
      y1_ = x;
      double t = double(n_++) / rate_;
      double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
      s = std::int16_t(std::clamp(x * 250.0 * env, -12000.0, 12000.0));
    }
    reads++;
  }
  void FeedMic(std::span<const std::int16_t> mic) override {
    std::lock_guard lk(mu);
    fed.insert(fed.end(), mic.begin(), mic.end());
  }
  void SetDTMFListener(std::function<void(const std::string&)>) override {}
  void SetRateListener(std::function<void(int)>) override {}

  // Mean energy of the fed microphone samples in [from, to) seconds.
  double energy(double from, double to) {
    std::lock_guard lk(mu);
    auto a = std::size_t(from * rate_), b = std::min(fed.size(), std::size_t(to * rate_));
    double sum = 0;
    for (auto i = a; i < b; i++) sum += double(fed[i]) * fed[i];
    return b > a ? sum / double(b - a) : 0;
  }
  std::size_t fedCount() {
    std::lock_guard lk(mu);
    return fed.size();
  }

  std::atomic<int> reads{0};

 private:
  int rate_;
  std::mt19937 rng_{7};
  double y1_ = 0, y2_ = 0;
  std::uint64_t n_ = 0;
  std::mutex mu;
  std::vector<std::int16_t> fed;
};

// The same far end sending its speech as packets: a datagram every 20 ms
// on the engine's socket, which the device loop waits on and each read
// takes, as a media engine's does.
class PacketSpeechEngine : public SpeechEngine {
 public:
  explicit PacketSpeechEngine(int rate) : SpeechEngine(rate) {
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv_) != 0) sv_[0] = sv_[1] = -1;
    sender_ = std::jthread([this](std::stop_token st) {
      auto next = std::chrono::steady_clock::now();
      while (!st.stop_requested()) {
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        if (::send(sv_[1], "p", 1, 0) == 1) sent++;
      }
    });
  }
  ~PacketSpeechEngine() override {
    sender_.request_stop();
    sender_.join();
    ::close(sv_[0]);
    ::close(sv_[1]);
  }
  int ReceiveFd() override { return sv_[0]; }
  void ReadPlayback(std::span<std::int16_t> out) override {
    char c;
    while (::recv(sv_[0], &c, 1, MSG_DONTWAIT) == 1) {
    }
    SpeechEngine::ReadPlayback(out);
  }
  std::atomic<int> sent{0};

 private:
  int sv_[2];
  std::jthread sender_;
};

// A far end that sends a steady 440 Hz tone at -15 dBFS (a ring-back tone,
// hold music's hum) in place of speech.
class ToneEngine : public PacketSpeechEngine {
 public:
  explicit ToneEngine(int rate) : PacketSpeechEngine(rate) {}
  void ReadPlayback(std::span<std::int16_t> out) override {
    PacketSpeechEngine::ReadPlayback(out);
    const double amp = 32768 * std::pow(10.0, -15.0 / 20);
    for (auto& s : out) s = std::int16_t(amp * std::sin(2 * M_PI * 440.0 * double(n_++) / SampleRate()));
  }

 private:
  std::uint64_t n_ = 0;
};

// The speaker's monitor as microphone: every sample played comes straight
// back, as from a handset with no acoustic isolation. With echo cancelling
// on, what reaches the engine from the microphone is far weaker.
//
// The canceller first has to find the loop delay and converge, and a stall
// of the sound server (a busy machine) shifts the delay and makes it search
// again. So what is measured is the canceller once converged: the echo over
// two-second windows (six syllables of the far end) after the first
// seconds, against the far end's level in the loop without cancelling; the
// run goes on until a window is well attenuated or 20 s have passed.
// A window of digital silence (the loop stalled throughout) does not count.
struct EchoMeasure {
  double best = -100;  // dB, the best window's attenuation
  std::string trace;   // every window's figure, in order
};

EchoMeasure measureEchoAttenuation(Backend& b, int rate, bool cancel, bool packets = false, bool tone = false) {
  constexpr double kSettled = 2.5, kWindow = 2.0, kStep = 0.5, kOffEnd = 6.5, kOnLimit = 20.0, kEnough = 15.0;
  auto start = [&](bool aec) {
    std::shared_ptr<SpeechEngine> eng = tone      ? std::make_shared<ToneEngine>(rate)
                                        : packets ? std::make_shared<PacketSpeechEngine>(rate)
                                                  : std::make_shared<SpeechEngine>(rate);
    auto st = b.Start(encodeDeviceID("spk.monitor"), encodeDeviceID("spk"), eng, Preprocess{aec, getenv("ALLSW") != nullptr, getenv("ALLSW") != nullptr});
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return eng;
  };
  auto fedSeconds = [&](SpeechEngine& e) { return double(e.fedCount()) / rate; };

  // The far end's level in the loop: the median window without cancelling.
  auto off = start(false);
  EXPECT_TRUE(WaitFor([&] { return fedSeconds(*off) >= kOffEnd; }, std::chrono::seconds(60)))
      << off->fedCount() << " samples";
  b.Stop();
  std::vector<double> offWindows;
  for (double t = kSettled; t + kWindow <= kOffEnd + 1e-9; t += kStep) {
    offWindows.push_back(off->energy(t, t + kWindow));
    // The loop really carries the far end: well above the null devices' floor.
    EXPECT_GT(offWindows.back(), 1e5) << "no loopback at " << t << " s";
  }
  std::sort(offWindows.begin(), offWindows.end());
  const double level = offWindows[offWindows.size() / 2];

  // Then the measured run, window after window as the microphone side fills.
  auto on = start(cancel);
  EchoMeasure m;
  double t = kSettled;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (m.best < kEnough && t + kWindow <= kOnLimit + 1e-9 && std::chrono::steady_clock::now() < deadline) {
    if (fedSeconds(*on) < t + kWindow) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    double e = on->energy(t, t + kWindow);
    char one[32];
    if (e < 1.0) {
      std::snprintf(one, sizeof one, " silent");
    } else {
      double db = 10 * std::log10(level / e);
      m.best = std::max(m.best, db);
      std::snprintf(one, sizeof one, " %.1f", db);
    }
    m.trace += one;
    t += kStep;
  }
  b.Stop();
  std::printf("echo attenuation at %d Hz, canceller %s%s%s: %.1f dB (windows from %.1f s:%s)\n", rate,
              cancel ? "on" : "off", packets ? ", playout paced by packets" : "", tone ? ", a steady tone" : "", m.best,
              kSettled, m.trace.c_str());
  return m;
}

TEST_F(PulseServer, EchoCancellerAttenuatesSpeakerLoopback) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    auto m = measureEchoAttenuation(**b, rate, true);
    RecordProperty("echo_attenuation_db_" + std::to_string(rate), std::to_string(m.best));
    EXPECT_GT(m.best, 10.0) << "windows (dB):" << m.trace;
  }
  (*b)->Close();
}

// The same with the far end's packets pacing the playout: each period is
// processed with the frame read for it when its packet came.
TEST_F(PulseServer, EchoCancellerAttenuatesWhenPacketsPaceThePlayout) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    auto m = measureEchoAttenuation(**b, rate, true, true);
    RecordProperty("echo_attenuation_packets_db_" + std::to_string(rate), std::to_string(m.best));
    EXPECT_GT(m.best, 10.0) << "windows (dB):" << m.trace;
  }
  (*b)->Close();
}

// The same with a far end that sends a steady tone (its packets pacing the
// playout): the canceller that lets the agent through beside such a sound
// still takes out its echo.
TEST_F(PulseServer, EchoCancellerAttenuatesASteadyToneLoopback) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    auto m = measureEchoAttenuation(**b, rate, true, true, true);
    RecordProperty("echo_attenuation_tone_db_" + std::to_string(rate), std::to_string(m.best));
    EXPECT_GT(m.best, 10.0) << "windows (dB):" << m.trace;
  }
  (*b)->Close();
}

// The same measure with the canceller off, over all its windows, stays
// below the bar above: the loop's own ups and downs (and stalls of a busy
// server) do not pass for cancelling.
TEST_F(PulseServer, EchoMeasureFindsNoAttenuationWithoutCanceller) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto m = measureEchoAttenuation(**b, 16000, false);
  RecordProperty("echo_attenuation_db_uncancelled", std::to_string(m.best));
  EXPECT_LT(m.best, 10.0) << "windows (dB):" << m.trace;
  (*b)->Close();
}

// The far end's steady tone while the agent speaks into a microphone that
// hears nothing of the speaker: the agent's speech reaches the engine as
// loud with the echo canceller on as with it off, from the first second.
TEST_F(PulseServer, AgentIsHeardWhileTheFarEndSendsASteadyTone) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // The agent: speech-like bursts with pauses, played into the microphone's
  // feed (the remapped source "mic"), over and over.
  const int rate = 8000;
  const fs::path talk = root / "agent.raw";
  {
    std::mt19937 rng(9);
    std::normal_distribution<double> g(0, 1);
    std::vector<std::int16_t> pcm(std::size_t(rate) * 4);
    double lp = 0;
    for (std::size_t i = 0; i < pcm.size(); i++) {
      lp = 0.7 * lp + 0.3 * g(rng);
      const double env = (i / (rate / 4)) % 4 == 3 ? 0.0 : 1.0;
      pcm[i] = std::int16_t(std::clamp(lp * 3000 * env, -32000.0, 32000.0));
    }
    FILE* f = std::fopen(talk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < 10; k++) std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
  }
  pid_t feed = spawn({"pacat", "--raw", "--rate=8000", "--channels=1", "--format=s16le", "--latency-msec=20", "-d",
                      "micsrc", talk.string()});
  ASSERT_GT(feed, 0);
  struct stopFeed {
    pid_t& p;
    ~stopFeed() { stop(p); }
  } guard{feed};
  // The agent's level over each second from the first on, with the
  // canceller off and on: the worst second with it on against the same
  // second with it off.
  auto levels = [&](bool aec) {
    auto eng = std::make_shared<ToneEngine>(rate);
    auto st = (*b)->Start(encodeDeviceID("mic"), encodeDeviceID("spk"), eng, Preprocess{aec, false, false});
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(WaitFor([&] { return eng->fedCount() >= std::size_t(rate) * 8; }, std::chrono::seconds(40)));
    (*b)->Stop();
    std::vector<double> l;
    for (int t = 1; t < 8; t++) l.push_back(eng->energy(t, t + 1));
    return l;
  };
  const auto off = levels(false), on = levels(true);
  double worst = 100;
  std::string trace;
  for (std::size_t i = 0; i < off.size(); i++) {
    ASSERT_GT(off[i], 1e5) << "the agent's feed does not reach the microphone at " << i + 1 << " s";
    const double kept = 10 * std::log10(std::max(on[i], 1.0) / off[i]);
    worst = std::min(worst, kept);
    trace += " " + std::to_string(int(std::lround(kept)));
  }
  std::printf("agent beside a steady far-end tone, echo canceller on: %.1f dB kept at worst (each second:%s)\n", worst,
              trace.c_str());
  EXPECT_GT(worst, -3.0);
  (*b)->Close();
}

// The real device callback thread, with all three processors on: after a
// second of warm-up, a second of periods (record callback, processing,
// playback write) allocates nothing of ours. libpulse's own buffers come
// from malloc and are not counted.
TEST_F(PulseServer, CallbackThreadAllocatesNothingInSteadyState) {
  auto b = newBackend();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  class countingEngine : public SpeechEngine {
   public:
    using SpeechEngine::SpeechEngine;
    void ReadPlayback(std::span<std::int16_t> out) override {
      int n = periods++;
      if (n == 50) countAllocs = true;  // on the callback thread
      if (n == 100) {
        countAllocs = false;
        done = true;
      }
      SpeechEngine::ReadPlayback(out);
    }
    void FeedMic(std::span<const std::int16_t>) override {}  // the fake's own store would allocate
    std::atomic<int> periods{0};
    std::atomic<bool> done{false};
  };
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    countedAllocs = 0;
    auto eng = std::make_shared<countingEngine>(rate);
    auto st = (*b)->Start(encodeDeviceID("spk.monitor"), encodeDeviceID("spk"), eng, Preprocess{true, true, true});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(WaitFor([&] { return eng->done.load(); }, std::chrono::seconds(30))) << eng->periods.load();
    (*b)->Stop();
    EXPECT_EQ(countedAllocs.load(), 0u);
  }
  (*b)->Close();
}

}  // namespace
}  // namespace audio
