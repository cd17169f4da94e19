#include <gtest/gtest.h>

#include <csignal>
#include <chrono>

#include <signal.h>
#include <unistd.h>

#include "platform/signals.h"

namespace {

using namespace std::chrono_literals;

// The process-directed signals end the context; each is blocked in this
// thread by the guard, so it waits for the watcher instead of killing the test.
TEST(SignalContextTest, InterruptAndTerminationCancelTheContext) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    platform::SignalContext process;
    ASSERT_FALSE(process.Context()->Done());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(process.Context()->WaitFor(10s));
  }
}

TEST(SignalContextTest, EndsWithTheGuardAndCancelsOnRequest) {
  base::ContextPtr ctx;
  {
    platform::SignalContext process;
    ctx = process.Context();
    EXPECT_FALSE(ctx->Done());
  }
  // The guard cancels its context when it goes (its watcher joined).
  EXPECT_TRUE(ctx->Done());

  platform::SignalContext again;
  again.Cancel();
  EXPECT_TRUE(again.Context()->Done());
  // SIGPIPE is ignored: writing to a closed pipe fails instead of killing us.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  char c = 'x';
  EXPECT_EQ(::write(fds[1], &c, 1), -1);
  ::close(fds[1]);
}

}  // namespace
