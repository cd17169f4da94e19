#pragma once
// The reader of method parameters (internal).
//
// Parameter records are decoded the same way by every method: unknown keys
// are ignored (a settings patch refuses them, `noOthers`), absent (or null)
// members keep their zero value, and a member of the wrong type fails the
// whole record. An integer member takes only a
// JSON number written as an integer within 64 bits: 1.5, 50.0 and 1e2 are
// not integers and fail.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wsapi {

class Params {
 public:
  // params absent: fails; null: all zero; otherwise must be an object.
  explicit Params(const std::optional<nlohmann::json>& p) {
    if (!p) return;
    if (p->is_null()) {
      ok_ = true;
      return;
    }
    if (!p->is_object()) return;
    obj_ = &*p;
    ok_ = true;
  }
  bool ok() const { return ok_; }
  // A member had the wrong type (not only params missing).
  bool wrongType() const { return !bad_.empty(); }
  // The refusal's text: "参数格式错误", naming the first member of the
  // wrong type when one was.
  std::string why() const {
    if (!unknown_.empty()) return "参数格式错误：未知参数 " + unknown_;
    return bad_.empty() ? "参数格式错误" : "参数格式错误：" + bad_ + " 的类型不对";
  }
  // A record that names every key it takes: a member of another name (a
  // misspelt key that would change nothing while the answer says saved)
  // fails it. `more` are keys read by other means.
  void noOthers(std::initializer_list<const char*> more = {}) {
    if (!obj_ || !unknown_.empty()) return;
    for (const auto& [key, v] : obj_->items()) {
      auto named = [&](const char* k) { return key == k; };
      if (std::any_of(asked_.begin(), asked_.end(), named) || std::any_of(more.begin(), more.end(), named)) continue;
      unknown_ = key;
      ok_ = false;
      return;
    }
  }

  void str(const char* key, std::string& out) {
    if (auto v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad(key);
    }
  }
  void boolean(const char* key, bool& out) {
    if (auto v = get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad(key);
    }
  }
  void integer(const char* key, long long& out) {
    if (auto v = get(key)) {
      if (auto n = integerOf(*v)) out = *n;
      else bad(key);
    }
  }
  void optBool(const char* key, std::optional<bool>& out) {
    if (auto v = get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad(key);
    }
  }
  void optInt(const char* key, std::optional<long long>& out) {
    if (auto v = get(key)) {
      if (auto n = integerOf(*v)) out = *n;
      else bad(key);
    }
  }
  void optStr(const char* key, std::optional<std::string>& out) {
    if (auto v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad(key);
    }
  }
  // A list of strings; absent/null leaves it empty, a non-list or a member
  // that is not a string fails.
  void strList(const char* key, std::vector<std::string>& out) {
    auto v = get(key);
    if (!v) return;
    if (!v->is_array()) {
      bad(key);
      return;
    }
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
      if (!e.is_string()) {
        bad(key);
        return;
      }
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  // A nested object member; absent/null gives nullopt, a non-object fails.
  std::optional<nlohmann::json> object(const char* key) {
    if (auto v = get(key)) {
      if (v->is_object()) return *v;
      bad(key);
    }
    return std::nullopt;
  }

 private:
  // The parser keeps a number written with a fraction or an exponent as a
  // float, and an integer above the signed range as unsigned.
  static std::optional<long long> integerOf(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    return std::nullopt;
  }
  const nlohmann::json* get(const char* key) {
    asked_.push_back(key);
    if (!obj_) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void bad(const char* key) {
    if (bad_.empty()) bad_ = key;
    ok_ = false;
  }
  const nlohmann::json* obj_ = nullptr;
  bool ok_ = false;
  std::string bad_;
  std::string unknown_;
  std::vector<const char*> asked_;
};

}  // namespace wsapi
