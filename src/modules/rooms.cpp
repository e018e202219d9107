/*
 * Answers which rooms are free at a given minute, from busy intervals kept in the cache per room
 * and date. free_rooms reads cached lists and never waits for the agenda: a room without a list
 * counts as pending, and whoever gets its lock starts a background compute. That compute waits for
 * a process-wide place, reads the room's agenda page, then the details of its events in parallel,
 * and stores the intervals for later calls. Agenda access goes through the functions held in
 * AgendaReads. The room registry and the map of positions are two cache hashes keyed by room id,
 * which the listing and placing functions read and write.
 */
#include "src/modules/rooms.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agenda.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/modules/agenda.hpp"
#include "src/modules/bridge.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"
#include "src/support/semaphore.hpp"

namespace velk::modules::rooms {

namespace {

namespace asio = boost::asio;
using velk_core::err;

// What the detail reads of one call share: the work list, the next item to
// take and one result slot per item.
struct Work {
  explicit Work(http::Client c) : client(std::move(c)) {}
  AgendaReads reads;
  http::Client client;
  session::AuthSession auth;
  std::string day;
  std::string calendar;
  std::vector<AgendaEvent> events;
  // Atomic because several readers claim items from it, possibly at the same time.
  std::atomic<std::size_t> next{0};
  // Three layers: an empty slot was never filled, an error means the read failed, and an empty
  // inner optional is an event without a usable interval. Readers write to distinct slots, so the
  // vector needs no lock as long as it is not resized while they run.
  std::vector<std::optional<Outcome<std::optional<BusyInterval>>>> results;
};

// 10:00 to 11:30 gives 600 to 690. Equal, reversed or unreadable times give none, and such an
// event does not make the room busy.
std::optional<BusyInterval> interval_of(const EventDetail& detail) {
  const auto start = minutes_of(detail.start);
  const auto end = minutes_of(detail.end);
  if (start && end && *start < *end) return BusyInterval{*start, *end};
  return std::nullopt;
}

// One of the call's readers: takes items until none is left, so that no more
// reads run at once than there are readers.
asio::awaitable<void> reader(std::shared_ptr<Work> work) {
  // The increment hands each index to one reader. Every reader ends on a claim past the end, so
  // with 3 events and 3 readers `next` finishes at 6.
  for (std::size_t i = work->next++; i < work->events.size(); i = work->next++) {
    auto reading = work->reads.event_detail(work->client, work->auth, work->events[i].id, work->day, work->calendar);
    auto detail = co_await std::move(reading);
    if (detail) {
      work->results[i].emplace(interval_of(detail->first));
    } else {
      // A failure is kept in its slot and the reader goes on; room_busy_intervals turns it into
      // the call's error once all readers have ended.
      work->results[i].emplace(err(std::move(detail).error()));
    }
  }
}

// Numbers keep a fractional part when integral (48 is 48.0).
void write_number(std::string& out, double v) { velk_core::json::write_value(out, v); }

}  // namespace

// The page and the event details must be asked for under the same calendar name, so both
// fetch_room_events and room_busy_intervals build it here.
std::string room_calendar(std::string_view room_id) { return "RES" + std::string(room_id); }

// 08:30 gives 8 * 60 + 30 = 510. The separator is skipped unread and anything after the fifth byte
// is ignored, so 08:30:00 gives 510 too.
std::optional<std::uint32_t> minutes_of(std::string_view time) {
  if (time.size() < 5) return std::nullopt;
  // The cuts at bytes 2, 3 and 5 must not fall inside a multi-byte UTF-8 character, or the
  // substrings would be broken text.
  if (!velk_core::unicode::is_char_boundary(time, 2) || !velk_core::unicode::is_char_boundary(time, 3) ||
      !velk_core::unicode::is_char_boundary(time, 5)) {
    return std::nullopt;
  }
  const auto hours = velk_core::numbers::parse_u32(time.substr(0, 2));
  const auto minutes = velk_core::numbers::parse_u32(time.substr(3, 2));
  if (!hours || !minutes) return std::nullopt;
  return *hours * 60 + *minutes;
}

std::vector<AgendaEvent> events_to_read(const std::vector<AgendaEvent>& events, std::string_view day) {
  std::vector<AgendaEvent> kept;
  std::unordered_set<std::string> seen;
  for (const auto& e : events) {
    // The order of the tests matters: an id is marked as seen only once its day matches, so an
    // entry for another day cannot hide the wanted one. The first of several duplicates is kept,
    // and events without an id are dropped because their detail could not be requested.
    if (e.date == day && !e.id.empty() && seen.insert(e.id).second) kept.push_back(e);
  }
  return kept;
}

// The parsed events are not filtered by day here; events_to_read and read_day_schedule do that for
// their own use.
asio::awaitable<Outcome<std::vector<AgendaEvent>>> fetch_room_events(AgendaReads reads, http::Client client,
                                                                    session::AuthSession auth, std::string token,
                                                                    std::string room_id, std::string day) {
  auto reading = reads.agenda_html(std::move(client), std::move(auth), std::move(token), std::move(day),
                                   room_calendar(room_id));
  auto page = co_await std::move(reading);
  if (!page) co_return err(std::move(page).error());
  co_return velk_core::agenda::parse_agenda_events(*page);
}

asio::awaitable<Outcome<std::vector<BusyInterval>>> room_busy_intervals(AgendaReads reads, http::Client client,
                                                                       session::AuthSession auth, std::string room_id,
                                                                       std::string day,
                                                                       std::vector<AgendaEvent> events) {
  // Shared ownership: each reader coroutine holds its own reference, so the work list lives as
  // long as the last of them.
  auto work = std::make_shared<Work>(std::move(client));
  work->reads = std::move(reads);
  work->auth = std::move(auth);
  work->day = day;
  work->calendar = room_calendar(room_id);
  work->events = events_to_read(events, day);
  const std::size_t count = work->events.size();
  // No events on that day is a valid answer, an empty list, and no reader is started for it.
  if (count == 0) co_return std::vector<BusyInterval>{};
  // Must come before the readers start, since they index into the slots directly.
  work->results.resize(count);

  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, reader(work), asio::deferred));
  // Deferred operations do not run when created; the group starts them together and waits on them
  // as one.
  std::vector<Op> readers;
  for (std::size_t r = 0; r < std::min(count, kDetailsAtOnce); ++r) {
    readers.push_back(asio::co_spawn(executor, reader(work), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(readers));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Waiting for all, not for the first failure, guarantees that no reader still writes to a slot
  // when the results are read below.
  auto [order, failures] = co_await std::move(waiting);
  (void)order;
  // An exception that escaped a reader can leave slots empty, so it is rethrown before the loop
  // below dereferences them.
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  std::vector<BusyInterval> busy;
  for (auto& result : work->results) {
    // One failed detail fails the whole list, and the first in event order is reported. A partial
    // list would be cached by compute_once and make the room look free during the missing event.
    if (!*result) co_return err(std::move(*result).error());
    // The three stars go through the slot, the outcome and the optional interval.
    if (**result) busy.push_back(***result);
  }
  co_return busy;
}

// Anything but an object with numeric lat and lon gives none, so placed_rooms can skip a bad
// entry. Integers are accepted and other members ignored.
std::optional<std::pair<double, double>> read_position(std::string_view text) {
  auto value = velk_core::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto lat = value->find("lat");
  const auto lon = value->find("lon");
  if (lat == value->end() || lon == value->end() || !lat->is_number() || !lon->is_number()) return std::nullopt;
  return std::pair{lat->get<double>(), lon->get<double>()};
}

// Writes the form that read_position reads back: 48 and 2.5 become {"lat":48.0,"lon":2.5}.
std::string position_text(double lat, double lon) {
  std::string out = R"({"lat":)";
  write_number(out, lat);
  out += R"(,"lon":)";
  write_number(out, lon);
  out += '}';
  return out;
}

asio::awaitable<std::vector<PlacedRoom>> placed_rooms(cache::Cache cache) {
  auto reading_registry = cache.hgetall(std::string(kRoomRegistryKey));
  auto registry_pairs = co_await std::move(reading_registry);
  std::unordered_map<std::string, std::string> registry(registry_pairs.begin(), registry_pairs.end());
  auto reading_map = cache.hgetall(std::string(kRoomMapKey));
  auto positions = co_await std::move(reading_map);
  std::vector<PlacedRoom> rooms;
  for (auto& [id, text] : positions) {
    const auto position = read_position(text);
    if (!position) continue;
    // The position map drives the result. A placed room missing from the registry is still listed,
    // with its id standing in for the code.
    const auto code = registry.find(id);
    rooms.push_back({code != registry.end() ? code->second : id, id, position->first, position->second});
  }
  co_return rooms;
}

asio::awaitable<std::vector<ListedRoom>> listed_rooms(cache::Cache cache) {
  auto reading = cache.hgetall(std::string(kRoomRegistryKey));
  auto registry = co_await std::move(reading);
  std::vector<ListedRoom> rooms;
  rooms.reserve(registry.size());
  for (auto& [id, code] : registry) rooms.push_back({std::move(code), std::move(id)});
  // Codes compare as text, so A10 sorts before A2; rooms with equal codes keep the order in which
  // the cache returned them.
  std::stable_sort(rooms.begin(), rooms.end(), [](const ListedRoom& a, const ListedRoom& b) { return a.code < b.code; });
  co_return rooms;
}

asio::awaitable<Placing> place_room(cache::Cache cache, RoomMapBody body) {
  const std::string key(kRoomMapKey);
  // Both coordinates absent means removal. With just one absent, the test below fails and nothing
  // is written or removed.
  if (!body.lat && !body.lon) {
    auto drop = cache.hdel(key, body.id);
    co_await std::move(drop);
    co_return Placing::Removed;
  }
  // The limits are inclusive: latitude 90 is accepted, 90.5 is not. NaN fails the comparisons and
  // is refused as well.
  const bool placed = body.lat && body.lon && std::fabs(*body.lat) <= 90 && std::fabs(*body.lon) <= 180;
  if (!placed) co_return Placing::OutOfBounds;
  auto write = cache.hset(key, body.id, position_text(*body.lat, *body.lon));
  co_await std::move(write);
  co_return Placing::Placed;
}

// --- the rooms service ---------------------------------------------------------

namespace {

constexpr std::string_view kLog = "velk::modules::rooms";
using Busy = std::vector<BusyInterval>;

// Prefix "p:", room "12" and date "D" give "p:12:D". Busy lists, locks and schedules differ by
// prefix alone, so the prefixes must stay distinct.
std::string keyed(std::string_view prefix, std::string_view room, std::string_view date) {
  std::string key(prefix);
  key.append(room).append(":").append(date);
  return key;
}

asio::awaitable<Outcome<std::pair<EventDetail, bool>>> checked_detail(std::string pass_base, http::Client client,
                                                                      session::AuthSession auth, std::string event_id,
                                                                      std::string day, std::string calendar) {
  auto reading = agenda::fetch_event_detail_checked(std::move(client), std::move(pass_base), std::move(auth),
                                                    std::move(event_id), std::move(day), std::move(calendar));
  auto read = co_await std::move(reading);
  if (!read) co_return err(std::move(read).error());
  co_return std::pair{std::move(read->detail), read->recognised};
}

// The places are shared by every event loop of the process; the pool's
// executor lives as long as the process.
support::semaphore::Semaphore& compute_places() {
  // A function-local static is built on first use, and the language makes that single even when
  // several threads arrive together.
  static support::semaphore::Semaphore places(support::blocking::pool().get_executor(), kRoomComputesAtOnce);
  return places;
}

// One run: nothing when another task stored the list first.
asio::awaitable<Outcome<velk_core::Unit>> compute_once(RoomService rooms, session::UserSession session,
                                                        std::string room, std::string date) {
  const std::string key = room_busy_key(room, date);
  auto existing = rooms.cache.get<Busy>(key);
  // Checked again here because the wait for a compute place can be long. A stored empty list
  // counts as present, so a room without events is not read again while its entry lasts.
  if (co_await std::move(existing)) co_return velk_core::Unit{};
  auto fetching = fetch_room_events(rooms.reads, rooms.http, session.auth, session.asp_token, room, date);
  auto events = co_await std::move(fetching);
  if (!events) co_return err(std::move(events).error());
  auto reading = room_busy_intervals(rooms.reads, rooms.http, session.auth, room, date, std::move(*events));
  auto busy = co_await std::move(reading);
  if (!busy) co_return err(std::move(busy).error());
  // Every failure returns before this point, so an error is never cached as an empty, free day.
  auto store = rooms.cache.set(key, *busy, kRoomBusyTtlSeconds);
  co_await std::move(store);
  co_return velk_core::Unit{};
}

asio::awaitable<void> busy_compute(RoomService rooms, session::UserSession session, std::string session_id,
                                   std::string room, std::string date) {
  auto taking = ComputePlace::take();
  // Taken before the bridge call and held until this coroutine ends, so a retry runs within the
  // same place and does not queue again.
  ComputePlace place = co_await std::move(taking);
  // The callable may run more than once, so room and date are copied into each run, not moved out
  // of the captures.
  auth::bridge::BridgeCall<velk_core::Unit> call = [rooms, room, date](session::UserSession s) {
    return compute_once(rooms, std::move(s), room, date);
  };
  auto retry = auth::bridge::call_with_bridge_retry<velk_core::Unit>(rooms.reviver(), session_id, std::move(session),
                                                                     std::move(call));
  auto outcome = co_await std::move(retry);
  if (outcome) co_return;
  const auto& error = outcome.error().error;
  // A lost session ends the user's own session too, unless there is no session id to delete. Any
  // other failure is just logged. The lock taken in free_rooms is not released in either case, so
  // the next attempt has to wait until it runs out.
  if (error.is_session_lost()) {
    support::log::warn(kLog, "room busy compute: VAZU session lost, dropping the VELK session");
    if (!session_id.empty()) {
      auto drop = rooms.sessions.del(session_id);
      co_await std::move(drop);
    }
    co_return;
  }
  support::log::warn(kLog, "room busy compute failed: " + error.display());
}

asio::awaitable<Outcome<std::vector<AgendaEvent>>> read_day_schedule(RoomService rooms, session::UserSession session,
                                                                    std::string room, std::string date) {
  const std::string key = room_schedule_key(room, date);
  auto reading = rooms.cache.get<std::vector<AgendaEvent>>(key);
  if (auto cached = co_await std::move(reading)) co_return std::move(*cached);
  auto fetching = fetch_room_events(rooms.reads, rooms.http, session.auth, session.asp_token, room, date);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return err(std::move(fetched).error());
  std::vector<AgendaEvent> day;
  for (auto& e : *fetched) {
    if (e.date != date) continue;
    // Cleared before the list is stored, so neither the cached copy nor the returned one carries
    // the learners.
    e.learners.clear();
    day.push_back(std::move(e));
  }
  auto store = rooms.cache.set(key, day, kRoomScheduleTtlSeconds);
  co_await std::move(store);
  co_return day;
}

}  // namespace

std::string room_busy_key(std::string_view room, std::string_view date) { return keyed(kRoomBusyPrefix, room, date); }
std::string room_busy_lock_key(std::string_view room, std::string_view date) {
  return keyed(kRoomBusyLockPrefix, room, date);
}
std::string room_schedule_key(std::string_view room, std::string_view date) {
  return keyed(kRoomSchedulePrefix, room, date);
}

asio::awaitable<ComputePlace> ComputePlace::take() {
  // The guard object is created after the acquire has completed; if the acquire throws, there is
  // no place to give back.
  auto acquire = compute_places().acquire();
  co_await std::move(acquire);
  co_return ComputePlace();
}

ComputePlace::~ComputePlace() {
  // An instance that holds no place releases nothing, which keeps the semaphore's count right.
  if (held_) compute_places().release();
}

AgendaReads agenda_reads(std::string pass_base) {
  AgendaReads reads;
  // Both functions own a copy of the base address, since they are called long after agenda_reads
  // has returned.
  reads.agenda_html = [pass_base](http::Client client, session::AuthSession auth, std::string token,
                                  std::optional<std::string> day, std::optional<std::string> calendar) {
    return agenda::fetch_agenda_html(std::move(client), pass_base, std::move(auth), std::move(token), std::move(day),
                                     std::move(calendar));
  };
  // Goes through checked_detail, which reshapes the result into the pair that the readers expect.
  // It takes its strings by value, so the coroutine does not depend on this lambda staying alive.
  reads.event_detail = [pass_base](http::Client client, session::AuthSession auth, std::string event_id,
                                   std::string day, std::string calendar) {
    return checked_detail(pass_base, std::move(client), std::move(auth), std::move(event_id), std::move(day),
                          std::move(calendar));
  };
  return reads;
}

RoomService RoomService::of(const context::AppState& state) {
  return {state.cache, state.http, state.sessions, state.io, agenda_reads(state.config->pass_url),
          agenda::bridge_setup(state)};
}

auth::bridge::Reviver RoomService::reviver() const {
  return {.sessions = sessions, .cache = cache, .setup = bridge_setup};
}

asio::awaitable<FreeRoomsAnswer> RoomService::free_rooms(session::UserSession session, std::string session_id,
                                                         std::string date, std::string time,
                                                         std::uint32_t minute) const {
  auto reading_registry = cache.hgetall(std::string(kRoomRegistryKey));
  const auto registry = co_await std::move(reading_registry);
  auto reading_map = cache.hgetall(std::string(kRoomMapKey));
  const auto positions = co_await std::move(reading_map);
  std::unordered_set<std::string> placed;
  for (const auto& [id, position] : positions) placed.insert(id);

  // `date` is copied because the loop still needs it for the keys, while `time` is moved as this
  // is its last use.
  FreeRoomsAnswer answer{date, {}, 0, std::move(time), registry.size()};
  for (const auto& [id, code] : registry) {
    auto reading = cache.get<Busy>(room_busy_key(id, date));
    const auto busy = co_await std::move(reading);
    if (!busy) {
      // An unknown room is reported as pending, never as free. With 5 registered rooms, 2 without
      // a list and 1 busy, the answer has 2 free and 2 pending.
      ++answer.pending;
      auto locking = cache.try_lock(room_busy_lock_key(id, date), kRoomBusyLockSeconds);
      // The lock lets one caller start the compute for this room and date; others count the room
      // as pending and move on. The session is copied because later rooms may need it.
      if (co_await std::move(locking)) spawn_busy_compute(session, session_id, id, date);
      continue;
    }
    if (!velk_core::rooms::busy_at(*busy, minute)) answer.free.push_back({code, id, placed.contains(id)});
  }
  std::stable_sort(answer.free.begin(), answer.free.end(),
                   [](const FreeRoom& a, const FreeRoom& b) { return a.code < b.code; });
  co_return answer;
}

auth::bridge::BridgeCall<std::vector<AgendaEvent>> RoomService::day_schedule(std::string room,
                                                                               std::string date) const {
  // Nothing is read until the callable is invoked. It holds a copy of the service, so it may
  // outlive this object, and it can be invoked again by the bridge retry.
  return [rooms = *this, room = std::move(room), date = std::move(date)](session::UserSession s) {
    return read_day_schedule(rooms, std::move(s), room, date);
  };
}

void RoomService::spawn_busy_compute(session::UserSession session, std::string session_id, std::string room,
                                     std::string date) const {
  // Without an io context no compute is started, and the room simply stays pending.
  if (!io) return;
  // On a strand of its own: the detail reads run as one group, which must
  // not be completed on one runtime thread while another is starting it.
  asio::co_spawn(asio::make_strand(*io),
                 busy_compute(*this, std::move(session), std::move(session_id), std::move(room), std::move(date)),
                 asio::detached);
}

}  // namespace velk::modules::rooms
