#pragma once
// A whole phone for the GUI's call-centre tests: the App over a real Phone
// as 1001 (its UDP and TCP listeners on ports the kernel picks) whose
// registrar is the call-centre server on 127.0.0.1:serverPort, and the GUI
// controller over that App, both started. No sound devices. Everything
// stops with the object, the GUI first.

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "sip/phone.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/panel/call_panel.h"
#include "ui/panel/cti_controls.h"

namespace ctigui {

class Phone {
 public:
  explicit Phone(int serverPort) {
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account.Enabled = true;
    cfg->Account.Server = "127.0.0.1";
    cfg->Account.Port = serverPort;
    cfg->Account.Account_ = "1001";
    cfg->Account.Password = "pass1001";
    cfg->Account.Expires = 60;
    core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
    auto p = sip::NewPhone(core, nullptr, true);
    if (!p) {
      error = p.error().Message();
      return;
    }
    phone = *p;
    auto pair = sip::BindSIPListenerPair();
    if (!pair) {
      error = pair.error().Message();
      return;
    }
    port = pair->port;
    auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    stop_ = stop;
    udp_ = std::jthread([this, fd = pair->udp] { phone->ServeUDP(ctx_, fd); });
    tcp_ = std::jthread([this, fd = pair->tcp] { phone->ServeTCP(ctx_, fd); });
    core->SetTel(phone);
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->Start();
    core->Start(ctx_);
  }
  ~Phone() {
    gui.reset();
    if (phone) phone->Close();
    if (stop_) stop_();
  }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::App> core;
  std::shared_ptr<sip::Phone> phone;
  std::shared_ptr<ui::App> gui;
  int port = 0;       // the phone's SIP port (UDP and TCP)
  std::string error;  // why it did not start; empty when it did

 private:
  base::ContextPtr ctx_;
  base::CancelFunc stop_;
  std::jthread udp_, tcp_;
};

}  // namespace ctigui
