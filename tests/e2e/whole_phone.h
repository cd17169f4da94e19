#pragma once
// A whole phone for the GUI tests that drive our widgets in-process on an X
// server of the test's own with openbox (one such test per binary: the
// toolkit keeps its first display): our user agent on listeners of its own,
// the App over it and the GUI over the App; and the pointer and dialog
// helpers those tests share.

#include <QApplication>
#include <QDialog>
#include <QPoint>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "call_peers.h"
#include "sip/phone.h"
#include "support/child_process.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/native/native_windows.h"
#include "ui/panel/call_panel.h"
#include "ui/panel/cti_controls.h"
#include "ui/qt_env.h"
#include "xserver.h"

namespace guitest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pointer click at the centre of `w` (or at `at` inside it), through the
// X server.
inline void clickOn(QWidget* w, std::optional<QPoint> at = std::nullopt) {
  QPoint c = w->mapToGlobal(at.value_or(w->rect().center()));
  peers::Capture(fmt::format("xdotool mousemove {} {} click 1", c.x(), c.y()));
  uitest::PumpFor(150ms);
}

// The dialog shown, if any.
inline QDialog* openDialog() {
  for (auto* t : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(t); d && d->isVisible()) return d;
  return nullptr;
}

// A whole phone on an X server of the test's own with openbox: our user
// agent on listeners of its own, the App over it and the GUI over the App,
// started with the settings `cfg` saved in a scratch folder.
struct WholePhone {
  explicit WholePhone(const std::string& name)
      : dir(fs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())) {
    fs::create_directories(dir);
  }
  ~WholePhone() {
    gui.reset();
    // The listeners stop before their threads are joined.
    if (phone) phone->Close();
    if (stop) stop();
  }
  // False, with the failure recorded, when a part did not come up.
  bool Start(std::shared_ptr<config::Config> settings) {
    auto fail = [](const std::string& why) {
      ADD_FAILURE() << why;
      return false;
    };
    if (x.Display().empty()) return fail("Xvfb did not start");
    ::setenv("DISPLAY", x.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!wm.Start({"openbox", "--sm-disable"}, dir / "openbox.log")) return fail("openbox did not start");
    uitest::EnsureApp();
    // A window shown before openbox manages the screen is neither framed
    // nor given the focus when openbox takes it over.
    if (!uitest::PumpUntil([desk = platform::OpenNativeWindow()] { return desk->HasWindowManager(); },
                           std::chrono::seconds(10)))
      return fail("openbox did not take the screen");
    cfg = std::move(settings);
    path = (dir / "config.json").string();
    if (!cfg->Save(path)) return fail("settings not saved");
    core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
    core->SetConfigPath(path);
    auto p = sip::NewPhone(core, nullptr, true);
    if (!p) return fail(p.error().Message());
    phone = *p;
    auto pair = sip::BindSIPListenerPair();
    if (!pair) return fail(pair.error().Message());
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    udp = std::jthread([this, fd = pair->udp] { phone->ServeUDP(ctx, fd); });
    tcp = std::jthread([this, fd = pair->tcp] { phone->ServeTCP(ctx, fd); });
    core->SetTel(phone);
    gui = ui::App::New(core, nullptr, cfg, path, nullptr);
    gui->Start();
    core->Start(ctx);
    return true;
  }

  XServer x;
  fs::path dir;
  testsupport::Child wm;
  std::string path;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::App> core;
  std::shared_ptr<sip::Phone> phone;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::jthread udp, tcp;
  std::shared_ptr<ui::App> gui;
};

}  // namespace guitest
