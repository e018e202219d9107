// The student's personal calendar feed read as the intranet's events: the
// bounded download and the reading of its VEVENTs keyed by the intranet's
// event id ("VAZU-" + id in the UID).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "src/http/client.hpp"
#include "src/modules/ical_feed.hpp"

namespace velk::modules::ical {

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
inline constexpr std::string_view kFeedMapPrefix = "ical:";

// The events whose UID begins with "VAZU-"; a later event of the same id
// replaces an earlier one. The feed is read as RFC 5545 writes it: folded
// lines are joined first, and the summary and the location are unescaped
// ("B02\, Amphi" is "B02, Amphi"). Never fails.
FeedMap parse_ical(std::string_view text);

boost::asio::awaitable<velk_core::Result<FeedMap, FeedError>> fetch_ical(http::Client client, std::string address);

}  // namespace velk::modules::ical
