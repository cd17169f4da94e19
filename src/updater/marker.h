#pragma once
// The restart marker shared by every instance slot: the installing process
// writes "restart-all.json" into the shared configuration folder after it
// replaced the executable; every other instance polls it and restarts into
// the new build once it has no call.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace updater {

struct Marker {
  std::string Version;
  std::string SHA256;  // omitted when empty
  int SourceSlot = 0;
  std::int64_t UpdatedAt = 0;  // Unix milliseconds
};

// ConfigDir/"restart-all.json".
base::Result<std::filesystem::path> MarkerPath();
// Writes the marker through a ".tmp" sibling (0600) and a rename; the
// folder is created 0700.
base::Status WriteMarker(const Marker& m);
// A missing file is the system's "not found" error (IsNotFound).
base::Result<Marker> ReadMarker();
bool IsNotFound(const base::Error& err);
// After an installation: hashes `exe` (now the new build) and writes the
// marker for the other slots.
base::Status RequestRestart(const std::string& exe, int slot, const std::string& version);

struct WatchOptions {
  int Slot = 0;
  std::string OwnHash;     // may be empty
  // When OwnHash is empty: gives it, called once, at the first marker that
  // names a build's hash (hashing the program is not a start-up cost).
  std::function<base::Result<std::string>()> HashOwn;
  std::string OwnVersion;
  std::chrono::system_clock::time_point Started;
  std::chrono::milliseconds Interval{0};  // ≤ 0: 2 s
  std::function<bool()> Busy;             // none: never busy
  std::function<void(const Marker&)> Restart;
};

// True when the marker asks this process to restart.
bool StaleFor(const Marker& m, int slot, const std::string& ownHash, const std::string& ownVersion,
              std::chrono::system_clock::time_point started);

// Polls the marker until `ctx` ends or the restart action was called.
void Watch(const base::ContextPtr& ctx, const WatchOptions& opts);

}  // namespace updater
