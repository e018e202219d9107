#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/routes/ical_public.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/agenda.hpp"
#include "core/ical.hpp"
#include "core/json.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/routes/ical_token.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace ical = velk::modules::ical;
namespace schedule = velk::schedule;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velk::fakes::FakeAgenda;
using velk::fakes::run;
using velk::modules::ical::FeedMap;
using velk::modules::ical::IcalEvent;
using velk_core::models::AgendaEvent;

constexpr const char* kToken = "0f6c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5";
const std::vector<std::string> kMondays = {"20240916", "20240923", "20240930", "20241007"};

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/agenda/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AgendaEvent event(std::string id, std::string date, std::vector<std::string> teachers = {}) {
  AgendaEvent e;
  e.id = std::move(id);
  e.title = "Cours " + e.id;
  e.start = "08:00:00";
  e.end = "09:30:00";
  e.date = std::move(date);
  e.teachers = std::move(teachers);
  return e;
}

// "id-date" of every event of the calendar, in order.
std::vector<std::string> uids(const std::string& calendar) {
  std::vector<std::string> out;
  std::istringstream lines(calendar);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("UID:velk-")) continue;
    line = line.substr(9);
    out.push_back(line.substr(0, line.find('@')));
  }
  return out;
}

std::string without_stamps(const std::string& calendar) {
  std::string out;
  std::istringstream lines(calendar);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("DTSTAMP:")) out += line + "\n";
  }
  return out;
}

std::string user_week_key(const std::string& monday) { return "events:user:678:12345:" + monday; }

// A token with its snapshot, the intranet's agenda and hand-over played by
// fakes, and the cache on a clock that moves when told to.
struct FeedRig {
  FeedRig() {
    agenda_.knobs()->week_page = FakeAgenda::padded(fixture("week.html"));
    state_.cache = velk::cache::Cache::in_memory(clock_);
    state_.use_transport(fake_.client_options({}));
    velk::testing::edit_config(state_).pass_url = "https://vazu.test";
    velk::testing::edit_config(state_).ical_uid_domain = "velk.test";
    services_.bridge_setup = bridge_.setup();
    services_.today = [] { return std::string("20240918"); };
    store_snapshot();
  }

  void store_snapshot(std::uint64_t ttl = ical::kFeedTokenTtlSeconds) {
    const ical::FeedTokenSnapshot snapshot{
        "asp0", velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"}),
        "678", "12345"};
    set(std::string(ical::kFeedTokenPrefix) + kToken, snapshot, ttl);
    set(std::string(ical::kFeedUserPrefix) + "12345", std::string(kToken), ttl);
  }

  template <class T>
  void set(const std::string& key, const T& value, std::uint64_t ttl = 3600) {
    run(io_, state_.cache.set(key, value, ttl));
  }
  template <class T>
  std::optional<T> cached(const std::string& key) {
    return run(io_, state_.cache.get<T>(key));
  }
  bool exists(const std::string& key) { return run(io_, state_.cache.exists(key)); }

  void cache_weeks(const std::vector<std::size_t>& which) {
    for (const std::size_t i : which)
      set(user_week_key(kMondays[i]), std::vector<AgendaEvent>{event("w" + std::to_string(i), kMondays[i], {"Prof"})});
  }

  velk::web::Response feed(std::string param = std::string(kToken) + ".ics") {
    velk::web::Request request;
    request.params["token"] = std::move(param);
    // Through the route table's row, with the services of the rig.
    velk::app::Services given;
    given.add(velk::schedule::Handles::of(state_));
    given.add(services_);
    given.add(state_.config);
    return run(io_, velk::app::router::bound_row(given, "GET", "/ical/{token}")(std::move(request)));
  }

  std::vector<velk::fakes::Recorded> agenda_requests() {
    return fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kAgendaPath);
  }

  boost::asio::io_context io_;
  velk::fakes::FakeServer fake_;
  FakeAgenda agenda_{fake_};
  std::shared_ptr<velk::cache::mem::ManualClock> clock_ = std::make_shared<velk::cache::mem::ManualClock>();
  velk::context::AppState state_ = velk::context::AppState::new_local(velk::context::config::Config{}, io_,
                                                    [](std::string_view) { return std::optional<std::string>(); });
  schedule::WeekServices services_;
  velk::fakes::CountingBridge bridge_;
};

class PublicFeed : public ::testing::Test, public FeedRig {};

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

// The lines of the event whose UID begins "velk-" + `id` + "-", without
// its DTSTAMP; empty when there is none.
std::string event_block(const std::string& calendar, const std::string& id) {
  const auto from = calendar.find("UID:velk-" + id + "-");
  if (from == std::string::npos) return {};
  return without_stamps(calendar.substr(from, calendar.find("END:VEVENT", from) - from));
}

TEST(PublicFeedWindow, FourMondaysFromTheWeekOfTheDay) {
  const struct {
    const char* today;
    std::vector<std::string> mondays;
  } cases[] = {
      {"20240918", kMondays},
      {"20240916", kMondays},
      {"20240922", kMondays},  // a Sunday belongs to the week before it
      {"20241231", {"20241230", "20250106", "20250113", "20250120"}},
      {"20240301", {"20240226", "20240304", "20240311", "20240318"}},  // across a leap day
  };
  for (const auto& c : cases) {
    const auto window = schedule::feed_window(c.today);
    ASSERT_TRUE(window) << c.today;
    EXPECT_EQ(*window, c.mondays) << c.today;
  }
  for (const char* bad : {"", "2024091", "20241301", "20240231", "2024-9-1", "abcdefgh"}) {
    EXPECT_FALSE(schedule::feed_window(bad)) << bad;
  }
}

TEST(PublicFeedToken, EveryTrailingSuffixGoesAndTheRestStaysAsItIs) {
  EXPECT_EQ(velk::routes::ical_public::feed_token_of("abc"), "abc");
  EXPECT_EQ(velk::routes::ical_public::feed_token_of("abc.ics"), "abc");
  EXPECT_EQ(velk::routes::ical_public::feed_token_of("abc.ics.ics"), "abc");
  EXPECT_EQ(velk::routes::ical_public::feed_token_of("abc.ICS"), "abc.ICS");
  EXPECT_EQ(velk::routes::ical_public::feed_token_of("a.ics.b"), "a.ics.b");
  EXPECT_EQ(velk::routes::ical_public::feed_token_of(".ics"), "");
}

TEST_F(PublicFeed, CachedWindowIsServedWithoutTheIntranet) {
  cache_weeks({0, 1, 2, 3});
  // Outside the window: never served.
  set(user_week_key("20241014"), std::vector<AgendaEvent>{event("later", "20241014")});

  for (const std::string& param :
       {std::string(kToken), std::string(kToken) + ".ics", std::string(kToken) + ".ics.ics"}) {
    const auto answer = feed(param);
    ASSERT_EQ(answer.status, 200) << param << answer.body;
    EXPECT_EQ(answer.header("content-type"), "text/calendar; charset=utf-8");
    EXPECT_EQ(answer.header("cache-control"), "public, max-age=900");
    EXPECT_THAT(answer.body, ::testing::StartsWith("BEGIN:VCALENDAR\r\n"));
    EXPECT_THAT(uids(answer.body), ElementsAre("w0-20240916", "w1-20240923", "w2-20240930", "w3-20241007"));
    EXPECT_THAT(answer.body, HasSubstr("@velk.test\r\n"));
  }
  EXPECT_TRUE(agenda_requests().empty());
  EXPECT_EQ(bridge_.calls, 0);
}

TEST_F(PublicFeed, UnknownOrBrokenSnapshotsAreRefusedAndNothingIsWritten) {
  cache_weeks({0, 1, 2, 3});
  const std::string snapshot_key = std::string(ical::kFeedTokenPrefix) + kToken;
  const struct {
    const char* name;
    std::optional<std::string> stored;  // raw snapshot text; none: absent
    int status;
    const char* body;
  } cases[] = {
      {"absent", std::nullopt, 404, "Invalid or expired token"},
      {"not json", "{oops", 404, "Invalid or expired token"},
      {"not an object", R"("text")", 404, "Invalid or expired token"},
      {"without auth", R"({"asp_token":"a","group_id":"678","user_id":"12345"})", 500, "Bad session data"},
      {"auth ill-formed", R"({"asp_token":"a","auth":{"cookies":3},"group_id":"678","user_id":"12345"})", 500,
       "Bad session data"},
  };
  for (const auto& c : cases) {
    run(io_, state_.cache.del(snapshot_key));
    if (c.stored) run(io_, state_.cache.set_local(snapshot_key, *c.stored, 100));
    const auto answer = feed();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
  // The user's token entry kept its short lifetime: no request got far
  // enough to extend it.
  store_snapshot(100);
  run(io_, state_.cache.del(snapshot_key));
  EXPECT_EQ(feed().status, 404);
  clock_->advance(101s);
  EXPECT_FALSE(exists(std::string(ical::kFeedUserPrefix) + "12345"));
  EXPECT_TRUE(agenda_requests().empty());
}

TEST_F(PublicFeed, SnapshotMembersThatAreNotTextsCountAsEmpty) {
  // No user id: the weeks are looked up under an empty user.
  run(io_, state_.cache.set_local(std::string(ical::kFeedTokenPrefix) + kToken,
                                  R"({"asp_token":7,"auth":{"cookies":{},"cookie_header_str":"","base_url":""},)"
                                  R"("group_id":"678"})",
                                  100));
  for (const auto& m : kMondays) set("events:user:678::" + m, std::vector<AgendaEvent>{});
  const auto answer = feed();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(uids(answer.body).empty());
}

TEST_F(PublicFeed, UncachedWeeksAreReadFromTheIntranetOneByOneAndKeptAsThePlanningKeepsThem) {
  cache_weeks({1});
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto reads = agenda_requests();
  ASSERT_EQ(reads.size(), 3u);
  const std::vector<std::string> read_days = {kMondays[0], kMondays[2], kMondays[3]};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].form.at(0), (std::pair<std::string, std::string>{"NumDat", read_days[i]}));
    EXPECT_EQ(reads[i].form.at(1), (std::pair<std::string, std::string>{"NomCal", "USR12345"}));
    EXPECT_THAT(reads[i].target, ::testing::EndsWith("token=asp0"));
    EXPECT_EQ(reads[i].header("Cookie"), "sso=k");
  }
  // The page's events from the first read week (1001 once, its two labels
  // one course), the cached week in its place; the later reads give the same
  // page again, whose events the feed holds once.
  EXPECT_THAT(uids(answer.body),
              ElementsAre("1001-20240916", "1002-20240918", "1003-20240919", "1006-20240917", "w1-20240923"));
  // Each read week is stored as the loader stores it, its details asked for.
  EXPECT_GT(agenda_.detail_reads(), 0u);
  for (const auto& m : {kMondays[0], kMondays[2], kMondays[3]}) {
    const auto stored = cached<std::vector<AgendaEvent>>(user_week_key(m));
    ASSERT_TRUE(stored) << m;
    EXPECT_EQ(std::count_if(stored->begin(), stored->end(), [](const AgendaEvent& e) { return e.id == "1001"; }), 1)
        << m;
  }
  EXPECT_FALSE(exists(std::string(ical::kFeedDeadPrefix) + kToken));

  // The next poll finds every week in the cache.
  EXPECT_EQ(without_stamps(feed().body), without_stamps(answer.body));
  EXPECT_EQ(agenda_requests().size(), 3u);
}

// The fixture's week shows 1001 under its 08h00 and 09h30 labels: read with
// its detail, the feed has it once, 08:00-09:30, as the planning page does.
TEST_F(PublicFeed, ACourseUnderTwoLabelsIsOneEventWithTheTimesOfItsDetail) {
  cache_weeks({1, 2, 3});
  agenda_.knobs()->details["1001"] = fixture("detail.html");
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto served = uids(answer.body);
  EXPECT_EQ(std::count(served.begin(), served.end(), "1001-20240916"), 1);
  const std::string algo = event_block(answer.body, "1001");
  EXPECT_THAT(algo, HasSubstr("\nDTSTART;TZID=Europe/Paris:20240916T080000\r\n"));
  EXPECT_THAT(algo, HasSubstr("\nDTEND;TZID=Europe/Paris:20240916T093000\r\n"));
  EXPECT_THAT(algo, HasSubstr("\nLOCATION:B02 - Amphi Kerros\r\n"));
  EXPECT_THAT(algo, HasSubstr("CN=\"Yann LE GALL\""));
  EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("velk-1001-20240916-")));
}

// Where no detail can be read, the records of one id under consecutive
// labels of one day are one course, from its first label to the label after
// its last; a lone record keeps the computed hour.
TEST_F(PublicFeed, WithoutDetailsConsecutiveLabelsOfOneCourseAreOneEvent) {
  cache_weeks({1, 2, 3});
  agenda_.knobs()->week_page = FakeAgenda::week_page_of({{"1001", "20240916", "08h00", "Algorithmique - CM"},
                                                         {"1001", "20240916", "09h30", "Algorithmique - CM"},
                                                         {"1006", "20240917", "11h00", "Réseaux - TP"}});
  agenda_.knobs()->detail_status = 500;
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(uids(answer.body), ElementsAre("1001-20240916", "1006-20240917", "w1-20240923", "w2-20240930",
                                             "w3-20241007"));
  const std::string algo = event_block(answer.body, "1001");
  EXPECT_THAT(algo, HasSubstr("\nDTSTART;TZID=Europe/Paris:20240916T080000\r\n"));
  EXPECT_THAT(algo, HasSubstr("\nDTEND;TZID=Europe/Paris:20240916T110000\r\n"));
  EXPECT_THAT(event_block(answer.body, "1006"), HasSubstr("\nDTEND;TZID=Europe/Paris:20240917T120000\r\n"));
}

// Details that have not come when the feed's budget is spent leave the week
// timed by its labels, served but not stored, while the reads under way fill
// the detail cache for the next poll; a week whose read would start after
// the budget is not read.
TEST_F(PublicFeed, TheIntranetIsReadWithinTheFeedsOwnBudget) {
  cache_weeks({1, 2});
  set(schedule::year_cache_key("678", "12345", false), std::vector<AgendaEvent>{event("y3", "20241008")});
  agenda_.knobs()->default_detail = fixture("detail.html");
  agenda_.knobs()->detail_delay = 2500ms;  // well past the budget, whatever the machine's pace
  services_.feed_budget = 1000ms;
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(uids(answer.body), ElementsAre("1001-20240916", "1002-20240918", "1003-20240919", "1006-20240917",
                                             "w1-20240923", "w2-20240930", "y3-20241008"));
  EXPECT_THAT(event_block(answer.body, "1001"), HasSubstr("\nDTEND;TZID=Europe/Paris:20240916T103000\r\n"));
  EXPECT_FALSE(cached<std::vector<AgendaEvent>>(user_week_key(kMondays[0])));
  EXPECT_EQ(agenda_requests().size(), 1u);

  // The reads under way go on (three at a time) and keep their details.
  const auto landed = [&] { return exists(schedule::detail_key("1001", "20240916")) && fake_.in_flight() == 0; };
  for (int turn = 0; turn < 10000 && !landed(); ++turn) run(io_, pause(1ms));
  ASSERT_TRUE(landed());
  EXPECT_EQ(agenda_.detail_reads(), 3u);
  agenda_.knobs()->detail_delay = 0ms;
  services_.feed_budget = schedule::kFeedBudget;
  const auto next = feed();
  EXPECT_THAT(event_block(next.body, "1001"), HasSubstr("\nDTEND;TZID=Europe/Paris:20240916T093000\r\n"));
  EXPECT_TRUE(cached<std::vector<AgendaEvent>>(user_week_key(kMondays[0])));
}

TEST_F(PublicFeed, WeekMissingEverywhereRefusesTheWholeFeedButKeepsTheAddressAlive) {
  cache_weeks({0, 1, 3});
  agenda_.knobs()->agenda_status = 500;
  store_snapshot(100);

  // The year scan knows the week: served from it (only that week's events).
  set(schedule::year_cache_key("678", "12345", false),
      std::vector<AgendaEvent>{event("y-before", "20240929"), event("y2", "20241002"), event("y-after", "20241007")});
  const auto filled = feed();
  ASSERT_EQ(filled.status, 200) << filled.body;
  EXPECT_THAT(uids(filled.body), ElementsAre("w0-20240916", "w1-20240923", "w3-20241007", "y2-20241002"));

  // A holiday week: the year holds nothing for it.
  set(schedule::year_cache_key("678", "12345", false), std::vector<AgendaEvent>{event("y-before", "20240929")});
  velk::support::log::Capture capture;
  const auto refused = feed();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "VAZU n'a rien pu être lu pour le moment.");
  EXPECT_EQ(refused.header("retry-after"), "900");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_THAT(capture.lines(), ::testing::Contains("WARN ical feed: could not read a week"));
  EXPECT_THAT(
      capture.lines(),
      ::testing::Contains("WARN ical feed: nothing to serve, refusing rather than emptying the subscriber's calendar"));
  // A failed read is not a lost session: no dead mark, and every poll asks
  // the intranet again.
  EXPECT_FALSE(exists(std::string(ical::kFeedDeadPrefix) + kToken));
  EXPECT_EQ(agenda_requests().size(), 2u);

  // Both token entries were given seven days again by the refused poll.
  clock_->advance(std::chrono::seconds(ical::kFeedTokenTtlSeconds - 10));
  EXPECT_TRUE(exists(std::string(ical::kFeedTokenPrefix) + kToken));
  EXPECT_TRUE(exists(std::string(ical::kFeedUserPrefix) + "12345"));
  clock_->advance(20s);
  EXPECT_FALSE(exists(std::string(ical::kFeedTokenPrefix) + kToken));
}

TEST(PublicFeedFailures, IntranetFailuresDecideHowFarTheFeedReads) {
  using velk::context::models::ApiError;
  const struct {
    const char* name;
    int agenda_status;
    int lost_reads;
    std::optional<ApiError> revive_error;
    std::size_t agenda_reads;
    int revivals;
    bool dead;
  } cases[] = {
      // Each week fails on its own and the next one is still tried.
      {"failing agenda", 500, 0, std::nullopt, 4, 0, false},
      // The revival found the session lost: dead, nothing more is read.
      {"revival lost", 200, 100, ApiError::session_lost(), 1, 1, true},
      // Revived, then lost again on the repeated call: dead as well.
      {"lost again", 200, 100, std::nullopt, 2, 1, true},
      // The revival failed otherwise: nothing more is read, no mark.
      {"revival failed", 200, 100, ApiError::service("bridge down"), 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedRig rig;
    rig.agenda_.knobs()->agenda_status = c.agenda_status;
    rig.agenda_.knobs()->lost_agenda_reads = c.lost_reads;
    rig.bridge_.failure = [e = c.revive_error](int) { return e; };

    const auto answer = rig.feed();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(rig.agenda_requests().size(), c.agenda_reads);
    EXPECT_EQ(rig.bridge_.calls, c.revivals);
    EXPECT_EQ(rig.exists(std::string(ical::kFeedDeadPrefix) + kToken), c.dead);
    if (c.dead) {
      rig.clock_->advance(std::chrono::seconds(schedule::kFeedDeadTtlSeconds - 1));
      EXPECT_TRUE(rig.exists(std::string(ical::kFeedDeadPrefix) + kToken));
      rig.clock_->advance(2s);
      EXPECT_FALSE(rig.exists(std::string(ical::kFeedDeadPrefix) + kToken));
    }
  }
}

TEST_F(PublicFeed, DeadFeedServesOnlyTheCachesForSixHours) {
  agenda_.knobs()->lost_agenda_reads = 1000;
  bridge_.failure = [](int) { return std::optional<velk::context::models::ApiError>(velk::context::models::ApiError::session_lost()); };
  EXPECT_EQ(feed().status, 503);
  ASSERT_EQ(agenda_requests().size(), 1u);

  // Within six hours: caches only, refused while they do not cover the window.
  clock_->advance(1h);
  cache_weeks({0, 1});
  EXPECT_EQ(feed().status, 503);
  set(schedule::year_cache_key("678", "12345", false),
      std::vector<AgendaEvent>{event("y2", "20241001"), event("y3", "20241008")});
  const auto served = feed();
  EXPECT_EQ(served.status, 200);
  EXPECT_THAT(uids(served.body), ElementsAre("w0-20240916", "w1-20240923", "y2-20241001", "y3-20241008"));
  EXPECT_EQ(agenda_requests().size(), 1u);
  EXPECT_EQ(bridge_.calls, 1);

  // Afterwards the intranet is asked again.
  clock_->advance(std::chrono::seconds(schedule::kFeedDeadTtlSeconds));
  feed();
  EXPECT_EQ(agenda_requests().size(), 2u);
}

TEST_F(PublicFeed, RevivalCarriesOnWithTheNewCredentialsAndRewritesTheSnapshot) {
  agenda_.knobs()->lost_agenda_reads = 1;
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto reads = agenda_requests();
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(bridge_.calls, 1);
  EXPECT_EQ(bridge_.cookie_headers, std::vector<std::string>{"sso=k"});
  for (std::size_t i = 1; i < reads.size(); ++i) {
    EXPECT_THAT(reads[i].target, ::testing::EndsWith("token=asp-1"));
    EXPECT_THAT(reads[i].header("Cookie"), HasSubstr("ASPSESSIONID=s1"));
  }
  const auto snapshot = cached<ical::FeedTokenSnapshot>(std::string(ical::kFeedTokenPrefix) + kToken);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->asp_token, "asp-1");
  EXPECT_THAT(snapshot->auth.cookie_header_str(), HasSubstr("ASPSESSIONID=s1"));
  EXPECT_EQ(snapshot->user_id, "12345");
  EXPECT_EQ(snapshot->group_id, "678");

  // The next poll starts from the stored credentials.
  feed();
  EXPECT_THAT(agenda_requests().back().target, ::testing::EndsWith("token=asp-1"));
  EXPECT_EQ(bridge_.calls, 1);
}

TEST_F(PublicFeed, RevokedDuringARevivalStaysRevoked) {
  agenda_.knobs()->lost_agenda_reads = 1;
  bridge_.delay = 50ms;
  // The revocation lands while the revival runs.
  boost::asio::steady_timer timer(io_, 20ms);
  timer.async_wait([this](boost::system::error_code) {
    boost::asio::co_spawn(io_, state_.cache.del(std::string(ical::kFeedTokenPrefix) + kToken), boost::asio::detached);
  });
  EXPECT_EQ(feed().status, 200);
  EXPECT_FALSE(exists(std::string(ical::kFeedTokenPrefix) + kToken));
}

TEST_F(PublicFeed, PersonalMapNarrowsTheGroupWeeksAndGivesTheirTimes) {
  FeedMap personal;
  personal["g2"] = IcalEvent{"VAZU-g2", "g2", "Cours", "20240925T140000", "20240925T153000", "C12"};
  set("ical:12345", personal);
  for (std::size_t i = 0; i < kMondays.size(); ++i) {
    set("events:678:" + kMondays[i], std::vector<AgendaEvent>{event("g" + std::to_string(i), kMondays[i], {"P"})});
  }
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(uids(answer.body), ElementsAre("g2-20240925"));
  EXPECT_THAT(answer.body, HasSubstr("DTSTART;TZID=Europe/Paris:20240925T140000\r\n"));
  EXPECT_THAT(answer.body, HasSubstr("LOCATION:C12\r\n"));
  EXPECT_TRUE(agenda_requests().empty());
}

// The school's feed as standard exporters write it, folded (here inside the
// "à" of a room) and escaped: its room reaches our feed escaped once.
TEST_F(PublicFeed, AFoldedAndEscapedPersonalFeedGivesItsRoomEscapedOnce) {
  run(io_, velk::modules::ical::remember_feed(state_.cache, "12345", agenda_.feed_url()));
  const std::string room = "B02, Amphi Kerros; bâtiment Œ (rez-de-chaussée, aile ouest à côté de l'accueil)";
  agenda_.knobs()->feed = FakeAgenda::feed_of({{"g2", "20240925T140000", "20240925T153000", room}}, {true, true});
  ASSERT_THAT(agenda_.knobs()->feed, HasSubstr("\r\n "));
  for (std::size_t i = 0; i < kMondays.size(); ++i) {
    set("events:678:" + kMondays[i], std::vector<AgendaEvent>{event("g" + std::to_string(i), kMondays[i], {"P"})});
  }
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_THAT(uids(answer.body), ElementsAre("g2-20240925"));
  EXPECT_THAT(answer.body,
              HasSubstr("\r\nLOCATION:B02\\, Amphi Kerros\\; bâtiment Œ (rez-de-chaussée\\, aile ouest à côté de "
                        "l'accueil)\r\n"));
  EXPECT_EQ(run(io_, state_.cache.get<FeedMap>("ical:12345"))->at("g2").location, room);
}

TEST_F(PublicFeed, UnreadablePersonalFeedServesEveryEventUnderTheStudentsKeys) {
  run(io_, velk::modules::ical::remember_feed(state_.cache, "12345", agenda_.feed_url()));
  cache_weeks({0, 1, 2, 3});
  velk::support::log::Capture capture;
  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(uids(answer.body).size(), 4u);
  EXPECT_THAT(
      capture.lines(),
      ::testing::Contains("WARN flux iCal illisible pour l'export : l'école a refusé l'adresse (404 Not Found)"));
  EXPECT_FALSE(exists("ical:12345"));

  // Once readable it is stored, and the weeks are then looked up under the
  // group's keys (none cached here: all four read from the intranet).
  agenda_.knobs()->feed = FakeAgenda::feed_of({{"w1", "20240923T100000", "20240923T110000", ""}});
  feed();
  EXPECT_TRUE(exists("ical:12345"));
  EXPECT_EQ(agenda_requests().size(), 4u);
}

TEST_F(PublicFeed, TeachersComeFromTheYearThenFromStoredDetails) {
  std::vector<AgendaEvent> week = {event("a", "20240916"), event("b", "20240917"), event("c", "20240918"),
                                   event("d", "20240919", {"Déjà"})};
  set(user_week_key(kMondays[0]), week);
  for (std::size_t i = 1; i < kMondays.size(); ++i) set(user_week_key(kMondays[i]), std::vector<AgendaEvent>{});
  set(schedule::year_cache_key("678", "12345", false),
      std::vector<AgendaEvent>{event("a", "20240916", {"Ancienne"}), event("a", "20240916", {"Anne KERROS"}),
                               event("d", "20240919", {"Autre"})});
  set(schedule::detail_key("b", "20240917"),
      velk_core::json::Value::parse(R"({"teachers":["Yann LE GALL",7,"Paul"],"learners":[]})"));
  set(schedule::detail_key("c", "20240918"), velk_core::json::Value::parse(R"({"teachers":"nobody"})"));

  const auto answer = feed();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto& body = answer.body;
  const auto block = [&](const std::string& id) {
    const auto from = body.find("UID:velk-" + id + "-");
    return body.substr(from, body.find("END:VEVENT", from) - from);
  };
  EXPECT_THAT(block("a"), HasSubstr("CN=\"Anne KERROS\""));
  EXPECT_THAT(block("a"), ::testing::Not(HasSubstr("Ancienne")));
  EXPECT_THAT(block("b"), HasSubstr("CN=\"Yann LE GALL\""));
  EXPECT_THAT(block("b"), HasSubstr("CN=\"Paul\""));
  EXPECT_THAT(block("c"), ::testing::Not(HasSubstr("ATTENDEE")));
  EXPECT_THAT(block("d"), HasSubstr("CN=\"Déjà\""));
  EXPECT_THAT(block("d"), ::testing::Not(HasSubstr("Autre")));
}

// The route of the hosted configuration, through its table.
TEST(PublicFeedRoute, HostedTableServesTheFeedByItsAddress) {
  velk::testing::HostedApp app;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char today[16];
  std::strftime(today, sizeof today, "%Y%m%d", &local);
  const auto window = schedule::feed_window(today);
  ASSERT_TRUE(window);
  for (const auto& m : *window) {
    app.run(app.state.cache.set("events:user:g1:u1:" + m, std::vector<AgendaEvent>{event("e" + m, m)}, 3600));
  }
  const ical::FeedTokenSnapshot snapshot{"asp", velk::session::AuthSession{}, "g1", "u1"};
  app.run(app.state.cache.set(std::string(ical::kFeedTokenPrefix) + kToken, snapshot, 3600));

  const auto served = app.call("GET", velk::routes::ical_token::feed_address(kToken));
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(uids(served.body).size(), 4u);
  EXPECT_EQ(served.header("cache-control"), "public, max-age=900");
  // The same feed by the other address (its stamps aside: they tell when
  // each answer was written).
  EXPECT_EQ(without_stamps(app.call("GET", std::string("/ical/") + kToken).body), without_stamps(served.body));
  const auto unknown = app.call("GET", "/ical/nope.ics");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Invalid or expired token");
}

}  // namespace
