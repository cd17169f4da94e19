// One text frame from a web page: the envelope reader, the response that
// echoes its id, both envelope writers, and every parameter reader on every
// member of params and of the objects nested in it. Whatever the page
// sends, nothing may crash, the writers must agree, our own output must
// read back as what was decoded, and an integer member must be one as
// written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wsapi/params.h"
#include "wsapi/protocol.h"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// Every reader on one member, each with its own record so that one
// failure does not hide the next reader.
void readMember(const std::optional<json>& params, const std::string& key, const json& value, int depth) {
  const char* k = key.c_str();
  // A record without params, or with params that are neither null nor an
  // object, fails whatever is read.
  const bool record = params && (params->is_null() || params->is_object());
  {
    wsapi::Params p(params);
    std::optional<long long> n;
    p.optInt(k, n);
    if (p.ok() && n) {
      check(value.is_number_integer() && value == json(*n));
    }
    const bool integer = value.is_number_integer() &&
                         (!value.is_number_unsigned() ||
                          value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()));
    check(p.ok() == (record && (value.is_null() || integer)));
  }
  {
    wsapi::Params p(params);
    long long n = 0;
    p.integer(k, n);
    std::string s;
    p.str(k, s);
    bool b = false;
    p.boolean(k, b);
    check(!p.ok() || value.is_null());  // no value is all three
  }
  {
    wsapi::Params p(params);
    std::optional<std::string> s;
    p.optStr(k, s);
    check(p.ok() == (record && (value.is_null() || value.is_string())));
    std::optional<bool> b;
    wsapi::Params q(params);
    q.optBool(k, b);
    check(q.ok() == (record && (value.is_null() || value.is_boolean())));
  }
  wsapi::Params p(params);
  auto obj = p.object(k);
  check(p.ok() == (record && (value.is_null() || value.is_object())));
  if (obj && depth < 4) {
    for (auto it = obj->begin(); it != obj->end(); ++it) readMember(obj, it.key(), it.value(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto m = wsapi::Decode(text);
  if (!m) return 0;

  // The two writers of one envelope agree, and what they write reads back.
  std::string enc = wsapi::Encode(*m);
  check(json::parse(enc) == wsapi::ToJSON(*m));
  auto again = wsapi::Decode(enc);
  check(again.has_value());
  check(again->id == m->id && again->method == m->method && again->type == m->type && again->event == m->event &&
        again->ok == m->ok && again->error.has_value() == m->error.has_value());
  if (m->error) check(again->error->code == m->error->code && again->error->message == m->error->message);

  // A response carries the request's id as the same JSON value.
  auto resp = wsapi::Decode(wsapi::Encode(wsapi::okMessage(m->id, m->params ? *m->params : json())));
  check(resp && resp->id == m->id);
  auto failed = wsapi::ToJSON(wsapi::errText(m->id, "invalid_params", "参数格式错误"));
  check(failed.contains("id") == m->id.has_value());

  // The readers on fixed keys (mostly absent) and on every member present.
  for (const char* key : {"callId", "gain", "speakerVolume", "rotation", "intervalMinutes", "remote"})
    readMember(m->params, key, m->params && m->params->is_object() ? m->params->value(key, json()) : json(), 0);
  if (m->params && m->params->is_object()) {
    for (auto it = m->params->begin(); it != m->params->end(); ++it) readMember(m->params, it.key(), it.value(), 0);
  }
  return 0;
}
