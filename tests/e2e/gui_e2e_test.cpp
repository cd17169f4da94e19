// The desktop GUI in a whole phone: our user agent registered as 1001 with
// kamailio on 127.0.0.1, the App, the audio device manager over a scripted
// backend, and the GUI controller on Qt's offscreen platform. A SIPp caller
// 1002 rings through kamailio; the call drives the GUI's state switch and
// its tones, seen through the event dispatch and the backend's script.

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/gui_audio.h"
#include "audio/fakes.h"
#include "audio/manager.h"
#include "audio/tones.h"
#include "base/context.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "port_block.h"
#include "sip/phone.h"
#include "sipstack_peers.h"
#include "ui/app/app.h"
#include "ui/panel/call_panel.h"
#include "ui/kit/buttons.h"
#include "ui/kit/widgets.h"
#include "ui/qt_env.h"
#include "ui/seen.h"

namespace {

using namespace std::chrono_literals;

// A tap on a panel button, as the pointer's release over it.
void tap(QWidget* w) {
  QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent up(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &up);
}

TEST(GuiCall, SippCallerRingsIsAnsweredFromThePanelAndHangsUp) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  uitest::EnsureApp();

  // The sound devices: the real manager over a backend that keeps a script.
  auto script = std::make_shared<audio::testing::FakeBackend::Shared>();
  auto mgr = audio::Manager::NewManager([script] {
    return base::Result<std::unique_ptr<audio::Backend>>(std::make_unique<audio::testing::FakeBackend>(script));
  });
  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->Account.Enabled = true;
  cfg->Account.Server = "127.0.0.1";
  cfg->Account.Port = kam.port;
  cfg->Account.Account_ = "1001";
  cfg->Account.Password = "pass1001";
  auto core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
  auto phone = sip::NewPhone(core, mgr.get(), true);
  ASSERT_TRUE(phone) << phone.error().Message();
  auto pair = sip::BindSIPListenerPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  std::jthread udp([&, fd = pair->udp] { (*phone)->ServeUDP(ctx, fd); });
  std::jthread tcp([&, fd = pair->tcp] { (*phone)->ServeTCP(ctx, fd); });
  core->SetTel(*phone);

  auto gui = ui::App::New(core, std::make_shared<app::GuiAudio>(mgr.get()), cfg, "", nullptr);
  std::vector<int> states;
  gui->state().callSwitched.subscribe([&](int) {
    const int s = gui->state().call().state; states.push_back(s); });
  gui->Start();
  core->Start(ctx);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().registration().state == "registered"; }, 20s))
      << gui->state().registration().state << "\n" << kam.Log();

  peers::Sipp uac("uac_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p",
                                   std::to_string(testports::Port()), "-s", "1001", "-au", "1002", "-ap", "pass1002",
                                   "-key", "caller", "1002", "-mi", "127.0.0.1", "-mp",
                                   std::to_string(testports::Ports(4, true)), "-rtp_echo", "-m", "1", "-d", "1500"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIncoming; }, 20s)) << uac.Logs();
  EXPECT_EQ(gui->state().call().call->Remote, "1002");
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "来电");
  uitest::Shot(gui->panel().callWindow(), "e2e-incoming");
  ASSERT_TRUE(uitest::PumpUntil([&] {
    std::lock_guard l(script->mu);
    return !script->tones.empty();
  }));
  {
    std::lock_guard l(script->mu);
    EXPECT_EQ(script->tones[0], audio::Tones().ringtone);
  }

  auto* answer = uitest::AnswerButton(*gui);
  ASSERT_TRUE(answer && answer->isVisible());
  tap(answer);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }, 10s)) << uac.Logs();
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "通话中");
  uitest::Shot(gui->panel().callWindow(), "e2e-talking");
  // SIPp hangs up after its pause.
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }, 20s)) << uac.Logs();
  EXPECT_EQ(uac.Wait(10s), 0) << uac.Logs();
  EXPECT_EQ(states, (std::vector<int>{2, 3, 0}));
  EXPECT_FALSE(gui->panel().callWindow()->isVisible());
  ASSERT_TRUE(uitest::PumpUntil([&] {
    std::lock_guard l(script->mu);
    return script->tones.size() >= 2;
  }));
  {
    std::lock_guard l(script->mu);
    ASSERT_EQ(script->tones.size(), 2u);
    EXPECT_EQ(script->tones[1], audio::Tones().hangup);
    // The ring, its stop at the answer, then the stop and the hang-up tone
    // at the end; the call stream ran between.
    std::vector<std::string> toneLines;
    for (const auto& line : script->log)
      if (line.starts_with("tone") || line == "stoptone") toneLines.push_back(line.substr(0, line.find(' ', 5)));
    EXPECT_EQ(toneLines,
              (std::vector<std::string>{"tone " + std::to_string(audio::Tones().ringtone->pcm.size()), "stoptone",
                                        "stoptone", "tone " + std::to_string(audio::Tones().hangup->pcm.size())}))
        << fmt::format("{}", fmt::join(script->log, "\n"));
  }
  gui.reset();
  (*phone)->Close();
  stop();
  mgr->Close();
}

}  // namespace
