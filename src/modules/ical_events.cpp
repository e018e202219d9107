#include "src/modules/ical_events.hpp"

#include <optional>
#include <utility>

#include "core/unicode.hpp"

namespace velk::modules::ical {

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // A bad sequence reads as U+FFFD; a real one is spelt EF BF BD.
    if (velk_core::unicode::next(text, i) == U'\uFFFD' && text.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string trimmed(std::string_view text) { return std::string(velk_core::unicode::trim(text)); }

}  // namespace

std::string FeedError::display() const {
  struct Text {
    std::string operator()(Unreachable) const { return "l'adresse ne répond pas"; }
    std::string operator()(Refused r) const { return "l'école a refusé l'adresse (" + http::status_line(r.status) + ")"; }
    std::string operator()(TooLarge) const { return "la réponse dépasse ce qu'un agenda peut peser"; }
    std::string operator()(Unreadable) const { return "la réponse n'a pas pu être lue"; }
  };
  return std::visit(Text{}, value_);
}

boost::asio::awaitable<velk_core::Result<std::string, FeedError>> read_feed(http::Client client, std::string address) {
  http::Request request;
  request.url = std::move(address);
  request.body_cap = kMaxFeedBytes;
  auto send = client.send(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) {
    switch (answer.error().kind) {
      case http::ErrorKind::BodyTooLarge:
        co_return velk_core::err(FeedError(FeedError::TooLarge{}));
      case http::ErrorKind::Transport:
        co_return velk_core::err(FeedError(FeedError::Unreadable{}));
      default:
        co_return velk_core::err(FeedError(FeedError::Unreachable{}));
    }
  }
  if (answer->status < 200 || answer->status > 299) co_return velk_core::err(FeedError(FeedError::Refused{answer->status}));
  if (!valid_utf8(answer->body)) co_return velk_core::err(FeedError(FeedError::Unreadable{}));
  co_return std::move(answer->body);
}

FeedMap parse_ical(std::string_view text) {
  FeedMap out;
  std::optional<IcalEvent> current;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Trailing blanks (and the CR) go; leading ones stay, so folded
    // continuation lines match nothing.
    line = velk_core::unicode::trim_end(line);
    if (line == "BEGIN:VEVENT") {
      current.emplace();
      continue;
    }
    if (!current) continue;
    if (line == "END:VEVENT") {
      IcalEvent event = std::move(*current);
      current.reset();
      if (!event.uid.starts_with(kEventUidPrefix)) continue;
      event.event_id = event.uid.substr(kEventUidPrefix.size());
      if (event.location == "-") event.location.clear();
      std::string id = event.event_id;
      out.insert_or_assign(std::move(id), std::move(event));
      continue;
    }
    if (line.size() < 4) continue;
    const auto after_colon = [&]() -> std::optional<std::string> {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      return trimmed(line.substr(colon + 1));
    };
    if (line.starts_with("UID:")) {
      current->uid = trimmed(line.substr(4));
    } else if (line.starts_with("SUMMARY:")) {
      current->summary = trimmed(line.substr(8));
    } else if (line.starts_with("DTSTART")) {
      if (auto v = after_colon()) current->dtstart = std::move(*v);
    } else if (line.starts_with("DTEND")) {
      if (auto v = after_colon()) current->dtend = std::move(*v);
    } else if (line.starts_with("LOCATION:")) {
      current->location = trimmed(line.substr(9));
    }
  }
  return out;
}

boost::asio::awaitable<velk_core::Result<FeedMap, FeedError>> fetch_ical(http::Client client, std::string address) {
  auto read = read_feed(std::move(client), std::move(address));
  auto text = co_await std::move(read);
  if (!text) co_return velk_core::err(std::move(text.error()));
  co_return parse_ical(*text);
}

}  // namespace velk::modules::ical
