/*
 * Each test gets a fresh App on its own bus, with a default configuration and a subscription
 * opened before the App is built. The telephony fake knows the App as its sink from the start, but
 * the App gets the fake only through InstallTel.
 */
#pragma once
#include <gtest/gtest.h>

#include "fakes.h"

namespace coretest {

// An App wired like the start-up code does, with fakes around it.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account.Account_ = "8001";
    cfg->Account.Server = "pbx.example";
    bus = core::NewBus();
    events = std::make_unique<Events>(bus);
    app = core::New(cfg, bus);
    app->SetCallLog(callLog);
    tel->sink = app.get();
  }
  void TearDown() override {
    // Must come before the reset: spawned reports call the App through a raw pointer.
    tel->JoinAll();
    app.reset();
  }
  void InstallTel() { app->SetTel(tel); }

  std::string Incoming(const std::string& id, const std::string& remote = "9000", bool video = false) {
    core::IncomingCall in;
    in.Remote = remote;
    in.RemoteName = "Anonymous";
    in.HasVideo = video;
    app->OnIncoming(id, in);
    return id;
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::unique_ptr<Events> events;
  std::shared_ptr<FakeTelephony> tel = std::make_shared<FakeTelephony>();
  std::shared_ptr<FakeCallLog> callLog = std::make_shared<FakeCallLog>();
  std::unique_ptr<core::App> app;
};

}  // namespace coretest
