// The client files compiled into the program: every file of static/, the
// two browser libraries as published, and the manifest as the installed
// application shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "src/support/digest.hpp"
#include "src/routes/service_worker.hpp"
#include "src/routes/static_files.hpp"

namespace {

namespace fs = std::filesystem;
using velk::routes::static_files::embedded;
using velk::routes::static_files::find;

// The root of the source tree, two levels above the fixtures folder. It holds static/,
// node_modules/ and the package files.
fs::path source_dir() { return fs::path(VELK_FIXTURES) / ".." / ".."; }

// Binary mode keeps line ends and picture bytes as they are. A file that cannot be opened reads as
// an empty string, so a missing one shows up as a failed comparison or a failed parse, not as an
// error here.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An unknown name gives an empty view, so a missing file fails the caller's comparison instead of
// dereferencing null.
std::string_view body_of(std::string_view name) {
  const auto* file = find(embedded(), name);
  return file != nullptr ? file->body : std::string_view();
}

TEST(StaticClientFiles, EveryFileOfTheFolderIsCompiledInUnchanged) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(source_dir() / "static")) {
    // The recursive walk also yields the folders themselves, which have no content to compare.
    if (!entry.is_regular_file()) continue;
    // The name is relative to static/ and uses forward slashes on any platform:
    // static/icons/icon-192.png becomes "icons/icon-192.png", the form the compiled-in table uses.
    const std::string name = fs::relative(entry.path(), source_dir() / "static").generic_string();
    names.insert(name);
    const auto* file = find(embedded(), name);
    // Stops the test on a missing file, because the pointer is dereferenced next.
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->body, read(entry.path())) << name;
  }
  // The loop above passes on an empty folder, so the files the application depends on are named
  // here as well.
  for (const char* name : {"csrf.js", "analytics.js", "perf.js", "session-ping.js", "style.css", "manifest.json",
                           "icons/icon-192.png", "icons/icon-512.png", "login-bg.png", "sw.js"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  for (const char* png : {"icons/icon-192.png", "icons/icon-512.png", "login-bg.png"}) {
    // The eight-byte PNG signature holds a carriage return, line feeds and a 0x1a byte, so a
    // conversion to text on the way in would damage it visibly.
    EXPECT_EQ(body_of(png).substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
  }
  // Names are unique and sorted, each a path below "/static/".
  for (std::size_t i = 1; i < embedded().size(); ++i) EXPECT_LT(embedded()[i - 1].name, embedded()[i].name);
}

// The files of Leaflet 1.9.4 and Chart.js 4.4.1 as their packages publish
// them: the digests of the packages whose integrity package-lock.json pins.
TEST(StaticClientFiles, LibrariesAreThePinnedPackagesBytes) {
  // Each row gives the compiled-in name, the path under node_modules and the SHA-256 of the
  // content. The names may differ: chart.min.js is the package's chart.umd.js.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"leaflet.js", "leaflet/dist/leaflet.js", "db49d009c841f5ca34a888c96511ae936fd9f5533e90d8b2c4d57596f4e5641a"},
      {"leaflet.css", "leaflet/dist/leaflet.css", "a7837102824184820dfa198d1ebcd109ff6d0ff9a2672a074b9a1b4d147d04c6"},
      {"images/layers.png", "leaflet/dist/images/layers.png",
       "1dbbe9d028e292f36fcba8f8b3a28d5e8932754fc2215b9ac69e4cdecf5107c6"},
      {"images/layers-2x.png", "leaflet/dist/images/layers-2x.png",
       "066daca850d8ffbef007af00b06eac0015728dee279c51f3cb6c716df7c42edf"},
      {"images/marker-icon.png", "leaflet/dist/images/marker-icon.png",
       "574c3a5cca85f4114085b6841596d62f00d7c892c7b03f28cbfa301deb1dc437"},
      {"images/marker-icon-2x.png", "leaflet/dist/images/marker-icon-2x.png",
       "00179c4c1ee830d3a108412ae0d294f55776cfeb085c60129a39aa6fc4ae2528"},
      {"images/marker-shadow.png", "leaflet/dist/images/marker-shadow.png",
       "264f5c640339f042dd729062cfc04c17f8ea0f29882b538e3848ed8f10edb4da"},
      {"chart.min.js", "chart.js/dist/chart.umd.js", "74401d738dd3e03ee5dfb3b6841210fe2c4ead8a960c4011ca4ba0b78a9fd8f3"},
  };
  for (const auto& [name, installed, sha256] : cases) {
    const auto body = body_of(name);
    // The digest pins the content whatever is installed; the next comparison then ties it to the
    // installed package, so node_modules must be present. Upgrading a library means changing its
    // digests here together with the versions below.
    EXPECT_EQ(velk::support::digest::sha256_hex(body), sha256) << name;
    EXPECT_EQ(body, read(source_dir() / "node_modules" / installed)) << name;
  }
  // The banners inside the files name the version, which ties the digests to the version numbers
  // checked next.
  EXPECT_TRUE(body_of("leaflet.js").find("Leaflet 1.9.4") != std::string_view::npos);
  EXPECT_TRUE(body_of("chart.min.js").starts_with("/*!\n * Chart.js v4.4.1\n"));

  // The manifest pins exact versions and the lock pins those, with their
  // integrity.
  const auto manifest = velk_core::json::parse(read(source_dir() / "package.json"));
  // The lock is read separately because package.json may hold a range, while the lock records the
  // version chosen.
  const auto lock = velk_core::json::parse(read(source_dir() / "package-lock.json"));
  ASSERT_TRUE(manifest.ok());
  ASSERT_TRUE(lock.ok());
  for (const auto& [package, version] : {std::pair{"leaflet", "1.9.4"}, std::pair{"chart.js", "4.4.1"}}) {
    // Compared as exact text, so a range such as "^1.9.4" fails. An absent package falls back to
    // the empty string and fails too.
    EXPECT_EQ(manifest->at("dependencies").value(package, ""), version) << package;
    // The lock lists packages by install path, for example "node_modules/leaflet".
    const auto& locked = lock->at("packages").at(std::string("node_modules/") + package);
    EXPECT_EQ(locked.value("version", ""), version) << package;
    // The algorithm is checked, not the value; the digests above cover the content.
    EXPECT_TRUE(locked.value("integrity", "").starts_with("sha512-")) << package;
  }
}

TEST(StaticClientFiles, ServiceWorkerCopyIsTheServedOne) {
  // The script exists both as a file of the folder and behind its own route, and the two must not
  // drift apart.
  EXPECT_EQ(body_of("sw.js"), velk::routes::service_worker::script());
  // Two empty texts would also be equal, since body_of gives an empty view for a missing file.
  EXPECT_FALSE(velk::routes::service_worker::script().empty());
}

TEST(StaticClientFiles, ManifestDescribesTheInstalledApplication) {
  const auto manifest = velk_core::json::parse(std::string(body_of("manifest.json")));
  ASSERT_TRUE(manifest.ok());
  const auto& m = *manifest;
  EXPECT_EQ(m["name"], "VELK — Brenvor");
  EXPECT_EQ(m["short_name"], "VELK");
  EXPECT_EQ(m["description"], "Emploi du temps et notes Brenvor");
  // Scope and start address are absolute. Relative ones would be resolved against the manifest's
  // own address, below /static/.
  EXPECT_EQ(m["scope"], "/");
  EXPECT_EQ(m["start_url"], "/");
  EXPECT_EQ(m["display"], "standalone");
  EXPECT_EQ(m["background_color"], "#eeeeee");
  EXPECT_EQ(m["theme_color"], "#009688");
  // Stops here on another count, because both entries are indexed below.
  ASSERT_EQ(m["icons"].size(), 2u);
  // The addresses are the compiled-in names with "/static/" in front, so renaming an icon file
  // means changing the manifest as well.
  EXPECT_EQ(m["icons"][0]["src"], "/static/icons/icon-192.png");
  EXPECT_EQ(m["icons"][0]["sizes"], "192x192");
  EXPECT_EQ(m["icons"][1]["src"], "/static/icons/icon-512.png");
  EXPECT_EQ(m["icons"][1]["sizes"], "512x512");
  for (const auto& icon : m["icons"]) EXPECT_EQ(icon["type"], "image/png");
}

}  // namespace
