/*
 * Checks how students' answers, each pairing a lesson title with a unit code, are stored and
 * counted. The votes of a campus and track share one hash whose fields join the normalised title
 * and a hashed voter, while each student's own list is kept as JSON under a separate key. Tests
 * write through cast_vote and save, read back through shared, load and answers, and also look at
 * the raw records to pin the stored format. The in-memory cache runs on a manual clock, so record
 * lifetimes can be crossed without waiting.
 */
#include "src/emargement/pairing.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/run.hpp"

namespace velk::emargement::pairing {
namespace {

using std::chrono::seconds;

// A plain struct that each test builds for itself. The clock must be declared before the cache,
// because members are initialised in order and the cache is built from it.
struct StoreFixture {
  boost::asio::io_context io;
  std::shared_ptr<cache::mem::ManualClock> clock = std::make_shared<cache::mem::ManualClock>();
  cache::Cache cache = cache::Cache::in_memory(clock);
  // The same key that Scope::of makes from "Campus A" and "TAF X", so votes cast here are found
  // again through a sheet of that cohort.
  Scope scope{"emarg:ue-shared:campus-a:taf-x"};

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run(io, std::move(task));
  }
  void vote(const std::string& title, const std::string& user, const std::string& code, bool typed = false) {
    fakes::run(io, cast_vote(cache, scope, title, user, code, typed));
  }
  std::vector<std::pair<std::string, std::string>> record() { return run(cache.hgetall(scope.key)); }
  // Rebuilds a hash field as cast_vote writes it. The title has to be given already normalised, as
  // in "projet".
  std::string field(const std::string& key, const std::string& user) {
    return key + std::string(kFieldSeparator) + voter(scope, user);
  }
};

StudentSheet sheet_in(std::string campus, std::string taf) {
  StudentSheet sheet;
  sheet.campus = std::move(campus);
  sheet.header.taf = std::move(taf);
  return sheet;
}

TEST(EmargementPairingStore, SegmentsFreeTextIntoKeyParts) {
  // Each space inside becomes one dash and runs are kept, so "a  b" gives "a--b", while spaces and
  // dashes at the ends are dropped. Accented letters are lowered too. Text with nothing left gives
  // nullopt, as does a result over 64 bytes.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" Campus A ", "campus-a"},
      {"--x--", "x"},
      {"a  b", "a--b"},
      {"É", "é"},
      {"Brest/Île", "brest-île"},
      {"   ", std::nullopt},
      {"---", std::nullopt},
      {std::string(64, 'A'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      // 32 two-byte letters are 64 bytes; one more is too long.
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "é"; return s; }(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(segment(c.in), c.out) << c.in;
}

TEST(EmargementPairingStore, ScopeNeedsCampusAndTrackAndNamesEachStudentApart) {
  // Both parts are required: a campus of dashes or a blank track leaves no scope, and without one
  // there is no shared record.
  EXPECT_EQ(Scope::of(sheet_in(" Campus A ", "TAF X")), Scope{"emarg:ue-shared:campus-a:taf-x"});
  EXPECT_EQ(Scope::of(sheet_in("---", "TAF X")), std::nullopt);
  EXPECT_EQ(Scope::of(sheet_in("Campus A", " ")), std::nullopt);

  const Scope a{"emarg:ue-shared:campus-a:taf-x"};
  // SHA-256 of the scope key, a zero byte and the user id.
  EXPECT_EQ(voter(a, "u1"), "ad9f0a0a95f96159c9f5fa12e336ae4c9585fea8e12b9590b704f1dc84718a46");
  // The scope is part of the hash, so one student has unrelated voter names in two cohorts.
  EXPECT_NE(voter(Scope{"emarg:ue-shared:campus-b:taf-x"}, "u1"), voter(a, "u1"));
  EXPECT_NE(voter(a, "u2"), voter(a, "u1"));
}

TEST(EmargementPairingStore, TypedMarkRoundTrips) {
  EXPECT_EQ(stored("ABC1", true), "~ABC1");
  EXPECT_EQ(stored("ABC1", false), "ABC1");
  // Just the first "~" is the mark. "~~A" is therefore a typed "~A", and a lone "~" is a typed but
  // empty code.
  const struct {
    std::string value;
    std::string code;
    bool typed;
  } cases[] = {{"~ABC1", "ABC1", true}, {"~~A", "~A", true}, {"ABC1", "ABC1", false}, {"", "", false}, {"~", "", true}};
  for (const auto& c : cases) EXPECT_EQ(spoken(c.value), std::make_pair(c.code, c.typed)) << c.value;

  // Two fields go in and one vote comes out: a field without the separator has no voter and is
  // skipped.
  const auto votes = votes_of({{std::string("algebre lineaire\x01") + "v1", "~X9"}, {"no separator", "X1"}});
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0], (TitleVote{"algebre lineaire", "X9", "v1", true}));
}

TEST(EmargementPairingStore, VotesSettleIntoTheCohortsAnswer) {
  StoreFixture f;
  for (const char* u : {"u1", "u2", "u3"}) f.vote("Algèbre linéaire", u, "ALG1");
  for (const char* u : {"u4", "u5"}) f.vote("Algèbre linéaire", u, "ALG2");
  // One student's repeated answer replaces their vote, never adds one.
  f.vote("ALGEBRE LINEAIRE", "u4", "ALG2");
  // The lower-case code counts with ALG1, making 3 + 1 = 4 votes against 2 for ALG2.
  f.vote("Algèbre linéaire", "u6", "alg1");
  auto answers = f.run(shared(f.cache, f.scope));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].title, "algebre lineaire");
  EXPECT_EQ(answers[0].code, "ALG1");
  EXPECT_EQ(answers[0].votes, 4u);

  // u1 and u2 move: ALG2 leads 4 to 2; then u5 moves back, and the 3 to 3
  // tie settles nothing.
  f.vote("Algèbre linéaire", "u1", "ALG2");
  f.vote("Algèbre linéaire", "u2", "ALG2");
  EXPECT_EQ(f.run(shared(f.cache, f.scope))[0].code, "ALG2");
  // Now u3, u5 and u6 stand for ALG1 and u1, u2 and u4 for ALG2.
  f.vote("Algèbre linéaire", "u5", "ALG1");
  EXPECT_TRUE(f.run(shared(f.cache, f.scope)).empty());

  EXPECT_TRUE(f.run(shared(f.cache, std::nullopt)).empty());
}

TEST(EmargementPairingStore, TypedVotesAreMarkedAndBlankVotesWithdraw) {
  StoreFixture f;
  // The code is trimmed and marked, but its case and dash are stored as typed.
  f.vote("Projet", "u1", " ab-1 ", true);
  f.vote("Projet", "u2", "ALG1");
  auto rec = f.record();
  ASSERT_EQ(rec.size(), 2u);
  std::map<std::string, std::string> by_field(rec.begin(), rec.end());
  EXPECT_EQ(by_field[f.field("projet", "u1")], "~ab-1");

  // Uses up a hundred days before the withdrawal. Had the blank vote renewed the record, it would
  // outlive the second advance, which brings the total to one second past the lifetime.
  f.clock->advance(seconds(100 * 86'400));
  f.vote("Projet", "u1", "   ");
  rec = f.record();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].first, f.field("projet", "u2"));
  // The withdrawal did not renew the record's lifetime.
  f.clock->advance(seconds(kPairingTtlSeconds - 100 * 86'400 + 1));
  EXPECT_TRUE(f.record().empty());

  // No title key or no scope: nothing written.
  f.vote("  ", "u1", "ALG1");
  fakes::run(f.io, cast_vote(f.cache, std::nullopt, "Projet", "u1", "ALG1", false));
  EXPECT_TRUE(f.record().empty());
}

TEST(EmargementPairingStore, FullRecordKeepsNewVotesOut) {
  StoreFixture f;
  f.vote("Projet", "u1", "ALG1");
  // Adds 3999 fields to the vote of u1, which makes 4000, the size at which the record counts as
  // full.
  for (int i = 1; i < 4000; ++i)
    f.run(f.cache.hset_with_ttl(f.scope.key, "t" + std::to_string(i) + "\x01v", "X", kPairingTtlSeconds));
  // Opened after the filling, so it holds just the events of the two refused votes.
  support::log::Capture capture;
  f.vote("Projet", "u2", "ALG1");
  // A student who already has a vote cannot change it either while the record is full: ALG1 stays,
  // although the change would not add a field.
  f.vote("Projet", "u1", "ALG2");
  EXPECT_EQ(f.run(f.cache.hlen(f.scope.key)), 4000u);
  std::map<std::string, std::string> rec;
  for (auto& [k, v] : f.record()) rec[k] = v;
  EXPECT_FALSE(rec.contains(f.field("projet", "u2")));
  EXPECT_EQ(rec[f.field("projet", "u1")], "ALG1");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(capture.lines()[0], "WARN emargement: shared UE record full, answer kept for its author only");

  // Withdrawing still works on a full record.
  f.vote("Projet", "u1", "");
  EXPECT_EQ(f.run(f.cache.hlen(f.scope.key)), 3999u);
}

TEST(EmargementPairingStore, OwnListIsSavedWholeAndEmptyMeansGone) {
  StoreFixture f;
  // In a student's own list a blank code is an entry to keep, whereas in the shared record a blank
  // vote removes the field.
  const std::vector<TitlePairing> list{{"Projet", "ALG1", false}, {"Sport", "", false}};
  f.run(save(f.cache, "u1", list));
  EXPECT_EQ(f.run(f.cache.get_raw("emarg:ue-pairing:u1")),
            R"([{"title":"Projet","code":"ALG1","typed":false},{"title":"Sport","code":"","typed":false}])");
  EXPECT_EQ(f.run(load(f.cache, "u1")), list);

  // An empty list deletes the key instead of storing "[]".
  f.run(save(f.cache, "u1", {}));
  EXPECT_FALSE(f.run(f.cache.exists("emarg:ue-pairing:u1")));
  EXPECT_TRUE(f.run(load(f.cache, "u1")).empty());

  // Puts broken JSON under the key. Loading must give an empty list and one warning, not an error.
  f.run(f.cache.set_local("emarg:ue-pairing:u2", "{not json", 60));
  support::log::Capture capture;
  EXPECT_TRUE(f.run(load(f.cache, "u2")).empty());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "WARN cache: stored value could not be read back");
}

TEST(EmargementPairingStore, AnswersReadBothRecordsForTheSheetsCohort) {
  StoreFixture f;
  f.run(save(f.cache, "u1", {{"Projet", "", false}}));
  f.vote("Sport", "u2", "SPO1");
  const auto with_sheet = f.run(answers(f.cache, "u1", sheet_in("Campus A", "TAF X")));
  EXPECT_EQ(with_sheet.own.size(), 1u);
  ASSERT_EQ(with_sheet.shared.size(), 1u);
  EXPECT_EQ(with_sheet.shared[0].code, "SPO1");

  // Nothing usable is left of "***", so there is no scope: the student's own list is still
  // returned and the shared part is empty.
  const auto no_scope = f.run(answers(f.cache, "u1", sheet_in("***", "TAF X")));
  EXPECT_EQ(no_scope.own.size(), 1u);
  EXPECT_TRUE(no_scope.shared.empty());
  EXPECT_TRUE(f.run(answers(f.cache, "u1", std::nullopt)).shared.empty());
}

}  // namespace
}  // namespace velk::emargement::pairing
