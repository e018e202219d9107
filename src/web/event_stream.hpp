// A server-sent event stream fed by a task that runs apart from the answer:
// the task sends frames, the answer's body yields them as they come, and the
// stream ends when the task says so (or drops its last `Ender`).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "src/web/message.hpp"

namespace velk::web {

class EventStream {
 public:
  // Room for `room` frames not yet read; a sender never waits for more.
  EventStream(const boost::asio::any_io_executor& executor, std::size_t room);

  // The frame "data: " + `text` + "\n\n". Dropped when the stream has no
  // room left, or once the page is gone and nobody reads.
  void send(std::string_view text) const;
  // The end of the stream, read after the frames sent before it.
  void end() const;

  // Ends the stream when it goes, whatever path the task leaves by.
  struct Ender;

  // 200 with "Content-Type: text/event-stream" and "Cache-Control:
  // no-cache", in this order, and the frames as its chunks.
  Response response() const;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  std::shared_ptr<Channel> channel_;
};

struct EventStream::Ender {
  EventStream stream;
  ~Ender() { stream.end(); }
};

}  // namespace velk::web
