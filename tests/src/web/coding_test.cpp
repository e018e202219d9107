// The content codings: negotiation and which answers are worth coding.
#include "src/web/coding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using velk::web::coding::Coding;

TEST(Compression, ChoosesTheMostPreferredCoding) {
  // Weight decides first: br at 0.8 beats gzip at 0.5. On equal weights zstd wins, and br is next
  // once zstd;q=0 rules it out of the wildcard. A weight that is zero, not a number or above 1
  // drops its coding, which leaves Identity when nothing else is offered.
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
  for (auto [accept, coding] : cases) EXPECT_EQ(velk::web::coding::choose(accept), coding) << accept;
}

TEST(Compression, NegotiatesOverEveryAcceptEncodingHeader) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    Coding coding;
  };
  // Repeated headers are weighed as one list: gzip at 0.5 in the first loses to br, whose missing
  // weight counts as 1, in the third. A refusal in a later header also binds an earlier wildcard,
  // so *;q=0.5 followed by zstd;q=0 gives Br. HEAD gets Identity even though it accepts gzip.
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
    EXPECT_EQ(velk::web::coding::negotiate(request), c.coding) << c.method << " " << c.headers.size();
    // The result is also kept in the request, and it must match the returned value even when that
    // is Identity.
    EXPECT_EQ(request.answer_coding, c.coding) << c.method << " " << c.headers.size();
  }
}

// The compression layer and a handler holding coded copies each ask; the
// headers are read by the first, and the second gets the same coding.
TEST(Compression, NegotiatesOncePerRequest) {
  velk::web::Request request;
  request.method = "GET";
  request.headers = {{"accept-encoding", "gzip"}};
  ASSERT_EQ(velk::web::coding::negotiate(request), Coding::Gzip);
  // A second reading of the headers would now give Br, so Gzip below can only come from the kept
  // result.
  request.headers = {{"accept-encoding", "br"}};
  EXPECT_EQ(velk::web::coding::negotiate(request), Coding::Gzip);
}

TEST(Compression, LeavesAloneWhatGainsNothing) {
  auto with = [](std::string type, std::size_t size) {
    velk::web::Response r;
    // An empty type leaves the header out altogether, which differs from sending it with an empty
    // value.
    if (!type.empty()) r.headers.emplace_back("content-type", std::move(type));
    r.body.assign(size, 'a');
    return r;
  };
  // The size bound is inclusive: 32 bytes are worth coding, 31 are not. The later cases use 100
  // bytes, so that size is not what refuses them.
  EXPECT_TRUE(velk::web::coding::compressible(with("application/json", 32)));
  EXPECT_FALSE(velk::web::coding::compressible(with("application/json", 31)));
  EXPECT_TRUE(velk::web::coding::compressible(with("", 100)));
  EXPECT_TRUE(velk::web::coding::compressible(with("image/svg+xml", 100)));
  // SVG is the image type that passes here, but with a parameter behind it the value is refused as
  // PNG is.
  EXPECT_FALSE(velk::web::coding::compressible(with("image/svg+xml; charset=utf-8", 100)));
  EXPECT_FALSE(velk::web::coding::compressible(with("image/png", 100)));
  EXPECT_FALSE(velk::web::coding::compressible(with("text/event-stream", 100)));
  EXPECT_FALSE(velk::web::coding::compressible(with("application/grpc+proto", 100)));
  // Types are read whatever their case.
  EXPECT_FALSE(velk::web::coding::compressible(with("IMAGE/PNG", 100)));
  EXPECT_TRUE(velk::web::coding::compressible(with("Image/SVG+XML", 100)));
  EXPECT_FALSE(velk::web::coding::compressible(with("Text/Event-Stream", 100)));
  // A body that already has a coding must be left alone, or it would be coded twice.
  auto coded = with("text/plain", 100);
  coded.headers.emplace_back("content-encoding", "gzip");
  EXPECT_FALSE(velk::web::coding::compressible(coded));
}

}  // namespace
