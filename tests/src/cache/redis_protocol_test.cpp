// The Redis protocol without a server: the bytes of the commands, and the
// replies read back from bytes that arrive in any pieces.
#include "src/cache/redis_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::string_literals;
using velk::cache::redis::Args;
using velk::cache::redis::Reply;
namespace protocol = velk::cache::redis::protocol;

// A reply as one line of text, arrays in brackets.
std::string shown(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Nil: return "nil";
    case Reply::Kind::Integer: return "int:" + std::to_string(r.integer);
    case Reply::Kind::Text: return "text:" + r.text;
    case Reply::Kind::Status: return "status:" + r.text;
    case Reply::Kind::Error: return "error:" + r.text;
    case Reply::Kind::Array: break;
  }
  std::string out = "[";
  for (const auto& item : r.items) out += (out.size() > 1 ? "," : "") + shown(item);
  return out + "]";
}

TEST(RedisProtocol, ACommandIsItsCountThenEachWordWholeWithItsLength) {
  const std::vector<std::tuple<Args, std::string>> cases = {
      {{"PING"}, "*1\r\n$4\r\nPING\r\n"},
      // Line breaks, a star and NUL inside a word stay in that word.
      {{"SET", "k\r\n*1", "", std::string("\0v", 2)},
       "*4\r\n$3\r\nSET\r\n$5\r\nk\r\n*1\r\n$0\r\n\r\n$2\r\n\0v\r\n"s},
      {{"GET", std::string(12, 'x')}, "*2\r\n$3\r\nGET\r\n$12\r\nxxxxxxxxxxxx\r\n"},
      {{"SET", "k", std::string(1234, 'v')}, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1234\r\n" + std::string(1234, 'v') + "\r\n"},
  };
  for (const auto& [args, wire] : cases) {
    // Appended after what the buffer holds, as commands queue in one write.
    std::string out = "kept";
    EXPECT_TRUE(protocol::append_command(out, args));
    EXPECT_EQ(out, "kept" + wire) << args[0];
  }
  // Words given as views, as the typed read gives its key, write the same.
  const std::string key(12, 'x');
  std::string views;
  EXPECT_TRUE(protocol::append_command(views, {std::string_view("GET"), std::string_view(key)}));
  EXPECT_EQ(views, std::get<1>(cases[2]));
  std::string out = "kept";
  EXPECT_FALSE(protocol::append_command(out, Args{}));
  EXPECT_FALSE(protocol::append_command(out, std::initializer_list<std::string_view>{}));
  EXPECT_EQ(out, "kept");
}

TEST(RedisProtocol, RepliesFedAByteAtATimeComeOutWholeAndInOrder) {
  const std::string bytes =
      "+OK\r\n:-42\r\n$-1\r\n$4\r\na\r\nb\r\n*3\r\n:1\r\n*2\r\n$0\r\n\r\n$-1\r\n-ERR no\r\n*0\r\n*-1\r\n";
  const std::vector<std::string> expected = {
      "status:OK", "int:-42", "nil", "text:a\r\nb", "[int:1,[text:,nil],error:ERR no]", "[]", "nil"};
  protocol::ReplyReader reader;
  std::vector<std::string> got;
  for (const char byte : bytes) {
    ASSERT_FALSE(reader.feed(&byte, 1));
    for (;;) {
      auto next = reader.next();
      ASSERT_TRUE(next) << next.error();
      if (*next == nullptr) break;
      got.push_back(shown(**next));
    }
  }
  EXPECT_EQ(got, expected);
}

TEST(RedisProtocol, BytesThatBreakTheProtocolAreAnError) {
  protocol::ReplyReader reader;
  const std::string bytes = "+OK\r\n?what\r\n";
  ASSERT_FALSE(reader.feed(bytes.data(), bytes.size()));
  auto first = reader.next();
  ASSERT_TRUE(first);
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(shown(**first), "status:OK");
  EXPECT_FALSE(reader.next());
}

}  // namespace
