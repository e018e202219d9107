#include "src/schedule/year_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "core/agenda.hpp"
#include "core/json.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/schedule/scan_progress.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/public_feed.hpp"
#include "src/schedule/teacher_backfill.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/agenda_routes.hpp"

namespace {

namespace asio = boost::asio;
namespace schedule = velk::schedule;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using velk::session::UserSession;
using velk::fakes::FakeAgenda;
using velk::fakes::run;
using velk_core::models::AgendaEvent;

struct WeekListCase {
  const char* today;
  std::size_t count;
  const char* first;
  const char* last;
};

// Both ends count. On 15 January 2025 the current Monday is the 13th, and eight weeks on is 10
// March. 1 September 2024 was a Sunday, so the list opens on 26 August; from there to 10 March is
// 196 days, 28 steps and thus 29 weeks. 31 August 2025 still belongs to the year begun in 2024,
// hence 61.
TEST(YearWeeks, FromTheMondayBeforeSeptemberToEightWeeksAhead) {
  const WeekListCase cases[] = {
      {"20250115", 29, "20240826", "20250310"},  // a Wednesday in January
      {"20250901", 9, "20250901", "20251027"},   // 1 September, a Monday
      {"20250831", 61, "20240826", "20251020"},  // the last day of a year
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today);
    const auto weeks = schedule::academic_year_weeks(c.today);
    ASSERT_TRUE(weeks);
    ASSERT_EQ(weeks->size(), c.count);
    EXPECT_EQ(weeks->front(), c.first);
    EXPECT_EQ(weeks->back(), c.last);
    for (std::size_t i = 1; i < weeks->size(); ++i) {
      // The gap is taken between calendar days, as the difference of two yyyymmdd numbers is not 7
      // across a month's end.
      const auto gap = *velk_core::agenda::read_day((*weeks)[i]) - *velk_core::agenda::read_day((*weeks)[i - 1]);
      EXPECT_EQ(gap.count(), 7);
    }
  }
  // Dashes are refused, and so is a well-formed text that names no real day, such as 30 February.
  EXPECT_FALSE(schedule::academic_year_weeks("2025-01-15"));
  EXPECT_FALSE(schedule::academic_year_weeks("20250230"));
}

TEST(YearWeeks, DuplicatesKeepTheEarliestWeek) {
  auto event = [](std::string id, std::string date, std::string start, std::string title) {
    AgendaEvent e;
    e.id = std::move(id);
    e.date = std::move(date);
    e.start = std::move(start);
    e.title = std::move(title);
    return e;
  };
  // Id, date and start together make the key and the title plays no part: the third event repeats
  // the first one's key and is dropped, while a change of day or of start alone is enough to be
  // kept. Which copy survives depends on the input order, so the weeks must be passed earliest
  // first.
  const auto kept = schedule::dedup_year_events({event("1", "20250106", "08:00:00", "first week"),
                                            event("1", "20250113", "08:00:00", "other day"),
                                            event("1", "20250106", "08:00:00", "second week"),
                                            event("1", "20250106", "10:00:00", "other start")});
  std::vector<std::string> titles;
  for (const auto& e : kept) titles.push_back(e.title);
  EXPECT_THAT(titles, ElementsAre("first week", "other day", "other start"));
}

// A student's scan against the fake intranet, on 1 September 2025 (nine
// weeks: 1 September to 27 October).
class YearScan : public ::testing::Test {
 protected:
  // Builds the normal case: two weeks with events, the others answered by an empty page, and no
  // feed. The four sessions boil down to three, since 502 appears in both weeks.
  void SetUp() override {
    state_.use_transport(fake_.client_options({}));
    agenda_.knobs()->week_page = FakeAgenda::week_page_of({});
    agenda_.knobs()->weeks[kWeeks[0]] = FakeAgenda::week_page_of(
        {{"501", "20250901", "08h00", "Algorithmique - CM"}, {"502", "20250902", "10h00", "Physique - TD"}});
    // The same session again the week after (a page that overlaps), and a
    // session of its own.
    agenda_.knobs()->weeks[kWeeks[1]] = FakeAgenda::week_page_of(
        {{"502", "20250902", "10h00", "Physique - TD (copie)"}, {"503", "20250910", "14h00", "Réseaux - TP"}});
    // Runs at each agenda read and notes the progress record as it stands at that moment. Reads
    // can overlap, hence the lock around the set. The store is asked directly, without a
    // coroutine, because the scan is still under way.
    agenda_.knobs()->on_agenda = [this](const velk::fakes::Recorded&) {
      std::lock_guard guard(seen_lock_);
      if (auto p = memory()->strings.get(schedule::scan_progress_key("678", "12345"))) seen_progress_.insert(*p);
    };
    services_.bridge_setup = bridge_.setup();
    // Fixes the day, and with it the nine weeks that the tests count on.
    services_.today = [] { return std::string("20250901"); };
    // A plain function returning a coroutine, not a coroutine itself: the notes are taken as soon
    // as the scan calls it, so progress_at_codes_ holds the record from just before the code
    // recording starts.
    services_.record_group_codes = [this](schedule::Handles, UserSession s, std::vector<AgendaEvent> events) {
      coded_.push_back({s.asp_token, events.size()});
      progress_at_codes_ = progress();
      return noop();
    };
    services_.backfill = [this](schedule::Handles, UserSession s) {
      backfills_.push_back(s.asp_token);
      return noop();
    };
    session_.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});
    session_.asp_token = "tok";
    session_.user_id = "12345";
    session_.group_id = "678";
  }

  static constexpr const char* kWeeks[] = {"20250901", "20250908", "20250915", "20250922", "20250929",
                                           "20251006", "20251013", "20251020", "20251027"};

  static asio::awaitable<void> noop() { co_return; }

  // Works with the in-memory backend only; std::get throws for another one. The pointer is
  // borrowed from the cache, so it is fetched anew on each call and must not be kept across a
  // change of state_.cache.
  velk::cache::mem::MemStore* memory() { return std::get<velk::cache::Memory>(state_.cache.backend()).store.get(); }

  void scan() { run(io_, schedule::seed_group_codes_from_planning(schedule::Handles::of(state_), session_, services_)); }

  std::optional<std::string> progress() { return memory()->strings.get(schedule::scan_progress_key("678", "12345")); }
  bool exists(const std::string& key) { return run(io_, state_.cache.exists(key)); }
  template <class T>
  std::optional<T> cached(const std::string& key) {
    return run(io_, state_.cache.get<T>(key));
  }
  // Lists the week asked for by each agenda request, in the order the server recorded them. The
  // probe is a request like the others, so the first week shows up twice in a full scan.
  std::vector<std::string> read_weeks() {
    std::vector<std::string> weeks;
    for (const auto& r : fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kAgendaPath)) {
      for (const auto& [name, value] : r.form) {
        if (name == "NumDat") weeks.push_back(value);
      }
    }
    return weeks;
  }

  // The order of these members matters: agenda_ keeps to the server given to it and state_ is
  // built on io_, so both fake_ and io_ must be constructed before them and destroyed after them.
  asio::io_context io_;
  velk::fakes::FakeServer fake_;
  FakeAgenda agenda_{fake_};
  velk::context::AppState state_ = velk::context::AppState::new_local(velk::testing::agenda_config(), io_, [](std::string_view) {
    return std::optional<std::string>();
  });
  velk::fakes::CountingBridge bridge_;
  schedule::YearScanServices services_;
  UserSession session_;
  std::vector<std::pair<std::string, std::size_t>> coded_;
  std::optional<std::string> progress_at_codes_;
  std::vector<std::string> backfills_;
  std::mutex seen_lock_;
  std::set<std::string> seen_progress_;
};

TEST_F(YearScan, StoresTheYearWhereItsReadersLookAndHandsItOn) {
  // The session has no calendar address, but the student saved one: the
  // readers' feed map finds it, and so must the scan.
  run(io_, velk::modules::ical::remember_feed(state_.cache, "12345", agenda_.feed_url()));
  agenda_.knobs()->feed = FakeAgenda::feed_of({{"503", "20250911T091500", "20250911T111500", "KE-204"}});
  // Set beforehand so that its absence at the end proves the scan removed it.
  run(io_, state_.cache.set(schedule::backfill_mark_key("678", "12345", true), true, 600));

  scan();

  // Every week once, after the probe of the first.
  auto weeks = read_weeks();
  // Nine weeks and the probe make ten reads. The probe comes first for certain; the rest may
  // arrive in a different order because two run at once, so they are compared without order.
  ASSERT_EQ(weeks.size(), 10u);
  EXPECT_EQ(weeks.front(), kWeeks[0]);
  weeks.erase(weeks.begin());
  EXPECT_THAT(weeks, UnorderedElementsAre(kWeeks[0], kWeeks[1], kWeeks[2], kWeeks[3], kWeeks[4], kWeeks[5], kWeeks[6],
                                          kWeeks[7], kWeeks[8]));
  for (const auto& r : fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kAgendaPath)) {
    EXPECT_THAT(r.form, ::testing::Contains(std::pair<std::string, std::string>("NomCal", "USR12345")));
  }

  // The group's year, in week order, the copy of the later week dropped;
  // the feed's times and day, the agenda's room.
  EXPECT_FALSE(exists("events:user:year:678:12345"));
  const auto year = cached<std::vector<AgendaEvent>>("events:year:678");
  ASSERT_TRUE(year);
  ASSERT_EQ(year->size(), 3u);
  EXPECT_EQ((*year)[0].id, "501");
  EXPECT_EQ((*year)[1].title, "Physique");
  EXPECT_EQ((*year)[1].subtitle, "TD");
  EXPECT_EQ((*year)[2].id, "503");
  EXPECT_EQ((*year)[2].start, "09:15:00");
  EXPECT_EQ((*year)[2].end, "11:15:00");
  EXPECT_EQ((*year)[2].date, "20250911");
  // The agenda gave no room for 503 and the feed's KE-204 is not taken over: the feed replaces the
  // day and the times only.
  EXPECT_EQ((*year)[2].location, "");

  // Shared year: the student owns the feed's events only.
  EXPECT_THAT(run(io_, state_.cache.set_members("evown:12345")), ElementsAre("503"));
  // Counts the nine weeks, without the extra probe.
  EXPECT_EQ(run(io_, state_.cache.get_raw(schedule::scan_done_key("678", "12345"))), "9");

  // Progress: the start before the first read, the weeks, then the sheet
  // index around the code recording, which got the whole year.
  EXPECT_TRUE(seen_progress_.contains(schedule::scan_progress_json("scan", 1, "Démarrage du scan…")));
  for (const auto& p : seen_progress_) {
    const auto record = velk_core::json::Value::parse(p);
    if (record["pct"].get<int>() == 1) continue;
    const auto message = record["message"].get<std::string>();
    // Index 8 is the digit after "Semaine ", which works because there are fewer than ten weeks.
    // The weeks fill the first 30 percent, rounded down: week 4 gives 4 * 30 / 9 = 13, week 9
    // gives 30.
    ASSERT_THAT(message, ::testing::MatchesRegex("Semaine [1-9]/9"));
    EXPECT_EQ(record["pct"].get<int>(), (message[8] - '0') * 30 / 9);
  }
  // The start and at least one week must have been seen. How many more is left open, since a
  // week's record can be overwritten between two reads.
  EXPECT_GE(seen_progress_.size(), 2u);
  EXPECT_EQ(progress_at_codes_, schedule::scan_progress_json("fiche_index", 35, "Index des fiches UE…"));
  EXPECT_THAT(coded_, ElementsAre(std::pair<std::string, std::size_t>("tok", 3)));
  EXPECT_EQ(progress(), schedule::scan_progress_json("fiche_index", 45, "Index prêt"));

  // The lock is free, the backfill's mark gone and the backfill started.
  EXPECT_FALSE(exists(schedule::scan_lock_key("678", "12345")));
  EXPECT_FALSE(exists(schedule::backfill_mark_key("678", "12345", true)));
  // Drives io_ once more, so that the backfill the scan started apart from itself gets its turn
  // before the check.
  run(io_, noop());
  EXPECT_THAT(backfills_, ElementsAre("tok"));
}

TEST_F(YearScan, WithoutAFeedTheYearIsTheStudentsOwn) {
  // An address alone is not enough to make the year shared: the feed has to be readable. Otherwise
  // the year goes under the student's own key and every event in it counts as the student's.
  session_.ical_url = agenda_.feed_url();  // answers 404
  scan();
  const auto year = cached<std::vector<AgendaEvent>>("events:user:year:678:12345");
  ASSERT_TRUE(year);
  EXPECT_EQ(year->size(), 3u);
  EXPECT_FALSE(exists("events:year:678"));
  EXPECT_THAT(run(io_, state_.cache.set_members("evown:12345")), UnorderedElementsAre("501", "502", "503"));
}

TEST_F(YearScan, ReadsAtMostTwoWeeksAtOnce) {
  // Slow answers make neighbouring reads overlap, so the peak shows the real limit. The check is
  // for exactly two, which also fails if the scan falls back to one at a time.
  agenda_.knobs()->agenda_delay = 40ms;
  scan();
  EXPECT_EQ(read_weeks().size(), 10u);
  EXPECT_EQ(fake_.max_in_flight(), 2u);
}

TEST_F(YearScan, WeeksWaitForTheStudentsTurnButTheProbeDoesNot) {
  std::optional<velk::context::pass_priority::ForegroundGuard> request;
  std::optional<std::size_t> reads_when_waiting;
  // Two weeks may wait at once, on two runtime threads.
  std::mutex waiting;
  // Called when a week has to wait for the student's own request. It notes how many reads were
  // made by the first wait, then ends the request; without that the weeks would have nothing to
  // release them.
  auto clock = std::make_shared<velk::context::pass_priority::ManualLaneClock>([&] {
    std::lock_guard guard(waiting);
    if (!reads_when_waiting) reads_when_waiting = agenda_.agenda_reads();
    request.reset();
  });
  // The priority object must be replaced before the guard is taken, because the guard counts on
  // the object that issued it.
  state_.priority = velk::context::pass_priority::PassPriority(clock);
  request.emplace(state_.priority.foreground("12345"));

  scan();

  // One read before the first wait: the probe went through while the student's request was still
  // open.
  EXPECT_EQ(reads_when_waiting, 1u);
  EXPECT_EQ(agenda_.agenda_reads(), 10u);
}

TEST_F(YearScan, LostSessionRevivedOnceScansWithTheRefreshedSession) {
  agenda_.knobs()->lost_agenda_reads = 1;
  scan();
  EXPECT_EQ(bridge_.calls, 1);
  const auto reads = fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kAgendaPath);
  // One lost probe, the probe repeated after the revival, then nine weeks. From the second read
  // on, the new token is used, and the code recording and the backfill receive it too.
  ASSERT_EQ(reads.size(), 11u);
  EXPECT_THAT(reads[0].target, ::testing::EndsWith("token=tok"));
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_THAT(reads[i].target, ::testing::EndsWith("token=asp-1"));
  EXPECT_THAT(coded_, ElementsAre(std::pair<std::string, std::size_t>("asp-1", 3)));
  run(io_, noop());
  EXPECT_THAT(backfills_, ElementsAre("asp-1"));
}

TEST_F(YearScan, UnreadableFirstWeekEndsTheScanCleanly) {
  struct Case {
    const char* name;
    int lost_reads;
    int status;
    int revivals;
    std::size_t reads;
  };
  // A lost session is revived once and the probe tried again, hence two reads; 100 lost reads
  // outlast that. A server error is not taken for a lost session, so no revival and no second
  // probe follow.
  const Case cases[] = {
      {"session lost, the revival does not help", 100, 200, 1, 2},
      {"intranet refusing", 0, 500, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run in one fixture, so the request list and the call count start again from
    // nothing.
    fake_.clear_requests();
    bridge_.calls = 0;
    agenda_.knobs()->lost_agenda_reads = c.lost_reads;
    agenda_.knobs()->agenda_status = c.status;
    velk::support::log::Capture log;

    scan();

    EXPECT_EQ(bridge_.calls, c.revivals);
    EXPECT_EQ(agenda_.agenda_reads(), c.reads);
    EXPECT_THAT(log.lines(), ::testing::IsSupersetOf({"WARN scan: could not read a first week",
                                                      "WARN scan: VAZU session gone and bridge would not come back, "
                                                      "year not scanned"}));
    // The early end must also clean up: no progress record is left for a reader to wait on, and
    // the lock is released so that a later scan can start.
    EXPECT_FALSE(exists("events:user:year:678:12345"));
    EXPECT_FALSE(progress());
    EXPECT_FALSE(exists(schedule::scan_lock_key("678", "12345")));
    EXPECT_TRUE(coded_.empty());
    run(io_, noop());
    EXPECT_TRUE(backfills_.empty());
  }
}

TEST_F(YearScan, WeeksThatAllFailStoreNothing) {
  // The first week answers (empty), every other one fails.
  agenda_.knobs()->weeks.clear();
  // The first week is spared so that the probe succeeds and the scan gets as far as the others.
  for (std::size_t i = 1; i < std::size(kWeeks); ++i) agenda_.knobs()->failing_weeks.insert(kWeeks[i]);
  velk::support::log::Capture log;

  scan();

  // Still ten reads, so a failed week is not asked for again; the eight failures each log one
  // line.
  EXPECT_EQ(agenda_.agenda_reads(), 10u);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN scan: failed to fetch agenda html for week"), 8);
  EXPECT_THAT(lines, ::testing::Contains("WARN scan: no events collected after full year scan"));
  // Failed weeks count as finished.
  EXPECT_EQ(run(io_, state_.cache.get_raw(schedule::scan_done_key("678", "12345"))), "9");
  EXPECT_FALSE(exists("events:user:year:678:12345"));
  EXPECT_FALSE(progress());
  EXPECT_FALSE(exists(schedule::scan_lock_key("678", "12345")));
  EXPECT_TRUE(coded_.empty());
}

TEST_F(YearScan, ASecondScanWhileOneRunsDoesNothing) {
  run(io_, state_.cache.try_lock(schedule::scan_lock_key("678", "12345"), 900));
  run(io_, schedule::write_scan_progress(state_.cache, "678", "12345", "scan", 12, "Semaine 4/9"));
  velk::support::log::Capture log;

  scan();

  EXPECT_THAT(log.lines(), ElementsAre("INFO Year scan already in progress"));
  EXPECT_EQ(agenda_.agenda_reads(), 0u);
  // The progress record belongs to the scan holding the lock, and the refused one must neither
  // overwrite nor clear it.
  EXPECT_EQ(progress(), schedule::scan_progress_json("scan", 12, "Semaine 4/9"));
}

TEST_F(YearScan, ALongScanKeepsItsLock) {
  // Each read takes 200 s of the cache's time: the whole scan lasts far
  // longer than the lock's 900 s, but every progress write renews it.
  auto clock = std::make_shared<velk::cache::mem::ManualClock>();
  // The cache is replaced before the scan, so the lock's expiry follows the manual clock. Ten
  // reads at 200 s make 2000 s, more than twice the lock's 900 s.
  state_.cache = velk::cache::Cache::in_memory(clock);
  agenda_.knobs()->on_agenda = [clock](const velk::fakes::Recorded&) { clock->advance(200s); };
  std::size_t reads_by_second = 0;
  // Copied before the recorder is replaced below: with the new recorder, a second scan that got
  // through would start a third one, and so on.
  schedule::YearScanServices second = services_;
  services_.record_group_codes = [&](schedule::Handles s, UserSession session, std::vector<AgendaEvent>) {
    // The coroutine takes what it needs as parameters and captures nothing, because the lambda
    // object is gone once the return statement ends, while parameters live on in the coroutine's
    // frame. The two references point to the test and the fixture, which outlast the scan.
    return [](schedule::Handles s, UserSession session, schedule::YearScanServices second,
              std::size_t& reads, FakeAgenda& agenda) -> asio::awaitable<void> {
      // The first scan is still inside its code recording here and holds the lock, so the
      // difference counts the second scan's reads alone.
      const std::size_t before = agenda.agenda_reads();
      auto again = schedule::seed_group_codes_from_planning(std::move(s), std::move(session), std::move(second));
      co_await std::move(again);
      reads = agenda.agenda_reads() - before;
    }(std::move(s), std::move(session), second, reads_by_second, agenda_);
  };
  velk::support::log::Capture log;

  scan();

  EXPECT_THAT(log.lines(), ::testing::Contains("INFO Year scan already in progress"));
  EXPECT_EQ(reads_by_second, 0u);
  EXPECT_TRUE(exists("events:user:year:678:12345"));
}

TEST_F(YearScan, TheBackfilledYearReachesThePublicFeed) {
  scan();
  agenda_.knobs()->default_detail = FakeAgenda::detail_page("08:00", "10:00", {"Yann LE GALL"});
  schedule::BackfillServices backfill;
  backfill.today = services_.today;
  // Replaces the wait between requests with one that returns at once.
  backfill.pause = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  run(io_, schedule::backfill_year_teachers(schedule::Handles::of(state_), session_, backfill));

  // A week of the feed without teachers takes them from the scanned year.
  std::vector<AgendaEvent> week(1);
  week[0].id = "503";
  week[0].date = "20250910";
  // No feed was set up, so the scanned year lies under the student's own key. The backfill has to
  // write the teachers into that same year for this lookup to find them.
  run(io_, schedule::fill_teachers_from_cache(state_.cache, schedule::year_cache_key("678", "12345", false), week));
  EXPECT_THAT(week[0].teachers, ElementsAre("Yann LE GALL"));
}

}  // namespace
