// Writes call-history records through the store in bursts until it is
// killed, and prints the id of every call whose three writes (start,
// answer, end) it has seen committed, one per line.
//
//   calllog_burst <database> <id prefix>
//
// The store's writes do not wait for their result, so each burst is
// confirmed by a query behind it in the same queue. Each write is its own
// transaction, so what the query finds has been committed; a store that
// kept writes in an open transaction would show them here and lose them at
// the kill.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "calllog/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: calllog_burst <database> <id prefix>\n", stderr);
    return 2;
  }
  auto store = calllog::Store::Open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    return 1;
  }
  const std::string prefix = argv[2];
  // A burst of 3 × 40 writes stays below the queue's 256 places, so none is
  // dropped for a full queue.
  constexpr int kBurst = 40;
  for (long burst = 0;; ++burst) {
    const std::string tag = fmt::format("{}-b{}-", prefix, burst);
    for (int i = 0; i < kBurst; ++i) {
      core::CallRecord rec;
      rec.CallID = fmt::format("{}{}", tag, i);
      rec.Direction = "out";
      rec.Remote = rec.CallID;
      rec.StartedAt = core::Clock::now();
      (*store)->Start(rec);
      (*store)->MarkAnswered(rec.CallID, core::Clock::now());
      (*store)->Finish(rec.CallID, core::Clock::now(), "local_hangup", false);
    }
    core::CallLogFilter f;
    f.Remote = tag;
    f.Limit = kBurst;
    auto page = (*store)->Query(f);
    if (!page) {
      std::fprintf(stderr, "query: %s\n", page.error().Message().c_str());
      return 1;
    }
    std::string ids;
    for (const auto& r : page->Records)
      if (r.EndedAt != core::TimePoint{}) ids += r.CallID + "\n";
    std::fputs(ids.c_str(), stdout);
    std::fflush(stdout);
  }
}
