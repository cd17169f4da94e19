#pragma once
// Identity of the machine and the session, used to bind stored secrets to
// this computer.

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The systemd/D-Bus machine identifier: the first of /etc/machine-id and
// /var/lib/dbus/machine-id that reads as a non-empty text, with surrounding
// white space removed. "uninitialized" (an early-boot placeholder) counts as
// unreadable. Empty when none can be read.
std::string MachineID();

// The login name of the current user (password entry, else $USER); empty
// when it cannot be determined.
std::string CurrentUserName();

// The host name; empty when it cannot be read.
std::string HostName();

// Replaces the files MachineID reads, in order (tests simulate another
// machine with this); an empty list restores the system files. Thread-safe.
void SetMachineIDFiles(std::vector<std::filesystem::path> files);

}  // namespace platform
