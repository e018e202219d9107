// The client files shipped under static/: present, and the manifest as
// the installed application shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "src/app/service_worker.hpp"

namespace {

// Found from the fixtures directory, two levels up, so these tests read the files of the source
// tree and not the copies built into the program.
std::filesystem::path static_dir() { return std::filesystem::path(VELK_FIXTURES) / ".." / ".." / "static"; }

// Reads in binary, which keeps line ends and image bytes as they are. A file that cannot be opened
// gives an empty text, so the comparison in the caller fails.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StaticClientFiles, EveryFileThePagesLoadIsThere) {
  for (const char* name : {"csrf.js", "analytics.js", "perf.js", "session-ping.js", "style.css", "manifest.json",
                           "icons/icon-192.png", "icons/icon-512.png", "login-bg.png", "sw.js"}) {
    const auto path = static_dir() / name;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << name;
    EXPECT_GT(std::filesystem::file_size(path), 0u) << name;
  }
  for (const char* png : {"icons/icon-192.png", "icons/icon-512.png", "login-bg.png"}) {
    // The eight bytes that open every PNG. Their line ends show up a file that was converted as
    // text, and a file shorter than eight bytes fails as well.
    EXPECT_EQ(read(static_dir() / png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
  }
}

TEST(StaticClientFiles, ServiceWorkerCopyIsTheServedOne) {
  // The copy on disk and the script in the program have to be changed together.
  EXPECT_EQ(read(static_dir() / "sw.js"), velk::service_worker::script());
}

TEST(StaticClientFiles, ManifestDescribesTheInstalledApplication) {
  const auto manifest = velk_core::json::parse(read(static_dir() / "manifest.json"));
  ASSERT_TRUE(manifest.ok());
  const auto& m = *manifest;
  EXPECT_EQ(m["name"], "VELK — Brenvor");
  EXPECT_EQ(m["short_name"], "VELK");
  EXPECT_EQ(m["description"], "Emploi du temps et notes Brenvor");
  EXPECT_EQ(m["scope"], "/");
  EXPECT_EQ(m["start_url"], "/");
  EXPECT_EQ(m["display"], "standalone");
  EXPECT_EQ(m["background_color"], "#eeeeee");
  EXPECT_EQ(m["theme_color"], "#009688");
  // Stops the test on another count, since both entries are read by index below.
  ASSERT_EQ(m["icons"].size(), 2u);
  EXPECT_EQ(m["icons"][0]["src"], "/static/icons/icon-192.png");
  EXPECT_EQ(m["icons"][0]["sizes"], "192x192");
  EXPECT_EQ(m["icons"][1]["src"], "/static/icons/icon-512.png");
  EXPECT_EQ(m["icons"][1]["sizes"], "512x512");
  for (const auto& icon : m["icons"]) EXPECT_EQ(icon["type"], "image/png");
}

}  // namespace
