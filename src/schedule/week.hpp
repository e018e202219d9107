// The week loader at the heart of the timetable: where a week is cached
// (one entry for a whole group when the student's personal feed says which
// events are theirs, one per student otherwise), single flight across
// installations for a group week, the agenda read with one bridge revival,
// the enrichment of a fresh week (details, Moodle links, unit codes, campus
// vote), its storage and the student's own view of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/campus.hpp"
#include "core/fpc.hpp"
#include "core/moodle.hpp"
#include "core/schedule_diff.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/schedule/group_codes.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/view.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::schedule {

using velk_core::models::EventDetail;
using velk_core::moodle::MoodleCourse;
using velk::session::UserSession;

inline constexpr std::uint64_t kWeekTtlSeconds = 3'600;
inline constexpr std::uint64_t kEmptyWeekMaxTtlSeconds = 300;
inline constexpr std::uint64_t kFlightLockTtlSeconds = 25;
inline constexpr std::uint64_t kCampusVoteTtlSeconds = 34'560'000;
inline constexpr std::size_t kDetailReadsAtOnce = 3;
inline constexpr std::string_view kDetailKeyPrefix = "detail:v2:";

// "detail:v2:" + id + ":" + day.
std::string detail_key(std::string_view event_id, std::string_view day);
// "USR" + user id.
std::string calendar_name(std::string_view user_id);
// "events:" + group + ":" + week text for a group week (personal feed),
// "events:user:" + group + ":" + user + ":" + week text otherwise.
std::string week_cache_key(const UserSession& session, std::string_view week_text, bool personal);
// The machine's local date, "%Y%m%d"; empty if the clock cannot be read.
std::string local_today();

// How a loser of the single flight waits for the winner's write.
struct SharedFetchTiming {
  int attempts = 25;
  std::chrono::milliseconds interval{800};
};

// The week route's answer.
struct WeekAnswer {
  bool cached = false;
  std::vector<AgendaEvent> events;

  static constexpr std::string_view json_name = "WeekAnswer";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("cached", &WeekAnswer::cached), field("events", &WeekAnswer::events)};
  }
};

inline constexpr std::size_t kMostKeptWeekAnswers = 256;

// The answers written for cached weeks, one per student and week key, each
// with the decoded week and feed it was made of (the values the cache keeps
// decoded, which stay the same while their texts do): while both stay, the
// answer is sent again as it was written, and the week is neither read nor
// written. When full, the answer used longest ago goes. Safe from any
// thread.
class WeekAnswers {
 public:
  struct Kept {
    std::shared_ptr<const std::string> body;                     // the whole `WeekAnswer` text
    std::shared_ptr<const std::vector<std::string>> owned_ids;  // the view's, recorded on every answer
  };
  std::optional<Kept> find(const std::string& key, const std::shared_ptr<const std::vector<AgendaEvent>>& week,
                           const std::shared_ptr<const FeedMap>& feed, bool personal);
  void keep(const std::string& key, std::shared_ptr<const std::vector<AgendaEvent>> week,
            std::shared_ptr<const FeedMap> feed, bool personal, Kept kept);

 private:
  struct Entry {
    std::shared_ptr<const std::vector<AgendaEvent>> week;
    std::shared_ptr<const FeedMap> feed;
    bool personal = false;
    Kept kept;
    std::uint64_t last_used = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t uses_ = 0;
};

// How long the public feed gives itself to read the intranet for one
// request: calendar applications give up on a feed that keeps them waiting
// much longer, and a poll that runs out finds what it started in the caches
// on the next one.
inline constexpr std::chrono::milliseconds kFeedBudget{25'000};

// What the loader calls beyond its handles; tests replace them. An unset one
// is skipped (an unset catalogue reads as empty, unset Moodle courses as
// none).
struct WeekServices {
  // The bridge hand-over used to revive a lost classic-ASP session.
  velk::auth::bridge::BridgeSetup bridge_setup;
  // The course catalogue (cached or read with the student's cookies).
  std::function<boost::asio::awaitable<std::vector<velk_core::fpc::UeListEntry>>(velk::session::AuthSession)> full_catalog;
  // The student's Moodle courses read from Moodle (none on a failure).
  std::function<boost::asio::awaitable<std::optional<std::vector<MoodleCourse>>>(UserSession)> moodle_courses;
  // Detached follow-ups, never awaited. The group codes are recorded from
  // the whole week, shared with the cache's decoded value.
  std::function<boost::asio::awaitable<void>(Handles, UserSession, SharedEvents)> record_group_codes;
  // The groups whose recording lock this process holds, for which no
  // recording is started: one for the whole process, shared by every
  // loader of its weeks. None starts one after every week, and the lock
  // alone decides.
  std::shared_ptr<RecordedGroups> recorded_groups;
  std::function<boost::asio::awaitable<void>(Handles, std::string user_id, std::string week_key,
                                             std::vector<velk_core::schedule_diff::EventSnapshot>)>
      detect_schedule_changes;
  // The machine's local date, "%Y%m%d".
  std::function<std::string()> today;
  SharedFetchTiming shared_fetch{};
  // The week route's kept answers; none keeps none.
  std::shared_ptr<WeekAnswers> answers;
  // The public feed's time budget for one request (`kFeedBudget`).
  std::chrono::milliseconds feed_budget = kFeedBudget;

  // The services of the configured intranet, with the state's seams; the
  // recordings note the locks they take in `recorded`.
  static WeekServices of(const context::AppState& state, std::shared_ptr<RecordedGroups> recorded = nullptr);
};

struct WeekEvents {
  std::vector<AgendaEvent> events;
  bool cached = false;
};

// The week route's answer text, shared with the kept answers when cached.
struct WeekAnswerText {
  std::shared_ptr<const std::string> body;
  bool cached = false;
};
using WeekAnswerOutcome = std::variant<WeekAnswerText, velk::auth::pass_health::PassAnswer>;

// The student's view of one week, or the answer of an intranet failure (401
// with the session dropped, or 502).
using WeekOutcome = std::variant<WeekEvents, velk::auth::pass_health::PassAnswer>;

boost::asio::awaitable<WeekOutcome> load_week_events(Handles handles, WeekServices services, UserSession session,
                                                     std::optional<std::string> date, std::string session_id);
// The same week as the route answers it (`WeekAnswer`): a cached week's
// answer comes from `services.answers` when it keeps one for the same week
// and feed. `handles`, `services`, `session` and `session_id` must outlive
// the awaiting.
boost::asio::awaitable<WeekAnswerOutcome> load_week_answer(const Handles& handles, const WeekServices& services,
                                                           const UserSession& session, std::optional<std::string> date,
                                                           const std::string& session_id);

// The answer from a cached week: the view, the owned ids recorded, and the
// group codes started on the whole cached list.
boost::asio::awaitable<WeekEvents> serve_group_cache_hit(Handles handles, WeekServices services, UserSession session,
                                                         std::vector<AgendaEvent> cached, FeedMap feed, bool personal);

// Polls the week key until another loader stored it; none once the attempts
// are spent.
boost::asio::awaitable<std::optional<std::vector<AgendaEvent>>> await_shared_fetch(cache::Cache cache,
                                                                                   std::string week_key,
                                                                                   SharedFetchTiming timing);

// --- enrichment ------------------------------------------------------------

// Whether some event with an id lacks an end or a named teacher.
bool needs_details(const std::vector<AgendaEvent>& events);

// The time at the first colon of a text ("08:30" gives "08:30:00"): two
// digits before it, two after it; none otherwise.
std::optional<std::string> detail_time(std::string_view text);

// Times (only for events without an end), teachers and room from each
// event's detail, each only where the event has none.
void merge_week_details(std::vector<AgendaEvent>& events, const std::map<std::string, EventDetail>& details);

// The details of the events that need one, cache first, at most three reads
// at a time; the room registry gets every room id with its location.
boost::asio::awaitable<std::map<std::string, EventDetail>> fetch_week_details(Handles handles, UserSession session,
                                                                              std::vector<AgendaEvent> events,
                                                                              bool wanted);

using Deadline = std::chrono::steady_clock::time_point;

// The same, waited for until `deadline` when there is one: the details that
// came by then, and whether some were still owed. A read under way then goes
// on and fills the detail cache; a read that would start after it is not
// made.
struct WeekDetails {
  std::map<std::string, EventDetail> details;
  bool cut_short = false;
};
boost::asio::awaitable<WeekDetails> fetch_week_details_until(Handles handles, UserSession session,
                                                             std::vector<AgendaEvent> events, bool wanted,
                                                             std::optional<Deadline> deadline);

// The student's Moodle courses, cached a day, else read through `read`;
// empty without a token, without `read` or on a failure.
boost::asio::awaitable<std::vector<MoodleCourse>> load_moodle_courses(
    cache::Cache cache, std::function<boost::asio::awaitable<std::optional<std::vector<MoodleCourse>>>(UserSession)> read,
    UserSession session);

boost::asio::awaitable<void> assign_week_ue_codes(Handles handles, WeekServices services, UserSession session,
                                                  std::vector<AgendaEvent>& events,
                                                  const std::vector<MoodleCourse>& courses);

// At most one vote per student and week text.
boost::asio::awaitable<void> vote_home_campus(cache::Cache cache, const velk_core::campus::Table& campuses,
                                              std::string user_id, std::string week_text,
                                              const std::vector<AgendaEvent>& events);

// All of the above on a freshly parsed week, in place, the details waited
// for until `deadline` when there is one. False when the deadline cut the
// details short.
boost::asio::awaitable<bool> enrich_week_events(Handles handles, WeekServices services, UserSession session,
                                                std::vector<AgendaEvent>& events, std::string week_text,
                                                std::optional<Deadline> deadline = std::nullopt);

// A week page just read from the intranet, kept as every reader of the week
// keeps it: its events with the personal feed's times, enriched, one record
// per event, and the records that no detail timed joined under consecutive
// hour labels (`velk_core::agenda::join_consecutive_labels`); stored under the
// week's key, learners emptied, unless `deadline` cut the details short; the
// group's codes, the student's own events and change detection then follow
// as for any fresh read. Gives the student's view of the week. `handles`,
// `services` and `feed` must outlive the awaiting.
boost::asio::awaitable<std::vector<AgendaEvent>> keep_fresh_week(const Handles& handles, const WeekServices& services,
                                                                 UserSession session, std::string page,
                                                                 const FeedMap& feed, std::string week_text,
                                                                 std::optional<Deadline> deadline);

}  // namespace velk::schedule
