#pragma once
// Version texts of releases: "v1.2.3-rc.1+build" and the like.

#include <optional>
#include <string>

namespace updater {

// -1, 0 or 1 for a < b, a == b, a > b; std::nullopt when either text cannot
// be read (then neither is known to be newer).
//
// A leading "v" or "V" is dropped and everything from "+" on ignored; the
// core is dot-separated decimal numbers (missing positions count as 0),
// and what follows the first "-" or "_" is the pre-release, split at ".",
// "-" and "_". A release is newer than its pre-releases; numeric
// identifiers compare as numbers and sort before the others, which compare
// by bytes; with equal identifiers the shorter list is the smaller.
std::optional<int> CompareVersions(const std::string& a, const std::string& b);

}  // namespace updater
