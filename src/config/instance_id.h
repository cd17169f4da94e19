#pragma once
// The instance's own name: a random identifier made once for an instance
// folder and kept there (file "instance-id", 0600), so that a page that
// found this instance can tell it from another slot, or from another
// user's program answering on its port, after a restart or an update.
//
// It lives beside the settings, not in them: a settings file copied to
// another slot does not make that slot this instance.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace config {

inline constexpr const char* kInstanceIDFile = "instance-id";

// The identifier of the instance folder `dir` (32 lower-case hex digits),
// made and saved at the first call. A file in its place that is not a
// regular file of this user (a link, another user's file) is refused and
// left alone; one of ours that holds no identifier is written anew.
base::Result<std::string> InstanceID(const std::filesystem::path& dir);

}  // namespace config
