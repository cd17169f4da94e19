/*
 * Runs updater::CompareVersions over a table of version pairs, where the result is -1, 0 or 1 for
 * an ordered pair and std::nullopt when the first text is not a version.
 */
#include <gtest/gtest.h>

#include "updater/version.h"

namespace {

struct Case {
  const char* a;
  const char* b;
  std::optional<int> want;
};

TEST(Versions, OrderOfReleasesAndPreReleases) {
  const Case cases[] = {
      {"v1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0+build5", "1.0.0", 0},
      {"1.0.0-", "1.0.0", 0},
      {"1.0_beta", "1.0-beta", 0},
      {"01.2", "1.2", 0},
      {"1.0.0-RC1", "1.0.0-rc1", -1},
      {" V2.0 ", "1.99.99", 1},
      {"1.2.x", "1.0", std::nullopt},
      {"", "1.0", std::nullopt},
      {"v", "1.0", std::nullopt},
      {"1..2", "1.0", std::nullopt},
      {"-rc1", "1.0", std::nullopt},
      {"99999999999999999999", "1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result: 1.10 against 1.9 gives 1, the reverse -1.
    // Rows that want nullopt skip this, since an empty optional must not be dereferenced.
    if (c.want) {
      EXPECT_EQ(updater::CompareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
}

}  // namespace
