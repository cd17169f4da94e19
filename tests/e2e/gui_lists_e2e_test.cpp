// The history page and the missed-call notice in a whole phone: our user
// agent registered as 1001 with kamailio on 127.0.0.1, the App with a real
// call-log store, and the GUI controller on Qt's offscreen platform. A SIPp
// caller 1002 rings through kamailio and gives up: the GUI raises the
// missed-call notice and the history page on screen shows the call.

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/gui_audio.h"
#include "audio/fakes.h"
#include "audio/manager.h"
#include "base/context.h"
#include "calllog/store.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "port_block.h"
#include "sip/phone.h"
#include "sipstack_peers.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/lists/list_pages.h"
#include "ui/main/dial_page.h"
#include "ui/lists/list_widgets.h"
#include "ui/qt_env.h"
#include "ui/seen.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;

TEST(GuiLists, SippCallerGivesUpRaisesTheNoticeAndTheHistoryRow) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  uitest::EnsureApp();
  auto dir = std::filesystem::temp_directory_path() / fmt::format("gui-lists-e2e-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto log = calllog::Store::Open((dir / "calllog.db").string());
  ASSERT_TRUE(log) << log.error().Message();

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
  core->SetCallLog(*log);
  auto phone = sip::NewPhone(core, mgr.get(), true);
  ASSERT_TRUE(phone) << phone.error().Message();
  auto pair = sip::BindSIPListenerPair();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  std::jthread udp([&, fd = pair->udp] { (*phone)->ServeUDP(ctx, fd); });
  std::jthread tcp([&, fd = pair->tcp] { (*phone)->ServeTCP(ctx, fd); });
  core->SetTel(*phone);

  auto gui = ui::App::New(core, std::make_shared<app::GuiAudio>(mgr.get()), cfg, "", nullptr);
  gui->Start();
  core->Start(ctx);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().registration().state == "registered"; }, 20s))
      << gui->state().registration().state << "\n" << kam.Log();
  gui->lists().showHistory();
  auto* st = gui->lists().history();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && !st->emptyLabel->isHidden(); }));
  EXPECT_EQ(st->emptyLabel->text().toStdString(), "暂无通话记录");

  // 1002 rings for a while and gives up with CANCEL.
  peers::Sipp uac("uac_auth_cancel.xml",
                  {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p", std::to_string(testports::Port()),
                   "-s", "1001", "-au", "1002", "-ap", "pass1002", "-key", "caller", "1002", "-mi", "127.0.0.1", "-mp",
                   std::to_string(testports::Ports(4, true)), "-m", "1", "-d", "1200"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIncoming; }, 20s)) << uac.Logs();
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }, 20s)) << uac.Logs();
  EXPECT_EQ(uac.Wait(10s), 0) << uac.Logs();

  ASSERT_EQ(gui->lists().notices().size(), 1u);
  EXPECT_EQ(gui->lists().notices()[0].first, "未接来电");
  // The caller's name (SIPp's display name), its number, the ring time.
  EXPECT_TRUE(gui->lists().notices()[0].second.starts_with("Caller 1002（1002） - 振铃 ")) << gui->lists().notices()[0].second;

  // The call took the main window back to the dial page; the history page
  // opened from there shows the missed call.
  uitest::PageButton(*gui, "通话记录")->click();
  ASSERT_EQ(gui->main().currentPage(), uitest::HistoryPage(*gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->view->count() == 1; }, 10s));
  ASSERT_EQ(st->rows.size(), 1u);
  EXPECT_EQ(st->rows[0].Remote, "1002");
  auto* meta = st->view->rowAt(0)->findChild<ui::PlainText*>("historyMeta");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->Full().startsWith("未接听 · 振铃 ")) << meta->Full().toStdString();
  EXPECT_TRUE(st->view->rowAt(0)->findChild<QWidget*>("directionRed"));
  uitest::Shot(gui->main().mainWindow(), "e2e-history-missed");

  gui.reset();
  (*phone)->Close();
  stop();
  mgr->Close();
  (void)(*log)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
