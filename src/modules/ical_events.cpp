/*
 * Turns the text of a calendar feed into events keyed by the id in their UID. The lines are
 * unfolded once, then walked with a single open event: a BEGIN line starts it, property lines fill
 * it, and an END line files or drops it. fetch_ical runs read_feed first and passes its errors on
 * unchanged.
 */
#include "src/modules/ical_events.hpp"

#include <optional>
#include <utility>

#include "core/ical_reader.hpp"
#include "core/unicode.hpp"

namespace velk::modules::ical {

namespace {

std::string trimmed(std::string_view text) { return std::string(velk_core::unicode::trim(text)); }

// A TEXT value as the student reads it: trimmed, then unescaped.
std::string text_value(std::string_view raw) { return velk_core::ical::ical_unescape(velk_core::unicode::trim(raw)); }

}  // namespace

FeedMap parse_ical(std::string_view text) {
  FeedMap out;
  std::optional<IcalEvent> current;
  // Standard exporters fold long lines and escape their texts: the lines are
  // joined before anything is read, then each text value is unescaped.
  const std::string unfolded = velk_core::ical::unfold_lines(text);
  const std::string_view lines = unfolded;
  std::size_t pos = 0;
  // The bound includes the size so that a last line without a line feed is read too; after it, pos
  // is size + 1 and the loop ends.
  while (pos <= lines.size()) {
    const auto nl = lines.find('\n', pos);
    std::string_view line = lines.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? lines.size() + 1 : nl + 1;
    line = velk_core::unicode::trim_end(line);
    if (line == "BEGIN:VEVENT") {
      // A BEGIN while an event is still open replaces it, so an event without its END line never
      // reaches the map.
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
      // Parameters may stand before the value: "DTSTART;X=1:abc" gives "abc".
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      return trimmed(line.substr(colon + 1));
    };
    if (line.starts_with("UID:")) {
      current->uid = trimmed(line.substr(4));
    } else if (line.starts_with("SUMMARY:")) {
      current->summary = text_value(line.substr(8));
    } else if (line.starts_with("DTSTART")) {
      if (auto v = after_colon()) current->dtstart = std::move(*v);
    } else if (line.starts_with("DTEND")) {
      if (auto v = after_colon()) current->dtend = std::move(*v);
    } else if (line.starts_with("LOCATION:")) {
      current->location = text_value(line.substr(9));
    }
  }
  return out;
}

boost::asio::awaitable<velk_core::Result<FeedMap, FeedError>> fetch_ical(http::Client client, std::string address) {
  // read_feed takes the client by reference, so nothing is moved out of it: it stays in this
  // coroutine's frame until the download ends.
  auto read = read_feed(std::move(client), std::move(address));
  auto text = co_await std::move(read);
  if (!text) co_return velk_core::err(std::move(text.error()));
  co_return parse_ical(*text);
}

}  // namespace velk::modules::ical
