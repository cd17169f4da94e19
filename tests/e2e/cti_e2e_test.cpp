// The call-centre control channel end to end: the App over the real Phone,
// registered with a SIPp call-centre server on 127.0.0.1 that answers the
// heartbeat by putting the agent online, answers an action with its
// RAVU_RESULT, pushes a call panel and sends RAVU_DIAL; and a dial command
// from 127.0.0.2, which is no registrar, that changes nothing.

#include <gtest/gtest.h>

#include <memory>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/panels.h"
#include "sip/phone.h"
#include "sipstack_peers.h"
#include "support/phone_listeners.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace sip {
namespace {

// The Phone as the App's Telephony, with every Dial the App attempts
// recorded (and then made by the Phone).
class DialRecorder : public core::Telephony {
 public:
  explicit DialRecorder(std::shared_ptr<Phone> p) : p_(std::move(p)) {}

  struct Attempt {
    std::string target;
    bool video = false;
    std::string result;  // call id, or the error text
  };
  std::vector<Attempt> Attempts() {
    std::lock_guard l(mu_);
    return attempts_;
  }

  base::Result<std::string> Dial(const base::ContextPtr& ctx, const std::string& target) override {
    return note(target, false, p_->Dial(ctx, target));
  }
  base::Result<std::string> DialVideo(const base::ContextPtr& ctx, const std::string& target) override {
    return note(target, true, p_->DialVideo(ctx, target));
  }

  base::Status Answer(const std::string& id) override { return p_->Answer(id); }
  base::Status AnswerVideo(const std::string& id) override { return p_->AnswerVideo(id); }
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> AudioDevices() override {
    return p_->AudioDevices();
  }
  bool CameraSupported() override { return p_->CameraSupported(); }
  base::Status Close() override { return p_->Close(); }
  base::Status Hangup(const std::string& id) override { return p_->Hangup(id); }
  bool IncomingHasVideo(const std::string& id) override { return p_->IncomingHasVideo(id); }
  base::Status Mute(const std::string& id, bool on) override { return p_->Mute(id, on); }
  base::Status MuteMic(const std::string& id, bool on) override { return p_->MuteMic(id, on); }
  base::Status MuteSpeaker(const std::string& id, bool on) override { return p_->MuteSpeaker(id, on); }
  base::Status Register(const base::ContextPtr& ctx, const config::Account& a) override {
    return p_->Register(ctx, a);
  }
  base::Status Reject(const std::string& id, int code) override { return p_->Reject(id, code); }
  base::Result<std::string> SendCTICommand(const std::string& action, const json& params) override {
    return p_->SendCTICommand(action, params);
  }
  base::Status SendHeartbeat(const std::string& mode, bool busy, const std::string& name, const std::string& status,
                             bool isWork, bool leave, std::chrono::nanoseconds expires) override {
    return p_->SendHeartbeat(mode, busy, name, status, isWork, leave, expires);
  }
  base::Status SendDTMF(const std::string& id, const std::string& digits) override { return p_->SendDTMF(id, digits); }
  base::Status SetAutoAnswer(bool on) override { return p_->SetAutoAnswer(on); }
  base::Status SetCamera(const std::string& id) override { return p_->SetCamera(id); }
  base::Status SetMicGain(const std::string& id, double f) override { return p_->SetMicGain(id, f); }
  base::Status SetMicrophone(const std::string& id) override { return p_->SetMicrophone(id); }
  base::Status SetRPort(bool on) override { return p_->SetRPort(on); }
  base::Status SetSpeaker(const std::string& id) override { return p_->SetSpeaker(id); }
  base::Status SetSpeakerVolume(const std::string& id, double f) override { return p_->SetSpeakerVolume(id, f); }
  base::Status SetVideoCallEnabled(bool on) override { return p_->SetVideoCallEnabled(on); }
  base::Status SetVideoEnabled(const std::string& id, bool on) override { return p_->SetVideoEnabled(id, on); }
  base::Status SetVideoPreview(const std::string& id, bool on) override { return p_->SetVideoPreview(id, on); }
  base::Status Unregister(const base::ContextPtr& ctx) override { return p_->Unregister(ctx); }
  bool VideoActive(const std::string& id) override { return p_->VideoActive(id); }
  bool VideoCallEnabled() override { return p_->VideoCallEnabled(); }
  std::vector<core::VideoDevice> VideoDevices() override { return p_->VideoDevices(); }
  bool VideoSupported() override { return p_->VideoSupported(); }
  void SetPeerNameLookup(std::function<std::string(const std::string&)> lookup) override {
    p_->SetPeerNameLookup(std::move(lookup));
  }
  std::optional<std::vector<core::RegistrarStatus>> Registrars() override { return p_->Registrars(); }

 private:
  base::Result<std::string> note(const std::string& target, bool video, base::Result<std::string> r) {
    std::lock_guard l(mu_);
    attempts_.push_back({target, video, r ? *r : r.error().Message()});
    return r;
  }
  std::shared_ptr<Phone> p_;
  std::mutex mu_;
  std::vector<Attempt> attempts_;  // guarded by mu_
};

// Reads a Bus subscription in order.
class Events {
 public:
  explicit Events(const std::shared_ptr<core::Bus>& bus) : bus_(bus), sub_(bus->Subscribe()) {}
  ~Events() { bus_->Unsubscribe(sub_); }
  // The next event named `name` for which `pred` holds, or none on time-out.
  std::optional<core::Event> Next(const std::string& name,
                                  const std::function<bool(const core::Event&)>& pred = {},
                                  std::chrono::milliseconds t = 15s) {
    auto end = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto ev = sub_->PopFor(left);
      if (!ev) return std::nullopt;
      if (ev->Name == name && (!pred || pred(*ev))) return ev;
    }
  }

 private:
  std::shared_ptr<core::Bus> bus_;
  core::Subscription sub_;
};

using testsupport::WaitFor;

}  // namespace

TEST(CTIServerSipp, HeartbeatActionResultPanelAndDialCommand) {
  const auto serverPort = testports::Port();
  peers::Sipp server("cti_server.xml", {"-i", "127.0.0.1", "-p", std::to_string(serverPort)});

  auto cfg = std::make_shared<config::Config>(config::Default());
  cfg->Account.Enabled = true;
  cfg->Account.Server = "127.0.0.1";
  cfg->Account.Port = serverPort;
  cfg->Account.Account_ = "1001";
  cfg->Account.Password = "pass1001";
  cfg->Account.Expires = 60;
  auto bus = core::NewBus();
  Events events(bus);
  auto app = core::New(cfg, bus);
  // The App owns the telephony and outlives it; the sink does not own the App.
  auto phone = NewPhone(std::shared_ptr<core::EventSink>(std::shared_ptr<void>{}, app.get()), nullptr, true);
  ASSERT_TRUE(phone.has_value()) << phone.error().Message();
  auto tel = std::make_shared<DialRecorder>(*phone);
  testsupport::PhoneListeners listeners(*phone);
  ASSERT_TRUE(listeners.Error().empty()) << listeners.Error();
  const ListenerPair* pair = &listeners.Pair();
  ASSERT_TRUE(WaitFor([&] { return (*phone)->LocalPort() == pair->port; }));
  app->SetTel(tel);

  // Registration starts the heartbeat; the server's answer to it puts the
  // agent online.
  app->Start(base::Context::Background());
  ASSERT_TRUE(events.Next("register.state", [](const core::Event& e) {
    return e.Value<std::string>("state", "") == "registered";
  })) << server.Logs();
  auto online = events.Next("cti.agent", [](const core::Event& e) {
    return e.Value<std::string>("agentMode", "") == "normal";
  });
  ASSERT_TRUE(online) << server.Logs();
  EXPECT_EQ(online->Value<std::string>("displayName", ""), "Agent 1001");
  EXPECT_EQ(online->Value<std::string>("agentStatus", ""), "free");
  EXPECT_TRUE(app->AgentOnline());

  // A dial command from 127.0.0.2 is answered 200 and ignored.
  peers::Sipp foreign("cti_foreign.xml", {fmt::format("127.0.0.1:{}", pair->port), "-i", "127.0.0.2", "-p",
                                          std::to_string(testports::Port()), "-s", "1001", "-m", "1"});
  EXPECT_EQ(foreign.Wait(10s), 0) << foreign.Logs();

  // An action: its result, then the server's panel and dial command.
  auto seq = app->SendCTICommand("consult", json{{"target", "1002"}});
  ASSERT_TRUE(seq.has_value()) << seq.error().Message();
  auto result = events.Next("cti.result");
  ASSERT_TRUE(result) << server.Logs();
  EXPECT_EQ(*result->Data, json::parse(fmt::format(R"({{"seq":"{}","success":true,"code":"OK","message":"done",)"
                                                   R"("action":"consult","data":{{"server":"sipp"}}}})",
                                                   *seq)));
  auto panel = events.Next("call.panel", [](const core::Event& e) {
    auto* s = e.As<core::CallPanelState>();
    return s && s->CallPanel && s->CallPanel->CallID == "srv-call-1";
  });
  ASSERT_TRUE(panel) << server.Logs();
  EXPECT_EQ(panel->As<core::CallPanelState>()->CallPanel->Agent, "1001");

  // RAVU_DIAL ends in a Dial of the App's telephony: to 1002, never to the
  // foreign sender's 6666.
  ASSERT_TRUE(WaitFor([&] { return !tel->Attempts().empty(); })) << server.Logs();
  auto attempts = tel->Attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].target, "1002");
  EXPECT_FALSE(attempts[0].video);

  // What the server received: the heartbeat and the action, as the phone's
  // own out-of-dialog NOTIFYs.
  auto logs = server.Logs();
  EXPECT_NE(logs.find("Event: RAVU_HEARTBEAT"), std::string::npos);
  EXPECT_NE(logs.find(R"("extension":"1001")"), std::string::npos);
  EXPECT_NE(logs.find(R"("action":"consult","extension":"1001","seq":")" + *seq + R"(","target":"1002")"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Subscription-State: terminated;reason=noresource"), std::string::npos);
}

}  // namespace sip
