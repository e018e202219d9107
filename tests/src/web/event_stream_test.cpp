#include "src/web/event_stream.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using velk::web::EventStream;

// Every frame the answer's body yields, to its end.
asio::awaitable<std::vector<std::string>> read_all(velk::web::Response response) {
  std::vector<std::string> frames;
  while (true) {
    auto next = response.stream();
    auto frame = co_await std::move(next);
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  co_return frames;
}

TEST(EventStream, FramesInOrderThenTheEnd) {
  asio::io_context io;
  const EventStream stream(io.get_executor(), 4);
  const velk::web::Response response = stream.response();
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/event-stream"}));
  EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
  {
    const EventStream::Ender ender{stream};
    stream.send("1:un");
    stream.send("done:x");
  }
  // Sent after the end: never read.
  stream.send("late");
  const auto frames = velk::fakes::run(io, read_all(response));
  EXPECT_EQ(frames, (std::vector<std::string>{"data: 1:un\n\n", "data: done:x\n\n"}));
}

// A full stream drops what does not fit instead of making the sender wait.
TEST(EventStream, ASenderNeverWaits) {
  asio::io_context io;
  const EventStream stream(io.get_executor(), 2);
  stream.send("a");
  stream.send("b");
  stream.send("c");  // no room: dropped, and so is the end
  stream.end();
  auto response = stream.response();
  auto first = response.stream();
  EXPECT_EQ(velk::fakes::run(io, std::move(first)), std::optional<std::string>("data: a\n\n"));
  stream.end();
  const auto rest = velk::fakes::run(io, read_all(response));
  EXPECT_EQ(rest, (std::vector<std::string>{"data: b\n\n"}));
}

}  // namespace
