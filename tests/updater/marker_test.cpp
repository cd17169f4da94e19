#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/dirs.h"
#include "support/wait.h"
#include "updater/marker.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marker-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    platform::OverrideUserConfigDir(dir_);
  }
  void TearDown() override {
    platform::OverrideUserConfigDir(std::nullopt);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(MarkerTest, WrittenAndReadBack) {
  EXPECT_TRUE(updater::IsNotFound(updater::ReadMarker().error()));
  ASSERT_TRUE(updater::WriteMarker({"2.0.0", std::string(64, 'a'), 0, 1234}).has_value());
  auto path = *updater::MarkerPath();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"version":"2.0.0","sha256":")" + std::string(64, 'a') + R"(","sourceSlot":0,"updatedAt":1234})");
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto m = updater::ReadMarker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "2.0.0");
  ASSERT_TRUE(updater::WriteMarker({"", "", 3, 0}).has_value());
  EXPECT_EQ(updater::ReadMarker()->SourceSlot, 3);
  std::ofstream(path) << "{not json";
  auto bad = updater::ReadMarker();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("解析重启标记失败: "));
}

// The watcher of slot 1, started an hour ago, of a build hashed '1' x 64.
updater::WatchOptions slotOneOptions(std::chrono::milliseconds interval) {
  updater::WatchOptions o;
  o.Slot = 1;
  o.OwnHash = std::string(64, '1');
  o.OwnVersion = "1.0.0";
  o.Started = std::chrono::system_clock::now() - 1h;
  o.Interval = interval;
  return o;
}

TEST(StaleFor, WhoRestarts) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(10'000));
  const std::string h1(64, '1'), h2(64, '2');
  struct Case {
    updater::Marker m;
    int slot;
    std::string hash, version;
    bool want;
  } cases[] = {
      {{"2.0", h1, 0, 20'000}, 0, h2, "1.0", false},  // own slot
      {{"2.0", h1, 0, 20'000}, 1, h2, "1.0", true},
      {{"2.0", h1, 0, 5'000}, 1, h2, "1.0", false},  // started after the update
      {{"2.0", h1, 0, 20'000}, 2, h1, "1.0", false},  // same build
      {{"2.0", h1, 0, 20'000}, 2, "", "2.0", true},   // own hash unknown
      {{"1.0", "", 0, 20'000}, 2, h2, "1.0", false},  // same version, no hash
      {{"", "", 0, 20'000}, 2, h2, "1.0", true},      // no version
      {{"2.0", "", 0, 0}, 2, h2, "1.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::StaleFor(c.m, c.slot, c.hash, c.version, start), c.want) << c.m.Version << " " << c.slot;
}

TEST_F(MarkerTest, WatchWaitsForTheCallToEnd) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> busy{true};
  std::atomic<int> restarted{0};
  updater::WatchOptions o;
  o.Slot = 1;
  o.OwnHash = std::string(64, '1');
  o.OwnVersion = "1.0.0";
  o.Started = std::chrono::system_clock::now() - 1h;
  o.Interval = 30ms;
  o.Busy = [&] { return busy.load(); };
  o.Restart = [&](const updater::Marker& m) { restarted = m.SourceSlot == 0 ? 1 : -1; };
  std::thread t([&] { updater::Watch(ctx, o); });
  std::ofstream(*updater::MarkerPath()) << "garbage";  // never a restart
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(updater::WriteMarker({"2.0.0", std::string(64, '2'), 0, 0}).has_value());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(restarted, 0);
  busy = false;
  t.join();  // returns after the restart action
  EXPECT_EQ(restarted, 1);
  cancel();
}

// A pass reads the marker only when the file changed; a marker replaced (as
// WriteMarker does) or written over in place is read again and acted on.
TEST_F(MarkerTest, WatchReadsTheMarkerAgainWhenTheFileChanges) {
  const std::string other(64, '2');
  struct Case {
    const char* name;
    bool inPlace;
  } cases[] = {{"replaced", false}, {"written over", true}};
  for (const auto& c : cases) {
    fs::remove(*updater::MarkerPath());
    // Its own slot's marker: nothing to do, however often it is seen.
    ASSERT_TRUE(updater::WriteMarker({"2.0.0", other, 1, 0}).has_value());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::atomic<int> restarted{0};
    auto o = slotOneOptions(10ms);
    o.Restart = [&](const updater::Marker& m) { restarted = m.SourceSlot == 0 ? 1 : -1; };
    std::thread t([&, ctx = ctx] { updater::Watch(ctx, o); });
    std::this_thread::sleep_for(100ms);  // passes that see the same file, not a wait for something
    EXPECT_EQ(restarted, 0) << c.name;
    if (c.inPlace) {
      std::ofstream(*updater::MarkerPath(), std::ios::trunc)
          << R"({"version":"2.0.1","sha256":")" << other << R"(","sourceSlot":0,"updatedAt":0})";
    } else {
      ASSERT_TRUE(updater::WriteMarker({"2.0.0", other, 0, 0}).has_value());
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return restarted.load() != 0; })) << c.name;
    EXPECT_EQ(restarted, 1) << c.name;
    cancel();
    t.join();
  }
}

// Once it has looked, the watcher sleeps until the marker is written: a
// marker being written in place (open, its new text in the file) and other
// files of the folder coming and going leave it asleep for many intervals,
// where a watcher that looked every interval would read the new text and
// restart; the marker's close ends the sleep and the restart follows.
TEST_F(MarkerTest, WatcherSleepsUntilTheMarkerIsWritten) {
  const std::string own(64, '1');
  // The same build's marker, whose hash it computes at its first look.
  ASSERT_TRUE(updater::WriteMarker({"1.0.0", own, 0, 0}).has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> restarted{0}, hashed{0};
  auto o = slotOneOptions(10ms);
  o.OwnHash.clear();
  o.HashOwn = [&]() -> base::Result<std::string> {
    hashed++;
    return own;
  };
  o.Restart = [&](const updater::Marker& m) { restarted = m.Version == "3.0.0" ? 1 : -1; };
  std::thread t([&, ctx = ctx] { updater::Watch(ctx, o); });
  EXPECT_TRUE(testsupport::WaitFor([&] { return hashed.load() == 1; }));  // it has looked
  {
    std::ofstream marker(*updater::MarkerPath(), std::ios::trunc);
    marker << R"({"version":"3.0.0","sha256":")" << std::string(64, '2') << R"(","sourceSlot":0,"updatedAt":0})";
    marker.flush();  // the new text is in the file; the writer still holds it open
    const fs::path folder = updater::MarkerPath()->parent_path();
    for (int i = 0; i < 5; i++) {
      std::ofstream(folder / "other.json") << "{}";
      std::this_thread::sleep_for(20ms);
      fs::remove(folder / "other.json");
      std::this_thread::sleep_for(20ms);
    }
    // Twenty intervals passed: nothing was read yet.
    EXPECT_EQ(restarted, 0) << "the watcher looked before the marker was written";
  }  // closed: written
  EXPECT_TRUE(testsupport::WaitFor([&] { return restarted.load() != 0; }));
  EXPECT_EQ(restarted, 1);
  EXPECT_EQ(hashed, 1);
  cancel();
  t.join();
}

// The program is hashed only once a marker names a build's hash, once, and
// that hash decides: the same build stays, another one restarts.
TEST_F(MarkerTest, OwnHashIsComputedAtTheFirstMarkerThatNamesOne) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> restarted{0}, hashed{0};
  auto o = slotOneOptions(10ms);
  o.OwnHash.clear();
  o.HashOwn = [&]() -> base::Result<std::string> {
    hashed++;
    return std::string(64, '1');
  };
  o.Restart = [&](const updater::Marker& m) { restarted = m.Version == "3.0.0" ? 1 : -1; };
  std::thread t([&, ctx = ctx] { updater::Watch(ctx, o); });
  // No marker, then one without a hash (decided by the version): no hashing.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(updater::WriteMarker({"1.0.0", "", 0, 0}).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hashed, 0);
  // The same build: hashed, stays.
  EXPECT_TRUE(updater::WriteMarker({"2.0.0", std::string(64, '1'), 0, 0}).has_value());
  EXPECT_TRUE(testsupport::WaitFor([&] { return hashed.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(restarted, 0);
  EXPECT_TRUE(updater::WriteMarker({"3.0.0", std::string(64, '2'), 0, 0}).has_value());
  EXPECT_TRUE(testsupport::WaitFor([&] { return restarted.load() != 0; }));
  EXPECT_EQ(restarted, 1);
  EXPECT_EQ(hashed, 1);
  cancel();
  t.join();
}

}  // namespace
