/*
 * Carries frames from a producing task to an answer's body through a bounded channel that both
 * sides share. Senders put text in without waiting, and the body takes out one frame per chunk.
 */
#include "src/web/event_stream.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::web {

namespace asio = boost::asio;

EventStream::EventStream(const asio::any_io_executor& executor, std::size_t room)
    : channel_(std::make_shared<Channel>(executor, room)) {}

void EventStream::send(std::string_view text) const {
  channel_->try_send(boost::system::error_code{}, "data: " + std::string(text) + "\n\n");
}

// Frames are never empty, so an empty message marks the end. (Closing the
// channel would drop the frames still waiting in it.)
void EventStream::end() const { channel_->try_send(boost::system::error_code{}, std::string{}); }

namespace {

asio::awaitable<std::optional<std::string>> next_frame(std::shared_ptr<asio::experimental::concurrent_channel<
                                                           void(boost::system::error_code, std::string)>> channel) {
  auto receive = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, frame] = co_await std::move(receive);
  // A failed receive and the empty end mark both become no value, so the reader has one way to see
  // the end.
  if (ec || frame.empty()) co_return std::nullopt;
  co_return std::move(frame);
}

}  // namespace

Response EventStream::response() const {
  Response response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  // The lambda holds its own reference to the channel, so the body can still be read after this
  // `EventStream` is gone.
  response.stream = [channel = channel_]() { return next_frame(channel); };
  return response;
}

}  // namespace velk::web
