/*
 * Checks where the desktop program keeps its data and how it names downloads. Directory lookups
 * get their variables from a fixed map, so the machine's own HOME and XDG settings have no
 * influence. The bundle and download tests build small trees in a temporary directory and look at
 * the path returned after each change.
 */
#include "desktop/app_dirs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "desktop/downloads.hpp"
#include "tests/desktop/env_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using velk::testing::env_of;

TEST(AppDirs, XdgDirectoriesElseTheHomeDefaults) {
  const auto home = env_of({{"HOME", "/home/e"}});
  EXPECT_EQ(velk::desktop::data_dir(home, "app.id"), fs::path("/home/e/.local/share/app.id"));
  EXPECT_EQ(velk::desktop::config_dir(home, "app.id"), fs::path("/home/e/.config/app.id"));
  // An XDG value replaces the whole default base, ".local/share" or ".config" included, and the
  // application id is still appended.
  const auto xdg = env_of({{"HOME", "/home/e"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}});
  EXPECT_EQ(velk::desktop::data_dir(xdg, "app.id"), fs::path("/d/app.id"));
  EXPECT_EQ(velk::desktop::config_dir(xdg, "app.id"), fs::path("/c/app.id"));
  // Relative XDG values are ignored; without HOME there is no directory.
  const auto relative = env_of({{"HOME", "/home/e"}, {"XDG_DATA_HOME", "rel"}});
  EXPECT_EQ(velk::desktop::data_dir(relative, "app.id"), fs::path("/home/e/.local/share/app.id"));
  EXPECT_EQ(velk::desktop::data_dir(env_of({}), "app.id"), std::nullopt);
  // An empty HOME counts as none; otherwise the result would be a relative path.
  EXPECT_EQ(velk::desktop::config_dir(env_of({{"HOME", ""}}), "app.id"), std::nullopt);
}

TEST(AppDirs, OnlyABundleWithClientFilesMovesTheWorkingDirectory) {
  velk::testing::TempDir dir;
  const fs::path exe = dir.path() / "Velk.app" / "Contents" / "MacOS" / "velk";
  fs::create_directories(exe.parent_path());
  EXPECT_EQ(velk::desktop::bundle_resources(exe), std::nullopt);
  // Resources alone is not enough: the path is returned only once "static" exists inside it.
  fs::create_directories(dir.path() / "Velk.app" / "Contents" / "Resources");
  EXPECT_EQ(velk::desktop::bundle_resources(exe), std::nullopt);
  fs::create_directories(dir.path() / "Velk.app" / "Contents" / "Resources" / "static");
  EXPECT_EQ(velk::desktop::bundle_resources(exe), dir.path() / "Velk.app" / "Contents" / "Resources");
}

TEST(Downloads, SuggestedNamesCannotLeaveTheDirectoryOrHide) {
  struct Case {
    std::string suggested, name;
  };
  // Only the part after the last slash or backslash counts. Leading dots and white space then go,
  // so "../../.bashrc" becomes "bashrc"; control characters are dropped, and a name with nothing
  // left becomes "fichier".
  const Case cases[] = {
      {"emargement 2026-W03.pdf", "emargement 2026-W03.pdf"},
      {"../../.bashrc", "bashrc"},
      {"a/b\\c.xlsx", "c.xlsx"},
      {"  ..  ", "fichier"},
      {". .profile", "profile"},
      {".\u00a0. .", "fichier"},
      {"", "fichier"},
      {"x\n\ty.pdf", "xy.pdf"},
      {"feuille é.pdf", "feuille é.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::desktop::safe_file_name(c.suggested), c.name) << c.suggested;
}

TEST(Downloads, ATakenNameGetsANumber) {
  velk::testing::TempDir dir;
  fs::create_directories(dir.path());
  EXPECT_EQ(velk::desktop::free_destination(dir.path(), "f.pdf"), dir.path() / "f.pdf");
  // The temporary streams close at the end of their statements, so both files exist before the
  // next call, which passes over (1) to reach (2).
  std::ofstream(dir.path() / "f.pdf") << "x";
  std::ofstream(dir.path() / "f (1).pdf") << "x";
  EXPECT_EQ(velk::desktop::free_destination(dir.path(), "f.pdf"), dir.path() / "f (2).pdf");
}

}  // namespace
