#pragma once
// Lenient JSON readers shared by the core's records: a missing member or one
// of another JSON type leaves the field as it is.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace core::jsonread {

inline void rd(const nlohmann::json& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
inline void rd(const nlohmann::json& j, const char* k, bool& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}
inline void rd(const nlohmann::json& j, const char* k, int& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_number()) out = it->get<int>();
}
inline void rd(const nlohmann::json& j, const char* k, std::int64_t& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_number()) out = it->get<std::int64_t>();
}
inline void rd(const nlohmann::json& j, const char* k, double& out) {
  auto it = j.find(k);
  if (it != j.end() && it->is_number()) out = it->get<double>();
}

}  // namespace core::jsonread
