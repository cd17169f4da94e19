// Control-channel NOTIFY requests from the registrar on arbitrary bytes: the
// first line is the Event header, the rest the JSON body. The channel reads
// the body (results, events, panels and commands) and hands it on; the
// sink copies and writes what it gets, as the App and the web pages do.
// Nothing may crash, whatever the server sends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logx/log.h"
#include "sip/control.h"

namespace {

std::string written(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class CopyingSink : public core::EventSink {
 public:
  void OnCTIResult(const core::CTIResult& r) override {
    core::CTIResult copy = r;
    (void)written(copy.Data);
  }
  void OnEstablished(const std::string&) override {}
  void OnFailed(const std::string&, const std::string&) override {}
  void OnIncoming(const std::string&, const core::IncomingCall&) override {}
  void OnRAVUEvent(const std::string&, const nlohmann::json& data) override {
    nlohmann::json copy = data;
    (void)written(copy);
  }
  void OnRegisterState(const core::RegisterState&, const std::string&) override {}
  void OnRemoteCommand(const core::RemoteCommand& c) override { core::RemoteCommand copy = c; }
  void OnRinging(const std::string&, bool) override {}
  void OnTerminated(const std::string&, const std::string&) override {}
  void OnVideoState(const std::string&, const core::VideoState&) override {}
};

sip::ControlChannel& channel() {
  static auto* ch = [] {
    logx::SetLevel("error");
    sip::ControlEnv env;
    env.sink = std::make_shared<CopyingSink>();
    env.userAgent = "fuzz";
    env.client = [] { return std::shared_ptr<sipstack::Client>(); };
    env.registrar = [] { return std::optional<config::Account>(); };
    env.extension = [] { return std::string("8001"); };
    env.senders = [] {
      sip::ControlSenders s;
      s.peers["10.1.1.1"] = "udp://10.1.1.1:5060";
      return s;
    };
    env.spawn = [](std::function<void()> fn) { fn(); };  // reports run at once, no threads
    env.resolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{host};
    };
    return new sip::ControlChannel(std::move(env));
  }();
  return *ch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string event(in.substr(0, nl));
  std::string body(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));

  (void)sip::detail::decodeResult(body);
  (void)written(sip::detail::decodeBodyMap(body));

  sipstack::Uri uri;
  uri.user = "8001";
  uri.host = "10.1.1.2";
  sipstack::Request req("NOTIFY", uri);
  req.Add("Event", event);
  req.Add("Content-Type", "application/json");
  req.SetBody(body);
  req.source = "10.1.1.1:5060";
  channel().HandleNotify(req);
  return 0;
}
