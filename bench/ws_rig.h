#pragma once
// The web control benchmarks' rig: an App (with the telephony engine given,
// if any) and its web server on a port the system picks, logging errors
// only.

#include <chrono>
#include <memory>
#include <thread>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "logx/log.h"
#include "wsapi/server.h"

namespace benchrig {

struct WsRig {
  explicit WsRig(std::shared_ptr<core::Telephony> tel = nullptr) {
    logx::SetLevel("error");
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    app = core::New(cfg, bus);
    if (tel) app->SetTel(std::move(tel));
    srv = wsapi::New(*app);
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    serving = std::thread([this] { (void)srv->ListenAndServe(ctx, 0, false); });
    while (srv->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port = srv->Port();
  }
  ~WsRig() {
    stop();
    serving.join();
    srv.reset();
    app->SetTel(nullptr);
    app.reset();
  }
  WsRig(const WsRig&) = delete;
  WsRig& operator=(const WsRig&) = delete;

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::unique_ptr<core::App> app;
  std::shared_ptr<wsapi::Server> srv;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::thread serving;
  int port = 0;
};

}  // namespace benchrig
