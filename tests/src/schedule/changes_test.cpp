/*
 * Tests how a fresh read of a week is compared with the stored reference and how the differences
 * reach the student's browser. A test usually registers a device, writes an old week with
 * reference(), runs detect() with the new one, then looks at stored() for the reference kept and
 * at shown() for the messages delivered. Marks in the cache keep a change from being announced
 * twice, and a manual clock makes the entries expire. The last fixture instead loads a week
 * through the loader's own services and waits for the detached work that follows it.
 */
#include "src/schedule/changes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "src/modules/push.hpp"
#include "src/schedule/week.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/push_service.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace asio = boost::asio;
namespace schedule = velk::schedule;
namespace push = velk::modules::push;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velk::fakes::run;
using velk_core::schedule_diff::EventSnapshot;
using Snapshots = std::vector<EventSnapshot>;

// Finds no variable whatever the name, so the configuration does not depend on the machine that
// runs the tests.
velk::context::config::EnvLookup no_env() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

EventSnapshot snap(std::string id, std::string date, std::string start, std::string room, std::string title) {
  // The end follows from the start: 08 gives 09:30:00, any other hour 11:30:00. It has to be
  // worked out before start is moved from in the next line.
  const std::string end = start.substr(0, 2) == "08" ? "09:30:00" : "11:30:00";
  return {std::move(id), std::move(date), std::move(start), end, std::move(room), std::move(title)};
}

// A week of `count` courses, all on a later day than the tests' today.
Snapshots future_week(std::size_t count) {
  // The ids count up from 100, so the courses differ only by id; a count of 0 gives an empty week.
  Snapshots out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(snap(std::to_string(100 + i), "20240920", "10:00:00", "B1", "C"));
  return out;
}

// Members are built in the order they are declared. make_state() reads io, fake, vapid and clock,
// so state has to stay below them.
struct ChangesTest : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::fakes::PushService service{fake};
  velk::fakes::VapidKeys vapid = velk::fakes::VapidKeys::make();
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::context::AppState state = make_state();
  velk::support::log::Capture capture;

  velk::context::AppState make_state() {
    auto s = velk::context::AppState::new_local(velk::context::config::Config::from_env(no_env()), io, no_env());
    // The manual clock drives the entries' lifetimes, which lets a test pass thirty days at once.
    s.cache = velk::cache::Cache::in_memory(clock);
    velk::testing::edit_config(s).push = velk::context::config::PushConfig{vapid.public_key, vapid.private_key, "mailto:a@b.test"};
    // Sends outgoing requests, the pushes among them, to the fake server.
    s.use_transport(fake.client_options({}));
    return s;
  }

  void add_device(const std::string& user) {
    ASSERT_TRUE(run(io, push::store_subscription(state.cache, user, service.add_device(user))));
  }
  // Writes the week as if an earlier read had left it, under the same Monday that detect() and
  // stored() use.
  void reference(const std::string& user, const Snapshots& week) {
    run(io, state.cache.set(schedule::snapshot_key(user, "20240916"), week, 3600));
  }
  // Runs one detection to its end, so the cache and the deliveries can be checked right after. The
  // day is injected: by default Wednesday 18 September 2024, the middle of the week under test.
  void detect(const std::string& user, Snapshots week, std::string today = "20240918") {
    auto services = schedule::ChangeServices::of(state);
    services.today = [today] { return today; };
    run(io, schedule::detect_schedule_changes(schedule::Handles::of(state), std::move(services), user, "20240916",
                                              std::move(week)));
  }
  // Empty when there is no reference or it has expired.
  std::optional<Snapshots> stored(const std::string& user) {
    return run(io, state.cache.get<Snapshots>(schedule::snapshot_key(user, "20240916")));
  }
  // The bodies the user's browser showed, after checking the rest of each
  // message.
  std::vector<std::string> shown() {
    std::vector<std::string> bodies;
    // Goes through everything delivered since the test began, for all users, so counts grow from
    // one detection to the next.
    for (const auto& d : service.deliveries()) {
      EXPECT_TRUE(d.payload);
      // A payload that could not be read is reported above and skipped here, since parsing it
      // would dereference nothing.
      if (!d.payload) continue;
      const auto message = velk_core::json::Value::parse(*d.payload);
      EXPECT_EQ(message["title"], "Emploi du temps");
      EXPECT_EQ(message["url"], "/planning");
      bodies.push_back(message["body"].get<std::string>());
    }
    return bodies;
  }
};

TEST_F(ChangesTest, FirstReadOrUnreadableReferenceIsStoredForThirtyDaysAndAnnouncesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_text;
  };
  const Case cases[] = {{"absent", std::nullopt}, {"not JSON", "{{"}, {"not a list of courses", R"({"id":"1"})"}};
  int n = 0;
  for (const auto& c : cases) {
    // A user for each case keeps references and marks apart.
    const std::string user = "u" + std::to_string(++n);
    add_device(user);
    // Stores the text as it stands, because a typed write could not produce an entry that fails to
    // read as a list of courses.
    if (c.stored_text) run(io, state.cache.set_local(schedule::snapshot_key(user, "20240916"), *c.stored_text, 3600));
    const Snapshots week = {snap("1", "20240919", "08:00:00", "B1", "Algo")};
    detect(user, week);
    EXPECT_EQ(stored(user), week) << c.name;
  }
  EXPECT_THAT(shown(), IsEmpty());
  // One second before the limit the reference is still there; two more seconds put the clock one
  // second past it. The clock stood still during the loop, so u1 was stored at time zero.
  clock->advance(std::chrono::seconds(schedule::kSnapshotTtlSeconds - 1));
  EXPECT_TRUE(stored("u1"));
  clock->advance(2s);
  EXPECT_FALSE(stored("u1"));
}

// A change counts when its old or new day allows it: 2 moves from a past day to Friday and is
// announced, 4 moves to a past day and is not, and 1 was cancelled on a day already gone. With the
// new room of 3 and the new course 6 that makes three messages.
TEST_F(ChangesTest, EachChangeFromTodayOnIsPushedOnceWithItsText) {
  add_device("u1");
  const Snapshots old = {
      snap("1", "20240917", "08:00:00", "B01", "Algo"),      // cancelled on a past day
      snap("2", "20240917", "10:00:00", "B02", "Physique"),  // past day -> Friday
      snap("3", "20240918", "10:00:00", "B03", "Maths"),     // today, another room
      snap("4", "20240920", "08:00:00", "B04", "Anglais"),   // Friday -> a past day
      snap("5", "20240919", "08:00:00", "B05", "Sport"),     // unchanged
  };
  const Snapshots now = {
      snap("2", "20240920", "10:00:00", "B02", "Physique"), snap("3", "20240918", "10:00:00", "B09", "Maths"),
      snap("4", "20240916", "08:00:00", "B04", "Anglais"),  snap("5", "20240919", "08:00:00", "B05", "Sport"),
      snap("6", "20240919", "10:00:00", "B12", "Réseaux"),  // new
  };
  reference("u1", old);
  detect("u1", now);
  EXPECT_EQ(stored("u1"), now);
  EXPECT_THAT(shown(), ElementsAre("Physique (B02) déplacé au ven. 20/09 10h00, au lieu du mar. 17/09 10h00",
                                   "Maths mer. 18/09 : salle B09 au lieu de B03",
                                   "Nouveau cours jeu. 19/09 10h : Réseaux en B12"));
  // The mark names the user, the kind of change, the event and its new room, so a later move to
  // yet another room would have a mark of its own.
  EXPECT_TRUE(run(io, state.cache.exists("sched:announced:u1:room:3:B09")));

  // A second detection compared with the same old reference (two reads at
  // once) finds the same changes and announces none of them again.
  reference("u1", old);
  detect("u1", now);
  EXPECT_EQ(shown().size(), 3u);
  // The marks last thirty days.
  clock->advance(std::chrono::seconds(schedule::kAnnouncedTtlSeconds + 1));
  reference("u1", old);
  detect("u1", now);
  // The total is 3 + 3: once the marks have expired the same differences are announced again.
  EXPECT_EQ(shown().size(), 6u);
}

// A reference stored before the week's repeats were folded holds a course
// twice that the next read holds once; a read may repeat a record too.
// Neither is a change.
TEST_F(ChangesTest, RepeatedRecordsOnEitherSideAreNoChange) {
  const EventSnapshot algo{"1001", "20240916", "08:00:00", "09:30:00", "B02 - Amphi Kerros", "Algorithmique"};
  // The same session at the same time but without room and title, to check that folding keeps the
  // record that names them.
  EventSnapshot unnamed = algo;
  unnamed.location.clear();
  unnamed.title.clear();
  const struct {
    const char* name;
    Snapshots reference;
    Snapshots read;
  } cases[] = {
      {"stored before the upgrade", {algo, algo}, {algo}},
      {"repeated in the read", {algo}, {algo, algo}},
      {"the repeat names it", {unnamed, algo}, {algo}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string user = "r" + std::to_string(++n);
    add_device(user);
    reference(user, c.reference);
    // Today is set to the day of the course. With the default day the course would be past, and
    // silence would prove nothing about repeats.
    detect(user, c.read, "20240916");
    // One record is left in the three cases, whichever side held the repeat.
    EXPECT_EQ(stored(user), Snapshots{algo}) << c.name;
  }
  EXPECT_THAT(shown(), IsEmpty());
}

// A read that lost too many courses is taken for an incomplete page: nothing is pushed and the old
// reference stays for the next read. With 9 known the limit is 3, so 4 is too many; a third of 5
// is below 2, so 2 applies and 3 is too many.
TEST_F(ChangesTest, TooManyCancellationsKeepTheReferenceAndAnnounceNothing) {
  struct Case {
    std::size_t known;
    std::size_t removed;
    bool truncated;
  };
  // The limit is a third of the known week, but never under two.
  const Case cases[] = {{9, 3, false}, {9, 4, true}, {5, 2, false}, {5, 3, true}, {2, 2, false}, {0, 0, false}};
  std::size_t announced = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string user = "g" + std::to_string(++n);
    const std::string label = std::to_string(c.removed) + " of " + std::to_string(c.known);
    add_device(user);
    EXPECT_EQ(schedule::looks_truncated(c.known, c.removed), c.truncated) << label;
    const Snapshots old = future_week(c.known);
    // Dropping the first courses of the old week makes exactly c.removed cancellations and no
    // other change.
    const Snapshots now(old.begin() + static_cast<std::ptrdiff_t>(c.removed), old.end());
    reference(user, old);
    // A capture for this round alone, so the warning counted below is not one from an earlier
    // case.
    velk::support::log::Capture local;
    detect(user, now);
    if (c.truncated) {
      EXPECT_EQ(stored(user), old) << label;
      std::vector<velk::support::log::Event> warnings;
      for (const auto& e : local.events()) {
        if (e.level >= velk::support::log::Level::Warn) warnings.push_back(e);
      }
      ASSERT_EQ(warnings.size(), 1u) << label;
      const auto& warning = warnings[0];
      EXPECT_EQ(warning.message, "lecture d'agenda incomplète : aucune annonce, référence conservée");
      EXPECT_EQ(warning.fields, (velk::support::log::Fields{{"removed", std::to_string(c.removed)},
                                                  {"connus", std::to_string(c.known)}}));
    } else {
      EXPECT_EQ(stored(user), now) << label;
      // Every course lies after today and each user has one device, so a cancellation is one
      // delivery. The running total goes 3, 3, 5, 5, 7, 7.
      announced += c.removed;
    }
    EXPECT_EQ(service.deliveries().size(), announced) << label;
  }
}

TEST_F(ChangesTest, AnEmptyReferenceHasNoLimitAndEveryCourseFromTodayIsNew) {
  add_device("u1");
  // An empty reference is not a missing one: a missing one announces nothing, while against an
  // empty one each course counts as new. Algo on the 17th stays silent as a past day, and Maths
  // has no room, so its text ends at the title.
  reference("u1", {});
  detect("u1", {snap("1", "20240917", "08:00:00", "B1", "Algo"), snap("2", "20240918", "08:00:00", "", "Maths"),
                snap("3", "20240919", "10:00:00", "B3", "Sport")});
  EXPECT_THAT(shown(), ElementsAre("Nouveau cours mer. 18/09 08h : Maths", "Nouveau cours jeu. 19/09 10h : Sport en B3"));
}

TEST_F(ChangesTest, WithoutPushSettingsChangesAreMarkedAnnouncedAndNothingIsSent) {
  add_device("u1");
  // Changes are still detected and marked without the settings; only the sending falls away.
  velk::testing::edit_config(state).push.reset();
  const Snapshots old = {snap("1", "20240919", "08:00:00", "B1", "Algo")};
  const Snapshots now = {snap("1", "20240919", "08:00:00", "B2", "Algo")};
  reference("u1", old);
  detect("u1", now);
  EXPECT_TRUE(run(io, state.cache.exists("sched:announced:u1:room:1:B2")));
  EXPECT_EQ(stored("u1"), now);

  // With the settings back and the same old reference, the silence can only come from the marks.
  // Turning push on later therefore does not release a backlog.
  velk::testing::edit_config(state).push = velk::context::config::PushConfig{vapid.public_key, vapid.private_key, "mailto:a@b.test"};
  reference("u1", old);
  detect("u1", now);
  EXPECT_TRUE(service.deliveries().empty());
}

// The loader's own services: a fresh week keeps its first snapshot and
// records the group's codes, both as detached work.
struct ScheduleWiringTest : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::fakes::FakeAgenda agenda{fake};
  // Declared last because make_state() uses io, fake and agenda.
  velk::context::AppState state = make_state();

  velk::context::AppState make_state() {
    auto config = velk::context::config::Config::from_env(no_env());
    // The configuration is handed over when the state is built, so the agenda's address has to be
    // set before that.
    config.pass_url = agenda.pass_base();
    auto s = velk::context::AppState::new_local(config, io, no_env());
    s.use_transport(fake.client_options({}));
    return s;
  }
  static std::string fixture(const std::string& name) {
    // Binary mode keeps the fixture's bytes as they are. A file that cannot be opened gives an
    // empty string.
    std::ifstream in(std::string(VELK_FIXTURES) + "/agenda/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits on the loop's own timer, so detached work gets its turn meanwhile.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
};

TEST_F(ScheduleWiringTest, FreshWeekRecordsGroupCodesAndKeepsItsReference) {
  agenda.knobs()->week_page = velk::fakes::FakeAgenda::padded(fixture("week.html"));
  agenda.knobs()->default_detail = fixture("detail.html");
  // Catalogue and index are seeded in the cache, so the title Algorithmique can be matched to
  // INF110 from there.
  run(io, state.cache.set("fpc:full_catalog",
                          std::vector<velk_core::fpc::UeListEntry>{{"INF110", "UE-INF110", "Algorithmique", "11"}},
                          3600));
  run(io, state.cache.set("fpc:fiche_index",
                          std::vector<velk_core::fpc::FicheMatchDoc>{{"INF110", "Algorithmique", {"algorithmique"}}},
                          3600));
  velk::session::UserSession session;
  session.user_id = "12345";
  session.group_id = "678";
  session.asp_token = "tok";
  session.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});

  // The services come from the state itself and not from test doubles, since the wiring between
  // them is what is tested.
  const auto services = schedule::WeekServices::of(state);
  auto outcome = run(io, schedule::load_week_events(schedule::Handles::of(state), services, session, std::string("20240916"), "sid"));
  ASSERT_TRUE(std::holds_alternative<schedule::WeekEvents>(outcome));
  const auto& events = std::get<schedule::WeekEvents>(outcome).events;
  // An empty week would let the size comparison at the end pass with nothing stored but an empty
  // list.
  ASSERT_FALSE(events.empty());
  // Both follow-ups run detached: the loop turns until each has written.
  const auto written = [&] {
    return !run(io, state.cache.set_members("fpc:codes:group:678")).empty() &&
           run(io, state.cache.get<Snapshots>(schedule::snapshot_key("12345", "20240916"))).has_value();
  };
  // Stops as soon as both entries exist. The limit of 5000 pauses of a millisecond keeps a lost
  // follow-up from hanging the test; the checks below then fail.
  for (int turn = 0; turn < 5000 && !written(); ++turn) run(io, pause(1ms));

  EXPECT_THAT(run(io, state.cache.set_members("fpc:codes:group:678")), ElementsAre("INF110"));
  const auto reference = run(io, state.cache.get<Snapshots>(schedule::snapshot_key("12345", "20240916")));
  ASSERT_TRUE(reference);
  // The first snapshot holds one record for each event of the loaded week.
  EXPECT_EQ(reference->size(), events.size());
}

}  // namespace
