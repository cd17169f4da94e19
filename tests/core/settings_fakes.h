#pragma once
// Doubles for the settings and server-command tests: a telephony engine with
// switchable video capabilities that also takes the video section, an audio
// control and an updater that record what they were handed, a scratch
// folder, and a fixture with an installed telephony engine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixture.h"

namespace coretest {

class VideoTel : public FakeTelephony {
 public:
  std::atomic<bool> videoSupported{true};
  std::atomic<bool> videoCalls{true};
  std::atomic<bool> incomingVideo{false};

  // Reports "registering" and "registered" before it returns, so that no
  // report reaches the App after Shut.
  base::Status Register(const base::ContextPtr& ctx, const config::Account& acc) override {
    std::lock_guard lk(regMu);
    if (shut) return base::Fail(base::Error::New("测试已结束"));
    auto st = FakeTelephony::Register(ctx, acc);
    JoinAll();
    return st;
  }
  // Refuses every later registration (test tear-down).
  void Shut() {
    std::lock_guard lk(regMu);
    shut = true;
  }
  bool VideoSupported() override { return videoSupported; }
  bool VideoCallEnabled() override { return videoCalls; }
  bool IncomingHasVideo(const std::string&) override { return incomingVideo; }
  void SetVideoConfig(const config::VideoConfig& v) override {
    std::lock_guard lk(mu);
    videoConfigs.push_back(v);
  }
  std::vector<config::VideoConfig> VideoConfigs() {
    std::lock_guard lk(mu);
    return videoConfigs;
  }

 private:
  std::mutex regMu;
  bool shut = false;
  std::mutex mu;
  std::vector<config::VideoConfig> videoConfigs;
};

class RecordingAudio : public core::AudioControl {
 public:
  bool ready = true;
  bool preprocess = true;
  std::vector<std::string> calls;  // "mic:<id>", "speaker:<id>", "ring:<id>", "pre:<aec><ns><agc>"

  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Devices() override { return {}; }
  bool PreprocessSupported() override { return preprocess; }
  bool Ready() override { return ready; }
  void SetMic(const std::string& id) override { calls.push_back("mic:" + id); }
  void SetPreprocess(const core::AudioPreprocess& p) override {
    calls.push_back(std::string("pre:") + (p.AEC ? "1" : "0") + (p.NS ? "1" : "0") + (p.AGC ? "1" : "0"));
  }
  void SetRingSpeaker(const std::string& id) override { calls.push_back("ring:" + id); }
  void SetSpeaker(const std::string& id) override { calls.push_back("speaker:" + id); }
};

class RecordingUpdater : public FakeUpdater {
 public:
  std::vector<core::SiteConfigSnapshot> sites;
  void SetUpdateConfig(const core::SiteConfigSnapshot& s) override { sites.push_back(s); }
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "core-settings-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The App with a telephony engine whose video capabilities tests switch.
class TelFixture : public AppFixture {
 protected:
  void SetUp() override {
    tel = vtel;
    AppFixture::SetUp();
    InstallTel();
  }
  void TearDown() override {
    // A registration the App started may still be on its way.
    vtel->Shut();
    AppFixture::TearDown();
  }
  // The "system.config" events queued so far, as {section, values}.
  std::vector<nlohmann::json> ConfigEvents() {
    std::vector<nlohmann::json> out;
    for (auto& ev : events->Drain())
      if (ev.Name == "system.config") out.push_back(*ev.Data);
    return out;
  }

  std::shared_ptr<VideoTel> vtel = std::make_shared<VideoTel>();
};

}  // namespace coretest
