// The includes of core/, src/ and desktop/ run down the floors the README's
// layout section lists, and folders of one floor include each other one way
// only. The floor order is read from the README itself ("Floors, bottom to
// top:" followed by folders separated by "<", folders of one floor by ","),
// so the README and this check cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Folder (as written in the README, without the trailing '/') to its floor.
using Floors = std::map<std::string, int>;

// Cuts the list at each '<' and gives the folders of one piece the same number, from 0 up: `core/`
// < `src/http/`, `src/web/` gives core 0, src/http 1 and src/web 1. A missing marker and a list
// without folders both give nullopt, so a caller never gets an empty map.
std::optional<Floors> read_floors(const std::string& readme) {
  const std::string marker = "Floors, bottom to top:";
  const auto at = readme.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // The list runs to the end of its paragraph (the first blank line).
  auto end = readme.find("\n\n", at);
  if (end == std::string::npos) end = readme.size();
  const std::string list = readme.substr(at + marker.size(), end - at - marker.size());
  Floors floors;
  int floor = 0;
  std::string::size_type from = 0;
  // The bound is inclusive because substr at exactly size() is valid and gives an empty piece; the
  // last piece sets from to size() + 1, which ends the loop.
  while (from <= list.size()) {
    auto to = list.find('<', from);
    if (to == std::string::npos) to = list.size();
    const std::string level = list.substr(from, to - from);
    // The lazy group leaves a trailing slash to the optional part, so `src/web/` is stored as
    // src/web, the form folder_of compares with.
    static const std::regex folder_re("`([a-z_/]+?)/?`");
    bool any = false;
    for (auto it = std::sregex_iterator(level.begin(), level.end(), folder_re); it != std::sregex_iterator(); ++it) {
      floors[(*it)[1].str()] = floor;
      any = true;
    }
    // A piece that names no folder takes no number, so the floors stay consecutive.
    if (any) ++floor;
    from = to + 1;
  }
  if (floors.empty()) return std::nullopt;
  return floors;
}

// The listed folder holding `path` (relative to the root): the longest
// listed prefix, so that "src/routes/pages/x.cpp" belongs to "src/routes".
std::optional<std::string> folder_of(const Floors& floors, const std::string& path) {
  std::optional<std::string> best;
  for (const auto& [folder, floor] : floors) {
    // The slash after the prefix is required, or "src/webhooks/x.cpp" would count as part of
    // "src/web".
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
      if (!best || folder.size() > best->size()) best = folder;
    }
  }
  return best;
}

// The two folders are keys of the floors, not the files' own directories: an include in
// src/routes/pages/shell.cpp has src/routes as its from_folder.
struct Include {
  std::string file;  // relative to the root
  int line = 0;
  std::string from_folder, to_folder;
};

// Every fault found, one line each, naming the file and line.
std::vector<std::string> check_tree(const fs::path& root, const Floors& floors) {
  std::vector<std::string> faults;
  // Kept until the walk ends, since such an include is a fault only when another one goes the
  // opposite way.
  std::vector<Include> across;  // includes between two listed folders of one floor
  // Only the quoted form at the start of a line matches, so <vector> and an include behind "//"
  // are passed over.
  static const std::regex include_re(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const char* top : {"core", "src", "desktop"}) {
    // The directory iterator throws on a missing folder, and a tree may lack one of the three.
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".in") continue;
      // generic_string puts '/' between the parts on every platform, as the README's folders have
      // it.
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      const auto from = folder_of(floors, rel);
      // Without a floor of its own the file has nothing to compare its includes with, so they are
      // not read.
      if (!from) {
        faults.push_back(rel + ": in no folder of the README's floors");
        continue;
      }
      std::ifstream in(entry.path());
      std::string text;
      int line = 0;
      while (std::getline(in, text)) {
        ++line;
        std::smatch m;
        if (!std::regex_search(text, m, include_re)) continue;
        const std::string target = m[1].str();
        const auto to = folder_of(floors, target);
        if (!to || *to == *from) continue;  // generated headers, same folder
        // at() cannot throw here, as folder_of returns only keys of this map.
        const int f = floors.at(*from), t = floors.at(*to);
        if (t > f) {
          faults.push_back(rel + ":" + std::to_string(line) + ": " + *from + " includes " + target + ", a floor above it");
        } else if (t == f) {
          across.push_back({rel, line, *from, *to});
        }
      }
    }
  }
  // Folders of one floor: the first include found each way names the circle.
  std::map<std::pair<std::string, std::string>, const Include*> first;
  // emplace keeps the entry already there, hence the first include each way. The pointers stay
  // valid because across no longer grows.
  for (const auto& inc : across) first.emplace(std::make_pair(inc.from_folder, inc.to_folder), &inc);
  for (const auto& [pair, inc] : first) {
    const auto back = first.find({pair.second, pair.first});
    // A circle is met twice, once from each side; the comparison reports it only from the folder
    // that sorts first.
    if (back != first.end() && pair.first < pair.second) {
      faults.push_back(inc->file + ":" + std::to_string(inc->line) + " and " + back->second->file + ":" +
                       std::to_string(back->second->line) + ": " + pair.first + " and " + pair.second +
                       " include each other");
    }
  }
  // Directory order is unspecified, so sorting gives the tests a fixed order to compare.
  std::sort(faults.begin(), faults.end());
  return faults;
}

// A file that cannot be opened reads as empty text, in which read_floors then finds no list.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is written out before
  // check_tree reads it.
  std::ofstream(p) << text;
}

// The list wraps over a line to show that a single newline does not end it, and `other/` stands
// after the blank line, where it must not be read.
const char kSampleReadme[] =
    "# Sample\n\nFloors, bottom to top: `core/` < `src/support/` <\n`src/http/`, `src/web/` < `src/routes/` < "
    "`src/app/` < `desktop/`.\n\nMore text < `other/`.\n";

// Each test starts from a small tree without faults and adds its own files, so whatever check_tree
// reports comes from those.
class PlantedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name in the path keeps the tests of this fixture out of each other's trees.
    root_ = fs::temp_directory_path() / ("velk-floors-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run cut short before TearDown can leave files behind, which would add faults of their own.
    fs::remove_all(root_);
    write_file(root_ / "core/text.hpp", "#pragma once\n");
    write_file(root_ / "src/support/log.hpp", "#include \"core/text.hpp\"\n");
    write_file(root_ / "src/web/server.hpp", "#include \"src/support/log.hpp\"\n#include <vector>\n");
    // week.hpp is never planted: an included path is judged by its text alone and need not exist.
    write_file(root_ / "src/routes/pages/shell.cpp", "#include \"src/routes/week.hpp\"\n#include \"src/web/server.hpp\"\n");
    write_file(root_ / "src/app/router.cpp", "#include \"src/routes/pages/shell.hpp\"\n#include \"generated/t.hpp\"\n");
    write_file(root_ / "desktop/main.cpp", "#include \"src/app/router.hpp\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Dereferenced unchecked, so the sample must keep its marker and at least one folder.
  Floors floors() const { return *read_floors(kSampleReadme); }
  fs::path root_;
};

}  // namespace

TEST(IncludeFloors, ReadmeListsFloorsBottomToTop) {
  const auto floors = read_floors(kSampleReadme);
  ASSERT_TRUE(floors);
  EXPECT_EQ(*floors, (Floors{{"core", 0}, {"src/support", 1}, {"src/http", 2}, {"src/web", 2}, {"src/routes", 3},
                             {"src/app", 4}, {"desktop", 5}}));
  EXPECT_FALSE(read_floors("# No floors here\n"));
}

TEST(IncludeFloors, TheTreeRunsDownTheReadmesFloors) {
  const fs::path root = VELK_SOURCE_DIR;
  const auto floors = read_floors(read_file(root / "README.md"));
  ASSERT_TRUE(floors) << "README.md has no \"Floors, bottom to top:\" list";
  // Makes sure the real list was parsed from its lowest floor to its highest before the tree is
  // judged by it.
  for (const char* folder : {"core", "src/support", "src/app", "desktop"}) EXPECT_TRUE(floors->count(folder)) << folder;
  const auto faults = check_tree(root, *floors);
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

TEST_F(PlantedTree, DownwardIncludesPass) { EXPECT_TRUE(check_tree(root_, floors()).empty()); }

TEST_F(PlantedTree, AnUpwardIncludeIsNamedWithItsLine) {
  // The system include and the blank line count as lines, hence the 3 expected below.
  write_file(root_ / "src/web/server.cpp", "#include <string>\n\n#include \"src/routes/pages/shell.hpp\"\n");
  EXPECT_EQ(check_tree(root_, floors()),
            std::vector<std::string>{
                "src/web/server.cpp:3: src/web includes src/routes/pages/shell.hpp, a floor above it"});
}

TEST_F(PlantedTree, AnIncludeOfTheCompositionRootFromBelowIsNamed) {
  write_file(root_ / "src/routes/ping.cpp", "#include \"src/app/router.hpp\"\n");
  const auto faults = check_tree(root_, floors());
  // Stops the test here on an empty result, before faults[0] is read.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("src/routes/ping.cpp:1"), std::string::npos) << faults[0];
}

TEST_F(PlantedTree, FoldersOfOneFloorIncludingEachOtherAreACircle) {
  write_file(root_ / "src/http/client.cpp", "#include \"src/web/server.hpp\"\n");
  EXPECT_TRUE(check_tree(root_, floors()).empty()) << "one way is allowed";
  write_file(root_ / "src/web/message.cpp", "#include \"core/text.hpp\"\n#include \"src/http/client.hpp\"\n");
  EXPECT_EQ(check_tree(root_, floors()),
            std::vector<std::string>{"src/http/client.cpp:1 and src/web/message.cpp:2: src/http and src/web include "
                                     "each other"});
}

TEST_F(PlantedTree, AFileOutsideEveryFloorIsNamed) {
  // The file has no includes; its place alone is the fault, as neither src nor src/stray is
  // listed.
  write_file(root_ / "src/stray/thing.cpp", "\n");
  EXPECT_EQ(check_tree(root_, floors()), std::vector<std::string>{"src/stray/thing.cpp: in no folder of the README's floors"});
}
