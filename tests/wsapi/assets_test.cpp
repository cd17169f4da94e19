// The build step that embeds a folder's files: each file comes back byte for
// byte by its path below the folder, and nothing else is found.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace embedtest {
std::optional<std::string_view> File(std::string_view path);
}

namespace {

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::filesystem::path(EMBED_DIR) / rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedFiles, EveryFileComesBackByteForByte) {
  for (const char* rel : {"plain.txt", "sub/bytes.bin", "sub/noise.bin", "sub/empty.css"}) {
    SCOPED_TRACE(rel);
    auto f = embedtest::File(rel);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(std::string(*f), ReadSource(rel));
  }
  EXPECT_EQ(embedtest::File("sub/bytes.bin")->size(), 9u);  // the NUL inside counts
  EXPECT_TRUE(embedtest::File("sub/empty.css")->empty());
}

TEST(EmbeddedFiles, OnlyExactPathsBelowTheFolderAreFound) {
  for (const char* path : {"", "sub", "sub/", "/plain.txt", "./plain.txt", "sub/../plain.txt", "PLAIN.TXT",
                           "embedded/plain.txt", "missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(embedtest::File(path).has_value());
  }
}

}  // namespace
