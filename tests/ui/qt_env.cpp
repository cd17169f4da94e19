#include "qt_env.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QPixmap>
#include <QWidget>

#include <cstdlib>
#include <thread>

namespace uitest {

namespace {
int argc = 1;
char arg0[] = "ui_test";
char* argv[] = {arg0, nullptr};
}  // namespace

void EnsureApp() {
  if (QApplication::instance()) return;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Notifications never reach the desktop the tests run on; the tests that
  // look at them set the address of a bus of their own.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ui-test-bus", 1);
  auto* app = new QApplication(argc, argv);  // lives as long as the test program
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
  w->grab().save(QString::fromStdString(path));
  return path;
}

}  // namespace uitest
