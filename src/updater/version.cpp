/*
 * Reads each version text into a list of core numbers and a list of pre-release identifiers, then
 * orders the two results. The core decides first, and the pre-release lists are looked at only
 * when the cores are equal. A text that cannot be read yields no order at all rather than a guess.
 * Nothing is kept between calls, so comparisons may run in parallel.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace updater {

namespace {

// The digit check comes first because from_chars alone would accept a minus sign. A value too
// large for 64 bits also gives nullopt: in the core that makes the whole version unreadable, in a
// pre-release the identifier is then compared as text.
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Parsed {
  std::vector<std::int64_t> core;
  std::vector<std::string> pre;
};

std::optional<Parsed> parse(std::string_view s) {
  s = base::Trim(s);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Build metadata goes before the dash is searched for, so "1.2.3+a-b" has no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Parsed p;
  std::string_view core = s;
  if (auto dash = s.find_first_of("-_"); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    std::string_view rest = s.substr(dash + 1);
    std::size_t start = 0;
    // Running one step past the end flushes the last identifier. Empty ones are dropped, so
    // "rc..1" gives "rc" and "1".
    for (std::size_t i = 0; i <= rest.size(); ++i) {
      if (i == rest.size() || rest[i] == '.' || rest[i] == '-' || rest[i] == '_') {
        if (i > start) p.pre.emplace_back(rest.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (core.empty()) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= core.size(); ++i) {
    if (i == core.size() || core[i] == '.') {
      // An empty piece is not a number, so "1..2" and "1." are refused here.
      auto n = number(core.substr(start, i - start));
      if (!n) return std::nullopt;
      p.core.push_back(*n);
      start = i + 1;
    }
  }
  return p;
}

int sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // "rc.2" is older than "rc.10" because 2 and 10 compare as numbers, but "rc2" is newer than
    // "rc10", since both are text and '2' sorts after '1'.
    auto na = number(a[i]), nb = number(b[i]);
    int c = 0;
    if (na && nb) c = sign(*na, *nb);
    else if (na) c = -1;
    else if (nb) c = 1;
    else c = sign(a[i].compare(b[i]), 0);
    if (c != 0) return c;
  }
  return sign(a.size(), b.size());
}

}  // namespace

std::optional<int> CompareVersions(const std::string& a, const std::string& b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) return std::nullopt;
  const std::size_t n = std::max(pa->core.size(), pb->core.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Padding with zeros makes "1.2" and "1.2.0" equal.
    std::int64_t x = i < pa->core.size() ? pa->core[i] : 0;
    std::int64_t y = i < pb->core.size() ? pb->core[i] : 0;
    if (x != y) return sign(x, y);
  }
  return comparePrerelease(pa->pre, pb->pre);
}

}  // namespace updater
