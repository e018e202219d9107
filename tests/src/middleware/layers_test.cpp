// The pure parts of the layers: texts and nonces.
#include <gtest/gtest.h>

#include "src/middleware/csp.hpp"
#include "src/middleware/timing.hpp"

namespace {

TEST(ServerTiming, MillisecondsWithOneDecimal) {
  const std::pair<double, std::string_view> cases[] = {
      {12.34, "app;dur=12.3"}, {7.0, "app;dur=7.0"},   {0.0, "app;dur=0.0"},
      {0.04, "app;dur=0.0"},   {9.96, "app;dur=10.0"}, {1234.56, "app;dur=1234.6"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(velk::middleware::timing::server_timing_value(ms), text) << ms;
}

TEST(ServerTiming, CacheMarkReplacesAnEarlierOne) {
  velk::web::Response r = velk::web::text(200, "x");
  r.add_header("x-velk-cache", "hit");
  r = velk::middleware::timing::from_cache(std::move(r), false);
  EXPECT_EQ(r.header("x-velk-cache").value_or(""), "miss");
  int marks = 0;
  for (const auto& [k, v] : r.headers) marks += k == "x-velk-cache";
  EXPECT_EQ(marks, 1);
  EXPECT_EQ(velk::middleware::timing::from_cache(std::move(r), true).header("x-velk-cache").value_or(""), "hit");
}

TEST(ContentSecurityPolicy, NoncesAreFreshBase64OfAUuid) {
  for (int i = 0; i < 200; ++i) {
    auto nonce = velk::middleware::csp::Nonce::fresh().value;
    ASSERT_EQ(nonce.size(), 22u);
    EXPECT_EQ(nonce.find('='), std::string::npos);
    // Byte 6 carries the version 4 in its high nibble: the 9th character
    // encodes bits 48..53, so it is one of "Q".."T".
    EXPECT_TRUE(nonce[8] >= 'Q' && nonce[8] <= 'T') << nonce;
  }
}

}  // namespace
