/*
 * Exercises the job that completes a student's cached year with teachers read from event detail
 * pages. Apart from two tests of single functions, a test prepares the cache and the fake
 * intranet's answers, runs the job to its end and compares the year, the progress record, the lock
 * and the mark of a finished run. The job checks mark, lock and cached year before it sends
 * anything, opens the agenda, then works through events without teachers in batches, taking cached
 * details before pages and storing the year after each batch. Day and pauses are injected, so no
 * test waits.
 */
#include "src/schedule/teacher_backfill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "core/json.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/modules/ical_events.hpp"
#include "src/support/log.hpp"
#include "src/schedule/scan_progress.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/week.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/agenda_routes.hpp"

namespace {

namespace asio = boost::asio;
namespace schedule = velk::schedule;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using velk::session::UserSession;
using velk::fakes::FakeAgenda;
using velk::fakes::run;
using velk_core::models::AgendaEvent;
using velk_core::models::EventDetail;

TEST(YearDetail, LifetimeFollowsHowFarTheEventIs) {
  // The lifetimes are 12 hours, 3 days and 180 days. The 14th day ahead still gets the shortest
  // one, and an unreadable day or an empty today falls back to it as well.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"20250124", 43'200},      // 14 days ahead
      {"20250125", 259'200},     // 15 days ahead
      {"20250110", 43'200},      // today
      {"20250109", 15'552'000},  // yesterday
      {"2025-01-24", 43'200},    // not a day
  };
  for (const auto& [day, ttl] : cases) EXPECT_EQ(schedule::year_detail_ttl(day, "20250110"), ttl) << day;
  EXPECT_EQ(schedule::year_detail_ttl("20250109", ""), 43'200u);
}

TEST(YearDetail, MergeTakesTheStartAlwaysAndFillsOnlyEmptyRoomsAndEnds) {
  AgendaEvent event;
  event.start = "08:00:00";
  event.end = "10:00:00";
  event.teachers = {"Ancien"};
  EventDetail detail;
  detail.start = "08:15:00";
  detail.end = "09:45:00";
  detail.location = "B02";
  detail.teachers = {"Yann LE GALL"};
  detail.learners = {"Zoé KARVOSE"};
  // Teachers are replaced as a whole, the end stays at 10:00:00 because it was set, and the empty
  // room takes B02. Learners are left out even though the detail names one.
  schedule::merge_year_detail(event, detail);
  EXPECT_EQ(event.start, "08:15:00");
  EXPECT_EQ(event.end, "10:00:00");
  EXPECT_EQ(event.location, "B02");
  EXPECT_THAT(event.teachers, ElementsAre("Yann LE GALL"));
  EXPECT_TRUE(event.learners.empty());

  // An empty detail changes nothing; an empty end is filled.
  event.location = "A01";
  event.end.clear();
  schedule::merge_year_detail(event, EventDetail{});
  EXPECT_EQ(event.start, "08:15:00");
  EXPECT_EQ(event.location, "A01");
  EXPECT_THAT(event.teachers, ElementsAre("Yann LE GALL"));
  // Same detail as the first time: now the end is empty and the room is not, so the two change
  // roles.
  schedule::merge_year_detail(event, detail);
  EXPECT_EQ(event.end, "09:45:00");
  EXPECT_EQ(event.location, "A01");
}

// A student's cached year, filled against the fake intranet on 10 January
// 2025, without pauses (each pause is recorded).
class Backfill : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.use_transport(fake_.client_options({}));
    agenda_.knobs()->week_page = FakeAgenda::week_page_of({});
    agenda_.knobs()->default_detail = FakeAgenda::detail_page("08:15", "09:45", {"Yann LE GALL"});
    // Fixes the day, so events on 20 January are ten days ahead whenever the tests run.
    services_.today = [] { return std::string("20250110"); };
    services_.pause = [this](std::chrono::milliseconds d) {
      // Stored before on_pause_ runs, so inside the hook pauses_.size() already counts the current
      // pause, while the read count is that of the pages before it.
      pauses_.push_back({d, agenda_.detail_reads()});
      return on_pause_ ? on_pause_() : noop();
    };
    session_.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});
    session_.asp_token = "tok";
    session_.user_id = "12345";
    session_.group_id = "678";
  }

  static asio::awaitable<void> noop() { co_return; }

  static AgendaEvent event(std::string id, std::string date, std::vector<std::string> teachers = {}) {
    AgendaEvent e;
    e.id = std::move(id);
    e.date = std::move(date);
    e.start = "08:00:00";
    e.teachers = std::move(teachers);
    // The learner is there to be removed: the job stores the year without learners, and the first
    // backfill test checks for that.
    e.learners = {"someone"};
    return e;
  }
  // `n` events without teachers, "e1" to "en", on 20 January 2025.
  static std::vector<AgendaEvent> targets(std::size_t n) {
    std::vector<AgendaEvent> year;
    for (std::size_t i = 1; i <= n; ++i) year.push_back(event("e" + std::to_string(i), "20250120"));
    return year;
  }

  // The last argument is false for a student without a feed; with true the key names the group
  // alone.
  std::string year_key() const { return schedule::year_cache_key("678", "12345", false); }
  void store_year(const std::vector<AgendaEvent>& year) { run(io_, state_.cache.set(year_key(), year, 3600)); }
  std::vector<AgendaEvent> year() { return run(io_, state_.cache.get<std::vector<AgendaEvent>>(year_key())).value(); }
  void backfill() { run(io_, schedule::backfill_year_teachers(schedule::Handles::of(state_), session_, services_)); }

  // Reaches the store without a coroutine, so it works inside a pause, where run() would start io_
  // from within itself. The backend is looked up on each call, so a test may replace state_.cache
  // first.
  velk::cache::mem::MemStore* memory() { return std::get<velk::cache::Memory>(state_.cache.backend()).store.get(); }
  std::vector<AgendaEvent> stored_year() {
    const auto text = memory()->strings.get(year_key());
    if (!text) return {};
    return velk_core::json::from_string<std::vector<AgendaEvent>>(*text).value();
  }
  std::optional<std::string> progress() { return memory()->strings.get(schedule::scan_progress_key("678", "12345")); }
  bool exists(const std::string& key) { return run(io_, state_.cache.exists(key)); }
  std::size_t primes() { return agenda_.agenda_reads(); }

  asio::io_context io_;
  velk::fakes::FakeServer fake_;
  FakeAgenda agenda_{fake_};
  velk::context::AppState state_ = velk::context::AppState::new_local(velk::testing::agenda_config(), io_, [](std::string_view) {
    return std::optional<std::string>();
  });
  schedule::BackfillServices services_;
  UserSession session_;
  // Each pause, with the detail reads made before it.
  std::vector<std::pair<std::chrono::milliseconds, std::size_t>> pauses_;
  // Runs inside the pause: reads the store directly, never runs the loop.
  std::function<asio::awaitable<void>()> on_pause_;
};

TEST_F(Backfill, FillsTheYearInBatchesOfFortyWithAPauseBeforeEachRead) {
  auto year = targets(41);
  // Never targets: already taught, no id, no day.
  year.insert(year.begin() + 5, event("t", "20250120", {"Déjà là"}));
  year.push_back(event("", "20250120"));
  year.push_back(event("nodate", ""));
  store_year(year);
  std::optional<std::string> progress_in_second_batch;
  std::size_t filled_in_second_batch = 0;
  // A coroutine lambda reaches its captures through the closure object, so the closure has to
  // outlive the coroutine. Keeping it in on_pause_ ensures that, as long as nothing reassigns the
  // member during a run.
  on_pause_ = [&]() -> asio::awaitable<void> {
    // The 41st pause is the first of the second batch: all 40 reads of the first are done, and its
    // year and progress are stored.
    if (pauses_.size() != 41) co_return;
    progress_in_second_batch = progress();
    for (const auto& e : stored_year()) {
      if (!e.teachers.empty()) ++filled_in_second_batch;
    }
  };

  backfill();

  // One read per target, each after a pause of 500 ms.
  EXPECT_EQ(agenda_.detail_reads(), 41u);
  ASSERT_EQ(pauses_.size(), 41u);
  for (std::size_t i = 0; i < pauses_.size(); ++i) {
    EXPECT_EQ(pauses_[i].first, 500ms);
    // As many reads as earlier pauses, so each pause comes before its own read and not after.
    EXPECT_EQ(pauses_[i].second, i);
  }
  // The agenda primed once, then again before each batch.
  EXPECT_EQ(primes(), 3u);
  // After the first batch: its 40 events filled (and the taught one), 98 %.
  EXPECT_EQ(filled_in_second_batch, 41u);
  EXPECT_EQ(progress_in_second_batch, schedule::scan_progress_json("backfill", 98, "Enrichissement 40/41"));

  const auto filled = this->year();
  ASSERT_EQ(filled.size(), 44u);
  for (const auto& e : filled) {
    EXPECT_TRUE(e.learners.empty());
    if (e.id == "t") {
      EXPECT_THAT(e.teachers, ElementsAre("Déjà là"));
      EXPECT_EQ(e.start, "08:00:00");
    } else if (e.id.empty() || e.date.empty()) {
      EXPECT_TRUE(e.teachers.empty());
    } else {
      EXPECT_THAT(e.teachers, ElementsAre("Yann LE GALL"));
      EXPECT_EQ(e.start, "08:15:00");
      EXPECT_EQ(e.end, "09:45:00");
    }
  }
  // Both detail caches hold each read.
  EXPECT_TRUE(exists(schedule::detail_key("e41", "20250120")));
  EXPECT_TRUE(exists(schedule::year_detail_key("e41", "20250120")));
  // Finished: the record cleared, the lock free, the mark set.
  EXPECT_FALSE(progress());
  EXPECT_FALSE(exists(schedule::backfill_lock_key("678", "12345", false)));
  EXPECT_EQ(run(io_, state_.cache.get_raw(schedule::backfill_mark_key("678", "12345", false))), "true");

  // The mark stops the next start before anything is read.
  backfill();
  EXPECT_EQ(primes(), 3u);
}

TEST_F(Backfill, CachedDetailsComeFirstAndEmptyPagesAreKeptOnlyWhenRecognised) {
  // Each id stands for one source: the job's own cache, the shared cache with learners, the shared
  // cache without, a readable page without teachers, and a page that is no detail at all.
  store_year({event("own", "20250120"), event("rostered", "20250120"), event("unrostered", "20250120"),
              event("empty", "20250120"), event("garbage", "20250120")});
  EventDetail own;
  own.teachers = {"Depuis l'année"};
  run(io_, state_.cache.set(schedule::year_detail_key("own", "20250120"), own, 600));
  EventDetail rostered;
  rostered.teachers = {"Depuis la semaine"};
  rostered.learners = {"Zoé KARVOSE"};
  run(io_, state_.cache.set(schedule::detail_key("rostered", "20250120"), rostered, 600));
  EventDetail unrostered;
  unrostered.teachers = {"Sans apprenants"};
  run(io_, state_.cache.set(schedule::detail_key("unrostered", "20250120"), unrostered, 600));
  agenda_.knobs()->details["empty"] = FakeAgenda::detail_page("10:30", "12:00");
  agenda_.knobs()->details["garbage"] = "<html><body>Erreur interne</body></html>";

  backfill();

  // Read: the one whose shared copy names no learner, and the two pages.
  const auto reads = fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kDetailPath);
  ASSERT_EQ(reads.size(), 3u);
  // The two events served from the cache send no request, and the rest follow in year order, so
  // the first read is for the third event.
  EXPECT_THAT(reads[0].target, ::testing::HasSubstr("NumEve=unrostered&DatSrc=20250120&NomCal=USR12345"));
  const auto filled = year();
  EXPECT_THAT(filled[0].teachers, ElementsAre("Depuis l'année"));
  EXPECT_THAT(filled[1].teachers, ElementsAre("Depuis la semaine"));
  EXPECT_THAT(filled[2].teachers, ElementsAre("Yann LE GALL"));
  // The empty page still gives its start.
  EXPECT_TRUE(filled[3].teachers.empty());
  EXPECT_EQ(filled[3].start, "10:30:00");
  EXPECT_EQ(filled[3].end, "12:00:00");
  EXPECT_TRUE(exists(schedule::year_detail_key("rostered", "20250120")));
  EXPECT_TRUE(exists(schedule::year_detail_key("empty", "20250120")));
  // A page recognised but without teachers is kept for the job alone; the shared key stays empty.
  EXPECT_FALSE(exists(schedule::detail_key("empty", "20250120")));
  EXPECT_FALSE(exists(schedule::year_detail_key("garbage", "20250120")));
  EXPECT_FALSE(exists(schedule::detail_key("garbage", "20250120")));
}

TEST_F(Backfill, AYearWithEveryTeacherKnownReadsNoDetail) {
  store_year({event("a", "20250120", {"Yann LE GALL"})});
  run(io_, schedule::write_scan_progress(state_.cache, "678", "12345", "fiche_index", 45, "Index prêt"));

  backfill();

  // The agenda is opened before the job finds that there is nothing to fill. It then ends without
  // touching the progress the scan left and without setting the mark, so a later start looks
  // again.
  EXPECT_EQ(primes(), 1u);
  EXPECT_EQ(agenda_.detail_reads(), 0u);
  EXPECT_EQ(progress(), schedule::scan_progress_json("fiche_index", 45, "Index prêt"));
  EXPECT_FALSE(exists(schedule::backfill_mark_key("678", "12345", false)));
  EXPECT_FALSE(exists(schedule::backfill_lock_key("678", "12345", false)));
}

TEST_F(Backfill, EarlyEndsReadNothing) {
  struct Case {
    const char* name;
    bool marked;
    bool locked;
    bool year;
    // A lock held by another run has to survive, so the job may free only a lock it took itself.
    bool lock_after;
  };
  const Case cases[] = {
      {"recently done", true, false, true, false},
      {"another run holds the lock", false, true, true, true},
      {"no year cached", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(io_, state_.cache.del(schedule::backfill_mark_key("678", "12345", false)));
    run(io_, state_.cache.del(schedule::backfill_lock_key("678", "12345", false)));
    run(io_, state_.cache.del(year_key()));
    if (c.marked) run(io_, state_.cache.set(schedule::backfill_mark_key("678", "12345", false), true, 600));
    if (c.locked) run(io_, state_.cache.try_lock(schedule::backfill_lock_key("678", "12345", false), 600));
    if (c.year) store_year(targets(2));
    fake_.clear_requests();

    backfill();

    EXPECT_EQ(primes(), 0u);
    EXPECT_EQ(agenda_.detail_reads(), 0u);
    EXPECT_EQ(exists(schedule::backfill_lock_key("678", "12345", false)), c.lock_after);
  }
}

TEST_F(Backfill, LostSessionAtTheStartClearsTheProgress) {
  store_year(targets(3));
  run(io_, schedule::write_scan_progress(state_.cache, "678", "12345", "fiche_index", 45, "Index prêt"));
  agenda_.knobs()->lost_agenda_reads = 1;
  velk::support::log::Capture log;

  backfill();

  EXPECT_THAT(log.lines(), ::testing::Contains("WARN backfill: VAZU session gone, not starting"));
  EXPECT_EQ(agenda_.detail_reads(), 0u);
  // Unlike the run with nothing to fill, this one removes the scan's record, which would otherwise
  // still show 45 %.
  EXPECT_FALSE(progress());
  EXPECT_FALSE(exists(schedule::backfill_lock_key("678", "12345", false)));
  EXPECT_FALSE(exists(schedule::backfill_mark_key("678", "12345", false)));
}

TEST_F(Backfill, LostSessionInTheThirdBatchKeepsWhatWasFilled) {
  store_year(targets(100));
  // In the third batch (targets 81 to 100): the session goes at the 85th;
  // the 90th is in the backfill's own cache.
  agenda_.knobs()->details["e85"] = FakeAgenda::lost_page();
  EventDetail known;
  known.teachers = {"Déjà lu"};
  run(io_, state_.cache.set(schedule::year_detail_key("e90", "20250120"), known, 600));
  velk::support::log::Capture log;

  backfill();

  // 84 good reads and the lost one; e86 to e100 send no request.
  EXPECT_EQ(agenda_.detail_reads(), 85u);
  const auto filled = year();
  for (std::size_t i = 0; i < 84; ++i) EXPECT_THAT(filled[i].teachers, ElementsAre("Yann LE GALL")) << i;
  for (std::size_t i = 84; i < 100; ++i) {
    // Index 89 is e90: once the session is gone, the job still uses cached details for the
    // remaining targets, and it stores this last batch with e81 to e84 filled.
    if (i == 89) {
      EXPECT_THAT(filled[i].teachers, ElementsAre("Déjà lu"));
    } else {
      EXPECT_TRUE(filled[i].teachers.empty()) << i;
    }
  }
  EXPECT_THAT(log.lines(), ::testing::Contains("WARN backfill: VAZU session gone mid-run, stopping"));
  // Without the mark, the next start is free to pick up the 15 events still empty.
  EXPECT_FALSE(exists(schedule::backfill_mark_key("678", "12345", false)));
  EXPECT_FALSE(progress());
  EXPECT_FALSE(exists(schedule::backfill_lock_key("678", "12345", false)));
}

TEST_F(Backfill, AStudentWithAFeedFillsTheGroupsYear) {
  velk::modules::ical::FeedMap feed;
  feed["e1"] = {};
  run(io_, state_.cache.set("ical:12345", feed, 600));
  run(io_, state_.cache.set(schedule::year_cache_key("678", "12345", true), targets(1), 3600));

  backfill();

  // The keys are spelled out here, so a change in how the builders form them fails the test; none
  // of the three contains the student's id.
  const auto filled = run(io_, state_.cache.get<std::vector<AgendaEvent>>("events:year:678")).value();
  EXPECT_THAT(filled[0].teachers, ElementsAre("Yann LE GALL"));
  EXPECT_EQ(run(io_, state_.cache.get_raw("scan:evedet:recent:678")), "true");
  EXPECT_FALSE(exists("scan:evedet:lock:678"));
}

TEST_F(Backfill, ALongRunKeepsItsLock) {
  // 30 s of the cache's time per read: five batches last far longer than
  // the lock's hour, but every progress write renews it.
  auto clock = std::make_shared<velk::cache::mem::ManualClock>();
  // Has to come before store_year(), which would otherwise fill the store being replaced.
  state_.cache = velk::cache::Cache::in_memory(clock);
  // 200 reads of 30 s make 6000 s in five batches of 1200 s, so a lock taken once for 3600 s would
  // be gone long before the last pause.
  store_year(targets(200));
  schedule::BackfillServices second = services_;
  std::size_t reads_by_second = 0;
  bool locked_at_the_end = false;
  on_pause_ = [&]() -> asio::awaitable<void> {
    clock->advance(30s);
    if (pauses_.size() != 200) co_return;
    locked_at_the_end = memory()->strings.exists(schedule::backfill_lock_key("678", "12345", false));
    const std::size_t before = fake_.requests().size();
    // Awaited on the loop already running, with the first run suspended in its pause, so the
    // requests counted here can come only from the second.
    auto again = schedule::backfill_year_teachers(schedule::Handles::of(state_), session_, second);
    co_await std::move(again);
    reads_by_second = fake_.requests().size() - before;
  };

  backfill();

  // Also proves that the last pause was reached: the zero below would hold even if the second run
  // had never started.
  EXPECT_TRUE(locked_at_the_end);
  EXPECT_EQ(reads_by_second, 0u);
  EXPECT_EQ(agenda_.detail_reads(), 200u);
}

}  // namespace
