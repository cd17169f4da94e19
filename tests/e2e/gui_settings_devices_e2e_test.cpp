// The settings page's device, video, log, start-up and web-access sections
// on a real X server of the test's own (Xvfb): the page scrolled to each
// section, grabbed from the screen as <build>/tests/e2e/shots/settings_*.png,
// and a change made there reaching the settings file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QScreen>
#include <QScrollArea>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../core/fakes.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/settings/settings_page.h"
#include "xserver.h"
#include "ui/seen.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One test drives the settings page inside a complete UI whose telephony and audio are fakes, so
// no sound hardware or phone server is involved. A config is saved first, then the core, the fakes
// and the UI are all wired to that object and its path. The page is scrolled section by section
// and photographed, and a toggled checkbox is read back from disk. Set-up runs from display to
// application to UI, and teardown runs the other way.
int gArgc = 1;
// QApplication keeps references to argc and argv, so both need storage that outlives it.
char gArg0[] = "gui_settings_devices_e2e_test";
char* gArgv[] = {gArg0, nullptr};

// Two microphones, two speakers; tones and choices go nowhere.
class TwoDevices : public ui::AudioDevices {
 public:
  void PlayRing() override {}
  void PlayRingback() override {}
  void PlayBusy() override {}
  void PlayHangup() override {}
  void StopRing() override {}
  void PlayDTMF(std::string_view) override {}
  // Runs the callback at once, in line with Ready(): callers never wait for devices here.
  void OnReady(std::function<void()> fn) override { fn(); }
  bool Ready() override { return true; }
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Devices() override {
    return {{{"mic-usb", "USB 麦克风"}, {"mic-int", "内置麦克风"}}, {{"spk-hdmi", "HDMI 扬声器"}, {"spk-jack", "耳机"}}};
  }
  bool PreprocessSupported() override { return true; }
};

class Cameras : public coretest::FakeTelephony {
 public:
  std::vector<core::VideoDevice> VideoDevices() override { return {{"/dev/video0", "USB 摄像头"}}; }
};

// Tests the predicate before the clock, so a condition that already holds succeeds without
// handling any event. A predicate that is always false turns this into a plain delay that keeps
// the UI running.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How many colours a picture uses (text drawn with antialiasing uses many).
int distinctColours(const QImage& img) {
  std::set<QRgb> seen;
  // Samples every second pixel both ways: a 320x620 picture gives 160 x 310 = 49,600 samples. The
  // result is therefore a lower bound.
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2) seen.insert(img.pixel(x, y));
  return static_cast<int>(seen.size());
}

TEST(GuiSettingsDevices, SectionsOnScreen) {
  // Declared first, so it is destroyed last, after the application connected to its display.
  XServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Qt reads the platform and display variables during construction, so both are set beforehand.
  auto app = std::make_unique<QApplication>(gArgc, gArgv);

  const fs::path dir = fs::temp_directory_path() / fmt::format("gui-settings-devices-{}", ::getpid());
  fs::create_directories(dir);
  const std::string path = (dir / "config.json").string();
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->AutoStart = false;
  // The second speaker in the fake's list, so a page that merely selected the first entry would
  // fail the check on the name.
  cfg->Audio.SpeakerID = "spk-jack";
  cfg->WS.Token = "0123456789abcdef";
  ASSERT_TRUE(cfg->Save(path));
  auto core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
  core->SetConfigPath(path);
  auto tel = std::make_shared<Cameras>();
  // A raw pointer that owns nothing: the core has to outlive any call made through it.
  tel->sink = core.get();
  core->SetTel(tel);
  {
    auto gui = ui::App::New(core, std::make_shared<TwoDevices>(), cfg, path, nullptr);
    gui->Start();
    gui->main().showMain();
    gui->settings().showSettings();
    auto w = gui->settings().deviceWidgets();
    // The fake offers one camera, so two of the three expected entries come from elsewhere.
    ASSERT_TRUE(pumpUntil([&] { return w.mic->count() == 2 && w.camera->count() == 3 && gui->main().mainWindow()->isVisible(); }));
    EXPECT_EQ(w.speaker->currentText(), "耳机");
    const fs::path shots(E2E_SHOTS_DIR);
    fs::create_directories(shots);
    QWidget* main = gui->main().mainWindow();
    for (const char* name : {"general", "audio", "video", "log", "web"}) {
      auto* sec = uitest::SettingsPage(*gui)->findChild<QWidget*>(QString("settings-") + name);
      ASSERT_NE(sec, nullptr) << name;
      uitest::SettingsScroll(*gui)->ensureWidgetVisible(sec, 0, 0);
      // The result is ignored on purpose; this only waits.
      pumpUntil([] { return false; }, 300ms);  // drawn on the server
      // Window 0 is the whole screen, cropped to the main window's frame, so the picture holds
      // what the server really shows.
      QImage img = QGuiApplication::primaryScreen()
                       ->grabWindow(0, main->x(), main->y(), main->frameGeometry().width(),
                                    main->frameGeometry().height())
                       .toImage();
      ASSERT_FALSE(img.isNull());
      EXPECT_GT(distinctColours(img), 8) << name << ": a blank grab";
      EXPECT_TRUE(img.save(QString::fromStdString((shots / fmt::format("settings_{}.png", name)).string())));
    }
    // A row changed on the real display is in the file at once.
    w.aec->setChecked(!w.aec->isChecked());
    // No events are pumped after the toggle, so the save has to happen inside the checkbox's
    // signal.
    auto back = config::Load(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Audio.AEC, w.aec->isChecked());
  }
  for (auto* t : QApplication::topLevelWidgets()) delete t;
  // Widgets must be gone before the QApplication is.
  app.reset();
  tel->JoinAll();
  fs::remove_all(dir);
}

}  // namespace
