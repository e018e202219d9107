// The details of many events in one request (POST /api/events/batch) and the
// roster of one of the student's own events matched against the student
// directory (GET /api/event/roster). Both share every detail entry with the
// single-event route and the week loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/models.hpp"
#include "src/context/app_state.hpp"
#include "src/session/pass_session.hpp"
#include "src/cache/cache.hpp"
#include "src/http/client.hpp"
#include "src/modules/annuaire.hpp"
#include "src/schedule/tasks.hpp"
#include "src/schedule/week.hpp"
#include "src/web/message.hpp"

namespace velk::routes::api {

inline constexpr std::size_t kMaxBatchItems = 100;
inline constexpr std::string_view kBatchTooLarge = "Batch too large (max 100)";

// One requested event, checked: its detail key, id and day.
struct DetailTarget {
  std::string key;
  std::string id;
  std::string day;
  friend bool operator==(const DetailTarget&, const DetailTarget&) = default;
};

// The valid items ({"id": text, "date": text}) in request order, each key
// once (the first item wins); anything else is dropped without a word.
std::vector<DetailTarget> batch_detail_targets(const std::vector<velk_core::json::Value>& items);

using DetailLookup = std::pair<std::string, std::optional<EventDetail>>;

// Every target's cached detail, all read at once; one result per target, in
// target order. An unreadable value is a miss.
boost::asio::awaitable<std::vector<DetailLookup>> split_cached_details(cache::Cache cache,
                                                                       std::vector<DetailTarget> targets);

using FetchedDetail = std::optional<std::pair<std::string, EventDetail>>;

// Where a batch's reads go and what they send.
struct DetailSource {
  http::Client client;
  std::string pass_base;
  auth::AuthSession auth;
  std::string calendar;
};

// One missing detail read from the intranet under the batch's permits and
// stored (still holding the permit) for `ttl` seconds. A failed read, or a
// page that was no detail answer, is logged and gives nothing.
boost::asio::awaitable<FetchedDetail> fetch_details(cache::Cache cache, std::shared_ptr<tasks::Permits> permits,
                                                    DetailSource source, DetailTarget target, std::uint64_t ttl);

// An event's cached detail and the cached student directory, read together.
struct RosterSources {
  std::optional<EventDetail> detail;
  std::optional<std::vector<modules::annuaire::AnnuaireEntry>> directory;
};
boost::asio::awaitable<RosterSources> read_roster_sources(cache::Cache cache, std::string detail_key);

boost::asio::awaitable<web::Response> api_event_roster(AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_events_batch(AppState state, WeekServices services, web::Request request);

web::Handler bind_event_roster(const AppState& state);
web::Handler bind_events_batch(const AppState& state);

}  // namespace velk::routes::api
