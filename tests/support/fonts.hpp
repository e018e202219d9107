// The fonts a page test lays its pages out with. A layout that holds with a
// bare machine's fallback fonts may not hold on a student's desktop, where
// Liberation stands in for the Arial the style sheet names and lines wrap
// elsewhere; a layout test runs its pages under each set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velk::testing {

struct FontSet {
  std::string name;  // a test's name ("Desktop"), a screenshot's suffix
  std::vector<std::string> folders;
};
inline void PrintTo(const FontSet& set, std::ostream* out) { *out << set.name; }

// A Debian desktop's fonts (scripts/setup installs them), and a bare
// machine's: DejaVu alone. Emoji in colour in both.
inline const std::vector<FontSet>& font_sets() {
  static const std::vector<FontSet> sets = {
      {"Desktop", {"/usr/share/fonts/truetype/liberation2", "/usr/share/fonts/truetype/dejavu",
                         "/usr/share/fonts/truetype/noto"}},
      {"Bare", {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/noto"}},
  };
  return sets;
}

// The environment that gives a browser only the set's fonts: a fontconfig
// file written under `dir`, with the system's own rules (aliases, hinting)
// and caches. A folder of the set that is missing fails the test.
inline std::pair<std::string, std::string> only_fonts(const FontSet& set, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "fontconfig-cache");
  const auto file = dir / "fonts.conf";
  std::ofstream out(file);
  out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
  for (const auto& folder : set.folders) {
    if (!std::filesystem::is_directory(folder)) ADD_FAILURE() << folder << " is missing: scripts/setup installs it";
    out << "  <dir>" << folder << "</dir>\n";
  }
  out << "  <cachedir>/var/cache/fontconfig</cachedir>\n  <cachedir>" << (dir / "fontconfig-cache").string()
      << "</cachedir>\n  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n</fontconfig>\n";
  return {"FONTCONFIG_FILE", file.string()};
}

}  // namespace velk::testing
