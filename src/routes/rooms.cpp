#include "src/routes/rooms.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/numbers.hpp"
#include "src/routes/answers.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"
#include "src/modules/agenda.hpp"
#include "src/modules/bridge.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/signed_query.hpp"
#include "src/routes/events.hpp"
#include "src/support/semaphore.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

using velk::modules::rooms::BusyInterval;

void velk_core::json::Codec<BusyInterval>::write(std::string& out, const BusyInterval& v) {
  out += '[';
  write_value(out, v.first);
  out += ',';
  write_value(out, v.second);
  out += ']';
}

velk_core::json::Value velk_core::json::Codec<BusyInterval>::to_value(const BusyInterval& v) {
  return Value::array({v.first, v.second});
}

bool velk_core::json::Codec<BusyInterval>::read(const Value& j, BusyInterval& out, Error& e) {
  if (!j.is_array()) return (e = invalid_type(j, "a [start, end] pair"), false);
  if (j.size() != 2) return (e = invalid_length(j.size(), "a [start, end] pair", 2), false);
  return read_value(j[0], out.first, e) && read_value(j[1], out.second, e);
}

namespace velk::routes::rooms {

namespace asio = boost::asio;
namespace rooms = modules::rooms;
using velk::session::UserSession;
using velk_core::err;
using velk_core::models::AgendaEvent;
using Busy = std::vector<BusyInterval>;

namespace {

constexpr const char* kLog = "rooms";

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

asio::awaitable<rooms::Outcome<std::pair<rooms::EventDetail, bool>>> checked_detail(
    std::string pass_base, http::Client client, velk::session::AuthSession auth, std::string event_id, std::string day,
    std::string calendar) {
  auto reading = modules::agenda::fetch_event_detail_checked(std::move(client), std::move(pass_base), std::move(auth),
                                                              std::move(event_id), std::move(day),
                                                              std::move(calendar));
  auto read = co_await std::move(reading);
  if (!read) co_return err(std::move(read).error());
  co_return std::pair{std::move(read->detail), read->recognised};
}

// The places are shared by every event loop of the process; the pool's
// executor lives as long as the process.
support::semaphore::Semaphore& compute_places() {
  static support::semaphore::Semaphore places(support::blocking::pool().get_executor(), kRoomComputesAtOnce);
  return places;
}

}  // namespace

asio::awaitable<ComputePlace> ComputePlace::take() {
  auto acquire = compute_places().acquire();
  co_await std::move(acquire);
  co_return ComputePlace();
}

ComputePlace::~ComputePlace() {
  if (held_) compute_places().release();
}

namespace {

// One run: nothing when another task stored the list first.
asio::awaitable<rooms::Outcome<velk_core::Unit>> compute_once(context::AppState state, RoomServices services,
                                                               UserSession session, std::string room,
                                                               std::string date) {
  const std::string key = room_busy_key(room, date);
  auto existing = state.cache.get<Busy>(key);
  if (co_await std::move(existing)) co_return velk_core::Unit{};
  auto fetching = rooms::fetch_room_events(services.reads, state.http, session.auth, session.asp_token, room, date);
  auto events = co_await std::move(fetching);
  if (!events) co_return err(std::move(events).error());
  auto reading =
      rooms::room_busy_intervals(services.reads, state.http, session.auth, room, date, std::move(*events));
  auto busy = co_await std::move(reading);
  if (!busy) co_return err(std::move(busy).error());
  auto store = state.cache.set(key, *busy, kRoomBusyTtlSeconds);
  co_await std::move(store);
  co_return velk_core::Unit{};
}

asio::awaitable<void> room_busy_compute(context::AppState state, RoomServices services, UserSession session,
                                        std::string session_id, std::string room, std::string date) {
  auto taking = ComputePlace::take();
  ComputePlace place = co_await std::move(taking);
  velk::auth::bridge::BridgeCall<velk_core::Unit> call = [state, services, room, date](UserSession s) {
    return compute_once(state, services, std::move(s), room, date);
  };
  auto reviver = velk::auth::bridge::Reviver::of(state, services.bridge_setup);
  auto retry = velk::auth::bridge::call_with_bridge_retry<velk_core::Unit>(reviver, session_id, std::move(session),
                                                                           std::move(call));
  auto outcome = co_await std::move(retry);
  if (outcome) co_return;
  const auto& error = outcome.error().error;
  if (error.is_session_lost()) {
    velk::support::log::warn(kLog, "room busy compute: VAZU session lost, dropping the VELK session");
    if (!session_id.empty()) {
      auto drop = state.sessions.del(session_id);
      co_await std::move(drop);
    }
    co_return;
  }
  velk::support::log::warn(kLog, "room busy compute failed: " + error.display());
}

}  // namespace

RoomServices RoomServices::of(const context::AppState& state) {
  return {agenda_reads(state.config->pass_url), modules::agenda::bridge_setup(state)};
}

rooms::AgendaReads agenda_reads(std::string pass_base) {
  rooms::AgendaReads reads;
  reads.agenda_html = [pass_base](http::Client client, velk::session::AuthSession auth, std::string token,
                                  std::optional<std::string> day, std::optional<std::string> calendar) {
    return modules::agenda::fetch_agenda_html(std::move(client), pass_base, std::move(auth), std::move(token),
                                              std::move(day), std::move(calendar));
  };
  reads.event_detail = [pass_base](http::Client client, velk::session::AuthSession auth, std::string event_id, std::string day,
                                   std::string calendar) {
    return checked_detail(pass_base, std::move(client), std::move(auth), std::move(event_id), std::move(day),
                          std::move(calendar));
  };
  return reads;
}

bool valid_room_id(std::string_view id) { return !id.empty() && all_digits(id); }

std::optional<std::uint32_t> minute_of_day(std::string_view time) {
  if (time.size() < 4) return std::nullopt;
  const auto hours = velk_core::numbers::parse_u32(time.substr(0, 2));
  const auto minutes = velk_core::numbers::parse_u32(time.substr(2, 2));
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  return *hours * 60 + *minutes;
}

bool busy_at(const Busy& busy, std::uint32_t minute) {
  return std::any_of(busy.begin(), busy.end(), [minute](const BusyInterval& b) {
    return b.first <= minute && minute < b.second;
  });
}

std::string room_busy_key(std::string_view room, std::string_view date) {
  return std::string(kRoomBusyPrefix) + std::string(room) + ":" + std::string(date);
}

std::string room_schedule_key(std::string_view room, std::string_view date) {
  return std::string(kRoomSchedulePrefix) + std::string(room) + ":" + std::string(date);
}

void spawn_room_busy_compute(context::AppState state, RoomServices services, UserSession session, std::string session_id,
                             std::string room, std::string date) {
  if (!state.io) return;
  auto& io = *state.io;
  // On a strand of its own: the detail reads run as one group, which must
  // not be completed on one runtime thread while another is starting it.
  asio::co_spawn(asio::make_strand(io),
                 room_busy_compute(std::move(state), std::move(services), std::move(session), std::move(session_id),
                                   std::move(room), std::move(date)),
                 asio::detached);
}

asio::awaitable<web::Response> api_rooms_free(context::AppState state, RoomServices services, web::Request request) {
  auto decoding = signed_query<RoomsFreeQuery>(state, request);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return std::move(decoded.error());
  const RoomsFreeQuery& query = decoded->query;
  const UserSession& session = decoded->session;
  if (!routes::events::valid_event_day(query.date)) co_return web::text(400, "date=YYYYMMDD requis");
  const std::string session_id = context::get_session_id(request.headers).value_or("");
  const auto minute = minute_of_day(query.time);
  if (!minute) co_return web::text(400, "time=HHMM requis");

  auto reading_registry = state.cache.hgetall(std::string(rooms::kRoomRegistryKey));
  const auto registry = co_await std::move(reading_registry);
  auto reading_map = state.cache.hgetall(std::string(rooms::kRoomMapKey));
  const auto positions = co_await std::move(reading_map);
  std::unordered_set<std::string> placed;
  for (const auto& [id, position] : positions) placed.insert(id);

  FreeRoomsAnswer answer;
  answer.date = query.date;
  answer.time = query.time;
  answer.total = registry.size();
  for (const auto& [id, code] : registry) {
    auto reading = state.cache.get<Busy>(room_busy_key(id, query.date));
    const auto busy = co_await std::move(reading);
    if (!busy) {
      ++answer.pending;
      auto locking = state.cache.try_lock(std::string(kRoomBusyLockPrefix) + id + ":" + query.date,
                                          kRoomBusyLockSeconds);
      if (co_await std::move(locking)) {
        spawn_room_busy_compute(state, services, session, session_id, id, query.date);
      }
      continue;
    }
    if (!busy_at(*busy, *minute)) answer.free.push_back({code, id, placed.contains(id)});
  }
  std::stable_sort(answer.free.begin(), answer.free.end(),
                   [](const FreeRoom& a, const FreeRoom& b) { return a.code < b.code; });
  co_return web::json_answer(200, answer);
}

asio::awaitable<web::Response> api_room_schedule(context::AppState state, RoomServices services, web::Request request) {
  auto decoding = signed_query<RoomScheduleQuery>(state, request);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return std::move(decoded.error());
  const RoomScheduleQuery& query = decoded->query;
  UserSession& session = decoded->session;
  if (!valid_room_id(query.id)) co_return web::text(400, "id (NumRes) invalide");
  if (!routes::events::valid_event_day(query.date)) co_return web::text(400, "date=YYYYMMDD requis");

  const std::string key = room_schedule_key(query.id, query.date);
  auto reading = state.cache.get<std::vector<AgendaEvent>>(key);
  if (auto cached = co_await std::move(reading)) {
    co_return web::json_answer(200, *cached);
  }

  std::string session_id = context::get_session_id(request.headers).value_or("");
  velk::auth::bridge::BridgeCall<std::vector<AgendaEvent>> call = [reads = services.reads, client = state.http,
                                                                   id = query.id, date = query.date](UserSession s) {
    return rooms::fetch_room_events(reads, client, s.auth, s.asp_token, id, date);
  };
  auto reviver = velk::auth::bridge::Reviver::of(state, services.bridge_setup);
  auto retry = velk::auth::bridge::with_bridge_retry<std::vector<AgendaEvent>>(reviver, std::move(session_id),
                                                                               std::move(session), std::move(call));
  auto fetched = co_await std::move(retry);
  if (!fetched) co_return answers::pass(fetched.error(), state.local);

  std::vector<AgendaEvent> day;
  for (auto& e : fetched->value) {
    if (e.date != query.date) continue;
    // The answer travels to other installations: no student names in it.
    e.learners.clear();
    day.push_back(std::move(e));
  }
  auto store = state.cache.set(key, day, kRoomScheduleTtlSeconds);
  co_await std::move(store);
  co_return web::json_answer(200, day);
}

}  // namespace velk::routes::rooms
