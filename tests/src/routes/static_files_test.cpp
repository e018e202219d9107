/*
 * Checks how compiled-in files are answered, using a small table of files in place of the real
 * one. The fixture builds a request, passes it to a handler and runs the resulting coroutine to
 * its end on its own loop. To test compression, the same layer is put over two handlers, one
 * serving the table and one copying the body afresh, and their answers must match. The service
 * worker route is called without that layer, so any coding seen there is its own.
 */
#include "src/routes/static_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "src/routes/service_worker.hpp"
#include "src/middleware/around.hpp"
#include "src/middleware/compression.hpp"
#include "src/web/coding.hpp"
#include "tests/fakes/run.hpp"

namespace {

using velk::routes::static_files::File;

// The length is given because the text holds a NUL: measured as a C string it would end after 4
// bytes instead of 7.
constexpr std::string_view kPng("\x89PNG\0\r\n", 7);

// Repetitive enough to shrink when coded, unlike the few bytes of the other entries.
constexpr std::string_view kBigCss =
    "body{margin:0;padding:0}\n.card{border:1px solid #ccc;border-radius:4px}\n"
    ".card h2{font-size:1.2em;margin:0 0 .5em}\n.card p{color:#333;line-height:1.4}\n";

// The entries cover different cases: a space in the name, no extension, a NUL in the content, an
// upper-case extension, and a dot in the folder but not in the file name.
constexpr std::array<File, 8> kFiles = {{
    {"a b.txt", "spaced"},
    {"app.js", "1;"},
    {"blob", "?"},
    {"big.css", kBigCss},
    {"icons/icon-192.png", kPng},
    {"icons/logo.SVG", "<svg/>"},
    {"style.css", "body{}"},
    {"v1.2/notes", "dotted folder"},
}};

// The compression layer over `inner`, for a request of its own.
boost::asio::awaitable<velk::web::Response> compressed(velk::web::Handler inner, velk::web::Request request) {
  // The handler and the request are taken by value, so they live in the coroutine's frame for as
  // long as the layer works on them.
  const velk::web::Middleware layer = velk::middleware::around(velk::middleware::compression::Compression{});
  // As the router hands the request on: moved into the handler.
  velk::web::Next next = [inner = std::move(inner)](velk::web::Request& r) { return inner(std::move(r)); };
  // The layer gets the request by reference and next moves it away, so whatever the layer needs
  // from it, such as Accept-Encoding, has to be read before next is called.
  auto task = layer(request, std::move(next));
  co_return co_await std::move(task);
}

struct StaticFilesTest : ::testing::Test {
  boost::asio::io_context io;

  // Serves the small table without the compression layer, so the content comes back as it stands.
  velk::web::Response get(const std::string& path) { return call(velk::routes::static_files::serve_files(kFiles, "/static/"), "GET", path); }

  velk::web::Response call(const velk::web::Handler& handler, std::string method, const std::string& path,
                           std::string accept_encoding = "") {
    velk::web::Request request;
    request.method = std::move(method);
    // The path is passed on undecoded, so the escapes in the tests below reach the handler as
    // written.
    request.target = request.path = path;
    // An empty argument means no header at all, which is not the same as a header with an empty
    // value.
    if (!accept_encoding.empty()) request.headers.emplace_back("Accept-Encoding", accept_encoding);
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
    // The type follows from the extension, whatever its case: ".SVG" is found as a picture. A name
    // without an extension falls back to application/octet-stream.
    const auto res = get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header("content-type"), type) << path;
    // 604800 seconds is seven days, 7 times 86400.
    EXPECT_EQ(res.header("cache-control"), "public, max-age=604800") << path;
    EXPECT_EQ(res.payload(), body) << path;
  }
}

TEST_F(StaticFilesTest, RefusesAnythingButAPlainFileName) {
  // Escaped and plain forms both count. "%2e%2e" decodes to "..", whereas "%252e" decodes to the
  // text "%2e" and is then just an unknown name. STYLE.CSS fails because names are matched with
  // their case, although extensions are not.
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
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.payload(), "") << path;
    // A refusal carries the same cache header as a file, so a cache may keep the 404 for a week as
    // well.
    EXPECT_EQ(res.header("cache-control"), "public, max-age=604800") << path;
  }
}

// The coded copies kept per file must give, through the compression
// layer, the very answer the layer gives when it codes a copy of the body
// itself: same status, headers in the same order, same bytes.
TEST_F(StaticFilesTest, CodedCopiesAnswerAsTheLayerWould) {
  // Built once for the whole test, so later requests can meet coded copies that earlier ones left
  // behind.
  const auto served = velk::routes::static_files::serve_files(kFiles, "/static/");
  const auto shared = [&](velk::web::Request r) { return compressed(served, std::move(r)); };
  // The old way: a fresh copy of the body, coded by the layer.
  const velk::web::Handler copying = [](velk::web::Request) -> boost::asio::awaitable<velk::web::Response> {
    velk::web::Response res;
    // The headers are set in the order the file handler uses, because the comparison below
    // includes their order.
    res.set_header("content-type", "text/css; charset=utf-8");
    res.set_header("cache-control", "public, max-age=604800");
    res.body = std::string(kBigCss);
    co_return res;
  };
  const auto copied = [&](velk::web::Request r) { return compressed(copying, std::move(r)); };
  // HEAD goes through the same comparison, so its headers must also match what the layer produces
  // for a copied body.
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string accept : {"", "gzip", "x-gzip", "deflate", "br", "zstd", "gzip, br;q=0.5", "*", "zstd;q=0",
                                      "identity", "gzip;q=garbled"}) {
      const auto got = call(shared, method, "/static/big.css", accept);
      // The copying handler ignores the path and always gives the big style sheet, so both sides
      // must ask for that file.
      const auto want = call(copied, method, "/static/big.css", accept);
      const std::string what = method + " [" + accept + "]";
      EXPECT_EQ(got.status, 200) << what;
      EXPECT_EQ(got.headers, want.headers) << what;
      EXPECT_EQ(got.payload(), want.payload()) << what;
      // Equal answers could both be uncoded, so for seven of the eleven values the coding itself
      // is required. The other four, which are no header, identity, a refused zstd and an
      // unreadable weight, rest on the comparison alone.
      if (method == "GET" && !accept.empty() && accept != "identity" && accept != "zstd;q=0" &&
          accept != "gzip;q=garbled") {
        EXPECT_TRUE(got.header("content-encoding").has_value()) << what;
        EXPECT_NE(got.payload(), kBigCss) << what;
      }
    }
  }
  // A picture and a body too short to gain anything go out as they are.
  for (const std::string path : {"/static/icons/icon-192.png", "/static/style.css"}) {
    const auto got = call(shared, "GET", path, "gzip");
    EXPECT_FALSE(got.has_header("content-encoding")) << path;
    // The answer does not depend on Accept-Encoding here, so caches need no Vary header to tell
    // variants apart.
    EXPECT_FALSE(got.has_header("vary")) << path;
  }
}

TEST_F(StaticFilesTest, ServiceWorkerScriptIsCodedAsNegotiated) {
  // The route's function is used directly as the handler, with no compression layer around it.
  const velk::web::Handler worker = &velk::routes::service_worker::serve;
  const auto plain = call(worker, "GET", "/sw.js");
  EXPECT_EQ(plain.payload(), velk::routes::service_worker::script());
  EXPECT_FALSE(plain.has_header("cache-control"));
  const auto coded = call(worker, "GET", "/sw.js", "br");
  EXPECT_EQ(coded.header("content-encoding"), "br");
  // Encoding the same script directly must give the same bytes, so the route has to use this
  // encoder with the same settings.
  EXPECT_EQ(coded.payload(), velk::web::coding::encode(velk::web::coding::Coding::Br, velk::routes::service_worker::script()));
}

}  // namespace
