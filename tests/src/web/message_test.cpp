#include "src/web/message.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

// One rule for every header value read or sent: the outgoing copy had let
// bytes past 126 through, the readers had not.
TEST(HeaderText, TabsAndBytes32To126Only) {
  struct Case {
    std::string value;
    bool readable;
  } cases[] = {
      {"", true},
      {"gzip, br;q=0.5", true},
      {"a\tb", true},
      {" ~", true},
      {"a\r\nSet-Cookie: x=1", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\x7F", false},
      {"caf\xC3\xA9", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::web::is_header_text(c.value), c.readable) << testing::PrintToString(c.value);
}

}  // namespace
