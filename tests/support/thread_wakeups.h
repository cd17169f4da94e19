#pragma once
// How often the threads of this process with a given name were woken:
// the context switches the kernel counts per thread in
// /proc/self/task/*/status. An idle thread that waits for work without a
// time limit is not switched at all; one that polls is switched on every
// round. Tests read it before and after a window in which nothing happens.
//
//   auto before = testsupport::ThreadWakeups("exec");
//   ... a window with nothing to do ...
//   EXPECT_EQ(testsupport::ThreadWakeups("exec").count - before.count, 0);

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

struct Wakeups {
  int threads = 0;  // threads with the name
  long count = 0;   // their voluntary and involuntary switches, added up
  bool asleep = true;  // every one of them is blocked (state S)
};

inline Wakeups ThreadWakeups(const std::string& name) {
  Wakeups w;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return w;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    std::ifstream status(base + "/status");
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0 && line.find("S (sleeping)") == std::string::npos) w.asleep = false;
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) {
          w.count += std::stol(line.substr(std::string(key).size()));
          seen = true;
        }
      }
    }
    if (seen) w.threads++;
  }
  ::closedir(dir);
  return w;
}

}  // namespace testsupport
