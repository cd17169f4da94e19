// The Phone registering with two kamailio registrars on 127.0.0.1:
// digest, both bindings, failover when the primary stops, and removal.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "sip/phone.h"
#include "sipstack_peers.h"

using namespace std::chrono_literals;

namespace sip {

struct PhoneTestPeer {
  static std::optional<config::Account> Choose(Phone& p) { return p.roundRobinRegistrar(); }
};

namespace {

class Sink : public core::EventSink {
 public:
  void OnCTIResult(const core::CTIResult&) override {}
  void OnEstablished(const std::string&) override {}
  void OnFailed(const std::string&, const std::string&) override {}
  void OnIncoming(const std::string&, const core::IncomingCall&) override {}
  void OnRAVUEvent(const std::string&, const nlohmann::json&) override {}
  void OnRegisterState(const core::RegisterState& s, const std::string& reason) override {
    std::lock_guard l(mu);
    states.emplace_back(s, reason);
  }
  void OnRemoteCommand(const core::RemoteCommand&) override {}
  void OnRinging(const std::string&, bool) override {}
  void OnTerminated(const std::string&, const std::string&) override {}
  void OnVideoState(const std::string&, const core::VideoState&) override {}
  std::vector<std::pair<std::string, std::string>> Snapshot() {
    std::lock_guard l(mu);
    return states;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> states;
};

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

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds t = 10s) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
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
  auto pair = BindSIPListenerPair();
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  std::jthread u([&, fd = pair->udp] { (*phone)->ServeUDP(ctx, fd); });
  std::jthread c([&, fd = pair->tcp] { (*phone)->ServeTCP(ctx, fd); });
  // Stops serving on every way out of the test (the threads join after it).
  struct stopper {
    std::shared_ptr<Phone> p;
    base::CancelFunc stop;
    ~stopper() {
      p->Close();
      stop();
    }
  } guard{*phone, stop};
  // The Contact names the listening port once a listener has noted it.
  ASSERT_TRUE(eventually([&] { return (*phone)->LocalPort() == pair->port; }));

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
  ASSERT_TRUE(eventually(bothOK)) << primary->Log();
  std::string contact = fmt::format("sip:1001@127.0.0.1:{}", pair->port);
  EXPECT_NE(locations(*primary).find(contact), std::string::npos) << locations(*primary);
  EXPECT_NE(locations(backup).find(contact), std::string::npos) << locations(backup);
  EXPECT_NE(locations(backup).find("ravu=support"), std::string::npos);
  EXPECT_EQ((*PhoneTestPeer::Choose(**phone)).Port, primary->port);

  // The primary goes away: its refresh fails, the backup holds the account.
  primary.reset();
  ASSERT_TRUE(eventually([&] { return !(*phone)->RegistrarStates()[0].OK; }, 15s));
  auto st = (*phone)->RegistrarStates();
  EXPECT_FALSE(st[0].Reason.empty());
  EXPECT_TRUE(st[1].OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*PhoneTestPeer::Choose(**phone)).Port, backup.port);
  auto states = sink->Snapshot();
  EXPECT_EQ(states.front().first, "registering");
  EXPECT_EQ(states.back().first, "registered");
  for (auto& s : states) EXPECT_NE(s.first, "failed") << s.second;

  // Removal: the backup's binding is gone.
  auto [uctx, ucancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
  ASSERT_TRUE((*phone)->Unregister(uctx).has_value());
  ucancel();
  EXPECT_EQ(sink->Snapshot().back().first, "unregistered");
  EXPECT_TRUE(eventually([&] { return locations(backup).find(contact) == std::string::npos; }, 3s))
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
  ASSERT_TRUE(eventually([&] {
    for (auto& s : sink->Snapshot())
      if (s.first == "failed") return true;
    return false;
  }));
  for (auto& s : sink->Snapshot()) {
    if (s.first == "failed") {
      EXPECT_EQ(s.second, "注册被拒绝: 401 Unauthorized");
    }
  }
  phone->Close();
}

}  // namespace sip
