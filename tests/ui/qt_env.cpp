#include "qt_env.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QPixmap>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace uitest {

namespace {
int argc = 1;
char arg0[] = "ui_test";
char* argv[] = {arg0, nullptr};
}  // namespace

void EnsureApp() {
  if (QApplication::instance()) return;
  // The offscreen screen is a 1280 x 800 desktop, as the X servers of the
  // end-to-end tests are (its own default, 800 x 600, is too small for the
  // 320 x 620 main window with its frame).
  static const std::string screens = [] {
    std::string path = (std::filesystem::temp_directory_path() / ("ui-test-offscreen-" + std::to_string(::getpid()) + ".json")).string();
    std::ofstream(path) << R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": 1280, "height": 800,)"
                           R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    return path;
  }();
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 0);
  // Notifications never reach the desktop the tests run on; the tests that
  // look at them set the address of a bus of their own.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ui-test-bus", 1);
  auto* app = new QApplication(argc, argv);  // lives as long as the test program
  std::filesystem::remove(screens);           // read by now
  QFont f("WenQuanYi Micro Hei");
  f.setPixelSize(13);
  app->setFont(f);
}

bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void PumpFor(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string Shot(QWidget* w, const std::string& name) {
  QDir().mkpath(QStringLiteral(UI_SHOTS_DIR));
  std::string path = std::string(UI_SHOTS_DIR) + "/" + name + ".png";
  // An empty path when nothing was written (no picture, or the save failed).
  QPixmap shot = w->grab();
  if (shot.isNull() || !shot.save(QString::fromStdString(path))) return {};
  return path;
}

}  // namespace uitest
