/*
 * Runs the recording of unit codes found in agenda titles and checks what it leaves in the cache:
 * a set of codes and a lock per group, and the removal of the group's cached unit list. The
 * fixture puts an in-memory cache on a hand-moved clock and a fake server into one application
 * state, and steps run on one io context until they finish. Catalogue and sheet index come from
 * seeded cache entries, from the fake server or from injected functions. A second recording for a
 * group takes effect only once the clock has passed the lock's lifetime.
 */
#include "src/schedule/group_codes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "src/cache/mem/clock.hpp"
#include "src/context/app_state.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/intranet_records.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace schedule = velk::schedule;
using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using velk::session::UserSession;
using velk::fakes::FakeRecords;
using velk_core::fpc::FicheMatchDoc;
using velk_core::fpc::UeListEntry;
using velk_core::models::AgendaEvent;

// Answers every variable as unset, so the configuration cannot depend on the machine that runs the
// tests.
velk::context::config::EnvLookup no_env() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

// Events share one id and one date, so titles alone tell them apart; several of them in one call
// still yield a code each where the title matches.
AgendaEvent event(std::string title) {
  AgendaEvent e;
  e.id = "1";
  e.title = std::move(title);
  e.date = "20240916";
  return e;
}

// Takes the value by copy because an awaitable starts only when awaited: the parameter lives in
// the coroutine's frame, where a reference to a temporary would already dangle.
template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

std::vector<std::string> warnings(const velk::support::log::Capture& capture) {
  std::vector<std::string> out;
  for (auto& line : capture.lines()) {
    if (line.starts_with("WARN ")) out.push_back(std::move(line));
  }
  return out;
}

// NET200 has no entry in the index below, so it can be found by its code alone, while MAT300 can
// also be found through the words of its sheet.
const std::vector<UeListEntry> kCatalogue = {{"INF101", "UE-INF101", "Algorithmique", "11"},
                                             {"NET200", "UE-NET200", "Réseaux", "12"},
                                             {"MAT300", "UE-MAT300", "Analyse", "13"}};
const std::vector<FicheMatchDoc> kIndex = {{"INF101", "Algorithmique", {"algorithmique", "graphes"}},
                                           {"MAT300", "Analyse", {"analyse", "fonctions"}}};

struct GroupCodesTest : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  FakeRecords vazu{fake};
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  // Members initialise in declaration order, and make_state() reads io, fake, vazu and clock, so
  // these four have to stay above state.
  velk::context::AppState state = make_state();
  velk::support::log::Capture capture;

  velk::context::AppState make_state() {
    auto config = velk::context::config::Config::from_env(no_env());
    config.pass_url = vazu.pass_base();
    auto s = velk::context::AppState::new_local(config, io, no_env());
    // Replaces the cache with one on the manual clock, so entries expire only through
    // clock->advance().
    s.cache = velk::cache::Cache::in_memory(clock);
    s.use_transport(fake.client_options({}));
    return s;
  }

  static UserSession student(std::string user, std::string group) {
    UserSession s;
    s.user_id = std::move(user);
    s.group_id = std::move(group);
    s.auth = velk::fakes::student_cookies();
    return s;
  }

  void seed_catalogue_and_index() {
    // One day for the catalogue and seven days for the index: recordings in these tests come at
    // most 3061 s after seeding, so both are still cached.
    velk::fakes::run(io, state.cache.set("fpc:full_catalog", kCatalogue, 86400));
    velk::fakes::run(io, state.cache.set("fpc:fiche_index", kIndex, 604800));
  }
  void record(const UserSession& s, std::vector<AgendaEvent> events) {
    velk::fakes::run(io, schedule::record_group_codes(schedule::Handles::of(state), s, std::move(events)));
  }
  std::vector<std::string> codes(const std::string& group) {
    return velk::fakes::run(io, state.cache.set_members("fpc:codes:group:" + group));
  }
  bool exists(const std::string& key) { return velk::fakes::run(io, state.cache.exists(key)); }
};

TEST_F(GroupCodesTest, CodesJoinTheGroupSetWhichLivesHalfAYearAndTheUnitListIsDropped) {
  seed_catalogue_and_index();
  velk::fakes::run(io, state.cache.set("fpc:ue_list:group:g1", std::string("stale"), 3600));
  // Starts with a one-hour lifetime, so the set can reach the half-year checks below only if
  // recording extends it.
  velk::fakes::run(io, state.cache.set_add_many("fpc:codes:group:g1", {"OLD100"}, 3600));

  // A code in the text, a code spaced out, words of a sheet, and a title
  // that matches nothing.
  record(student("u1", "g1"), {event("TP INF101 - salle"), event("Cours NET 200"), event("Analyse : fonctions"),
                               event("Anglais")});
  EXPECT_THAT(codes("g1"), UnorderedElementsAre("OLD100", "INF101", "NET200", "MAT300"));
  EXPECT_FALSE(exists("fpc:ue_list:group:g1"));
  EXPECT_TRUE(fake.requests().empty()) << "catalogue and index both came from the cache";

  // Codes already known still renew the set's lifetime and drop the list
  // again.
  clock->advance(3000s);
  velk::fakes::run(io, state.cache.set("fpc:ue_list:group:g1", std::string("rebuilt"), 3600));
  // The rebuilt list is 61 s into its 3600 s when the next recording runs, so its absence proves a
  // deletion and not an expiry.
  clock->advance(61s);
  record(student("u1", "g1"), {event("TP INF101")});
  EXPECT_FALSE(exists("fpc:ue_list:group:g1"));
  // Counted from the second recording at 3061 s: one second before the end all four codes are
  // there, and the 2 s step goes one second past it. Had that recording not renewed the lifetime,
  // the set would have lapsed 3061 s earlier.
  clock->advance(std::chrono::seconds(schedule::kGroupCodesTtlSeconds - 1));
  EXPECT_EQ(codes("g1").size(), 4u);
  clock->advance(2s);
  EXPECT_THAT(codes("g1"), IsEmpty());
  EXPECT_THAT(warnings(capture), IsEmpty());
}

TEST_F(GroupCodesTest, OneRecordingPerGroupAMinuteWhoeverTheStudent) {
  seed_catalogue_and_index();
  record(student("u1", "g1"), {event("INF101")});
  // Same group, another student, another code: the group's lock holds it back.
  record(student("u2", "g1"), {event("NET200")});
  // Another group is not held back.
  record(student("u3", "g2"), {event("MAT300")});
  EXPECT_THAT(codes("g1"), UnorderedElementsAre("INF101"));
  EXPECT_THAT(codes("g2"), UnorderedElementsAre("MAT300"));
  EXPECT_TRUE(exists("lock:record_codes:g1"));
  EXPECT_FALSE(exists("lock:record_codes:u2"));

  // The refused attempt at 59 s does not extend the lock: it still ends 60 s after the first
  // recording, so the attempt at 61 s gets through.
  clock->advance(59s);
  record(student("u2", "g1"), {event("NET200")});
  EXPECT_THAT(codes("g1"), UnorderedElementsAre("INF101"));
  clock->advance(2s);
  record(student("u2", "g1"), {event("NET200")});
  EXPECT_THAT(codes("g1"), UnorderedElementsAre("INF101", "NET200"));
  EXPECT_THAT(warnings(capture), IsEmpty());
}

// The mark holds a group from before its lock was asked for until the
// lock's lifetime has passed on the store's clock, never longer, and only
// for locks this process took.
TEST_F(GroupCodesTest, TheMarkHoldsAGroupOnlyWhileTheLockThisProcessTookLasts) {
  seed_catalogue_and_index();
  // Shares the store's clock, so that mark and lock run out at the same moment.
  auto mark = std::make_shared<schedule::RecordedGroups>(clock);
  auto record_marked = [&](const std::string& group, std::string title) {
    auto events = std::make_shared<const std::vector<AgendaEvent>>(std::vector{event(std::move(title))});
    const auto handles = schedule::Handles::of(state);
    velk::fakes::run(io, schedule::record_group_codes(handles, student("u1", group), std::move(events),
                                                      schedule::CodeSources::of(handles), mark));
  };
  // Takes g2's lock straight through the cache, without telling the mark, as another process
  // would.
  ASSERT_TRUE(velk::fakes::run(io, state.cache.try_lock("lock:record_codes:g2", schedule::kRecordCodesLockSeconds)));
  record_marked("g1", "INF101");
  record_marked("g2", "INF101");
  EXPECT_TRUE(mark->lock_held("g1"));
  EXPECT_FALSE(mark->lock_held("g2")) << "another's lock";
  EXPECT_FALSE(mark->lock_held("g3"));
  EXPECT_THAT(codes("g1"), UnorderedElementsAre("INF101"));
  EXPECT_THAT(codes("g2"), IsEmpty());

  clock->advance(59s);
  EXPECT_TRUE(mark->lock_held("g1"));
  clock->advance(1s);
  EXPECT_FALSE(mark->lock_held("g1"));
  EXPECT_FALSE(exists("lock:record_codes:g1"));
  // Lapsed together: the next recording takes the lock, and the mark, again.
  record_marked("g1", "NET200");
  EXPECT_TRUE(mark->lock_held("g1"));
  EXPECT_THAT(codes("g1"), UnorderedElementsAre("INF101", "NET200"));
}

TEST_F(GroupCodesTest, LostCatalogueSessionSkipsTheSheetIndexAndWritesNothing) {
  // Nothing is seeded, so the catalogue has to be fetched, and this page answers as a lost
  // session.
  vazu.domains[70] = velk::fakes::Page::lost();
  velk::fakes::run(io, state.cache.set("fpc:ue_list:group:g1", std::string("kept"), 3600));
  record(student("u1", "g1"), {event("INF101")});
  EXPECT_THAT(warnings(capture), ::testing::Contains("WARN catalog unavailable, skipping code recording"));
  EXPECT_TRUE(fake.requests_to(FakeRecords::kHost, FakeRecords::kSheetPath).empty());
  EXPECT_FALSE(exists("fpc:fiche_index"));
  EXPECT_THAT(codes("g1"), IsEmpty());
  EXPECT_TRUE(exists("fpc:ue_list:group:g1"));
}

TEST_F(GroupCodesTest, EachSkipReadsOnlyWhatItNeedsAndLeavesTheStoreAlone) {
  using Catalog = schedule::CodeSources::Catalog;
  using FicheIndex = schedule::CodeSources::FicheIndex;
  const auto lost = velk::context::models::ApiError::session_lost();
  struct Case {
    const char* name;
    Catalog catalog;
    FicheIndex index;
    std::vector<AgendaEvent> events;
    // Expected number of index reads: 0 where the catalogue fails, since it is read first; 1 even
    // for an empty week, since both sources are read before the events decide the outcome.
    int index_reads;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"catalogue fails", velk_core::err(lost), kIndex, {event("INF101")}, 0,
       {"WARN catalog unavailable, skipping code recording"}},
      {"index fails", kCatalogue, velk_core::err(lost), {event("INF101")}, 1,
       {"WARN fiche index unavailable, skipping code recording"}},
      {"empty week", kCatalogue, kIndex, {}, 1, {}},
      {"no code found", kCatalogue, kIndex, {event("Anglais"), event("Sport")}, 1, {}},
  };
  int group = 0;
  for (const auto& c : cases) {
    velk::support::log::Capture local;
    // The clock stands still here, so the previous case's lock is still held; a new group per case
    // keeps it out of the way.
    const std::string gid = "g" + std::to_string(++group);
    velk::fakes::run(io, state.cache.set("fpc:ue_list:group:" + gid, std::string("kept"), 3600));
    std::vector<std::string> lanes;
    int index_reads = 0;
    schedule::CodeSources sources;
    sources.catalog = [&](velk::session::AuthSession, velk::modules::fpc::Lane lane) {
      lanes.push_back(lane ? lane->user_key() : "none");
      return ready(c.catalog);
    };
    sources.fiche_index = [&](velk::session::AuthSession, velk::modules::fpc::Lane lane) {
      lanes.push_back(lane ? lane->user_key() : "none");
      ++index_reads;
      return ready(c.index);
    };
    velk::fakes::run(io, schedule::record_group_codes(schedule::Handles::of(state), student("u7", gid), c.events, sources));

    EXPECT_EQ(index_reads, c.index_reads) << c.name;
    // Both reads give way to this student's own requests.
    for (const auto& l : lanes) EXPECT_EQ(l, "u7") << c.name;
    EXPECT_THAT(codes(gid), IsEmpty()) << c.name;
    EXPECT_TRUE(exists("fpc:ue_list:group:" + gid)) << c.name;
    EXPECT_TRUE(exists("lock:record_codes:" + gid)) << c.name << ": the lock stays until it lapses";
    EXPECT_EQ(warnings(local), c.log) << c.name;
    for (const auto& e : local.events()) {
      if (e.level == velk::support::log::Level::Warn) {
        // The warning carries the group and no other field, so the student's id stays out of it.
        EXPECT_EQ(e.fields, (velk::support::log::Fields{{"group_id", gid}})) << c.name;
      }
    }
  }
}

}  // namespace
