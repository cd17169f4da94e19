#pragma once
// Self-install: started from anywhere but its fixed folder (a download
// folder, say), the program copies itself into the folder of the primary
// instance's data, puts a shortcut on the desktop, starts the copy with the
// same arguments and ends. Every later start (shortcut, link handler,
// autostart) runs the copy, which the updater replaces in place.
//
// SIP_PHONE_NO_RELOCATE set to anything non-empty switches this off; an
// executable inside the temporary folder is never moved.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

struct Relocation {
  bool relocated = false;  // the copy runs: the caller ends at once
  std::filesystem::path installed;
};

// The replaceable operations (tests): the temporary folder, the shortcut
// and the start of the copy.
struct RelocateOps {
  std::function<base::Result<std::filesystem::path>()> tempDir;
  std::function<base::Status(const std::filesystem::path&)> createShortcut;
  std::function<base::Status(const std::filesystem::path&, const std::vector<std::string>&)> start;
};
RelocateOps DefaultRelocateOps();

// The fixed folder: the configuration folder of slot 0.
base::Result<std::filesystem::path> TargetDir();

// `args`: the arguments after the program name, passed on with any launch
// link's password removed (it is in the settings by then).
base::Result<Relocation> Relocate(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                  const RelocateOps& ops = DefaultRelocateOps());

// "RAVI 软电话.desktop" on the user's desktop, starting `installed` in its
// folder; an existing one is replaced.
base::Status CreateDesktopShortcut(const std::filesystem::path& installed);

// Copies through "<dst>.tmp" (0755) and a rename; the temporary copy is
// gone on every way out.
base::Status CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace app
