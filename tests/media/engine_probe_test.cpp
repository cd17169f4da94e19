// With SIP_PHONE_AUDIODUMP set, an engine records what it received, played
// and took from the microphone into the per-user "logs" folder (a new
// engine deletes the recordings of other ports, so only B records here).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine_testpeer.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phone-probe-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SIP_PHONE_AUDIODUMP");
    fs::remove_all(root_);
  }
  fs::path dumps() const { return root_ / "zuro-dad-eroza" / "logs"; }
  fs::path root_;
};

// A sends a tone to B for about half a second; B's device side reads it.
void runCall(Engine& A, Engine& B) {
  auto answer = B.SDPAnswer(A.SDPOffer());
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(A.SDPApplyAnswer(*answer));
  A.Start();
  B.Start();
  std::vector<std::int16_t> mic(160), out(160);
  int phase = 0;
  for (int i = 0; i < 25; ++i) {
    for (auto& s : mic) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * phase++ / 8000.0));
    A.FeedMic(mic);
    B.FeedMic(mic);
    std::this_thread::sleep_for(20ms);  // paced like a device callback
    B.ReadPlayback(out);
  }
  WaitFor([&] { return B.Stats().received >= 10; });
  A.Close();
  B.Close();
}

TEST_F(ProbeTest, RecordsReceivedPlayedAndMicrophoneAudioOfEachEngine) {
  fs::create_directories(dumps());
  auto a = newEngine("127.0.0.1", {NewG711Codec("PCMU", 0, true)}, {});
  setenv("SIP_PHONE_AUDIODUMP", "1", 1);
  auto b = newEngine("127.0.0.1", {NewG711Codec("PCMU", 0, true)}, {});
  ASSERT_TRUE(a && b);
  const int pa = (*a)->LocalPort(), pb = (*b)->LocalPort();
  runCall(**a, **b);
  ASSERT_GE((*b)->Stats().received, 10u);
  auto size = [&](const std::string& name) {
    std::error_code ec;
    auto n = fs::file_size(dumps() / name, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  EXPECT_GT(size(fmt::format("mic-{}.wav", pb)), 44u + 160 * 2 * 10);
  EXPECT_FALSE(fs::exists(dumps() / fmt::format("mic-{}.wav", pa)));
  EXPECT_GT(size(fmt::format("rx-{}.wav", pb)), 44u + 160 * 2 * 5);
  EXPECT_GT(size(fmt::format("play-{}.wav", pb)), 44u + 160 * 2 * 10);
}

TEST_F(ProbeTest, NothingIsRecordedWithoutTheSwitch) {
  unsetenv("SIP_PHONE_AUDIODUMP");
  fs::create_directories(dumps());
  auto a = newEngine("127.0.0.1", {NewG711Codec("PCMU", 0, true)}, {});
  auto b = newEngine("127.0.0.1", {NewG711Codec("PCMU", 0, true)}, {});
  ASSERT_TRUE(a && b);
  runCall(**a, **b);
  EXPECT_TRUE(fs::is_empty(dumps()));
}

}  // namespace
}  // namespace media
