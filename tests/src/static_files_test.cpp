/*
 * Drives the directory handler against a real tree in the temp folder, without a server. The
 * fixture lays out servable files under a root and, beside that root, files that must stay out of
 * reach; get() then turns a path into a request and runs the handler's task to its response. The
 * tests pin down types, refusals and the size limit.
 */
#include "src/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fakes/run.hpp"

namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first. The stream is a temporary, so the text is flushed and the
// file closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct StaticFilesTest : ::testing::Test {
  boost::asio::io_context io;
  // The process id keeps test processes running at the same time out of each other's trees.
  fs::path base = fs::temp_directory_path() / ("velk-static-" + std::to_string(::getpid()));
  fs::path root = base / "static";

  void SetUp() override {
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(base);
    write(root / "style.css", "body{}");
    write(root / "app.js", "1;");
    write(root / "icons" / "icon-192.png", "\x89PNG");
    // The upper-case extension checks that the type lookup ignores case.
    write(root / "icons" / "logo.SVG", "<svg/>");
    write(root / "a b.txt", "spaced");
    write(root / "blob", "?");
    write(base / "secret.txt", "secret");
    // Shares the root's name as a prefix, so comparing paths as plain strings would take it for a
    // file below the root.
    write(base / "static-other" / "x.css", "other");
    fs::create_directory_symlink(base, root / "up");
    fs::create_symlink(base / "secret.txt", root / "leak.txt");
  }
  // remove_all deletes symlinks without following them, so the "up" link back to base causes no
  // loop.
  void TearDown() override { fs::remove_all(base); }

  velk::web::Response get(const std::string& path) {
    auto handler = velk::static_files::serve_directory(root, "/static/");
    velk::web::Request request;
    request.method = "GET";
    // Both fields get the path still percent-encoded, which leaves the decoding to the handler.
    request.target = request.path = path;
    auto task = handler(std::move(request));
    return velk::fakes::run(io, std::move(task));
  }
};

TEST_F(StaticFilesTest, ServesFilesWithTheirTypes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/static/style.css", "text/css; charset=utf-8", "body{}"},
      {"/static/app.js", "application/javascript", "1;"},
      {"/static/icons/icon-192.png", "image/png", "\x89PNG"},
      {"/static/icons/logo.SVG", "image/svg+xml", "<svg/>"},
      {"/static/a%20b.txt", "text/plain; charset=utf-8", "spaced"},
      {"/static/blob", "application/octet-stream", "?"},
  };
  for (const auto& [path, type, body] : cases) {
    const auto res = get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header("content-type"), type) << path;
    EXPECT_EQ(res.header("cache-control"), "public, max-age=604800") << path;
    EXPECT_EQ(res.body, body) << path;
  }
}

// Some of these paths would name an existing file if normalised or decoded loosely:
// "/static//style.css", or "icons%2Ficon-192.png" with its encoded slash. They must still answer
// 404, with an empty body and the same one-week cache header (7 * 86400 = 604800 seconds) as a
// hit.
TEST_F(StaticFilesTest, RefusesAnythingButAPlainFileBelowTheRoot) {
  for (const std::string path : {
           "/static/missing.css",
           "/static/",
           "/static/icons",
           "/static/icons/",
           "/static/../secret.txt",
           "/static/%2e%2e/secret.txt",
           "/static/icons/..%2f..%2fsecret.txt",
           "/static/icons%2Ficon-192.png",
           "/static/./style.css",
           "/static//style.css",
           "/static/icons\\icon-192.png",
           "/static/icons%5Cicon-192.png",
           "/static/style.css%00.png",
           "/static/up/secret.txt",   // a link out of the root
           "/static/leak.txt",
           "/static/..%2Fstatic-other/x.css",
           "/static/%252e%252e/secret.txt",  // decoded once: a name, not a step up
       }) {
    const auto res = get(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "") << path;
    EXPECT_EQ(res.header("cache-control"), "public, max-age=604800") << path;
  }
}

TEST_F(StaticFilesTest, AFileTooLargeToBeAClientFileIsNotRead) {
  // Sparse: no disk is spent, yet reading it whole would take 300 MB.
  write(root / "huge.js", "1;");
  // resize_file needs an existing file, hence the small write before it.
  fs::resize_file(root / "huge.js", 300ull * 1024 * 1024);
  const auto res = get("/static/huge.js");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
}

}  // namespace
