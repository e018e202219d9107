/*
 * Calls the handler that serve_files builds over a small table held in memory, with no socket and
 * no router in between. Paths therefore reach it exactly as written, escapes included, and its own
 * decoding and lookup are what is tested. One test asks for names that are in the table and checks
 * type, caching and body; the other asks for paths that must all end in the same empty 404.
 */
#include "src/app/static_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fakes/run.hpp"

namespace {

using velk::static_files::File;

// The length is given because the text holds a NUL: counted by itself it would stop after 4
// characters, while the 4, the NUL and the line end make 7.
constexpr std::string_view kPng("\x89PNG\0\r\n", 7);

constexpr std::array<File, 7> kFiles = {{
    {"a b.txt", "spaced"},
    {"app.js", "1;"},
    {"blob", "?"},
    {"icons/icon-192.png", kPng},
    {"icons/logo.SVG", "<svg/>"},
    {"style.css", "body{}"},
    {"v1.2/notes", "dotted folder"},
}};

struct StaticFilesTest : ::testing::Test {
  boost::asio::io_context io;

  velk::web::Response get(const std::string& path) {
    // A new handler for each request, so nothing carries over from one path to the next. It stays
    // in scope until the run has ended.
    auto handler = velk::static_files::serve_files(kFiles, "/static/");
    velk::web::Request request;
    request.method = "GET";
    request.target = request.path = path;
    auto task = handler(std::move(request));
    return velk::fakes::run(io, std::move(task));
  }
};

TEST_F(StaticFilesTest, ServesFilesWithTheirTypes) {
  const std::vector<std::tuple<std::string, std::string, std::string_view>> cases = {
      {"/static/style.css", "text/css; charset=utf-8", "body{}"},
      {"/static/app.js", "application/javascript", "1;"},
      {"/static/icons/icon-192.png", "image/png", kPng},  // a NUL inside is kept
      {"/static/icons/logo.SVG", "image/svg+xml", "<svg/>"},
      {"/static/a%20b.txt", "text/plain; charset=utf-8", "spaced"},
      {"/static/blob", "application/octet-stream", "?"},
      {"/static/v1.2/notes", "application/octet-stream", "dotted folder"},  // the folder's dot is no extension
  };
  for (const auto& [path, type, body] : cases) {
    const auto res = get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header("content-type"), type) << path;
    EXPECT_EQ(res.header("cache-control"), "public, max-age=604800") << path;
    EXPECT_EQ(res.body, body) << path;
  }
}

TEST_F(StaticFilesTest, RefusesAnythingButAPlainFileName) {
  for (const std::string path : {
           "/static/missing.css",
           "/static/",
           "/static/icons",
           "/static/icons/",
           "/static/../secret.txt",
           "/static/%2e%2e/secret.txt",
           "/static/icons/../style.css",
           "/static/icons/..%2f..%2fsecret.txt",
           "/static/icons%2Ficon-192.png",  // an escaped "/" is no folder step, even to a file that exists
           "/static/./style.css",
           "/static//style.css",
           "/static/icons\\icon-192.png",
           "/static/icons%5Cicon-192.png",
           "/static/style.css%00.png",
           "/static/STYLE.CSS",
           "/static/%252e%252e/secret.txt",  // decoded once: a name, not a step up
           "/staticstyle.css",
       }) {
    const auto res = get(path);
    // Whatever the reason for the refusal, the answer is that of a missing file, with the same
    // caching, so it does not tell an escape attempt from a wrong name.
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "") << path;
    EXPECT_EQ(res.header("cache-control"), "public, max-age=604800") << path;
  }
}

}  // namespace
