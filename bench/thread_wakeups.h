#pragma once
// How often the threads of this process with a given name were woken:
// the context switches the kernel counts per thread in
// /proc/self/task/*/status. An idle thread that waits for work without a
// time limit is not switched at all; one that polls is switched on every
// round. The idle benchmarks read it before and after a window in which
// nothing happens; how often the kernel switches a thread also depends on
// the machine's load, so it is a figure to watch, not a test's verdict.
//
//   auto before = benchsupport::ThreadWakeups("exec");
//   ... a window with nothing to do ...
//   auto woke = benchsupport::ThreadWakeups("exec").count - before.count;

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace benchsupport {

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

// Waits until the threads named `name` have been asleep without a wake-up
// for five looks 100 ms apart (at most `limit`); their count then.
inline Wakeups SettledWakeups(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto before = ThreadWakeups(name);
  int still = 0;
  while (still < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = ThreadWakeups(name);
    still = now.threads > 0 && now.count == before.count && now.asleep ? still + 1 : 0;
    before = now;
  }
  return before;
}

}  // namespace benchsupport
