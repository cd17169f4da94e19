// The Phone registering with kamailio registrars on 127.0.0.1: digest, both
// bindings, failover when the primary stops, and removal; and the App over
// the Phone, as the start-up code wires them, reporting on its Bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "sip/phone.h"
#include "sipstack_peers.h"
#include "support/event_recorder.h"
#include "support/log_file.h"
#include "support/phone_listeners.h"

using namespace std::chrono_literals;

namespace sip {

struct PhoneTestPeer {
  static std::optional<config::Account> Choose(Phone& p) { return p.reg_->Choose(); }
};

namespace {

using Sink = testsupport::EventRecorder;
using testsupport::WaitFor;

// The location table of a kamailio, as kamcmd prints it.
std::string locations(const peers::Kamailio& k) {
  std::string cmd = fmt::format("kamcmd -s unix:{}/run/kamailio_ctl ul.dump 2>&1", k.Dir().string());
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

}  // namespace

TEST(PhoneKamailio, FailoverToBackupAndUnregister) {
  auto primary = std::make_unique<peers::Kamailio>(std::vector<std::string>{});
  peers::Kamailio backup({});
  ASSERT_TRUE(primary->ready) << primary->Log();
  ASSERT_TRUE(backup.ready) << backup.Log();

  auto sink = std::make_shared<Sink>();
  Tuning t;
  t.second = 20ms;  // expires 60 refreshes after 840 ms; the response limit is 600 ms
  auto phone = NewPhone(sink, nullptr, true, t);
  ASSERT_TRUE(phone.has_value()) << phone.error().Message();
  // Served until every way out of the test.
  testsupport::PhoneListeners listeners(*phone);
  ASSERT_TRUE(listeners.Error().empty()) << listeners.Error();
  const ListenerPair* pair = &listeners.Pair();
  // The Contact names the listening port once a listener has noted it.
  ASSERT_TRUE(WaitFor([&] { return (*phone)->LocalPort() == pair->port; }));

  config::Account a;
  a.Server = "127.0.0.1";
  a.Port = primary->port;
  a.Account_ = "1001";
  a.Password = "pass1001";
  a.Expires = 60;
  a.PreferPrimary = true;
  a.Slaves = {{"127.0.0.1", backup.port, ""}};
  ASSERT_TRUE((*phone)->Register(base::Context::Background(), a).has_value());

  auto bothOK = [&] {
    auto st = (*phone)->RegistrarStates();
    return st.size() == 2 && st[0].OK && st[1].OK;
  };
  ASSERT_TRUE(WaitFor(bothOK)) << primary->Log();
  std::string contact = fmt::format("sip:1001@127.0.0.1:{}", pair->port);
  EXPECT_NE(locations(*primary).find(contact), std::string::npos) << locations(*primary);
  EXPECT_NE(locations(backup).find(contact), std::string::npos) << locations(backup);
  EXPECT_NE(locations(backup).find("ravu=support"), std::string::npos);
  EXPECT_EQ((*PhoneTestPeer::Choose(**phone)).Port, primary->port);

  // The primary goes away: its refresh fails, the backup holds the account.
  primary.reset();
  ASSERT_TRUE(WaitFor([&] { return !(*phone)->RegistrarStates()[0].OK; }, 15s));
  auto st = (*phone)->RegistrarStates();
  EXPECT_FALSE(st[0].Reason.empty());
  EXPECT_TRUE(st[1].OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*PhoneTestPeer::Choose(**phone)).Port, backup.port);
  auto states = sink->States();
  EXPECT_EQ(states.front().first, "registering");
  EXPECT_EQ(states.back().first, "registered");
  for (auto& s : states) EXPECT_NE(s.first, "failed") << s.second;

  // Removal: the backup's binding is gone.
  auto [uctx, ucancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
  ASSERT_TRUE((*phone)->Unregister(uctx).has_value());
  ucancel();
  EXPECT_EQ(sink->States().back().first, "unregistered");
  EXPECT_TRUE(WaitFor([&] { return locations(backup).find(contact) == std::string::npos; }, 3s))
      << locations(backup);

}

TEST(PhoneKamailio, WrongPasswordFailsWithTheRejection) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  auto sink = std::make_shared<Sink>();
  Tuning t;
  t.second = 20ms;
  auto phone = *NewPhone(sink, nullptr, true, t);
  config::Account a;
  a.Server = "127.0.0.1";
  a.Port = kam.port;
  a.Account_ = "1001";
  a.Password = "wrong";
  a.Transport = "tcp";
  phone->Register(base::Context::Background(), a);
  ASSERT_TRUE(WaitFor([&] {
    for (auto& s : sink->States())
      if (s.first == "failed") return true;
    return false;
  }));
  for (auto& s : sink->States()) {
    if (s.first == "failed") {
      EXPECT_EQ(s.second, "注册被拒绝: 401 Unauthorized");
    }
  }
  phone->Close();
}

// ---------------------------------------------------------------------------
// The App over the real Phone, wired as the start-up code does.

namespace {

// The "register.state" events of a Bus, read in order.
class RegEvents {
 public:
  explicit RegEvents(const std::shared_ptr<core::Bus>& bus) : bus_(bus), sub_(bus->Subscribe()) {}
  ~RegEvents() { bus_->Unsubscribe(sub_); }
  // Reads events until one with `state` comes; its payload, or null on time-out.
  nlohmann::json Next(const std::string& state, std::chrono::milliseconds t = 10s) {
    auto end = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      auto ev = sub_->PopFor(left);
      if (!ev) return nullptr;
      if (ev->Name != "register.state") continue;
      seen.push_back(*ev->Data);
      if (ev->Value<std::string>("state", "") == state) return *ev->Data;
    }
  }
  std::vector<nlohmann::json> seen;

 private:
  std::shared_ptr<core::Bus> bus_;
  core::Subscription sub_;
};

struct AppRig {
  explicit AppRig(config::Account acc) {
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account = std::move(acc);
    bus = core::NewBus();
    events = std::make_unique<RegEvents>(bus);
    app = core::New(cfg, bus);
    Tuning t;
    t.second = 20ms;
    // The App owns the Phone through SetTel and outlives it; the sink does
    // not own the App.
    auto p = NewPhone(std::shared_ptr<core::EventSink>(std::shared_ptr<void>{}, app.get()), nullptr, true, t);
    EXPECT_TRUE(p.has_value());
    phone = *p;
    listeners.emplace(phone);
    port = listeners->Port();
    ready = WaitFor([&] { return phone->LocalPort() == port; });
    app->SetTel(phone);
  }
  ~AppRig() {
    listeners.reset();
    app.reset();
  }
  // Shutdown's removal: Unregister on the App's telephony under a 3 s limit.
  void Unregister() {
    auto [uctx, ucancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
    ASSERT_EQ(app->Tel(), phone);
    EXPECT_TRUE(app->Tel()->Unregister(uctx).has_value());
    ucancel();
  }
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::unique_ptr<RegEvents> events;
  std::unique_ptr<core::App> app;
  std::shared_ptr<Phone> phone;
  std::optional<testsupport::PhoneListeners> listeners;
  int port = 0;
  bool ready = false;
};

config::Account kamAccount(const peers::Kamailio& k, const std::string& transport, const std::string& password) {
  config::Account a;
  a.Enabled = true;
  a.Server = "127.0.0.1";
  a.Port = k.port;
  a.Account_ = "1001";
  a.Password = password;
  a.Transport = transport;
  a.Expires = 60;
  return a;
}

// The call events of a Bus for one call, in order, up to its "call.terminated".
std::vector<std::string> callEvents(core::Subscription& sub, const std::string& callId) {
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (out.empty() || out.back() != "call.terminated") {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto ev = sub->PopFor(left);
    if (!ev) break;
    if (!ev->Name.starts_with("call.") || ev->Name == "call.panel") continue;
    if (ev->Value<std::string>("callId", "") == callId) out.push_back(ev->Name);
  }
  return out;
}

// SIPp registered with kamailio as 1002, then answering 404 to each of
// `calls` INVITEs on the port it registered; null, with SIPp's logs in
// `why`, when the registration failed.
std::unique_ptr<peers::Sipp> refusingCallee(const peers::Kamailio& kam, int calls, std::string& why) {
  const std::uint16_t sp = testports::Port();
  peers::Sipp reg("reg_auth.xml", {fmt::format("127.0.0.1:{}", kam.port), "-i", "127.0.0.1", "-p", std::to_string(sp),
                                   "-s", "1002", "-au", "1002", "-ap", "pass1002", "-key", "expires", "300", "-m", "1"});
  if (reg.Wait(10s) != 0) {
    why = reg.Logs();
    return nullptr;
  }
  return std::make_unique<peers::Sipp>(
      "uas_refuse.xml",
      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(sp), "-s", "1002", "-m", std::to_string(calls)});
}

}  // namespace

// A callee refusing at once: SIPp registered as 1002 answering 404 to every
// INVITE, and kamailio's own 404 for a number nobody registered. The final
// answer comes back while the dial is still returning; the App announces
// each call before its end, the call ends, and the next dial goes out.
TEST(AppPhoneKamailio, CallRefusedAtOnceIsAnnouncedBeforeItEnds) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  constexpr int kDials = 5;
  std::string why;
  auto uas = refusingCallee(kam, kDials, why);
  ASSERT_TRUE(uas) << why;
  AppRig rig(kamAccount(kam, "udp", "pass1001"));
  ASSERT_TRUE(rig.ready);
  // As in the program, each dial saves the recent dials to the settings file.
  const auto dir = peers::ScratchDir("refused");
  rig.app->SetConfigPath((dir / "config.json").string());
  auto sub = rig.bus->Subscribe();
  rig.app->Start(base::Context::Background());
  ASSERT_FALSE(rig.events->Next("registered").is_null()) << kam.Log();
  for (const std::string target : {"1002", "1099"}) {
    for (int i = 0; i < kDials; ++i) {
      SCOPED_TRACE(target + " #" + std::to_string(i));
      auto id = rig.app->Dial(base::Context::Background(), target);
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      auto names = callEvents(sub, *id);
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.front(), "call.dialing");
      EXPECT_EQ(std::count(names.begin(), names.end(), "call.dialing"), 1);
      std::string seen;
      for (const auto& n : names) seen += n + " ";
      ASSERT_GE(names.size(), 3u) << seen;
      EXPECT_EQ(names[names.size() - 2], "call.failed");
      EXPECT_EQ(names.back(), "call.terminated");
      auto call = rig.app->GetCall(*id);
      ASSERT_TRUE(call);
      EXPECT_EQ(call->State, core::kCallTerminated);
      EXPECT_FALSE(rig.app->HasActiveCall());
    }
  }
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  rig.bus->Unsubscribe(sub);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace {

// A call history slow to start a record, as a busy disk makes it: each
// Start waits until the log shows a failure of the call, at most 1 s, so
// that a refusal arriving at once would be logged before the call's start
// if it could.
class SlowCallLog : public core::CallLog {
 public:
  explicit SlowCallLog(const testsupport::LogFile& log) : log_(log) {}
  base::Result<int> Clear() override { return 0; }
  base::Status Close() override { return base::Ok(); }
  base::Result<int> Delete(const std::vector<std::string>&) override { return 0; }
  void Finish(const std::string&, core::TimePoint, const std::string&, bool) override {}
  void MarkAnswered(const std::string&, core::TimePoint) override {}
  base::Result<core::CallLogPage> Query(const core::CallLogFilter&) override { return core::CallLogPage{}; }
  void Start(const core::CallRecord& rec) override {
    WaitFor([&] { return !linesOf(log_, "呼叫失败", rec.CallID).empty(); }, 1s);
  }

  // The lines of `msg` about the call `callId`.
  static std::vector<std::string> linesOf(const testsupport::LogFile& log, const char* msg, const std::string& callId) {
    std::vector<std::string> out;
    for (auto& l : log.Lines(msg))
      if (l.find("callId=" + callId) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  const testsupport::LogFile& log_;
};

}  // namespace

// The same callees refusing at once, with a call history slow to start its
// record: the log names each call's start ("发起呼叫") before its failure
// ("呼叫失败", the user agent's and the App's), whatever comes first on the
// wire.
TEST(AppPhoneKamailio, CallRefusedAtOnceIsLoggedAfterItsStart) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  std::string why;
  auto uas = refusingCallee(kam, 1, why);
  ASSERT_TRUE(uas) << why;
  testsupport::LogFile log("info");
  AppRig rig(kamAccount(kam, "udp", "pass1001"));
  ASSERT_TRUE(rig.ready);
  rig.app->SetCallLog(std::make_shared<SlowCallLog>(log));
  auto sub = rig.bus->Subscribe();
  rig.app->Start(base::Context::Background());
  ASSERT_FALSE(rig.events->Next("registered").is_null()) << kam.Log();
  // SIPp's refusal, then kamailio's own 404 for a number nobody registered.
  for (const std::string target : {"1002", "1099"}) {
    SCOPED_TRACE(target);
    auto id = rig.app->Dial(base::Context::Background(), target);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    auto names = callEvents(sub, *id);
    ASSERT_FALSE(names.empty());
    ASSERT_EQ(names.back(), "call.terminated");
    const std::string text = log.Text();
    auto starts = SlowCallLog::linesOf(log, "发起呼叫", *id);
    ASSERT_EQ(starts.size(), 1u) << text;
    const auto start = text.find(starts[0]);
    auto failures = SlowCallLog::linesOf(log, "呼叫失败", *id);
    // The user agent's warning and the App's line.
    ASSERT_EQ(failures.size(), 2u) << text;
    for (const auto& f : failures) EXPECT_LT(start, text.find(f)) << text;
  }
  EXPECT_EQ(uas->Wait(10s), 0) << uas->Logs();
  rig.bus->Unsubscribe(sub);
}

TEST(AppPhoneKamailio, RegistersOverUDPAndTCPAndRemovesTheBindingAtShutdown) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  for (std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    AppRig rig(kamAccount(kam, transport, "pass1001"));
    ASSERT_TRUE(rig.ready);
    rig.app->Start(base::Context::Background());
    auto reg = rig.events->Next("registered");
    ASSERT_FALSE(reg.is_null()) << kam.Log();
    EXPECT_EQ(rig.events->seen.front()["state"], "registering");
    EXPECT_EQ(reg["account"], "1001");
    EXPECT_EQ(reg["reason"], "");
    ASSERT_TRUE(reg["registrars"].is_array());
    ASSERT_EQ(reg["registrars"].size(), 1u);
    EXPECT_EQ(rig.app->Registration().State, core::kRegRegistered);

    std::string contact = fmt::format("sip:1001@127.0.0.1:{}", rig.port);
    auto table = locations(kam);
    EXPECT_NE(table.find(contact), std::string::npos) << table;
    if (transport == "tcp") {
      EXPECT_NE(table.find("transport=tcp"), std::string::npos) << table;
    }

    rig.Unregister();
    EXPECT_FALSE(rig.events->Next("unregistered").is_null());
    EXPECT_EQ(rig.app->Registration().State, core::kRegUnregistered);
    EXPECT_TRUE(WaitFor([&] { return locations(kam).find(contact) == std::string::npos; }, 3s))
        << locations(kam);
  }
}

TEST(AppPhoneKamailio, WrongPasswordReportsFailedWithTheRejection) {
  peers::Kamailio kam({});
  ASSERT_TRUE(kam.ready) << kam.Log();
  for (std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    AppRig rig(kamAccount(kam, transport, "wrong"));
    ASSERT_TRUE(rig.ready);
    rig.app->Start(base::Context::Background());
    auto failed = rig.events->Next("failed");
    ASSERT_FALSE(failed.is_null()) << kam.Log();
    EXPECT_EQ(failed["reason"], "注册被拒绝: 401 Unauthorized");
    EXPECT_EQ(rig.app->Registration().Reason, "注册被拒绝: 401 Unauthorized");
    ASSERT_EQ(failed["registrars"].size(), 1u);
    EXPECT_EQ(failed["registrars"][0]["reason"], "注册被拒绝: 401 Unauthorized");
    for (auto& e : rig.events->seen) EXPECT_NE(e["state"], "registered");
    EXPECT_EQ(locations(kam).find("sip:1001@"), std::string::npos);
  }
}

}  // namespace sip
