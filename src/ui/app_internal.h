#pragma once
// What the GUI controller's source files share: names, sizes and the readers
// of event payloads. Internal to the ui module.

#include <optional>
#include <string>

#include <QString>
#include <nlohmann/json.hpp>

#include "core/records.h"

namespace ui::detail {

using nlohmann::json;

inline constexpr const char* kAppID = "com.ravi.sip-phone";
inline constexpr const char* kMainTitle = "RAVI 软电话";
inline constexpr const char* kCallTitle = "通话面板";
inline constexpr int kPanelW = 260;
inline constexpr int kPanelH = 144;

inline QString q(const std::string& s) { return QString::fromStdString(s); }


// A key of an object payload, read as T; absent when missing or of another type.
inline std::optional<std::string> str(const json& d, const char* key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
inline bool flag(const json& d, const char* key) {
  if (!d.is_object()) return false;
  auto it = d.find(key);
  return it != d.end() && it->is_boolean() && it->get<bool>();
}
inline std::optional<bool> optFlag(const json& d, const char* key) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find(key);
  if (it == d.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The "call" record of a call event; absent when missing or malformed.
inline std::optional<core::Call> callOf(const json& d) {
  if (!d.is_object()) return std::nullopt;
  auto it = d.find("call");
  if (it == d.end() || !it->is_object()) return std::nullopt;
  try {
    return it->get<core::Call>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace ui::detail
