/*
 * Checks how a "host:port" text is taken apart, with one table of inputs and a second test on
 * where the resulting views point. Each row is split once and every part is compared, so a row
 * fixes the whole result and not just the port.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/host_port.h"

namespace {

using base::HostColon;

struct SplitCase {
  std::string in;
  HostColon colon;
  bool split;  // false: an unclosed "["
  // hasPort tells "example.com:" from "example.com", as port is empty for both. In the same way
  // bracketed shows that an empty host was written as "[]".
  std::string host, port;
  bool bracketed, hasPort;
  std::string stray;
};

TEST(SplitHostPort, OneResultPerInput) {
  constexpr auto L = HostColon::kLast;
  constexpr auto F = HostColon::kFirst;
  const SplitCase cases[] = {
      {"", L, true, "", "", false, false, ""},
      {"example.com", L, true, "example.com", "", false, false, ""},
      {"example.com:5060", L, true, "example.com", "5060", false, true, ""},
      {"example.com:", L, true, "example.com", "", false, true, ""},
      {":80", L, true, "", "80", false, true, ""},
      // a host without brackets that holds colons: the caller picks the colon
      {"a:b:80", L, true, "a:b", "80", false, true, ""},
      {"a:b:80", F, true, "a", "b:80", false, true, ""},
      {"::1", L, true, ":", "1", false, true, ""},
      {"::1", F, true, "", ":1", false, true, ""},
      // brackets: the colons inside them are the address's
      {"[::1]", L, true, "::1", "", true, false, ""},
      {"[::1]:8080", L, true, "::1", "8080", true, true, ""},
      {"[::1]:8080", F, true, "::1", "8080", true, true, ""},
      {"[::1]:", L, true, "::1", "", true, true, ""},
      {"[fe80::1%eth0]:5061", L, true, "fe80::1%eth0", "5061", true, true, ""},
      {"[]:1", L, true, "", "1", true, true, ""},
      {"[::1]:1:2", L, true, "::1", "1:2", true, true, ""},
      // what follows "]" is not a port
      {"[::1]x", L, true, "::1", "", true, false, "x"},
      {"[::1]]:80", L, true, "::1", "", true, false, "]:80"},
      {"[::1] :80", L, true, "::1", "", true, false, " :80"},
      // a "[" never closed
      {"[::1", L, false, "", "", false, false, ""},
      {"[::1:80", F, false, "", "", false, false, ""},
      {"[", L, false, "", "", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = base::SplitHostPort(c.in, c.colon);
    // The assertion ends the test on a mismatch, so the continue below skips just the rows that
    // are meant not to split.
    ASSERT_EQ(got.has_value(), c.split);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->bracketed, c.bracketed);
    EXPECT_EQ(got->hasPort, c.hasPort);
    EXPECT_EQ(got->stray, c.stray);
  }
}

TEST(SplitHostPort, PartsAreViewsIntoTheText) {
  const std::string text = "[2001:db8::5]:5060";
  const auto got = base::SplitHostPort(text);
  ASSERT_TRUE(got);
  // Host starts after "[" at offset 1. The address takes 1 to 11, "]" is 12 and ":" is 13, which
  // puts the port at 14. The text must outlive the views.
  EXPECT_EQ(got->host.data() - text.data(), 1);
  EXPECT_EQ(got->port.data() - text.data(), 14);
}

}  // namespace
