/*
 * Turns protocol messages into JSON text and back, and builds responses and events. Decode accepts
 * a text or gives nullopt; for a refused one, WhyUndecodable and IdOfUndecodable parse it again to
 * find the reason and the id for an answer. The builders fill a Message, and codeOf maps an App
 * error to the code that goes with its text.
 */
#include "wsapi/protocol.h"

#include <fmt/format.h>

#include <utility>

#include "core/errors.h"

namespace wsapi {

using nlohmann::json;

Error newError(std::string code, std::string message) { return Error{std::move(code), std::move(message)}; }

// Follows the same rules as Encode on which members to leave out, so a change to the envelope
// belongs in both. Null params and data are dropped, but a present id is kept even when null.
json ToJSON(const Message& m) {
  json j = json::object();
  if (m.id) j["id"] = *m.id;  // a null id is echoed as null
  if (!m.type.empty()) j["type"] = m.type;
  if (!m.method.empty()) j["method"] = m.method;
  if (m.params && !m.params->is_null()) j["params"] = *m.params;
  if (m.ok) j["ok"] = *m.ok;
  if (m.data && !m.data->is_null()) j["data"] = *m.data;
  if (m.error) j["error"] = json{{"code", m.error->code}, {"message", m.error->message}};
  if (!m.event.empty()) j["event"] = m.event;
  return j;
}

std::string Encode(const Message& m) {
  // Written member by member to keep the envelope's order (json objects
  // sort their keys). Invalid UTF-8 is replaced rather than thrown on:
  // texts from the network may end up in payloads.
  auto dump = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string out = "{";
  auto add = [&](const char* key, const std::string& value) {
    // A length above 1 means that something already follows the opening brace, so the first member
    // gets no comma.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  if (m.id) add("id", dump(*m.id));
  if (!m.type.empty()) add("type", dump(m.type));
  if (!m.method.empty()) add("method", dump(m.method));
  if (m.params && !m.params->is_null()) add("params", dump(*m.params));
  if (m.ok) add("ok", *m.ok ? "true" : "false");
  if (m.data && !m.data->is_null()) add("data", dump(*m.data));
  if (m.error) add("error", "{\"code\":" + dump(m.error->code) + ",\"message\":" + dump(m.error->message) + "}");
  if (!m.event.empty()) add("event", dump(m.event));
  out += '}';
  return out;
}

std::optional<Message> Decode(const std::string& text) {
  // The depth is checked on the raw text, before the parser builds anything from it.
  if (!base::JSONNestingWithin(text, kMaxNesting)) return std::nullopt;
  // With exceptions off, a syntax error gives a discarded value, which the next line turns into
  // nullopt.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Message m;
  // Returns false only for a member of the wrong type; an absent or null one leaves `out` empty
  // and passes.
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("method", m.method) || !str("type", m.type) || !str("event", m.event)) return std::nullopt;
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    m.ok = it->get<bool>();
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    Error e;
    auto c = it->find("code"), msg = it->find("message");
    // An error object may lack its code or message, or have them null; they then stay empty.
    // {"code": 5} refuses the whole message.
    if ((c != it->end() && !c->is_null() && !c->is_string()) ||
        (msg != it->end() && !msg->is_null() && !msg->is_string()))
      return std::nullopt;
    if (c != it->end() && c->is_string()) e.code = c->get<std::string>();
    if (msg != it->end() && msg->is_string()) e.message = msg->get<std::string>();
    m.error = e;
  }
  // These three are taken with any JSON type, null included; checking params is left to the
  // method's reader.
  if (auto it = j.find("id"); it != j.end()) m.id = *it;
  if (auto it = j.find("params"); it != j.end()) m.params = *it;
  if (auto it = j.find("data"); it != j.end()) m.data = *it;
  return m;
}

std::string WhyUndecodable(const std::string& text) {
  if (!base::JSONNestingWithin(text, kMaxNesting)) return "消息不是合法 JSON";
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return "消息不是合法 JSON";
  if (!j.is_object()) return "消息必须是 JSON 对象";
  // The order follows Decode's own, except that type and method are both tested first there too:
  // for {"method": 5, "ok": "x"} the text names method.
  for (const char* key : {"method", "type", "event", "ok", "error"}) {
    // Each alone: the first member Decode refuses.
    json one = json::object();
    if (auto it = j.find(key); it != j.end()) one[key] = *it;
    // An absent key leaves an empty object, which Decode accepts, so only members that are present
    // can be blamed.
    if (!Decode(one.dump())) return fmt::format("消息成员 {} 的类型不对", key);
  }
  return "消息不是合法 JSON";
}

std::optional<json> IdOfUndecodable(const std::string& text) {
  if (!base::JSONNestingWithin(text, kMaxNesting)) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("id");
  // Unlike in Decode, a null id counts as none here.
  if (it == j.end() || it->is_null()) return std::nullopt;
  return *it;
}

Message okMessage(const std::optional<json>& id, json data) {
  Message m;
  m.id = id;
  m.type = "response";
  m.ok = true;
  m.data = std::move(data);
  return m;
}

Message okMessage(const std::optional<json>& id) {
  Message m;
  m.id = id;
  m.type = "response";
  m.ok = true;
  return m;
}

Message errText(const std::optional<json>& id, const std::string& code, const std::string& text) {
  Message m;
  m.id = id;
  m.type = "response";
  m.ok = false;
  m.error = newError(code, text);
  return m;
}

Message errMessage(const std::optional<json>& id, const std::string& code, const base::Error& err) {
  // An empty error still gets a text, so that the page has something to show.
  return errText(id, code, err.Empty() ? std::string("未知错误") : err.Message());
}

Message eventMessage(const std::string& name, const json& data) {
  Message m;
  m.type = "event";
  m.event = name;
  m.data = data;
  return m;
}

// Built once, on first use, and shared, so that codeOf can compare errors with this one.
const base::Error& ErrCTITimeout() {
  static const base::Error e = base::Error::New("CTI 指令超时（未收到 RAVU_RESULT）");
  return e;
}

std::string codeOf(const base::Error& err) {
  struct Row {
    // The rows hold functions rather than errors, so each sentinel is fetched at the time of the
    // lookup.
    const base::Error& (*sentinel)();
    const char* code;
  };
  static const Row table[] = {
      {core::ErrNoTelephony, "not_ready"},
      {core::ErrCallNotFound, "call_not_found"},
      {core::ErrVideoUnsupported, "video_unsupported"},
      {core::ErrVideoCallsOff, "video_unsupported"},
      {core::ErrCallWithoutVideo, "call_no_video"},
      {core::ErrNotNewer, "update_not_newer"},
      {core::ErrInvalidUpdate, "invalid_params"},
      {core::ErrContactsUnavailable, "contacts_unavailable"},
      {core::ErrContactExists, "invalid_params"},
      {core::ErrEmptyNumber, "invalid_params"},
      {core::ErrBadNumber, "invalid_params"},
      {core::ErrNumberTooLong, "invalid_params"},
      {core::ErrUpdateBusy, "update_busy"},
      {core::ErrNoUpdateToDownload, "update_not_available"},
      {core::ErrNoContactsToImport, "invalid_params"},
      {core::ErrCallLogUnavailable, "calllog_unavailable"},
      {core::ErrAudioUnavailable, "audio_unavailable"},
      {core::ErrConfigUnavailable, "config_unavailable"},
      {core::ErrInvalidConfig, "invalid_params"},
      {core::ErrCTIBusy, "cti_busy"},
      {ErrCTITimeout, "cti_timeout"},
  };
  if (err.Empty()) return "internal";
  // The first matching row wins. Several errors may share a code: ErrVideoUnsupported and
  // ErrVideoCallsOff both give "video_unsupported", and only the text tells them apart. An error
  // without a row becomes "internal", so a new sentinel that pages should recognise needs one.
  for (const auto& r : table)
    if (base::Is(err, r.sentinel())) return r.code;
  return "internal";
}

}  // namespace wsapi
