/*
 * Exercises the WAV recorder and the media probe against real files, then checks the results by
 * reading raw bytes back from disk. Each test gets a fresh folder from the fixture. The probe
 * tests steer the code through process-wide state, the user config folder override and the
 * SIP_PHONE_AUDIODUMP variable, so both are set before newMediaProbe is called. Files and report
 * counts are checked after close, once nothing more is written.
 */
#include "media/probe.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dirs.h"

namespace media {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Reads a little-endian 32-bit header field: bytes 80 3E 00 00 give 0x3E80 = 16000. Each char goes
// through uint8_t first, because a signed char of 0x80 or more would sign-extend and set the
// higher bits. The caller must make sure that off + 3 lies inside the string.
std::uint32_t at32(const std::string& s, std::size_t off) {
  return std::uint32_t(std::uint8_t(s[off])) | std::uint32_t(std::uint8_t(s[off + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[off + 2])) << 16 | std::uint32_t(std::uint8_t(s[off + 3])) << 24;
}

class ProbeTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's folders.
    dir = fs::path(::testing::TempDir()) / ("probe-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The override and the variable outlive the fixture object, so without this reset they would
    // leak into the next test of the process.
    platform::OverrideUserConfigDir(std::nullopt);
    ::unsetenv("SIP_PHONE_AUDIODUMP");
    fs::remove_all(dir);
  }
};

TEST_F(ProbeTest, RecordingHeaderAndSixtySecondCap) {
  auto d = wavDump::newWavDump((dir / "a.wav").string());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // 7000-sample blocks: the block that would pass 60 s (960000 bytes) is dropped whole.
  std::vector<std::int16_t> block(7000, -3);
  for (int i = 0; i < 75; i++) (*d)->write(block);
  (*d)->close();
  (*d)->write(block);  // after close: dropped
  auto f = slurp(dir / "a.wav");
  // 75 blocks of 14000 bytes are offered. 68 make 952000 bytes; a 69th would reach 966000 and pass
  // the cap.
  const std::uint32_t want = 68 * 14000;
  ASSERT_EQ(f.size(), 44 + want);
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
  EXPECT_EQ(at32(f, 4), want + 36);
  EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(at32(f, 16), 16u);
  EXPECT_EQ(at32(f, 24), 8000u);
  EXPECT_EQ(at32(f, 28), 16000u);
  EXPECT_EQ(f.substr(36, 4), "data");
  EXPECT_EQ(at32(f, 40), want);
  // -3 is 0xFFFD as a 16-bit sample, stored low byte first.
  EXPECT_EQ(std::uint8_t(f[44]), 0xfd);
  EXPECT_EQ(std::uint8_t(f[45]), 0xff);
}

TEST_F(ProbeTest, RateChangeRaisesCapAndKeepsEarlierSamples) {
  auto d = wavDump::newWavDump((dir / "b.wav").string());
  ASSERT_TRUE(d.has_value());
  std::vector<std::int16_t> early(8000, 1), late(16000, 2);
  (*d)->write(early);
  (*d)->setRate(16000);
  for (int i = 0; i < 70; i++) (*d)->write(late);
  (*d)->close();
  auto f = slurp(dir / "b.wav");
  EXPECT_EQ(at32(f, 24), 16000u);
  EXPECT_EQ(at32(f, 28), 32000u);
  // 16000 bytes at 8 kHz, then 32000-byte blocks up to the 1 920 000-byte cap.
  EXPECT_EQ(at32(f, 40), 16000u + 59 * 32000u);
  // The early samples stay as written, not resampled, although the header now gives 16000 Hz for
  // the whole file.
  EXPECT_EQ(f[44], 1);
  EXPECT_EQ(f[44 + 16000], 2);
}

TEST_F(ProbeTest, OffWithoutEnvironmentSwitch) {
  platform::OverrideUserConfigDir(dir);
  // With the folder in place recordings would have somewhere to go, so the emptiness check at the
  // end means something.
  fs::create_directories(dir / "zuro-dad-eroza" / "logs");
  ::unsetenv("SIP_PHONE_AUDIODUMP");
  EXPECT_EQ(mediaProbe::newMediaProbe(4000), nullptr);
  ::setenv("SIP_PHONE_AUDIODUMP", "", 1);
  EXPECT_EQ(mediaProbe::newMediaProbe(4000), nullptr);
  EXPECT_TRUE(fs::is_empty(dir / "zuro-dad-eroza" / "logs"));
}

TEST_F(ProbeTest, ProbeRecordsCallAndCleansOtherPorts) {
  platform::OverrideUserConfigDir(dir);
  auto logs = dir / "zuro-dad-eroza" / "logs";
  fs::create_directories(logs);
  // Three recordings of another port, a stale one of this probe's own port, and two names that
  // must survive; rx-1000.txt shows that the extension counts as well as the stem.
  for (const char* n : {"rx-1000.wav", "play-1000.wav", "mic-1000.wav", "rx-4002.wav", "notes.txt", "rx-1000.txt"}) {
    std::ofstream(logs / n) << "x";
  }
  ::setenv("SIP_PHONE_AUDIODUMP", "1", 1);
  EXPECT_EQ(logDir(), logs);
  auto p = mediaProbe::newMediaProbe(4002);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->hasRecordings());
  EXPECT_FALSE(fs::exists(logs / "rx-1000.wav"));
  EXPECT_FALSE(fs::exists(logs / "mic-1000.wav"));
  EXPECT_TRUE(fs::exists(logs / "notes.txt"));
  EXPECT_TRUE(fs::exists(logs / "rx-1000.txt"));

  p->start(ProbeView{[] { return 160; }, [] { return 0; }, [] { return 1.0; }});
  std::vector<std::int16_t> voice(160, 500);
  p->addPkt();
  p->writeRx(voice);
  p->writeFill(160);  // a lost packet: silence of the same length
  p->writeRx(voice);
  p->addRead(160, 160);
  p->writePlay(voice);
  p->writeMic(voice);
  p->writeMic({});
  p->close();
  auto rx = slurp(logs / "rx-4002.wav");
  // Voice, fill and voice, 320 bytes each. The exact size also shows that the stale one-byte
  // rx-4002.wav was replaced, not appended to.
  ASSERT_EQ(rx.size(), 44u + 3 * 320);
  EXPECT_EQ(at32(rx, 40), 960u);
  EXPECT_EQ(rx[44 + 320], 0);
  EXPECT_EQ(rx[44 + 640], char(500 & 0xff));
  EXPECT_EQ(at32(slurp(logs / "play-4002.wav"), 40), 320u);
  // Still one block: the empty microphone write added nothing.
  EXPECT_EQ(at32(slurp(logs / "mic-4002.wav"), 40), 320u);
}

TEST_F(ProbeTest, MissingFolderLeavesRecordingsOutButProbeRuns) {
  platform::OverrideUserConfigDir(dir / "nothing-here");
  ::setenv("SIP_PHONE_AUDIODUMP", "yes", 1);
  auto p = mediaProbe::newMediaProbe(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->hasRecordings());
  std::vector<std::int16_t> s(10, 1);
  // Without a logs folder these writes are accepted and leave nothing on disk.
  p->writeRx(s);
  p->writeMic(s);
  p->close();  // never started: still closes
  EXPECT_FALSE(fs::exists(dir / "nothing-here"));
}

// The report timer: one report per second from the start, ended by close.
TEST_F(ProbeTest, StartedProbeReportsEverySecondUntilClosed) {
  platform::OverrideUserConfigDir(dir / "nothing-here");
  ::setenv("SIP_PHONE_AUDIODUMP", "1", 1);
  auto p = mediaProbe::newMediaProbe(5002);
  ASSERT_NE(p, nullptr);
  // Atomic because the callback runs while this thread sleeps in the polling loop.
  std::atomic<int> depthReads{0};
  p->start(ProbeView{[&] {
                       ++depthReads;
                       return 160;
                     },
                     [] { return 0; }, [] { return 1.0; }});
  // Only an upper bound for a slow machine; the loop ends at the second report.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p->reports() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(p->reports(), 2);
  p->close();
  const int after = p->reports();
  EXPECT_EQ(depthReads.load(), after) << "every report read the engine once, and none runs after close";
}

// Closing a probe whose engine never started has nothing to wait for: fifty
// of them close well within the 200 ms that each one alone used to sleep
// (5 s is a generous bound against their 10 s).
TEST_F(ProbeTest, NeverStartedProbesCloseAtOnce) {
  platform::OverrideUserConfigDir(dir / "nothing-here");
  ::setenv("SIP_PHONE_AUDIODUMP", "1", 1);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; i++) {
    auto p = mediaProbe::newMediaProbe(6000 + i);
    ASSERT_NE(p, nullptr);
    p->close();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace media
