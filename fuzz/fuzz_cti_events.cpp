// Call-centre messages on arbitrary bytes: each input line is one message,
// its first byte choosing the event word and the rest its JSON body (any
// value, or nothing when it does not parse). Whatever the server sends,
// the App must not crash, every call it holds must stay readable, and the
// panels must encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "logx/log.h"

namespace {

const char* const kWords[] = {
    "agent_online",      "agent_offline",          "unsupported",         "call_panel_updated",
    "conference_panel_updated", "call_started",     "call_ringing",        "call_incoming",
    "call_connected",    "call_finished",          "call_failed",         "consult_started",
    "consult_ringing",   "consult_connected",      "consult_failed",      "consult_finished",
    "consult_transfer",  "monitor_started",        "monitor_whisper",     "monitor_intercept",
    "three_way_started", "three_way_finished",     "conference_started",  "conference_member_changed",
    "conference_members_changed", "conference_member_removed", "conference_finished", "other",
};

// One App for the whole run: creating and destroying an App per input (its
// timer thread started and joined each time) held the run to a few dozen
// inputs a second. Every input starts from the same state instead: the
// agent offline and call "c1" ringing then answered; it ends with the call
// terminated, which also drops the server panels.
core::App& app() {
  static auto* a = [] {
    logx::SetLevel("error");
    auto cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account.Account_ = "8001";
    return core::New(cfg, core::NewBus()).release();
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::App& a = app();
  a.OnRAVUEvent("agent_offline", nlohmann::json::object());
  core::IncomingCall in;
  in.Remote = "9000";
  a.OnIncoming("c1", in);
  a.OnEstablished("c1");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    const char* word = kWords[static_cast<unsigned char>(line[0]) % std::size(kWords)];
    auto body = nlohmann::json::parse(line.substr(1), nullptr, false);
    a.OnRAVUEvent(word, body.is_discarded() ? nlohmann::json::object() : body);
  }
  nlohmann::json state = a.State();
  nlohmann::json panels = a.PanelState();
  (void)state.dump();
  (void)panels.dump();
  if (!a.GetCall("c1")) std::abort();
  a.OnTerminated("c1", "fuzz");
  return 0;
}
