/*
 * Gives each test a running server and connected pages. SetUp builds the App on the fake, Start
 * serves it from a background thread once the test has adjusted the configuration, and Page opens
 * clients on the resulting port. TearDown undoes this in reverse, server before App.
 */
#pragma once
// An App over the fake telephony with a web control server on 127.0.0.1 at
// a port the system picks.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "client.h"
#include "fakes.h"
#include "support/wait.h"
#include "wsapi/server.h"

namespace wstest {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account.Account_ = "8001";
    cfg->Account.Server = "pbx.example";
    bus = core::NewBus();
    app = core::New(cfg, bus);
    tel->sink = app.get();
    app->SetTel(tel);
  }
  void TearDown() override {
    Stop();
    // The fake's sink is a raw pointer to the App, so this join comes before the App is destroyed.
    tel->JoinAll();
    app.reset();
  }

  void Start(wsapi::Options opts = {}, wsapi::Access access = {}) {
    srv = wsapi::New(*app, std::move(access), std::move(opts));
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stopServe = cancel;
    serving = std::thread([this] { served = srv->ListenAndServe(ctx, 0, false); });
    // Port 0 leaves the choice to the system; a nonzero Port() shows it is known.
    testsupport::WaitFor([&] { return srv->Port() != 0; });
    ASSERT_NE(srv->Port(), 0);
    port = srv->Port();
  }
  void Stop() {
    // Not joinable if Start never ran or the test already joined the thread itself.
    if (serving.joinable()) {
      stopServe();
      serving.join();
    }
    srv.reset();
  }
  // A connected page with its greeting read.
  std::unique_ptr<WSClient> Page(Headers h = {}) {
    auto c = std::make_unique<WSClient>(port, std::move(h));
    EXPECT_EQ(c->Status(), 101);
    // Order matters: an event arriving ahead of these three fails the check.
    for (const char* ev : {"system.state", "cti.agent", "call.panel"}) {
      auto m = c->Next();
      EXPECT_TRUE(m && (*m)["event"] == ev) << ev;
    }
    return c;
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<coretest::FakeTelephony> tel = std::make_shared<coretest::FakeTelephony>();
  std::unique_ptr<core::App> app;
  std::shared_ptr<wsapi::Server> srv;
  base::ContextPtr ctx;
  base::CancelFunc stopServe;
  std::thread serving;
  base::Status served;
  int port = 0;
};

}  // namespace wstest
