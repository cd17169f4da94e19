#pragma once
// The JSON envelope of the web control protocol and its error codes.
//
//   request   {id, method, params}
//   response  {id, type "response", ok, data | error {code, message}}
//   event     {type "event", event, data}
//
// Every method handler answers through okMessage / errMessage; codeOf maps
// the core's sentinel errors to the fixed lower-case codes pages rely on.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_nesting.h"

namespace wsapi {

// The error record of a failed response.
struct Error {
  std::string code;
  std::string message;
};
Error newError(std::string code, std::string message);

// One text frame in either direction. Members are written only when present,
// in this order: id, type, method, params, ok, data, error, event.
struct Message {
  std::optional<nlohmann::json> id;  // any JSON value, null included; absent when none
  std::string type;
  std::string method;
  std::optional<nlohmann::json> params;  // absent differs from null
  std::optional<bool> ok;
  std::optional<nlohmann::json> data;
  std::optional<Error> error;
  std::string event;

  // An envelope without type: the handler answers later itself (reply).
  bool Empty() const { return type.empty(); }
};

nlohmann::json ToJSON(const Message& m);
std::string Encode(const Message& m);
// Deepest nesting of arrays and objects a text frame may carry.
inline constexpr int kMaxNesting = base::kMaxJSONNesting;

// Decodes one text frame. Fails when it is not a JSON object, nests deeper
// than kMaxNesting, or a known member has the wrong type (method, type and
// event strings, ok boolean, error an object).
std::optional<Message> Decode(const std::string& text);
// The `id` of a text frame that Decode refused, when it is a JSON object
// that has one, so that the refusal reaches the request it answers.
std::optional<nlohmann::json> IdOfUndecodable(const std::string& text);
// Why Decode refused a text frame: "消息不是合法 JSON" (not JSON, or nested
// too deep), "消息必须是 JSON 对象" (JSON of another kind, such as [1,2]),
// or "消息成员 NAME 的类型不对" (a known member of the wrong type).
std::string WhyUndecodable(const std::string& text);

Message okMessage(const std::optional<nlohmann::json>& id, nlohmann::json data);
Message okMessage(const std::optional<nlohmann::json>& id);  // no data
// message is the error's text, or "未知错误" for an empty error.
Message errMessage(const std::optional<nlohmann::json>& id, const std::string& code, const base::Error& err);
Message errText(const std::optional<nlohmann::json>& id, const std::string& code, const std::string& text);
Message eventMessage(const std::string& name, const nlohmann::json& data);

// The call-centre methods' timeout sentinel: "CTI 指令超时（未收到 RAVU_RESULT）".
const base::Error& ErrCTITimeout();

// The fixed code of an error: the first sentinel it is or wraps, in the
// table's order; "internal" for anything else.
std::string codeOf(const base::Error& err);

}  // namespace wsapi
