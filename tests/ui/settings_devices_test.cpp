// The settings rows that act without the account's save (start-up, audio
// devices and processing, video, log, web access) against a real App, a fake
// user agent, fake sound devices and a real settings file, on the offscreen
// platform: what each row shows from the settings, what applies at once,
// what waits for its button, what asks for a restart, and the values that
// are refused with nothing saved.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "logx/log.h"
#include "platform/desktop.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/settings/settings_page.h"
#include "ui/kit/buttons.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using DeviceList = std::vector<core::AudioDevice>;
using Strings = std::vector<std::string>;

// The sound devices: lists set by the test, the choices recorded.
class Sound : public ui::AudioDevices {
 public:
  DeviceList mics, speakers;
  bool ready = true;
  bool preprocess = true;
  void PlayRing() override {}
  void PlayRingback() override {}
  void PlayBusy() override {}
  void PlayHangup() override {}
  void StopRing() override {}
  void PlayDTMF(std::string_view) override {}
  void OnReady(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    onReady_ = std::move(fn);
  }
  bool Ready() override { return ready; }
  std::pair<DeviceList, DeviceList> Devices() override {
    std::lock_guard l(mu_);
    return {mics, speakers};
  }
  void SetMic(const std::string& id) override { add("mic " + id); }
  void SetSpeaker(const std::string& id) override { add("speaker " + id); }
  void SetRingSpeaker(const std::string& id) override { add("ring " + id); }
  void SetPreprocess(const core::AudioPreprocess& p) override { add(fmt::format("aec={} ns={} agc={}", p.AEC, p.NS, p.AGC)); }
  bool PreprocessSupported() override { return preprocess; }
  // The set-up finishes now with these lists.
  void BecomeReady(DeviceList m, DeviceList s) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      mics = std::move(m);
      speakers = std::move(s);
      ready = true;
      fn = onReady_;
    }
    if (fn) fn();
  }
  Strings Commands() {
    std::lock_guard l(mu_);
    return commands_;
  }

 private:
  void add(std::string s) {
    std::lock_guard l(mu_);
    commands_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::function<void()> onReady_;
  Strings commands_;
};

// A user agent whose video support and cameras the test chooses.
class VideoTel : public coretest::FakeTelephony {
 public:
  std::atomic<bool> video{true}, camera{true}, callEnabled{true};
  std::vector<core::VideoDevice> cams;  // set before the GUI starts
  bool VideoSupported() override { return video; }
  bool CameraSupported() override { return camera; }
  bool VideoCallEnabled() override { return callEnabled; }
  std::vector<core::VideoDevice> VideoDevices() override { return cams; }
  base::Status SetVideoCallEnabled(bool on) override {
    callEnabled = on;
    return FakeTelephony::SetVideoCallEnabled(on);
  }
};

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

QStringList options(QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}

class DeviceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    dir = fs::temp_directory_path() / ("settings-devices-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "config.json").string();
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->AutoStart = false;
    sound = std::make_shared<Sound>();
    tel = std::make_shared<VideoTel>();
  }
  // The GUI over the settings as the test left them; `audio` may be absent.
  void start(std::shared_ptr<ui::AudioDevices> audio) {
    ASSERT_TRUE(cfg->Save(path));
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    core->SetConfigPath(path);
    core->SetSIPTraceController([this](bool on) { traces.push_back(on); });
    tel->sink = core.get();
    core->SetTel(tel);
    gui = ui::App::New(core, std::move(audio), cfg, path, [this] { ++restarts; });
    gui->Start();
    QApplication::setActiveWindow(gui->main().mainWindow());
    w = gui->settings().deviceWidgets();
    ASSERT_NE(w.mic, nullptr);
  }
  void TearDown() override {
    gui.reset();
    for (auto* t : QApplication::topLevelWidgets()) delete t;
    if (tel) tel->JoinAll();
    fs::remove_all(dir);
  }
  std::string fileText() const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  config::Config saved() const {
    auto c = config::Load(path);
    EXPECT_TRUE(c.has_value());
    return c ? *c : config::Config{};
  }
  // The level as the file holds it (the loader reads an empty one as info).
  std::string storedLevel() const {
    return nlohmann::json::parse(fileText()).at("log").value("level", "?");
  }
  static std::vector<QDialog*> dialogs() {
    std::vector<QDialog*> out;
    for (auto* t : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(t); d && d->isVisible() && !qobject_cast<QFileDialog*>(d)) out.push_back(d);
    return out;
  }
  // The one dialog open as "title|text", answered with the button of that
  // text ("确定" closes an information dialog); "" when none is open.
  std::string answer(const char* button = "确定") {
    auto ds = dialogs();
    if (ds.empty()) return "";
    if (ds.size() > 1) return "dialogs: " + std::to_string(ds.size());
    std::string text;
    for (auto* l : ds[0]->findChildren<QLabel*>()) text += l->text().toStdString();
    std::string out = ds[0]->windowTitle().toStdString() + "|" + text;
    for (auto* b : ds[0]->findChildren<QPushButton*>())
      if (b->text() == button) b->click();
    uitest::PumpFor(5ms);
    return out;
  }
  // Waits until the device lists show `first` as their first option.
  bool listsShow(const QString& first) {
    return uitest::PumpUntil([&] {
      return w.mic->itemText(0) == first && w.speaker->itemText(0) == first && w.ring->itemText(0) == first;
    });
  }

  fs::path dir;
  std::string path;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<Sound> sound;
  std::shared_ptr<VideoTel> tel;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
  ui::SettingsPage::DeviceWidgets w{};
  std::vector<bool> traces;
  int restarts = 0;
};

// ---- audio devices ----

// A stored microphone that is gone and an empty speaker show the first
// device and write nothing; a choice goes to the device layer and the file
// at once; two devices of one name keep the later identifier; a refresh
// selects again what the settings hold.
TEST_F(DeviceRowsTest, DeviceListsShowTheStoredOrFirstDeviceAndChoicesApplyAtOnce) {
  sound->mics = {{"m1", "USB 麦克风"}, {"m2", "内置麦克风"}};
  sound->speakers = {{"s1", "HDMI"}, {"s2", "耳机"}, {"s3", "耳机"}};
  cfg->Audio.MicID = "unplugged";
  cfg->Audio.SpeakerID = "";
  cfg->Audio.RingSpeakerID = "s2";  // the earlier of two names: not listed by its identifier
  start(sound);
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.mic->count() == 2 && w.ring->count() == 3; }));
  EXPECT_EQ(options(w.mic), (QStringList{"USB 麦克风", "内置麦克风"}));
  EXPECT_EQ(options(w.ring), options(w.speaker));
  EXPECT_EQ(w.mic->currentText(), "USB 麦克风");
  EXPECT_EQ(w.speaker->currentText(), "HDMI");
  EXPECT_EQ(w.ring->currentText(), "HDMI");
  const std::string before = fileText();
  EXPECT_TRUE(sound->Commands().empty());

  w.mic->setCurrentIndex(1);
  w.ring->setCurrentIndex(1);
  w.speaker->setCurrentIndex(2);
  EXPECT_EQ(sound->Commands(), (Strings{"mic m2", "ring s3", "speaker s3"}));
  auto a = saved().Audio;
  EXPECT_EQ(a.MicID, "m2");
  EXPECT_EQ(a.RingSpeakerID, "s3");
  EXPECT_EQ(a.SpeakerID, "s3");
  EXPECT_NE(fileText(), before);

  // A refresh lists the devices again and shows the stored ones.
  sound->mics.insert(sound->mics.begin(), core::AudioDevice{"m0", "新耳麦"});
  w.refreshDevices->click();
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.mic->count() == 3; }));
  EXPECT_EQ(w.mic->currentText(), "内置麦克风");
  EXPECT_EQ(w.ring->currentText(), "耳机");
  EXPECT_EQ(sound->Commands().size(), 3u);  // selecting from the settings writes nothing
}

// Without a device layer, while it starts and when it finds nothing, the
// selects show one text that stands for no device; choosing it writes
// nothing. The layer's ready notice lists the devices.
TEST_F(DeviceRowsTest, ListsWithoutDevicesOfferOnlyATextThatWritesNothing) {
  struct Case {
    const char* what;
    bool audio, ready;
    Strings shown;  // the first option of the lists, at once and at the end
  } cases[] = {
      {"no device layer", false, true, {"音频后端不可用"}},
      {"still starting", true, false, {"音频初始化中…", "未检测到音频设备"}},
      {"nothing found", true, true, {"", "未检测到音频设备"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sound = std::make_shared<Sound>();
    sound->ready = c.ready;
    start(c.audio ? sound : nullptr);
    // What the build shows at once, before any enumeration came back.
    EXPECT_EQ(w.mic->itemText(0).toStdString(), c.shown.front());
    ASSERT_TRUE(listsShow(QString::fromStdString(c.shown.back())));
    const std::string before = fileText();
    for (QComboBox* box : {w.mic, w.speaker, w.ring}) {
      EXPECT_EQ(box->count(), 1);
      box->setCurrentIndex(-1);
      box->setCurrentIndex(0);
    }
    EXPECT_EQ(fileText(), before);
    EXPECT_TRUE(sound->Commands().empty());
    if (c.audio && !c.ready) {
      // The set-up ends: its notice refreshes the lists on the UI thread.
      sound->BecomeReady({{"m1", "麦克风"}}, {{"s1", "扬声器"}});
      EXPECT_TRUE(uitest::PumpUntil([&] { return w.mic->currentText() == "麦克风" && w.ring->currentText() == "扬声器"; }));
      EXPECT_EQ(fileText(), before);
    }
    TearDown();
    SetUp();
  }
}

// ---- audio processing ----

TEST_F(DeviceRowsTest, ProcessingSwitchesShowTheSettingsAndApplyFromTheNextCall) {
  struct Case {
    const char* what;
    bool audio, supported;
  } cases[] = {{"available", true, true}, {"not in this build", true, false}, {"no device layer", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg->Audio.AEC = true;
    cfg->Audio.NS = false;
    cfg->Audio.AGC = true;
    sound->preprocess = c.supported;
    start(c.audio ? sound : nullptr);
    EXPECT_TRUE(w.aec->isChecked());
    EXPECT_FALSE(w.ns->isChecked());
    EXPECT_TRUE(w.agc->isChecked());
    const bool available = c.audio && c.supported;
    for (QCheckBox* b : {w.aec, w.ns, w.agc}) EXPECT_EQ(b->isEnabled(), available);
    EXPECT_EQ(w.preprocessHint->isHidden(), available);
    EXPECT_TRUE(sound->Commands().empty());
    // A switch saves all three, and hands them to the device layer when there is one.
    w.ns->setChecked(true);
    EXPECT_TRUE(saved().Audio.NS);
    EXPECT_EQ(sound->Commands(), c.audio ? Strings{"aec=true ns=true agc=true"} : Strings{});
    TearDown();
    SetUp();
  }
}

// ---- video ----

TEST_F(DeviceRowsTest, CameraRowsFollowWhatTheUserAgentSupports) {
  const QString kDefault = "系统默认", kOff = "禁用（不发送本地视频）";
  struct Case {
    const char* what;
    bool video, camera, callEnabled;
    std::vector<core::VideoDevice> cams;
    std::string storedID, storedName;
    QStringList want;
    QString selected;
    bool enabled;
    QString hint;
  } cases[] = {
      {"by the stored name",
       true, true, true,
       {{"/dev/video0", "USB 摄像头"}, {"/dev/video2", "USB 摄像头"}, {"front-id", "前置"}},
       "renumbered-id", "前置",
       {kDefault, "USB 摄像头", "USB 摄像头", "前置", kOff}, "前置", true, ""},
      {"stored camera gone", true, true, true, {{"c1", "USB 摄像头"}}, "c9", "旧摄像头",
       {kDefault, "USB 摄像头", kOff}, kDefault, true, ""},
      {"none found, sending off", true, true, true, {}, "disabled", "",
       {kDefault, kOff, "未检测到摄像头"}, kOff, true, ""},
      {"video calls off", true, true, false, {}, "", "",
       {kDefault, kOff, "未检测到摄像头"}, kDefault, false, "视频通话已关闭：勾选上方「启用视频通话」后可用"},
      {"no camera capture", true, false, true, {{"c1", "USB 摄像头"}}, "", "",
       {kDefault, kOff, "此版本不支持摄像头"}, kDefault, false, "本版本不支持摄像头采集：视频通话只能看对方，不发送本地画面"},
      {"no video at all", false, false, true, {}, "", "",
       {kDefault, kOff, "此构建未启用视频"}, kDefault, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tel->video = c.video;
    tel->camera = c.camera;
    tel->callEnabled = c.callEnabled;
    tel->cams = c.cams;
    cfg->Video.Disabled = !c.callEnabled;
    cfg->Video.CameraID = c.storedID;
    cfg->Video.CameraName = c.storedName;
    start(sound);
    ASSERT_TRUE(uitest::PumpUntil([&] { return options(w.camera) == c.want; })) << options(w.camera).join("|").toStdString();
    EXPECT_EQ(w.camera->currentText(), c.selected);
    EXPECT_EQ(w.camera->isEnabled(), c.enabled);
    EXPECT_EQ(w.cameraHint->text(), c.hint);
    EXPECT_EQ(w.videoCall->isChecked(), c.callEnabled);
    EXPECT_EQ(w.videoCall->isEnabled(), c.video);
    EXPECT_EQ(saved().Video.CameraID, c.storedID);  // showing writes nothing
    EXPECT_TRUE(tel->OpsNamed("SetCamera").empty());
    TearDown();
    SetUp();
  }
}

TEST_F(DeviceRowsTest, CameraChoiceStoresTheIdentifierAndNameAndSwitchesAtOnce) {
  tel->cams = {{"/dev/video0", "USB 摄像头"}, {"/dev/video2", "USB 摄像头"}};
  start(sound);
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.camera->count() == 4; }));
  struct Case {
    int index;
    std::string id, name;
  } cases[] = {
      {1, "/dev/video2", "USB 摄像头"},  // two of one name: the later identifier
      {3, "disabled", ""},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    w.camera->setCurrentIndex(c.index);
    auto v = saved().Video;
    EXPECT_EQ(v.CameraID, c.id) << c.index;
    EXPECT_EQ(v.CameraName, c.name) << c.index;
    auto ops = tel->OpsNamed("SetCamera");
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().arg, c.id);
  }
  EXPECT_EQ(tel->OpsNamed("SetCamera").size(), 3u);
}

// Unticking video calls switches the user agent, saves (also when the
// switch fails), hides the dial page's video button and disables the camera;
// ticking it again brings both back.
TEST_F(DeviceRowsTest, VideoCallSwitchHidesTheDialButtonAndDisablesTheCamera) {
  start(sound);
  ui::CompactButton* dialVideo = uitest::VideoCallButton(*gui);
  ASSERT_FALSE(dialVideo->isHidden());
  w.videoCall->setChecked(false);
  auto ops = tel->OpsNamed("SetVideoCallEnabled");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_FALSE(ops[0].flag);
  EXPECT_TRUE(saved().Video.Disabled);
  EXPECT_TRUE(dialVideo->isHidden());
  EXPECT_FALSE(w.camera->isEnabled());
  EXPECT_EQ(w.cameraHint->text(), "视频通话已关闭：勾选上方「启用视频通话」后可用");
  w.videoCall->setChecked(true);
  EXPECT_FALSE(saved().Video.Disabled);
  EXPECT_FALSE(dialVideo->isHidden());
  EXPECT_TRUE(w.camera->isEnabled());
  EXPECT_EQ(w.cameraHint->text(), "");
  tel->Fail("SetVideoCallEnabled", base::Error::New("无 SIP 用户代理"));
  w.videoCall->setChecked(false);
  EXPECT_TRUE(saved().Video.Disabled);
}

// ---- log ----

// The trace switch applies and saves at once; the file switch and the level
// wait for "保存日志配置", which sets the level at once; a stored level in
// other letters shows no selection and saves as empty.
TEST_F(DeviceRowsTest, TraceAppliesAtOnceFileAndLevelWaitForTheirButton) {
  cfg->Log.Level = "INFO";
  start(sound);
  EXPECT_EQ(w.logLevel->currentIndex(), -1);
  EXPECT_EQ(w.logDir->text(), "默认（配置目录/logs）");
  EXPECT_TRUE(traces.empty());
  w.sipTrace->setChecked(true);
  EXPECT_EQ(traces, std::vector<bool>{true});
  EXPECT_TRUE(saved().Log.SIPTrace);

  const std::string before = fileText();
  w.logFile->setChecked(!w.logFile->isChecked());
  EXPECT_EQ(fileText(), before);
  w.saveLog->click();
  EXPECT_EQ(answer(), "已保存|日志配置已保存。级别已即时生效；\n文件开关与目录将在重启后生效。");
  EXPECT_EQ(storedLevel(), "");
  EXPECT_EQ(logx::CurrentLevel(), logx::Level::Info);  // an empty level is info

  w.logLevel->setCurrentText("debug");
  EXPECT_EQ(storedLevel(), "");
  w.saveLog->click();
  EXPECT_EQ(saved().Log.Level, "debug");
  EXPECT_EQ(logx::CurrentLevel(), logx::Level::Debug);
  EXPECT_EQ(answer().substr(0, 9), "已保存");
  logx::SetLevel("info");
}

// The chosen folder is kept in memory (the open button uses it) and reaches
// the file with the next save of any row; the open button creates it and
// hands it to the file manager, or says why it cannot.
TEST_F(DeviceRowsTest, LogFolderChosenOpenedOrRefused) {
  start(sound);
  const fs::path chosen = dir / "my logs";
  fs::create_directories(chosen);
  w.chooseLogDir->click();
  QFileDialog* d = nullptr;
  ASSERT_TRUE(uitest::PumpUntil([&] {
    for (auto* t : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<QFileDialog*>(t); f && f->isVisible() && f->windowTitle() == "选择日志目录") d = f;
    return d != nullptr;
  }));
  const std::string before = fileText();
  auto* name = d->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  name->setText(QString::fromStdString(chosen.string()));
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.logDir->text().toStdString() == chosen.string(); }));
  EXPECT_EQ(fileText(), before);

  // The file manager: a script that writes down its argument.
  const fs::path bin = dir / "bin", said = dir / "opened.txt";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << said.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::remove(chosen);
  {
    EnvVar pathVar("PATH", bin.string());
    w.openLogDir->click();
  }
  EXPECT_TRUE(fs::is_directory(chosen));
  ASSERT_TRUE(uitest::PumpUntil([&] { return fs::exists(said) && fs::file_size(said) > 0; }));
  std::ifstream in(said);
  std::string arg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arg, chosen.string());
  EXPECT_EQ(answer(), "");

  // xdg-open there, with no program to hand the folder to: it ends with its
  // code 3, which is told, not taken for success.
  std::ofstream(bin / "xdg-open", std::ios::trunc) << "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n";
  {
    EnvVar pathVar("PATH", bin.string());
    w.openLogDir->click();
  }
  std::string told;
  EXPECT_TRUE(uitest::PumpUntil([&] { return !(told = answer()).empty(); }, 10s));
  EXPECT_EQ(told, "提示|打开日志目录失败：\n没有可打开文件夹的程序（xdg-open 退出码 3）");

  // No file manager.
  {
    EnvVar pathVar("PATH", (dir / "empty").string());
    w.openLogDir->click();
  }
  EXPECT_EQ(answer().rfind("提示|打开日志目录失败：\n", 0), 0u);

  // A folder that cannot be made: below a file.
  std::ofstream(dir / "plain") << "x";
  cfg->Log.Dir = (dir / "plain" / "logs").string();
  w.openLogDir->click();
  EXPECT_EQ(answer(), "提示|日志目录不可用：\n" + (dir / "plain" / "logs").string());

  // The next immediate save writes the folder chosen last.
  w.sipTrace->setChecked(!w.sipTrace->isChecked());
  EXPECT_EQ(saved().Log.Dir, (dir / "plain" / "logs").string());
}

// ---- start-up ----

TEST_F(DeviceRowsTest, AutoStartWritesAndRemovesTheEntryAndReportsAFailure) {
  EnvVar xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  start(sound);
  const fs::path entry = dir / "xdg" / "autostart" / platform::kDesktopID;
  EXPECT_FALSE(w.autoStart->isChecked());
  w.autoStart->setChecked(true);
  EXPECT_TRUE(saved().AutoStart);
  EXPECT_TRUE(fs::exists(entry));
  w.autoStart->setChecked(false);
  EXPECT_FALSE(saved().AutoStart);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(answer(), "");
  // The folder cannot be made: the setting is saved, the cause shown.
  fs::remove_all(dir / "xdg");
  std::ofstream(dir / "xdg") << "x";
  w.autoStart->setChecked(true);
  EXPECT_TRUE(saved().AutoStart);
  EXPECT_EQ(answer().rfind("错误|注册开机自启失败: 打开注册表 Run 键失败: ", 0), 0u);
  EXPECT_TRUE(w.autoStart->isChecked());
}

// ---- web access ----

// The port applies when the entry loses the focus: a text that is no port
// from 1 to 65535 shows the stored port again and saves nothing, the stored
// port does nothing, a new one is saved and offers a restart once.
TEST_F(DeviceRowsTest, PortAppliesOnFocusLossAndRefusesWhatIsNoPort) {
  start(sound);
  gui->settings().showSettings();
  auto type = [&](const char* text) {
    w.wsPort->setFocus();
    EXPECT_TRUE(uitest::PumpUntil([&] { return w.wsPort->hasFocus(); }, 2s));
    w.wsPort->setText(text);
    w.logLevel->setFocus();
  };
  const std::string before = fileText();
  for (const char* bad : {"0", "70000", "abc", "", " 80 80", "-1", "99999999999", "8080x"}) {
    SCOPED_TRACE(bad);
    type(bad);
    EXPECT_TRUE(uitest::PumpUntil([&] { return w.wsPort->text() == "8765"; }, 2s));
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(answer(), "");
  }
  type(" 8765 ");
  uitest::PumpFor(50ms);
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(answer(), "");

  type(" 9000 ");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !dialogs().empty(); }, 2s));
  EXPECT_EQ(saved().WS.Port, 9000);
  EXPECT_EQ(answer("取消"), "重启|WS 端口已修改为 9000，重启后生效。是否立即重启？");
  EXPECT_EQ(restarts, 0);
  uitest::PumpFor(50ms);
  EXPECT_EQ(answer(), "");  // asked once

  // Entering the page drops a port typed but not applied.
  w.wsPort->setText("1234");
  gui->main().showDialPage();
  gui->settings().showSettings();
  EXPECT_EQ(w.wsPort->text(), "9000");
}

TEST_F(DeviceRowsTest, RemoteAccessSwitchSavesAndOffersARestart) {
  cfg->WS.Token = "0123456789abcdef";
  start(sound);
  EXPECT_EQ(w.wsToken->text(), "远程网页的访问令牌：0123456789abcdef");
  w.wsRemote->setChecked(true);
  EXPECT_TRUE(saved().WS.AllowRemote);
  EXPECT_EQ(answer("取消"),
            "重启|已开启「允许远程连接」：网页服务将监听 0.0.0.0，同网段的设备须携带访问令牌，持有令牌即可控制本机软电话"
            "（重启、更新、端口与日志目录仍仅限本机）。"
            "重启后生效。是否立即重启？");
  EXPECT_EQ(restarts, 0);
  w.wsRemote->setChecked(false);
  EXPECT_FALSE(saved().WS.AllowRemote);
  EXPECT_EQ(answer("确定"), "重启|已关闭「允许远程连接」：只监听 127.0.0.1。重启后生效。是否立即重启？");
  EXPECT_EQ(restarts, 1);
  // Filling the row from the settings writes nothing and asks nothing.
  const std::string before = fileText();
  gui->settings().showSettings();
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(answer(), "");
}

// Screenshots of the sections (offscreen).
TEST_F(DeviceRowsTest, SectionShots) {
  sound->mics = {{"m1", "USB 麦克风"}};
  sound->speakers = {{"s1", "扬声器 (HDMI)"}, {"s2", "耳机"}};
  tel->cams = {{"c1", "USB 摄像头"}};
  cfg->WS.Token = "0123456789abcdef";
  start(sound);
  gui->settings().showSettings();
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.mic->count() == 1 && w.camera->count() == 3; }));
  for (const char* name : {"general", "audio", "video", "log", "web"}) {
    auto* sec = uitest::SettingsPage(*gui)->findChild<QWidget*>(QString("settings-") + name);
    ASSERT_NE(sec, nullptr) << name;
    std::string path = uitest::Shot(sec, std::string("settings_") + name);
    ASSERT_FALSE(path.empty()) << name << ": no picture written";
    // The file holds the section as drawn: its size, and more than one colour.
    QImage img(QString::fromStdString(path));
    ASSERT_FALSE(img.isNull()) << name;
    EXPECT_EQ(img.size(), sec->size() * sec->devicePixelRatioF()) << name;
    QRgb first = img.pixel(0, 0);
    bool drawn = false;
    for (int y = 0; y < img.height() && !drawn; y += 2)
      for (int x = 0; x < img.width() && !drawn; x += 2) drawn = img.pixel(x, y) != first;
    EXPECT_TRUE(drawn) << name << " is blank";
  }
}

}  // namespace
