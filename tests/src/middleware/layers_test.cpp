// The pure parts of the layers: texts and negotiation.
#include <gtest/gtest.h>

#include "src/middleware/compression.hpp"
#include "src/middleware/csp.hpp"
#include "src/middleware/timing.hpp"

namespace {

using velk::compression::Coding;

TEST(ServerTiming, MillisecondsWithOneDecimal) {
  const std::pair<double, std::string_view> cases[] = {
      {12.34, "app;dur=12.3"}, {7.0, "app;dur=7.0"},   {0.0, "app;dur=0.0"},
      {0.04, "app;dur=0.0"},   {9.96, "app;dur=10.0"}, {1234.56, "app;dur=1234.6"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(velk::timing::server_timing_value(ms), text) << ms;
}

TEST(ServerTiming, CacheMarkReplacesAnEarlierOne) {
  velk::web::Response r = velk::web::text(200, "x");
  r.add_header("x-velk-cache", "hit");
  r = velk::timing::from_cache(std::move(r), false);
  EXPECT_EQ(r.header("x-velk-cache").value_or(""), "miss");
  int marks = 0;
  for (const auto& [k, v] : r.headers) marks += k == "x-velk-cache";
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(velk::timing::from_cache(std::move(r), true).header("x-velk-cache").value_or(""), "hit");
}

TEST(Compression, ChoosesTheMostPreferredCoding) {
  const std::pair<std::string_view, Coding> cases[] = {
      {"", Coding::Identity},
      {"identity", Coding::Identity},
      {"gzip", Coding::Gzip},
      {"GZIP", Coding::Gzip},
      {"x-gzip", Coding::Gzip},
      {"deflate, gzip", Coding::Gzip},
      {"gzip, deflate, br, zstd", Coding::Zstd},
      {"gzip;q=1.0, br;q=0.9", Coding::Gzip},
      {"gzip;q=0.5 , br ; q=0.8", Coding::Br},
      {"gzip;q=0", Coding::Identity},
      {"gzip;q=abc", Coding::Identity},
      {"gzip;q=2", Coding::Identity},
      {"*", Coding::Zstd},
      {"zstd;q=0, *;q=0.5", Coding::Br},
      {"compress, sdch", Coding::Identity},
  };
  for (auto [accept, coding] : cases) EXPECT_EQ(velk::compression::choose(accept), coding) << accept;
}

TEST(Compression, NegotiatesOverEveryAcceptEncodingHeader) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    Coding coding;
  };
  const std::vector<Case> cases = {
      {"GET", {}, Coding::Identity},
      {"GET", {{"host", "x"}}, Coding::Identity},
      {"GET", {{"Accept-Encoding", "gzip"}}, Coding::Gzip},
      {"GET", {{"ACCEPT-ENCODING", "br"}, {"host", "x"}}, Coding::Br},
      {"GET", {{"accept-encoding", "gzip;q=0.5"}, {"host", "x"}, {"accept-encoding", "br"}}, Coding::Br},
      {"GET", {{"accept-encoding", ""}, {"accept-encoding", "zstd"}}, Coding::Zstd},
      {"GET", {{"accept-encoding", "br;q=0.1"}, {"accept-encoding", "gzip;q=0.9"}, {"accept-encoding", "zstd;q=0"}},
       Coding::Gzip},
      {"GET", {{"accept-encoding", "*;q=0.5"}, {"accept-encoding", "zstd;q=0"}}, Coding::Br},
      {"HEAD", {{"accept-encoding", "gzip"}}, Coding::Identity},
  };
  for (const auto& c : cases) {
    velk::web::Request request;
    request.method = c.method;
    request.headers = c.headers;
    EXPECT_EQ(velk::compression::negotiate(request), c.coding) << c.method << " " << c.headers.size();
  }
}

TEST(Compression, LeavesAloneWhatGainsNothing) {
  auto with = [](std::string type, std::size_t size) {
    velk::web::Response r;
    if (!type.empty()) r.headers.emplace_back("content-type", std::move(type));
    r.body.assign(size, 'a');
    return r;
  };
  EXPECT_TRUE(velk::compression::compressible(with("application/json", 32)));
  EXPECT_FALSE(velk::compression::compressible(with("application/json", 31)));
  EXPECT_TRUE(velk::compression::compressible(with("", 100)));
  EXPECT_TRUE(velk::compression::compressible(with("image/svg+xml", 100)));
  EXPECT_FALSE(velk::compression::compressible(with("image/svg+xml; charset=utf-8", 100)));
  EXPECT_FALSE(velk::compression::compressible(with("image/png", 100)));
  EXPECT_FALSE(velk::compression::compressible(with("text/event-stream", 100)));
  EXPECT_FALSE(velk::compression::compressible(with("application/grpc+proto", 100)));
  // Types are read whatever their case.
  EXPECT_FALSE(velk::compression::compressible(with("IMAGE/PNG", 100)));
  EXPECT_TRUE(velk::compression::compressible(with("Image/SVG+XML", 100)));
  EXPECT_FALSE(velk::compression::compressible(with("Text/Event-Stream", 100)));
  auto coded = with("text/plain", 100);
  coded.headers.emplace_back("content-encoding", "gzip");
  EXPECT_FALSE(velk::compression::compressible(coded));
}

TEST(ContentSecurityPolicy, NoncesAreFreshBase64OfAUuid) {
  for (int i = 0; i < 200; ++i) {
    auto nonce = velk::csp::Nonce::fresh().value;
    ASSERT_EQ(nonce.size(), 22u);
    EXPECT_EQ(nonce.find('='), std::string::npos);
    // Byte 6 carries the version 4 in its high nibble: the 9th character
    // encodes bits 48..53, so it is one of "Q".."T".
    EXPECT_TRUE(nonce[8] >= 'Q' && nonce[8] <= 'T') << nonce;
  }
}

}  // namespace
