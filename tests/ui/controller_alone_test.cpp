// One window controller at a time, built with the shared state and fake
// ports and no other controller or GUI controller: what it asks of the
// others goes through its ports only, and it follows the state and the
// events routed to it.

#include <QColor>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qt_env.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/lists/list_pages.h"
#include "ui/panel/cti_controls.h"

namespace {

using nlohmann::json;
using DialModeEnd = ui::GuiState::DialModeEnd;

struct FakeNotices final : ui::Notices {
  std::vector<std::string> toasts, infos, errors;
  std::vector<std::pair<std::string, std::string>> notified;
  void showToast(const std::string& text, const QColor&, int) override { toasts.push_back(text); }
  void toastError(const std::string& text) override { toasts.push_back(text); }
  void showInfo(const std::string&, const std::string& text) override { infos.push_back(text); }
  void showError(const base::Error& err) override { errors.push_back(err.Message()); }
  void showConfirm(const std::string&, const std::string& text, std::function<void(bool)>) override {
    infos.push_back(text);
  }
  void startNotify(const std::string& title, const std::string& body) override { notified.emplace_back(title, body); }
};

struct FakeVideo final : ui::CallVideo {
  bool hasVideo = false;
  bool videoOn() const override { return false; }
  bool callHasVideo() const override { return hasVideo; }
  void setVideoEnabled(bool) override {}
  void onVideoDial() override {}
  QWidget* videoWindow() const override { return nullptr; }
};

struct FakePages final : ui::Pages {
  QWidget window;
  QWidget* current = nullptr;
  std::map<std::string, std::function<void()>> openers;
  std::vector<std::string> dialled;
  QWidget* mainWindow() const override { return const_cast<QWidget*>(&window); }
  ui::TooltipLayer* mainTip() const override { return nullptr; }
  void showPage(QWidget* page) override { current = page; }
  void showDialPage() override { current = nullptr; }
  void setPageOpener(const std::string& page, std::function<void()> open) override { openers[page] = std::move(open); }
  QWidget* currentPage() const override { return current; }
  void dialNumber(const std::string& number, const std::string&, bool) override { dialled.push_back(number); }
};

ui::GuiState::Agent signedIn(bool online) {
  ui::GuiState::Agent a;
  a.online = online;
  a.mode = online ? "agent" : "none";
  return a;
}

class CallCentreAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    state.dialModeChanged.subscribe([this](DialModeEnd end) { ends.push_back({state.dialMode(), end}); });
    cti = std::make_unique<ui::CTIControls>(svc, state, routes, notices, video);
  }
  void result(const std::string& action, bool ok, const std::string& message = "") {
    routes.dispatch("cti.result", json{{"action", action}, {"success", ok}, {"message", message}});
  }

  ui::Services svc;  // no App: every action fails to send
  ui::GuiState state;
  ui::EventRoutes routes;
  FakeNotices notices;
  FakeVideo video;
  std::unique_ptr<ui::CTIControls> cti;
  std::vector<std::pair<std::string, DialModeEnd>> ends;
};

// The dial mode is the call centre's: it publishes the mode, and each way
// it ends says whether the main window goes with it.
TEST_F(CallCentreAlone, TheDialModeIsPublishedAndEachEndSaysWhetherTheWindowGoes) {
  struct Case {
    const char* name;
    std::function<void()> end;
    DialModeEnd want;
    const char* toast;  // "" for none
  };
  const std::vector<Case> cases = {
      {"its action succeeded", [&] { result("consult", true); }, DialModeEnd::Done, ""},
      {"its action failed", [&] { result("consult", false, "座席忙"); }, DialModeEnd::Done, "座席忙"},
      {"the agent signed out", [&] { state.setAgent(signedIn(false)); }, DialModeEnd::Done, ""},
      {"the call ended", [&] { state.endCall(); }, DialModeEnd::Cancelled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.setAgent(signedIn(true));
    ends.clear();
    notices.toasts.clear();
    cti->enterCTIDialMode("consult");
    c.end();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0], (std::pair<std::string, DialModeEnd>{"consult", DialModeEnd::None}));
    EXPECT_EQ(ends[1], (std::pair<std::string, DialModeEnd>{"", c.want}));
    EXPECT_EQ(notices.toasts, std::string(c.toast).empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.toast});
  }
  // A result of another action leaves the mode as it is.
  cti->enterCTIDialMode("transfer");
  result("hold", true);
  EXPECT_EQ(state.dialMode(), "transfer");
}

// An action that cannot be sent is told as a toast through the port, and
// the dial mode's call buttons send nothing outside a dial mode.
TEST_F(CallCentreAlone, AnActionThatCannotBeSentIsToldThroughTheNotices) {
  EXPECT_FALSE(cti->runCTI(nullptr, "consult", json{{"target", "1001"}}));
  ASSERT_EQ(notices.toasts.size(), 1u);
  EXPECT_TRUE(notices.toasts[0].starts_with("指令发送失败：")) << notices.toasts[0];
  cti->dialModeCall("1001", nullptr);
  cti->dialModeCall2("1001", nullptr);
  EXPECT_EQ(notices.toasts.size(), 1u);
  cti->enterCTIDialMode("consult");
  cti->dialModeCall2("1001", nullptr);
  EXPECT_EQ(notices.toasts.size(), 2u);
}

// The list pages alone: their openers go to the page slot they were given,
// and a missed call routed to them is told through the notices with the
// time it rang on screen.
TEST(ListPagesAlone, OpenersGoToTheirPagesPortAndAMissedCallIsNotified) {
  uitest::EnsureApp();
  ui::Services svc;
  ui::GuiState state;
  ui::EventRoutes routes;
  FakeNotices notices;
  FakePages pages;
  ui::ListPages lists(svc, state, routes, notices, pages);
  lists.build(&pages.window);
  for (const char* page : {"history", "contacts", "agents"}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(pages.openers.count(page));
    pages.openers[page]();
    EXPECT_NE(pages.current, nullptr);
  }

  core::Call call;
  call.ID = "c1";
  call.Remote = "1001";
  call.PeerName = "张三";
  state.adopt(call.ID, call);
  state.switchCall(ui::kIncoming);
  uitest::PumpFor(std::chrono::milliseconds(1100));
  routes.dispatch("call.failed", json{{"callId", "c1"}, {"missed", true}, {"call", call}});
  ASSERT_EQ(notices.notified.size(), 1u);
  EXPECT_EQ(notices.notified[0].first, "未接来电");
  EXPECT_TRUE(notices.notified[0].second.starts_with("张三（1001） - 振铃 ")) << notices.notified[0].second;
  // A call that ends without being missed tells nothing.
  routes.dispatch("call.terminated", json{{"callId", "c1"}, {"call", call}});
  EXPECT_EQ(notices.notified.size(), 1u);
}

}  // namespace
