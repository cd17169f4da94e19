// The unregister-on-disconnect guard behind real pages: the account goes
// off once the last page has been gone for the delay and no call is active,
// and comes back with the next page.

#include <gtest/gtest.h>

#include "wsapi/unreg_guard.h"
#include "wsfixture.h"

namespace wstest {
namespace {

class UnregGuardTest : public ServerFixture {
 protected:
  virtual std::chrono::milliseconds Delay() const { return 200ms; }
  // Long enough past the delay for a switch-off that would happen to show.
  std::chrono::milliseconds PastDelay() const { return Delay() + 600ms; }
  void SetUp() override {
    ServerFixture::SetUp();
    cfg->Account.Enabled = true;
    wsapi::Options o;
    o.unregDelay = Delay();
    Start(o);
  }
  std::unique_ptr<WSClient> SwitchedOnPage() {
    auto p = Page();
    auto r = p->Call("on", "system.setUnregisterOnDisconnect", json{{"enabled", true}});
    EXPECT_TRUE(r && (*r)["data"] == (json{{"enabled", true}}));
    return p;
  }
  // A page whose arrival switches the account on: the account's events may
  // come before its greeting.
  std::unique_ptr<WSClient> Returning() {
    auto p = std::make_unique<WSClient>(port);
    EXPECT_EQ(p->Status(), 101);
    return p;
  }
  std::size_t Unregisters() { return tel->OpsNamed("Unregister").size(); }
  std::size_t Registers() { return tel->OpsNamed("Register").size(); }
  bool Off() {
    return testsupport::WaitFor([&] { return !app->AccountEnabled() && Unregisters() == 1; }, 3s);
  }
  // Closes the page and waits until the server has `left` pages.
  void CloseAndWaitGone(std::unique_ptr<WSClient>& p, std::size_t left = 0) {
    p.reset();
    ASSERT_TRUE(testsupport::WaitFor([&] { return srv->ConnCount() == left; }, 3s));
  }
  // A call ringing in the App's table.
  void Ringing(const std::string& id) {
    core::IncomingCall in;
    in.Remote = "9000";
    app->OnIncoming(id, in);
  }
};

TEST_F(UnregGuardTest, LastPageGoneSwitchesOffAndTheNextPageSwitchesOn) {
  auto page = SwitchedOnPage();
  const auto gone = std::chrono::steady_clock::now();
  CloseAndWaitGone(page);
  ASSERT_TRUE(Off());
  EXPECT_GE(std::chrono::steady_clock::now() - gone, Delay());
  EXPECT_EQ(app->Registration().State, core::kRegUnregistered);

  auto back = Returning();
  ASSERT_TRUE(testsupport::WaitFor([&] { return app->AccountEnabled() && Registers() == 1; }, 3s));
  EXPECT_EQ(Unregisters(), 1u);
}

// A page that returns within the delay must do so however loaded the
// machine is: a delay of seconds.
class SlowUnregGuardTest : public UnregGuardTest {
 protected:
  std::chrono::milliseconds Delay() const override { return 1500ms; }
};

TEST_F(SlowUnregGuardTest, NothingHappensWhileAPageRemainsOrReturnsInTime) {
  auto page = SwitchedOnPage();
  auto second = Page();
  CloseAndWaitGone(page, 1);
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());
  auto third = Page();
  CloseAndWaitGone(second, 1);
  std::this_thread::sleep_for(PastDelay());  // what did not happen must not happen late
  EXPECT_TRUE(app->AccountEnabled());
  // Gone and back within the delay.
  CloseAndWaitGone(third);
  auto fourth = Page();
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());
  EXPECT_EQ(Unregisters(), 0u);
  // The last of them going starts the countdown.
  CloseAndWaitGone(fourth);
  EXPECT_TRUE(Off());
}

TEST_F(UnregGuardTest, CallInProgressIsWaitedForUntilNoneIsActive) {
  auto page = SwitchedOnPage();
  Ringing("in-1");
  Ringing("in-2");
  CloseAndWaitGone(page);
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());
  // One call failing while the other still rings does not end the wait.
  app->OnFailed("in-1", "busy");
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());
  app->OnTerminated("in-2", core::kReasonRemoteHangup);
  EXPECT_TRUE(Off());
}

TEST_F(UnregGuardTest, PageReturningDuringTheCallCancelsTheWait) {
  auto page = SwitchedOnPage();
  Ringing("in-1");
  CloseAndWaitGone(page);
  std::this_thread::sleep_for(PastDelay());
  auto back = Page();
  app->OnTerminated("in-1", core::kReasonRemoteHangup);
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());
  EXPECT_EQ(Unregisters(), 0u);
}

TEST_F(UnregGuardTest, SwitchingOffEndsTheWaitButKeepsTheOwedSwitchOn) {
  auto page = SwitchedOnPage();
  Ringing("in-1");
  CloseAndWaitGone(page);
  std::this_thread::sleep_for(PastDelay());
  srv->unregGuard().SetOn(false);
  app->OnTerminated("in-1", core::kReasonRemoteHangup);
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());

  // On again: switched off after the next last page, then switched off as
  // an option; the next page still switches the account on.
  srv->unregGuard().SetOn(true);
  auto again = Page();
  CloseAndWaitGone(again);
  ASSERT_TRUE(Off());
  srv->unregGuard().SetOn(false);
  auto back = Returning();
  EXPECT_TRUE(testsupport::WaitFor([&] { return app->AccountEnabled() && Registers() == 1; }, 3s));
}

// An account the user had switched off is left alone: the guard owes
// nothing, and the next page does not switch it on.
TEST_F(UnregGuardTest, AccountAlreadyOffIsNeitherSwitchedOffNorOn) {
  auto page = SwitchedOnPage();
  ASSERT_TRUE(app->SetRegistered(false).has_value());
  const auto before = Unregisters();
  CloseAndWaitGone(page);
  std::this_thread::sleep_for(PastDelay());
  auto back = Page();
  std::this_thread::sleep_for(PastDelay());
  EXPECT_FALSE(app->AccountEnabled());
  EXPECT_EQ(Registers(), 0u);
  EXPECT_EQ(Unregisters(), before);
}

// Pages closed by a restart must not leave the account saved switched off
// for the next process.
TEST_F(UnregGuardTest, PagesClosedForARestartSwitchNothingOff) {
  auto page = SwitchedOnPage();
  srv->CloseAllWithReason("restart");
  ASSERT_TRUE(page->WaitClosed(3s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return srv->ConnCount() == 0; }, 3s));
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());
  EXPECT_EQ(Unregisters(), 0u);
}

// Once the server has stopped serving (the program is shutting down), pages
// that go change nothing either.
TEST_F(UnregGuardTest, PagesGoneAfterTheServerStoppedSwitchNothingOff) {
  auto page = SwitchedOnPage();
  stopServe();
  serving.join();
  page.reset();
  ASSERT_TRUE(testsupport::WaitFor([&] { return srv->ConnCount() == 0; }, 3s));
  std::this_thread::sleep_for(PastDelay());
  EXPECT_TRUE(app->AccountEnabled());
  EXPECT_EQ(Unregisters(), 0u);
}

}  // namespace
}  // namespace wstest
