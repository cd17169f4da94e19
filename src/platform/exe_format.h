#pragma once
// The executable format of this platform: an ELF file of this build's
// machine, as a downloaded program must be before it may replace ours.

#include <filesystem>

#include "base/error.h"

namespace platform {

// True when `path` holds at least 64 bytes, starts with "\x7f" "ELF", is
// 64-bit little-endian, of type EXEC or DYN, for this build's machine
// (e_machine), and its program headers lie inside the file. False for any
// other content. Failure only when the file cannot be opened or read:
// "<reason>" (the caller names the step).
base::Result<bool> IsNativeExecutable(const std::filesystem::path& path);

}  // namespace platform
