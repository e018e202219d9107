/*
 * Loads one week for one student, from the cache when it is there and from the intranet otherwise.
 * The feed is read first, because whether it is empty decides between the group's cached week and
 * the student's own. A fetched page is parsed, given the feed's times, completed with details,
 * Moodle links, course codes and a campus vote, folded to one record per event and then stored.
 * Both the cached and the fetched path cut the week down to the student's view and record its
 * owned ids; code recording and change detection run detached, so the answer does not wait for
 * them. The two public loaders share load_week and differ in whether a cached week comes back as
 * events or as answer text.
 */
#include "src/schedule/week.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agenda.hpp"
#include "core/ascii.hpp"
#include "core/grades.hpp"
#include "core/ue_match.hpp"
#include "src/support/log.hpp"
#include "src/modules/agenda.hpp"
#include "src/modules/bridge.hpp"
#include "src/modules/fpc.hpp"
#include "src/modules/moodle.hpp"
#include "src/modules/rooms.hpp"
#include "src/context/app_state.hpp"
#include "src/schedule/changes.hpp"
#include "src/schedule/group_codes.hpp"
#include "src/schedule/tasks.hpp"

namespace velk::schedule {

namespace asio = boost::asio;
using tasks::collect;
using tasks::Delivery;
using tasks::PermitHeld;
using tasks::Permits;
using tasks::start_task;

namespace {

constexpr std::string_view kWeekLog = "velk::schedule::week";

std::string elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return std::to_string(ms.count());
}

// For follow-ups nobody waits for: the exception ends in the empty handler and cannot reach the
// request that started the task.
void detach(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

// Whether a week's answer starts the recording of its group's codes: not
// while this process holds the group's lock, which the recording would only
// find taken (nearly every answer: the lock lasts a minute).
bool records_group_codes(const WeekServices& services, const UserSession& session) {
  // Without a RecordedGroups there is no lock to look up, and the recording is started each time.
  return services.record_group_codes &&
         !(services.recorded_groups && services.recorded_groups->lock_held(session.group_id));
}

// A page cut off on its way could lack events that still exist. keep_fresh_week therefore compares
// no week whose page has no closing tag.
bool complete_page(std::string_view page) {
  return page.find("</html>") != std::string_view::npos || page.find("</HTML>") != std::string_view::npos;
}

// The braces fill EventSnapshot by position, so this order has to follow its declaration.
velk_core::schedule_diff::EventSnapshot snapshot_of(const AgendaEvent& e) {
  return {e.id, e.date, e.start, e.end, e.location, e.title};
}

// What one detail read gave: the detail, when the intranet recognised the
// event; `too_late` when the read was not made, its deadline having passed.
struct DetailRead {
  std::optional<EventDetail> detail;
  bool too_late = false;
};

// One detail: the cache first, then the intranet (unless the deadline has
// passed), holding a permit through both and the cache write. Only a page the
// intranet recognised as a detail is kept: anything else says nothing about
// the event.
asio::awaitable<DetailRead> load_event_detail(std::shared_ptr<Permits> permits, Handles handles,
                                              velk::session::AuthSession auth, std::string id, std::string day,
                                              std::string calendar, std::optional<Deadline> deadline) {
  // The wait for a permit comes first and can be long; the deadline is therefore looked at after
  // it, not when the task starts.
  auto acquire = permits->acquire();
  co_await std::move(acquire);
  PermitHeld held{permits};
  const std::string key = detail_key(id, day);
  auto cached_read = handles.cache.get<EventDetail>(key);
  // A cached detail counts even after the deadline, since it costs the intranet nothing.
  if (auto cached = co_await std::move(cached_read)) co_return DetailRead{std::move(*cached)};
  if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return DetailRead{std::nullopt, true};
  auto read = modules::agenda::fetch_event_detail_checked(handles.http, handles.config->pass_url, std::move(auth), id, day,
                                                           std::move(calendar));
  auto fetched = co_await std::move(read);
  // A failed or unrecognised read gives no detail but is not too late either, so it does not stop
  // the week from being stored.
  if (!fetched || !fetched->recognised) co_return DetailRead{};
  // Written before the detail is moved into the result, and with the permit still held.
  auto store = handles.cache.set(key, fetched->detail, handles.config->detail_cache_ttl);
  co_await std::move(store);
  co_return DetailRead{std::move(fetched->detail)};
}

// A detail read's result, waited for until `deadline` when there is one;
// none when it did not come by then.
asio::awaitable<std::optional<DetailRead>> collect_until(std::shared_ptr<Delivery<DetailRead>> delivery,
                                                         std::optional<Deadline> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Without a deadline the wait lasts until the task delivers.
  if (!deadline) {
    auto wait = collect<DetailRead>(std::move(delivery));
    co_return co_await std::move(wait);
  }
  std::optional<DetailRead> taken;
  if (std::chrono::steady_clock::now() >= *deadline) {
    // Past the deadline only a result already there counts.
    delivery->try_receive([&taken](boost::system::error_code, DetailRead read) { taken = std::move(read); });
    co_return taken;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  // The operator cancels whichever side loses. That ends the waiting alone: the detail task runs
  // on its own and can still fill the cache for the next reader.
  auto race = (collect<DetailRead>(std::move(delivery)) || timer.async_wait(asio::use_awaitable));
  auto first = co_await std::move(race);
  // Index 0 is the delivery. When the timer comes first, `taken` stays empty and the caller counts
  // the read as cut off.
  if (first.index() == 0) taken = std::move(std::get<0>(first));
  co_return taken;
}

}  // namespace

// The day is part of the key, so one event id met on two days has two cached details.
std::string detail_key(std::string_view event_id, std::string_view day) {
  return std::string(kDetailKeyPrefix) + std::string(event_id) + ":" + std::string(day);
}

std::string calendar_name(std::string_view user_id) { return "USR" + std::string(user_id); }

// Personal means that the student has a feed, and then the week is the group's: "events:G1:today"
// for group "G1". Without a feed it is the student's alone: "events:user:G1:42:today" for user
// "42". The 2 reserved at the end are the separators of the longer form.
std::string week_cache_key(const UserSession& session, std::string_view week_text, bool personal) {
  // Built on every answer: one allocation.
  const std::string_view prefix = personal ? "events:" : "events:user:";
  std::string key;
  key.reserve(prefix.size() + session.group_id.size() + session.user_id.size() + week_text.size() + 2);
  key.append(prefix).append(session.group_id).append(1, ':');
  if (!personal) key.append(session.user_id).append(1, ':');
  key.append(week_text);
  return key;
}

// localtime_r writes into the caller's own struct, so concurrent calls share no buffer. A failed
// conversion gives an empty text.
std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%Y%m%d", &local) == 0) return {};
  return buf;
}

namespace {

// The loader's own catalogue read serves the student's request: no lane, and
// a failure only leaves the other code sources.
asio::awaitable<std::vector<velk_core::fpc::UeListEntry>> catalog_or_empty(velk::session::AuthSession auth,
                                                                          http::Client client, cache::Cache cache,
                                                                          std::string pass_base) {
  auto read = modules::fpc::fetch_full_catalog(std::move(auth), std::move(client), std::move(cache),
                                               std::move(pass_base), std::nullopt);
  auto catalog = co_await std::move(read);
  if (!catalog) co_return std::vector<velk_core::fpc::UeListEntry>{};
  co_return std::move(*catalog);
}

}  // namespace

// The closures capture copies, not the state, so the services can be handed by value to work that
// outlasts this call.
WeekServices WeekServices::of(const context::AppState& state, std::shared_ptr<RecordedGroups> recorded) {
  const Handles handles = Handles::of(state);
  WeekServices services;
  services.bridge_setup = modules::agenda::bridge_setup(state);
  services.today = local_today;
  services.full_catalog = [client = handles.http, cache = handles.cache,
                           base = handles.config->pass_url](velk::session::AuthSession auth) {
    return catalog_or_empty(std::move(auth), client, cache, base);
  };
  services.moodle_courses = [courses = modules::moodle::CourseServices::of(state)](UserSession session) {
    return modules::moodle::read_moodle_courses(courses, std::move(session));
  };
  // Copied here because the next statement moves it. Both must be the same object:
  // records_group_codes looks up the lock in the one that the recording is given.
  services.recorded_groups = recorded;
  services.record_group_codes = [recorded = std::move(recorded)](Handles h, UserSession session, SharedEvents events) {
    // Built in a statement of its own, since arguments are evaluated in no fixed order and `h` is
    // moved in the call below.
    auto sources = CodeSources::of(h);
    return velk::schedule::record_group_codes(std::move(h), std::move(session), std::move(events), std::move(sources),
                                              recorded);
  };
  services.detect_schedule_changes = [changes = ChangeServices::of(state)](
                                         Handles h, std::string user_id, std::string week_key,
                                         std::vector<velk_core::schedule_diff::EventSnapshot> snapshots) {
    return velk::schedule::detect_schedule_changes(std::move(h), changes, std::move(user_id), std::move(week_key),
                                                      std::move(snapshots));
  };
  return services;
}

// --- enrichment ------------------------------------------------------------

bool needs_details(const std::vector<AgendaEvent>& events) {
  // An event needs its detail when the end is missing or when its teachers include no named one.
  // An event without an id cannot be asked for and does not count.
  return std::any_of(events.begin(), events.end(), [](const AgendaEvent& e) {
    return !e.id.empty() && (e.end.empty() || velk_core::agenda::named_teachers(e.teachers).empty());
  });
}

// Reads the two digits on each side of the first colon: "Le 14:30" has it at position 5 and gives
// "14:30:00". "9:30" has it at position 1 and gives nothing, as two hour digits are required.
std::optional<std::string> detail_time(std::string_view text) {
  const auto colon = text.find(':');
  // A colon before position 2 would make colon - 2 wrap around, so this test has to come before
  // the substr.
  if (colon == std::string_view::npos || colon < 2) return std::nullopt;
  if (!velk_core::ascii::is_digits(text.substr(colon - 2, 2))) return std::nullopt;
  // Exactly two minute digits: "10:" or "10:3" would be stored as a time
  // no reader understands.
  if (colon + 3 > text.size() || !velk_core::ascii::is_digits(text.substr(colon + 1, 2))) return std::nullopt;
  return std::string(text.substr(colon - 2, 2)) + ":" + std::string(text.substr(colon + 1, 2)) + ":00";
}

void merge_week_details(std::vector<AgendaEvent>& events, const std::map<std::string, EventDetail>& details) {
  if (details.empty()) return;
  for (auto& event : events) {
    const auto found = details.find(event.id);
    if (found == details.end()) continue;
    const EventDetail& d = found->second;
    // Times come from the description just when the end is missing. "08:30 - 10:00" gives the
    // start 08:30:00, then the text after the dash gives the end 10:00:00. Without " - " the start
    // may change and the end stays empty.
    if (!d.description.empty() && event.end.empty()) {
      if (auto start = detail_time(d.description)) event.start = std::move(*start);
      const auto dash = d.description.find(" - ");
      if (dash != std::string::npos) {
        if (auto end = detail_time(std::string_view(d.description).substr(dash + 3))) event.end = std::move(*end);
      }
    }
    // Teachers and room fill empty fields and replace nothing.
    if (!d.teachers.empty() && event.teachers.empty()) event.teachers = d.teachers;
    if (!d.location.empty() && event.location.empty()) event.location = d.location;
  }
}

asio::awaitable<std::map<std::string, EventDetail>> fetch_week_details(Handles handles, UserSession session,
                                                                       std::vector<AgendaEvent> events, bool wanted) {
  // Without a deadline no read can be cut short, so dropping that flag loses nothing.
  auto read = fetch_week_details_until(std::move(handles), std::move(session), std::move(events), wanted, std::nullopt);
  auto week = co_await std::move(read);
  co_return std::move(week.details);
}

asio::awaitable<WeekDetails> fetch_week_details_until(Handles handles, UserSession session,
                                                      std::vector<AgendaEvent> events, bool wanted,
                                                      std::optional<Deadline> deadline) {
  WeekDetails out;
  auto& details = out.details;
  if (!wanted) co_return out;
  const auto started = std::chrono::steady_clock::now();
  velk::support::log::info(kWeekLog, "batch-fetching Eve-Det.asp details for " + std::to_string(events.size()) + " events");
  const std::string calendar = calendar_name(session.user_id);
  auto ex = co_await asio::this_coro::executor;
  // Made for this call, so the bound holds for one week's reads and not across requests.
  auto permits = std::make_shared<Permits>(ex, kDetailReadsAtOnce);

  struct Started {
    std::string id;
    std::shared_ptr<Delivery<DetailRead>> delivery;
  };
  std::vector<Started> tasks;
  for (const auto& e : events) {
    if (e.id.empty()) continue;
    // The counterpart of the test in needs_details. The two must stay alike, or a week could be
    // called wanting and then start no read, or the reverse.
    if (!e.end.empty() && !velk_core::agenda::named_teachers(e.teachers).empty()) continue;
    // The tasks all start here and queue for permits. Each gets its own copies and may go on after
    // this function has returned at the deadline.
    tasks.push_back(
        {e.id, start_task(ex, load_event_detail(permits, handles, session.auth, e.id, e.date, calendar, deadline))});
  }
  // Collected in start order: a later event of the same id wins.
  for (auto& task : tasks) {
    auto wait = collect_until(task.delivery, deadline);
    auto read = co_await std::move(wait);
    // The loop goes on after a missed read, because later tasks may already have delivered, and
    // collect_until still takes a result that is waiting.
    if (!read || read->too_late) {
      out.cut_short = true;
      continue;
    }
    if (read->detail) details.insert_or_assign(task.id, std::move(*read->detail));
  }
  for (const auto& [id, d] : details) {
    // The registry maps a room id to its name, so a detail with just one of the two has nothing to
    // add.
    if (d.room_id.empty() || d.location.empty()) continue;
    auto write = handles.cache.hset(std::string(modules::rooms::kRoomRegistryKey), d.room_id, d.location);
    co_await std::move(write);
  }
  velk::support::log::info(kWeekLog, "planning: Eve-Det details done", {{"elapsed_ms", elapsed_ms(started)}});
  co_return out;
}

// Runs as a task of its own in enrich_week_events, hence the arguments by value.
asio::awaitable<std::vector<MoodleCourse>> load_moodle_courses(
    cache::Cache cache, std::function<asio::awaitable<std::optional<std::vector<MoodleCourse>>>(UserSession)> read,
    UserSession session) {
  if (session.moodle_token.empty()) co_return std::vector<MoodleCourse>{};
  const std::string key = std::string(modules::moodle::kMoodleCoursesPrefix) + session.user_id;
  auto cached_read = cache.get<std::vector<MoodleCourse>>(key);
  auto cached = co_await std::move(cached_read);
  // A cached empty list counts as a miss, so the courses are asked for again.
  if (cached && !cached->empty()) co_return std::move(*cached);
  if (!read) co_return std::vector<MoodleCourse>{};
  auto reading = read(std::move(session));
  auto courses = co_await std::move(reading);
  // A failed read and a student without courses look alike to the caller: both give an empty list.
  co_return courses ? std::move(*courses) : std::vector<MoodleCourse>{};
}

// Resolves codes against the union of the catalogue, the built-in known codes and the student's
// own cached ones. `events` and `courses` are references, so the caller must keep them until this
// has been awaited.
asio::awaitable<void> assign_week_ue_codes(Handles handles, WeekServices services, UserSession session,
                                           std::vector<AgendaEvent>& events, const std::vector<MoodleCourse>& courses) {
  std::vector<velk_core::fpc::UeListEntry> catalogue;
  if (services.full_catalog) {
    auto read = services.full_catalog(session.auth);
    catalogue = co_await std::move(read);
  }
  velk_core::fpc::CodeSet codes = velk_core::fpc::ue_code_set(catalogue);
  for (const auto& code : velk_core::grades::known_ue_codes()) codes.insert(code);
  auto own_read = handles.cache.get<std::vector<std::string>>("uecodes:" + session.user_id);
  if (auto own = co_await std::move(own_read)) {
    for (auto& code : *own) {
      if (!code.empty()) codes.insert(std::move(code));
    }
  }
  // With no code to match against, the events keep whatever they carry.
  if (codes.empty()) co_return;
  for (auto& event : events) {
    // The spaces keep the last word of one field from running into the first of the next, which
    // could hide or invent a code.
    auto code = velk_core::fpc::resolve_catalog_code(event.title + " " + event.subtitle + " " + event.event_type, codes);
    // The course is found through the event's Moodle link, so the links have to be set before this
    // runs. The event's own text goes first and the course names are tried when it gives nothing.
    if (!code && !event.moodle_url.empty()) {
      const auto course = std::find_if(courses.begin(), courses.end(),
                                       [&](const MoodleCourse& c) { return c.viewurl == event.moodle_url; });
      if (course != courses.end()) {
        code = velk_core::fpc::resolve_catalog_code(course->fullname + " " + course->shortname, codes);
      }
    }
    // No match leaves a code that the event already had.
    if (code) event.ue_code = std::move(*code);
  }
}

// Gives one vote to the campus where most of the week's placed events are; an event whose room
// points to no campus is left out of the count.
asio::awaitable<void> vote_home_campus(cache::Cache cache, const velk_core::campus::Table& campuses,
                                       std::string user_id, std::string week_text,
                                       const std::vector<AgendaEvent>& events) {
  // Count and the index of the last event met, per campus.
  std::map<std::string, std::pair<int, std::size_t>> tally;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto campus = velk_core::campus::campus_from_room_code(campuses, events[i].location)) {
      auto& [count, last] = tally[*campus];
      ++count;
      last = i;
    }
  }
  if (tally.empty()) co_return;
  // A tie goes to the campus met last in the week.
  const auto best = std::max_element(tally.begin(), tally.end(), [](const auto& a, const auto& b) {
    // Rooms on campuses A, A, B, B give A the pair (2, 1) and B the pair (2, 3). The counts are
    // equal, so the later index decides and B wins.
    return a.second.first != b.second.first ? a.second.first < b.second.first : a.second.second < b.second.second;
  });
  // Held per student and week and not released here, so reloading the week while the lock lasts
  // adds no second vote. It is taken after the empty test, so a week without a known room does not
  // use up its vote.
  auto lock = cache.try_lock("campusvoted:" + user_id + ":" + week_text, kCampusVoteTtlSeconds);
  if (!co_await std::move(lock)) co_return;
  auto vote = cache.hincrby("campusvotes:" + user_id, best->first, 1, kCampusVoteTtlSeconds);
  co_await std::move(vote);
}

asio::awaitable<bool> enrich_week_events(Handles handles, WeekServices services, UserSession session,
                                         std::vector<AgendaEvent>& events, std::string week_text,
                                         std::optional<Deadline> deadline) {
  // Decided before the reads and used again at the merge, by the feed times already in the events.
  const bool wanted = needs_details(events);
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  // The Moodle read runs beside the detail reads; neither waits for the other.
  auto moodle = start_task(ex, load_moodle_courses(handles.cache, services.moodle_courses, session));
  auto details_read = fetch_week_details_until(handles, session, events, wanted, deadline);
  auto read = co_await std::move(details_read);
  const auto& details = read.details;
  // Collected without the deadline, which bounds the detail reads alone.
  auto moodle_wait = collect<std::vector<MoodleCourse>>(moodle);
  auto courses = co_await std::move(moodle_wait);
  velk::support::log::info(kWeekLog, "planning: details + moodle done", {{"elapsed_ms", elapsed_ms(started)}});

  if (wanted) merge_week_details(events, details);
  // The links come before the code step, which finds an event's course by them. Without a token
  // the course list is empty and links already present stay.
  if (!session.moodle_token.empty()) {
    for (auto& event : events) {
      if (auto url = velk_core::moodle::match_course(event.title, courses)) event.moodle_url = std::move(*url);
    }
  }
  auto codes = assign_week_ue_codes(handles, services, session, events, courses);
  co_await std::move(codes);
  // Placed after the merge because the vote reads rooms, and some events have theirs from the
  // details.
  auto vote = vote_home_campus(handles.cache, handles.config->campuses, session.user_id, std::move(week_text), events);
  co_await std::move(vote);
  // False means that at least one detail was not had in time; keep_fresh_week then does not store
  // the week.
  co_return !read.cut_short;
}

// --- loader ----------------------------------------------------------------

asio::awaitable<std::optional<std::vector<AgendaEvent>>> await_shared_fetch(cache::Cache cache, std::string week_key,
                                                                            SharedFetchTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  // Sleeps before each read, the first included, since the caller has just missed the cache. With
  // 3 attempts 500 ms apart a fruitless wait takes about 1.5 seconds plus the reads, and the
  // caller then fetches the page itself.
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    asio::steady_timer timer(ex, timing.interval);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    auto read = cache.get<std::vector<AgendaEvent>>(week_key);
    if (auto week = co_await std::move(read)) co_return week;
  }
  co_return std::nullopt;
}

asio::awaitable<WeekEvents> serve_group_cache_hit(Handles handles, WeekServices services, UserSession session,
                                                  std::vector<AgendaEvent> cached, FeedMap feed, bool personal) {
  // A week stored before repeats were folded still answers each event once.
  cached = velk_core::agenda::one_record_per_event(std::move(cached));
  // The view is made from a copy, because the recording below needs the whole week and not just
  // the student's events.
  View view = view_for_user(cached, feed, personal);
  auto record = record_user_events(handles.cache, session.user_id, std::move(view.owned_ids));
  co_await std::move(record);
  if (records_group_codes(services, session)) {
    auto ex = co_await asio::this_coro::executor;
    // Shared and const, so the detached task keeps the week alive after the answer has gone.
    detach(ex, services.record_group_codes(handles, session, std::make_shared<const std::vector<AgendaEvent>>(
                                                                 std::move(cached))));
  }
  co_return WeekEvents{std::move(view.events), true};
}

std::optional<WeekAnswers::Kept> WeekAnswers::find(const std::string& key,
                                                   const std::shared_ptr<const std::vector<AgendaEvent>>& week,
                                                   const std::shared_ptr<const FeedMap>& feed, bool personal) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  Entry& entry = found->second;
  // Week and feed are compared by address, not by content: a newly decoded value is another object
  // and makes the kept answer miss. The entry owns both pointers, so neither address can be taken
  // by a new object while the entry exists.
  if (entry.week != week || entry.feed != feed || entry.personal != personal) return std::nullopt;
  // A running count instead of a clock; keep() drops the entry with the smallest one.
  entry.last_used = ++uses_;
  return entry.kept;
}

void WeekAnswers::keep(const std::string& key, std::shared_ptr<const std::vector<AgendaEvent>> week,
                       std::shared_ptr<const FeedMap> feed, bool personal, Kept kept) {
  std::lock_guard lock(mutex_);
  // Replacing an existing key does not make the map grow, so it pushes nothing out.
  if (!entries_.contains(key) && entries_.size() >= kMostKeptWeekAnswers) {
    auto oldest = entries_.begin();
    // Looks through all entries, which the fixed bound on their number keeps short, while the
    // mutex is held.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(key, Entry{std::move(week), std::move(feed), personal, std::move(kept), ++uses_});
}

asio::awaitable<std::vector<AgendaEvent>> keep_fresh_week(const Handles& handles, const WeekServices& services,
                                                          UserSession session, std::string page, const FeedMap& feed,
                                                          std::string week_text, std::optional<Deadline> deadline) {
  const bool personal = !feed.empty();
  const std::string week_key = week_cache_key(session, week_text, personal);
  // Parsed without being moved from, since the page text is needed again for the completeness test
  // near the end.
  velk_core::agenda::AgendaWeek week = velk_core::agenda::parse_agenda_week(page);
  std::vector<AgendaEvent>& events = week.events;
  // Merged before the enrichment, so that an event whose end the feed supplies no longer needs a
  // detail for its times.
  merge_ical_times(events, feed);
  auto enrich = enrich_week_events(handles, services, session, events, week_text, deadline);
  const bool details_complete = co_await std::move(enrich);
  // Only once the details gave their times do two labels of one event read
  // as one event.
  events = velk_core::agenda::one_record_per_event(std::move(events));
  // Whether the student's events all have their end from the feed or a
  // detail: one read off the page's labels is a guess that change detection
  // must not compare.
  const View timed = view_for_user(events, feed, personal);
  const bool all_ended =
      std::all_of(timed.events.begin(), timed.events.end(), [](const AgendaEvent& e) { return !e.end.empty(); });
  // Where no detail could be read, a course shown under several labels is
  // still one course.
  events = velk_core::agenda::join_consecutive_labels(std::move(events), week.labels);

  // Emptied before the store, so that a week cached for a whole group carries no learner names.
  for (auto& e : events) e.learners.clear();
  if (details_complete) {
    // An empty week keeps the smaller of the configured event lifetime and its own cap, as events
    // may still be added to it.
    const std::uint64_t ttl = events.empty()
                                  ? std::min<std::uint64_t>(handles.config->event_cache_ttl, kEmptyWeekMaxTtlSeconds)
                                  : kWeekTtlSeconds;
    // Stored before any follow-up, so that waiting losers find it early.
    auto store = handles.cache.set(week_key, events, ttl);
    co_await std::move(store);
  } else {
    // The details the deadline cut off fill their cache meanwhile: the next
    // reader of the week reads it whole.
    velk::support::log::info(kWeekLog, "planning: details cut short, week not stored", {{"week", week_text}});
  }

  auto ex = co_await asio::this_coro::executor;
  if (!events.empty() && records_group_codes(services, session)) {
    // A copy, because the next step moves the events into the student's view.
    detach(ex, services.record_group_codes(handles, session, std::make_shared<const std::vector<AgendaEvent>>(events)));
  }

  View view = view_for_user(std::move(events), feed, personal);
  // With a feed, owned_ids lists the whole feed even when this week shows nothing; in that case
  // nothing is recorded.
  if (!view.events.empty()) {
    auto record = record_user_events(handles.cache, session.user_id, std::move(view.owned_ids));
    co_await std::move(record);
  }

  // All of these must hold before the week is compared with an earlier snapshot. A missing detail,
  // a cut page or a guessed end would make a partial reading look like a changed schedule.
  if (services.detect_schedule_changes && details_complete && complete_page(page) && all_ended) {
    // The earliest day of the view; an event without a day says nothing
    // about the week (an empty text would sort first and key the snapshot
    // under no week at all).
    std::string reference;
    // Days are fixed-width year, month and day texts, so comparing them as text orders them by
    // date.
    for (const auto& e : view.events) {
      if (!e.date.empty() && (reference.empty() || e.date < reference)) reference = e.date;
    }
    // Reached when no event has a day. "today" is no day that a week key could be made from, so
    // the clock's date stands in for it when there is a clock.
    if (reference.empty()) reference = week_text == "today" && services.today ? services.today() : week_text;
    std::vector<velk_core::schedule_diff::EventSnapshot> snapshots;
    snapshots.reserve(view.events.size());
    for (const auto& e : view.events) snapshots.push_back(snapshot_of(e));
    // Given the view and not the stored week, so that a student hears of changes to their own
    // events.
    detach(ex, services.detect_schedule_changes(handles, session.user_id, velk_core::schedule_diff::week_key(reference),
                                                std::move(snapshots)));
  }
  co_return std::move(view.events);
}

namespace {

// A week found in the cache, as `serve_group_cache_hit` serves it; with
// `as_answer`, as the route's answer text, the one kept for the same week
// and feed when `services.answers` has it.
asio::awaitable<WeekEvents> serve_shared_cache_hit(const Handles& handles, const WeekServices& services,
                                                   const UserSession& session,
                                                   std::shared_ptr<const std::vector<AgendaEvent>> cached,
                                                   std::shared_ptr<const FeedMap> feed, bool personal,
                                                   const std::string& week_key, bool as_answer,
                                                   std::shared_ptr<const std::string>& answer) {
  // When an answer text is asked for, `events` stays empty and the week travels in `answer`.
  WeekEvents out{{}, true};
  std::shared_ptr<const std::vector<std::string>> owned;
  std::string kept_key;
  kept_key.reserve(session.user_id.size() + 1 + week_key.size());
  // The week key alone can be common to a group, so the user id is put in front; the newline
  // separates the two parts.
  kept_key.append(session.user_id).append(1, '\n').append(week_key);
  std::optional<WeekAnswers::Kept> kept;
  // On a hit the folding, the view and the JSON writing are all skipped.
  if (as_answer && services.answers) kept = services.answers->find(kept_key, cached, feed, personal);
  if (kept) {
    answer = std::move(kept->body);
    owned = std::move(kept->owned_ids);
  } else {
    // A week stored before repeats were folded still answers each event once.
    const std::vector<AgendaEvent> week = velk_core::agenda::one_record_per_event(*cached);
    View view = view_for_user(week, *feed, personal);
    owned = std::make_shared<const std::vector<std::string>>(std::move(view.owned_ids));
    if (as_answer) {
      answer = std::make_shared<const std::string>(velk_core::json::to_string(WeekAnswer{true, std::move(view.events)}));
      // Kept under the pointers as they came from the cache, since find() compares against exactly
      // these.
      if (services.answers) services.answers->keep(kept_key, cached, feed, personal, {answer, owned});
    } else {
      out.events = std::move(view.events);
    }
  }
  // Done for a kept answer too, so that each showing of the week renews the lifetime of the
  // student's owned set.
  auto record = record_user_events(handles.cache, session.user_id, std::move(owned));
  co_await std::move(record);
  // The week as the cache keeps it decoded: shared, never copied.
  if (records_group_codes(services, session)) {
    auto ex = co_await asio::this_coro::executor;
    detach(ex, services.record_group_codes(handles, session, std::move(cached)));
  }
  co_return out;
}

// The loader behind both routes' readings of a week; with `as_answer`, a
// cached week is given as the route's answer text in `answer`.
// `session` and `session_id` must outlive the awaiting: a cached week copies
// nothing of them.
asio::awaitable<WeekOutcome> load_week(const Handles& handles, const WeekServices& services,
                                       const UserSession& session, std::optional<std::string> date,
                                       const std::string& session_id, bool as_answer,
                                       std::shared_ptr<const std::string>& answer) {
  // A missing date is keyed as "today", while the fetch further down still gets the date as it
  // came.
  const std::string week_text = date.value_or("today");

  auto feed_read = user_ical_feed(handles, session.user_id, session.ical_url);
  std::shared_ptr<const FeedMap> shared_feed = co_await std::move(feed_read);
  // Refers into `shared_feed`, which must stay in place until the last use of `feed`; it is given
  // away just in the branch that returns.
  const FeedMap& feed = *shared_feed;
  const bool personal = !feed.empty();
  const std::string week_key = week_cache_key(session, week_text, personal);

  auto cached_read = handles.cache.get_shared<std::vector<AgendaEvent>>(week_key);
  if (auto cached = co_await std::move(cached_read)) {
    auto hit = serve_shared_cache_hit(handles, services, session, std::move(cached), std::move(shared_feed), personal,
                                      week_key, as_answer, answer);
    co_return co_await std::move(hit);
  }

  // Only a group week is worth a flight across installations; the lock is
  // never released and lapses on its own.
  if (personal) {
    // The winner goes on to fetch at once and the others wait for its week to appear in the cache.
    // One that waits in vain falls through and fetches as well, so a winner that fails blocks
    // nobody for good.
    auto lock = handles.cache.try_shared_lock("flight:" + week_key, kFlightLockTtlSeconds);
    if (!co_await std::move(lock)) {
      auto wait = await_shared_fetch(handles.cache, week_key, services.shared_fetch);
      if (auto stored = co_await std::move(wait)) {
        // Leaves `answer` null even when a text was asked for; load_week_answer then writes it
        // from the events.
        auto hit = serve_group_cache_hit(handles, services, session, std::move(*stored), feed, personal);
        co_return co_await std::move(hit);
      }
    }
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string calendar = calendar_name(session.user_id);
  // The session is a parameter and not a capture, so a second try can be made with a revived one.
  // The rest is captured by value and lives as long as the call.
  velk::auth::bridge::BridgeCall<std::string> call = [client = handles.http, base = handles.config->pass_url, date,
                                                      calendar](UserSession s) {
    return modules::agenda::fetch_agenda_html(client, base, s.auth, s.asp_token, date, calendar);
  };
  auto reviver = handles.reviver(services.bridge_setup);
  auto retry = velk::auth::bridge::with_bridge_retry<std::string>(reviver, session_id, session, std::move(call));
  auto fetched = co_await std::move(retry);
  // The failure itself becomes the outcome, and nothing is stored or recorded.
  if (!fetched) co_return std::move(fetched.error());
  velk::support::log::info(kWeekLog, "planning: agenda fetched", {{"elapsed_ms", elapsed_ms(started)}});
  // Detail and Moodle reads use the record the revival stored, when one did.
  UserSession effective = fetched->refreshed.value_or(session);
  // With no deadline the details count as complete, so a week fetched here is stored.
  auto keep = keep_fresh_week(handles, services, std::move(effective), std::move(fetched->value), feed, week_text,
                              std::nullopt);
  auto events = co_await std::move(keep);
  co_return WeekEvents{std::move(events), false};
}

}  // namespace

// Holds its arguments by value: load_week keeps references to them, and this frame outlives the
// wait.
asio::awaitable<WeekOutcome> load_week_events(Handles handles, WeekServices services, UserSession session,
                                              std::optional<std::string> date, std::string session_id) {
  // Stays null, because load_week is told not to produce a text.
  std::shared_ptr<const std::string> unused;
  auto loading = load_week(handles, services, session, std::move(date), session_id, false, unused);
  co_return co_await std::move(loading);
}

// Keeps references to all but the date, so the caller must hold the other arguments until the
// result is there.
asio::awaitable<WeekAnswerOutcome> load_week_answer(const Handles& handles, const WeekServices& services,
                                                    const UserSession& session, std::optional<std::string> date,
                                                    const std::string& session_id) {
  std::shared_ptr<const std::string> answer;
  auto loading = load_week(handles, services, session, std::move(date), session_id, true, answer);
  WeekOutcome outcome = co_await std::move(loading);
  if (auto* failure = std::get_if<velk::auth::pass_health::PassAnswer>(&outcome)) co_return std::move(*failure);
  auto& week = std::get<WeekEvents>(outcome);
  // Null after a fetch or after waiting for another's fetch, where load_week gives events. The
  // cached flag passes through, so a week that another reader stored is still reported as cached.
  if (!answer) answer = std::make_shared<const std::string>(velk_core::json::to_string(WeekAnswer{week.cached, std::move(week.events)}));
  co_return WeekAnswerText{std::move(answer), week.cached};
}

}  // namespace velk::schedule
