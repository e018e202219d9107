/*
 * Covers the two halves of private file writing: the naming of temporaries, which must be unique
 * yet lead back to their stem, and replace(), which must leave just the finished target with the
 * requested mode. The naming part is pure string work; the replace part uses a real temporary
 * folder.
 */
#include "src/support/private_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velk::support::private_file::replace;
using velk::support::private_file::temporary_name;
using velk::support::private_file::temporary_stem;

TEST(PrivateFile, TemporaryNamesAreUniqueAndTellTheirStem) {
  const std::string a = temporary_name("session-x");
  EXPECT_NE(a, temporary_name("session-x"));
  EXPECT_EQ(temporary_stem(a), "session-x");
  // A name must end in ".tmp"; a dot and exactly 16 lower-case hex digits before that are dropped
  // too. Otherwise all that precedes ".tmp" is the stem, as for ".0123456789abcdef.tmp", where
  // dropping the digits would leave nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"seal-key.tmp", "seal-key"},                       // the older, fixed name
      {"seal-key.0123456789abcdef.tmp", "seal-key"},
      {"session-a.b.0123456789abcdef.tmp", "session-a.b"},
      {"seal-key.0123456789ABCDEF.tmp", "seal-key.0123456789ABCDEF"},  // not ours: upper case
      {"seal-key.0123456789abcde.tmp", "seal-key.0123456789abcde"},    // 15 digits
      {".0123456789abcdef.tmp", ".0123456789abcdef"},
      {".tmp", std::nullopt},
      {"seal-key", std::nullopt},
      {"seal-key.tmp.bak", std::nullopt},
  };
  for (const auto& [name, stem] : cases) {
    const auto got = temporary_stem(name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, stem) << name;
  }
}

TEST(PrivateFile, ReplacesTheTargetWholeAndLeavesNoTemporary) {
  velk::testing::TempDir dir;
  fs::create_directories(dir.path());
  const fs::path target = dir.path() / "seal-key";
  // Longer on purpose: writing "new" over it in place without truncating would leave "new content,
  // longer than the new".
  std::ofstream(target) << "old content, longer than the new";
  ASSERT_TRUE(replace(target, "new", 0600).ok());
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means the target alone, with no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A folder that is not there: the system's error, nothing written.
  auto missing = replace(dir.path() / "no-such" / "seal-key", "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
