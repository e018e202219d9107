// The student's personal calendar feed read as the intranet's events: the
// bounded download and the reading of its VEVENTs keyed by the intranet's
// event id ("VAZU-" + id in the UID).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "src/http/client.hpp"

namespace velk::modules::ical {

// No timetable comes near this; a larger answer is not a calendar.
inline constexpr std::size_t kMaxFeedBytes = 8'388'608;
inline constexpr std::string_view kEventUidPrefix = "VAZU-";

struct IcalEvent {
  std::string uid;
  std::string event_id;
  std::string summary;
  std::string dtstart;
  std::string dtend;
  std::string location;

  friend bool operator==(const IcalEvent&, const IcalEvent&) = default;

  static constexpr std::string_view json_name = "IcalEvent";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("uid", &IcalEvent::uid),         field("event_id", &IcalEvent::event_id),
                      field("summary", &IcalEvent::summary), field("dtstart", &IcalEvent::dtstart),
                      field("dtend", &IcalEvent::dtend),     field("location", &IcalEvent::location)};
  }
};

// Event id → event; stored under "ical:" + user id as a JSON object.
using FeedMap = std::map<std::string, IcalEvent>;

class FeedError {
 public:
  struct Unreachable {};
  struct Refused {
    int status;
  };
  struct TooLarge {};
  struct Unreadable {};
  using Variant = std::variant<Unreachable, Refused, TooLarge, Unreadable>;

  FeedError(Variant v) : value_(v) {}
  const Variant& value() const { return value_; }
  // The French text shown to the student and written in logs.
  std::string display() const;

 private:
  Variant value_;
};

// GET of the address, 2xx only, at most `kMaxFeedBytes`, valid UTF-8.
boost::asio::awaitable<velk_core::Result<std::string, FeedError>> read_feed(http::Client client, std::string address);

// The events whose UID begins with "VAZU-"; a later event of the same id
// replaces an earlier one. Never fails.
FeedMap parse_ical(std::string_view text);

boost::asio::awaitable<velk_core::Result<FeedMap, FeedError>> fetch_ical(http::Client client, std::string address);

}  // namespace velk::modules::ical
