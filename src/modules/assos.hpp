// Student associations' public calendars: the register that administrators
// keep (in the cache only) and the reading of every active association's
// iCalendar feed into one list of events for the planning page.
//
// Feed addresses are typed by administrators and can come back from the
// remote shared cache, so every address is checked again before each request
// and each redirect hop, and the host is resolved and pinned to public
// addresses only: a name that points into the server's own network is never
// reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/ical.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/http/client.hpp"

namespace velk::modules::assos {

struct Asso {
  std::string slug;
  std::string name;
  std::string color;
  std::string ical_url;
  bool active = true;
  std::string added_by;
  std::int64_t added_at = 0;

  friend bool operator==(const Asso&, const Asso&) = default;

  static constexpr std::string_view json_name = "Asso";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("slug", &Asso::slug),         field("name", &Asso::name),
                      field("color", &Asso::color),       field("ical_url", &Asso::ical_url),
                      field("active", &Asso::active),     field("added_by", &Asso::added_by),
                      field("added_at", &Asso::added_at)};
  }
};

struct AssoEvent {
  std::string asso_slug;
  std::string asso_name;
  std::string asso_color;
  std::string uid;
  std::string title;
  std::string description;
  std::string location;
  std::string url;
  std::string date;   // as the feed writes it, normally %Y%m%d
  std::string start;  // HH:MM:SS or ""
  std::string end;    // HH:MM:SS or ""

  friend bool operator==(const AssoEvent&, const AssoEvent&) = default;

  static constexpr std::string_view json_name = "AssoEvent";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("asso_slug", &AssoEvent::asso_slug),
                      field("asso_name", &AssoEvent::asso_name),
                      field("asso_color", &AssoEvent::asso_color),
                      field("uid", &AssoEvent::uid),
                      field("title", &AssoEvent::title),
                      field("description", &AssoEvent::description),
                      field("location", &AssoEvent::location),
                      field("url", &AssoEvent::url),
                      field("date", &AssoEvent::date),
                      field("start", &AssoEvent::start),
                      field("end", &AssoEvent::end)};
  }
};

inline constexpr std::string_view kRecordPrefix = "asso:";
inline constexpr std::string_view kRegisterKey = "assos:all";
inline constexpr std::string_view kEventsPrefix = "asso:cache:";
inline constexpr std::uint64_t kRecordTtlSeconds = 315'360'000;  // ten years of 365 days
inline constexpr std::uint64_t kEventsTtlSeconds = 3'600;
// A calendar is small; anything bigger is not read.
inline constexpr std::size_t kFeedBodyCapBytes = 8 * 1024 * 1024;
inline constexpr int kFeedMaxRedirects = 10;
inline constexpr std::size_t kMaxUrlBytes = 2048;

// Fetches association feeds. Each hop is a request of its own: its address
// must pass `valid_ical_url`, and its host is resolved here and the
// connection pinned to that answer, which must hold public addresses only
// (so a later lookup cannot switch to an internal one). Hosts that the
// client's test seams route are taken as they are routed.
class FeedReader {
 public:
  // `options`: the general client's settings with the state's seams; its
  // redirect policy is replaced, redirects being followed here.
  FeedReader(boost::asio::io_context& io, http::ClientOptions options);

  // The final answer, or why there is none (a text without any address).
  boost::asio::awaitable<velk_core::Result<http::Response, std::string>> fetch(std::string url) const;

 private:
  boost::asio::io_context* io_;
  http::ClientOptions options_;
};

boost::asio::awaitable<std::optional<Asso>> get(cache::Cache cache, std::string slug);
// Every registered association, by name in Unicode lower case (stable).
boost::asio::awaitable<std::vector<Asso>> list(cache::Cache cache);
// Stores the record, registers its slug, drops its cached events.
boost::asio::awaitable<void> upsert(cache::Cache cache, Asso asso);

inline constexpr std::size_t kNameMaxBytes = 120;

// What an administrator sends to register or change an association;
// `active` left out is true.
struct AssoInput {
  std::string slug;
  std::string name;
  std::string color;
  std::string ical_url;
  bool active = true;
};
// The first field that does not pass, in this order.
enum class InputRefusal { Slug, Name, Color, IcalUrl };
// Registers the association under its slug (trimmed, lower case), the name
// trimmed; a registered one keeps who added it and when, a new one is
// added by `admin_id` now. The record as stored.
boost::asio::awaitable<velk_core::Result<Asso, InputRefusal>> register_asso(cache::Cache cache, AssoInput input,
                                                                            std::string admin_id);
// Drops the record and its cached events, then unregisters the slug.
boost::asio::awaitable<void> del(cache::Cache cache, std::string slug);

// The events of every active association, associations in name order and
// each one's events in feed order.
boost::asio::awaitable<std::vector<AssoEvent>> all_events(cache::Cache cache, FeedReader reader);
// One association's events: from the cache, else from its feed (kept for an
// hour, an empty list too); empty when it is gone, inactive or unreadable.
boost::asio::awaitable<std::vector<AssoEvent>> events_for(cache::Cache cache, FeedReader reader, std::string slug);

// One parsed event as the association's; none without a usable date.
std::optional<AssoEvent> convert(const Asso& asso, const velk_core::ical::GenericIcalEvent& event);

bool valid_slug(std::string_view text);
bool valid_color(std::string_view text);
// An https address under 2048 bytes whose host is a dotted domain name, not
// an address in any of the forms a URL may write one, nor an internal name.
bool valid_ical_url(std::string_view text);
// The lower-cased host of an address `valid_ical_url` accepts.
std::optional<std::string> ical_url_host(std::string_view text);

// Where one request of a feed's fetch goes: the host `ical_url_host` gives,
// which the client's strict parser must read the same, without a trailing
// dot, and the port (443 when none is written).
struct FeedTarget {
  std::string host;
  std::string port;
  friend bool operator==(const FeedTarget&, const FeedTarget&) = default;
};
// The target of an address (the first one or a redirect's), or none when it
// is refused.
std::optional<FeedTarget> feed_target(std::string_view url);

// Whether the address may be reached from the server: not loopback, private,
// link-local, shared, multicast, reserved or unspecified (IPv4 mapped into
// IPv6 judged as IPv4).
bool is_public_address(const boost::asio::ip::address& address);

}  // namespace velk::modules::assos
