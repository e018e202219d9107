#include "src/modules/rooms.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agenda.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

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
  std::atomic<std::size_t> next{0};
  std::vector<std::optional<Outcome<std::optional<BusyInterval>>>> results;
};

std::optional<BusyInterval> interval_of(const EventDetail& detail) {
  const auto start = minutes_of(detail.start);
  const auto end = minutes_of(detail.end);
  if (start && end && *start < *end) return BusyInterval{*start, *end};
  return std::nullopt;
}

// One of the call's readers: takes items until none is left, so that no more
// reads run at once than there are readers.
asio::awaitable<void> reader(std::shared_ptr<Work> work) {
  for (std::size_t i = work->next++; i < work->events.size(); i = work->next++) {
    auto reading = work->reads.event_detail(work->client, work->auth, work->events[i].id, work->day, work->calendar);
    auto detail = co_await std::move(reading);
    if (detail) {
      work->results[i].emplace(interval_of(detail->first));
    } else {
      work->results[i].emplace(err(std::move(detail).error()));
    }
  }
}

// Numbers keep a fractional part when integral (48 is 48.0).
void write_number(std::string& out, double v) { velk_core::json::write_value(out, v); }

}  // namespace

std::string room_calendar(std::string_view room_id) { return "RES" + std::string(room_id); }

std::optional<std::uint32_t> minutes_of(std::string_view time) {
  if (time.size() < 5) return std::nullopt;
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
    if (e.date == day && !e.id.empty() && seen.insert(e.id).second) kept.push_back(e);
  }
  return kept;
}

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
  auto work = std::make_shared<Work>(std::move(client));
  work->reads = std::move(reads);
  work->auth = std::move(auth);
  work->day = day;
  work->calendar = room_calendar(room_id);
  work->events = events_to_read(events, day);
  const std::size_t count = work->events.size();
  if (count == 0) co_return std::vector<BusyInterval>{};
  work->results.resize(count);

  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, reader(work), asio::deferred));
  std::vector<Op> readers;
  for (std::size_t r = 0; r < std::min(count, kDetailsAtOnce); ++r) {
    readers.push_back(asio::co_spawn(executor, reader(work), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(readers));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, failures] = co_await std::move(waiting);
  (void)order;
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  std::vector<BusyInterval> busy;
  for (auto& result : work->results) {
    if (!*result) co_return err(std::move(*result).error());
    if (**result) busy.push_back(***result);
  }
  co_return busy;
}

std::optional<std::pair<double, double>> read_position(std::string_view text) {
  auto value = velk_core::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto lat = value->find("lat");
  const auto lon = value->find("lon");
  if (lat == value->end() || lon == value->end() || !lat->is_number() || !lon->is_number()) return std::nullopt;
  return std::pair{lat->get<double>(), lon->get<double>()};
}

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
    const auto code = registry.find(id);
    rooms.push_back({code != registry.end() ? code->second : id, id, position->first, position->second});
  }
  co_return rooms;
}

std::string placed_rooms_json(const std::vector<PlacedRoom>& rooms) {
  std::string out = "[";
  for (const auto& r : rooms) {
    if (out.size() > 1) out += ',';
    out += R"({"code":)";
    velk_core::json::write_value(out, r.code);
    out += R"(,"id":)";
    velk_core::json::write_value(out, r.id);
    out += R"(,"lat":)";
    write_number(out, r.lat);
    out += R"(,"lon":)";
    write_number(out, r.lon);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace velk::modules::rooms
