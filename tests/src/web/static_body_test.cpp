/*
 * Checks that a coded copy of a file equals the encoder's output and is kept for later requests.
 */
#include "src/web/static_body.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "src/web/coding.hpp"

namespace {

constexpr std::string_view kBigCss =
    "body{margin:0;padding:0}\n.card{border:1px solid #ccc;border-radius:4px}\n"
    ".card h2{font-size:1.2em;margin:0 0 .5em}\n.card p{color:#333;line-height:1.4}\n";

TEST(StaticBody, CodedCopiesDecodeToTheFileAndAreMadeOnce) {
  velk::web::static_body::CodedCopies copies;
  using velk::web::coding::Coding;
  const std::string* gzip = copies.get(Coding::Gzip, kBigCss);
  ASSERT_NE(gzip, nullptr);
  // Comparing addresses, not text, shows that the second call returned the same stored string.
  EXPECT_EQ(copies.get(Coding::Gzip, kBigCss), gzip);  // kept, not made again
  EXPECT_EQ(*gzip, velk::web::coding::encode(Coding::Gzip, kBigCss));
  // Identity has no coded copy, hence the null.
  EXPECT_EQ(copies.get(Coding::Identity, kBigCss), nullptr);
}

}  // namespace
