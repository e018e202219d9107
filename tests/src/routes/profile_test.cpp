/*
 * Drives the profile's JSON routes, and the build behind them, against a fake intranet with a
 * cache whose clock is moved by hand. A request that finds no profile starts a build in the
 * background and is told "building"; the build reads the record pages and leaves either a profile
 * or a failure mark in the cache. The tests follow it through those cache keys, its lock and the
 * requests the fake received. Background work moves on while the tests run the io context, so they
 * wait with `settle()` before looking at the outcome.
 */
#include "src/routes/profile.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <date/date.h>

#include "core/emargement/records.hpp"
#include "core/json.hpp"
#include "core/profile.hpp"
#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/emargement/known.hpp"
#include "src/emargement/lookup.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/intranet_records.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/vazu_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace profile = velk::modules::profile;
using velk::fakes::FakeRecords;
using velk::fakes::Page;
using velk::fakes::run;
using velk_core::profile::StudentProfile;
using Json = velk_core::json::Object;

// The fixed time that the service's `now` returns, so a profile built during a test can be told
// from one stored beforehand.
constexpr const char* kBuiltAt = "2026-12-16T01:00:00+00:00";
constexpr const char* kUser = "12345";
constexpr const char* kFeed = "https://agenda.vazu.test/passcal/getics?login=lea.dupont&check=77";
constexpr const char* kRecordPath = "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx";

// A file that cannot be opened gives an empty text and no error, so a wrong name shows up later,
// as a page that cannot be read.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sheet_lookup(velk_core::emargement::SheetLookup lookup) { return velk_core::emargement::to_json(lookup); }

std::string ready_sheet(const std::string& last, const std::string& first) {
  velk_core::emargement::StudentSheet sheet;
  sheet.header.last_name = last;
  sheet.header.first_name = first;
  return sheet_lookup({sheet});
}

// The order of the members matters: `vazu` works on `fake`, `state` is made from the context, the
// fake server and the clock, and `profiles` from `state`.
struct ProfileRoutes : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  FakeRecords vazu{fake};
  velk::support::log::Capture capture;
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::context::AppState state = velk::testing::vazu_state(io, fake, clock);
  profile::ProfileService profiles = profile::ProfileService::of(
      state, {.sheet_header = &velk::emargement::known_sheet_header, .now = [] { return std::string(kBuiltAt); }});

  ProfileRoutes() {
    vazu.parcours = Page{fixture("profile/parcours.html")};
    vazu.dossier = Page{fixture("profile/dossier.html")};
    // The link is written as HTML, with `&amp;`. The build has to decode it to arrive at `kFeed`.
    vazu.export_ics = Page{std::string("<a href=\"") +
                           "https://agenda.vazu.test/passcal/getics?login=lea.dupont&amp;check=77\">agenda</a>"};
    velk::session::UserSession s;
    s.auth = velk::fakes::student_cookies();
    s.user_id = kUser;
    s.group_id = "G7";
    s.username = "lea.dupont";
    s.created_at = static_cast<std::uint64_t>(std::time(nullptr));
    run(io, state.sessions.set("sid", s));
  }

  static velk::web::Request request(std::string method, std::string path, bool signed_in = true) {
    velk::web::Request r;
    r.method = std::move(method);
    // `path` is copied here and moved on the next line. The other way round, `r.path` would be
    // taken from a moved-from string.
    r.path = path;
    r.target = std::move(path);
    if (signed_in) r.headers.emplace_back("Cookie", "velk_session=sid");
    return r;
  }
  // The route's row under its gate, with this test's profile service.
  velk::web::Response serve(std::string method, std::string path, bool signed_in) {
    // The handler gets this fixture's own `profiles`, so the routes and the tests share one
    // service, with its fixed time.
    velk::app::Services services;
    services.add(state.sessions);
    services.add(profiles);
    auto handler = velk::app::router::bound_row(services, method, path);
    return run(io, handler(request(method, path, signed_in)));
  }
  velk::web::Response get(bool signed_in = true) { return serve("GET", "/api/profile", signed_in); }
  velk::web::Response refresh(bool signed_in = true) { return serve("POST", "/api/profile/refresh", signed_in); }

  bool exists(const std::string& key) { return run(io, state.cache.exists(key)); }
  std::optional<std::string> raw(const std::string& key) { return run(io, state.cache.get_raw(key)); }
  std::optional<StudentProfile> stored() { return run(io, state.cache.get<StudentProfile>(profile::profile_key(kUser))); }
  std::size_t requests_to(const std::string& path) { return fake.requests_to(FakeRecords::kHost, path).size(); }

  // Waits in real time on the io context, which lets background coroutines go on. The manual clock
  // does not move, so nothing expires in the cache meanwhile.
  void pause(std::chrono::milliseconds d) {
    run(io, [](asio::io_context& ctx, std::chrono::milliseconds wait) -> asio::awaitable<void> {
      asio::steady_timer timer(ctx, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }(io, d));
  }
  // Lets background tasks run until `done` holds (at most about 5 s).
  template <class Pred>
  void settle(Pred done) {
    // 250 rounds of 20 ms make the 5 s. The condition is tested before each pause, so one that
    // already holds costs nothing.
    for (int i = 0; i < 250 && !done(); ++i) pause(20ms);
    ASSERT_TRUE(done());
  }
  // Until the build has ended one way or the other and let go of its lock.
  void settle_build() {
    // With nothing stored, this cannot pass before the build has written its result. When an older
    // profile is in the cache, the first half holds from the start and the lock alone is waited
    // for, so such a test must first see the lock taken.
    settle([&] {
      return (exists(profile::profile_key(kUser)) || exists(profile::failed_key(kUser))) &&
             !exists(profile::lock_key(kUser));
    });
  }
};

TEST_F(ProfileRoutes, WithoutASessionBothRoutesAnswerABare401AndReadNothing) {
  for (const auto& res : {get(false), refresh(false)}) {
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "");
  }
  // Gives a build started by mistake the time to show itself before the checks that nothing was
  // asked.
  pause(50ms);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(exists(profile::lock_key(kUser)));
}

TEST_F(ProfileRoutes, FirstAskStartsABuildAndLaterAsksAnswerTheStoredProfileForADay) {
  const auto first = get();
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, R"({"status":"building"})");
  settle_build();

  const auto second = get();
  ASSERT_EQ(second.status, 200) << second.body;
  const auto profile = velk_core::json::from_string<StudentProfile>(second.body);
  ASSERT_TRUE(profile.ok()) << second.body;
  EXPECT_EQ(profile->built_at, kBuiltAt);
  ASSERT_TRUE(profile->campus.reading.has_value());
  EXPECT_EQ(profile->campus.reading->read_at, kBuiltAt);
  EXPECT_FALSE(profile->inscriptions.empty());
  EXPECT_EQ(profile->ics_address, kFeed);

  // The address found on the export tab is remembered for the calendar, as
  // a JSON string that outlives the profile.
  EXPECT_EQ(raw("ical_feed:" + std::string(kUser)), velk_core::json::to_string(std::string(kFeed)));

  const std::size_t read = fake.requests().size();
  EXPECT_EQ(read, 9u);  // five directory frames, the record page, three tabs
  // One second before the end of its life the profile is still answered from the cache. The two
  // seconds added below go one second past it, and the next request starts a second build with the
  // same nine requests.
  clock->advance(std::chrono::seconds(profile::kProfileSeconds - 1));
  EXPECT_EQ(get().status, 200);
  EXPECT_EQ(fake.requests().size(), read);

  clock->advance(2s);
  EXPECT_EQ(get().status, 202);
  settle([&] { return fake.requests().size() == 2 * read; });
  EXPECT_TRUE(exists("ical_feed:" + std::string(kUser)));
}

TEST_F(ProfileRoutes, OneBuildPerStudentWhateverTheRequestsAndARefreshKeepsTheProfileUntilANewOneIsBuilt) {
  StudentProfile old;
  old.built_at = "2026-12-01T00:00:00+00:00";
  run(io, state.cache.set(profile::profile_key(kUser), old, profile::kProfileSeconds));
  EXPECT_EQ(get().status, 200);
  EXPECT_TRUE(fake.requests().empty());

  // The delay holds the first build open long enough for the requests below to arrive while it
  // runs.
  vazu.entry.delay = 300ms;  // keeps the first build on the record page
  const auto refreshed = refresh();
  EXPECT_EQ(refreshed.status, 202);
  EXPECT_EQ(refreshed.body, R"({"status":"building"})");
  // Kept, but not answered as the re-read one while the re-read runs.
  EXPECT_EQ(stored()->built_at, old.built_at);
  // The lock and the request for the record page prove that the build is under way. Without this
  // wait the three requests below might come before it.
  settle([&] { return exists(profile::lock_key(kUser)) && requests_to(kRecordPath) == 1; });

  EXPECT_EQ(get().status, 202);
  EXPECT_EQ(get().status, 202);
  EXPECT_EQ(refresh().status, 202);
  settle_build();

  EXPECT_EQ(requests_to(kRecordPath), 1u);
  const auto profile = stored();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->built_at, kBuiltAt);
}

// "Relire depuis VAZU" while the intranet cannot be read: the profile read
// before stays, stored and answered, with the news that the re-read failed.
TEST_F(ProfileRoutes, AFailedReReadKeepsTheProfileAndSaysSo) {
  StudentProfile old;
  old.built_at = "2026-12-01T00:00:00+00:00";
  old.first_name = "Léa";
  run(io, state.cache.set(profile::profile_key(kUser), old, profile::kProfileSeconds));
  const auto before = get();
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.header("x-velk-reread"), std::nullopt);

  vazu.entry = Page::broken();
  EXPECT_EQ(refresh().status, 202);
  EXPECT_EQ(get().status, 202);
  // The re-read mark and the lock must both be gone. While the mark is there, the route answers
  // "building" although a profile is stored.
  settle([&] { return !exists(profile::rereading_key(kUser)) && !exists(profile::lock_key(kUser)); });

  const auto after = get();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, before.body);
  // The same status and body as before the attempt: the header alone carries the news of the
  // failure.
  EXPECT_EQ(after.header("x-velk-reread"), "failed");
  EXPECT_EQ(stored()->built_at, old.built_at);
  // Once the failure is old news, the profile is answered as usual.
  clock->advance(std::chrono::seconds(profile::kFailedSeconds + 1));
  const auto later = get();
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.header("x-velk-reread"), std::nullopt);
  EXPECT_EQ(later.body, before.body);
}

TEST_F(ProfileRoutes, AnOpenDirectorySessionKeepsTheBuildOffTheDirectoryFrames) {
  // The key of an open directory session makes the build skip the five directory frames, so four
  // of the usual nine requests are left and the record page comes first.
  run(io, state.cache.set("annuaire_scan_session:" + std::string(kUser), 1, 60));
  get();
  settle_build();
  ASSERT_TRUE(stored().has_value());
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().front().path, kRecordPath);
  EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(ProfileRoutes, AnUnreadableExportTabStoresTheProfileAndKeepsTheRememberedFeed) {
  const std::string earlier = "https://agenda.vazu.test/passcal/getics?login=lea.dupont&check=01";
  // This address differs from the fixture's in its `check` value, so overwriting it would show in
  // the last check.
  run(io, state.cache.set("ical_feed:" + std::string(kUser), earlier, 3600));
  vazu.export_ics = Page::broken();
  get();
  settle_build();
  const auto stored_text = raw(profile::profile_key(kUser));
  ASSERT_TRUE(stored_text.has_value());
  // The profile is stored without the address member at all, rather than with an empty one.
  EXPECT_EQ(stored_text->find("ics_address"), std::string::npos);
  EXPECT_EQ(raw("ical_feed:" + std::string(kUser)), velk_core::json::to_string(earlier));
}

TEST_F(ProfileRoutes, ARecordThatCannotBeReadStoresNothingAndStopsThePollsUntilARefresh) {
  const struct {
    const char* what;
    void (*spoil)(FakeRecords&);
  } cases[] = {
      {"record page without an object id", [](FakeRecords& v) { v.entry = Page{"<html><body>dossier</body></html>"}; }},
      {"record page of a lost session", [](FakeRecords& v) { v.entry = Page::lost(); }},
      {"enrolment tab unreachable", [](FakeRecords& v) { v.parcours = Page::broken(); }},
      {"student record tab of a lost session", [](FakeRecords& v) { v.dossier = Page::lost(); }},
  };
  // Copies of the good pages, put back at the start of each case so that one case's damage does
  // not reach the next.
  const Page entry = vazu.entry, parcours = vazu.parcours, dossier = vazu.dossier;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vazu.entry = entry;
    vazu.parcours = parcours;
    vazu.dossier = dossier;
    c.spoil(vazu);

    EXPECT_EQ(get().status, 202);
    settle_build();
    EXPECT_FALSE(exists(profile::profile_key(kUser)));

    // The page's next polls learn that the read failed instead of starting
    // builds against the same record.
    const std::size_t read = requests_to(kRecordPath);
    // The failure mark turns the next poll into a 502. The count of record page requests, compared
    // after a pause, shows that no new build began.
    const auto polled = get();
    EXPECT_EQ(polled.status, 502);
    EXPECT_EQ(polled.body, "Impossible de lire le profil pour le moment.");
    pause(50ms);
    EXPECT_EQ(requests_to(kRecordPath), read);

    // Asking for a re-read tries again at once, and the mark lapses by itself.
    EXPECT_EQ(refresh().status, 202);
    // Exactly one more read of the record page, and the lock released. Waiting for the mark alone
    // would not do, because the first failure may have left it there.
    settle([&] { return requests_to(kRecordPath) == read + 1 && !exists(profile::lock_key(kUser)); });
    settle_build();
    // Lets the mark lapse, which the next case needs: its first request expects a 202 and would
    // get the 502 instead.
    clock->advance(std::chrono::seconds(profile::kFailedSeconds + 1));
    EXPECT_FALSE(exists(profile::failed_key(kUser)));
  }
  EXPECT_FALSE(exists("ical_feed:" + std::string(kUser)));
  // The student's server session is left alone.
  EXPECT_TRUE(run(io, state.sessions.get("sid")).has_value());
}

TEST_F(ProfileRoutes, OnlyAReadySheetLookupGivesTheProfileItsNames) {
  const struct {
    const char* what;
    std::optional<std::string> stored;
    const char* last_name;
    const char* first_name;
  } cases[] = {
      {"ready", ready_sheet("  LE GALL ", "Léa"), "LE GALL", "Léa"},
      {"not published", sheet_lookup({velk_core::emargement::NotPublished{"LE GALL", {}}}), "", ""},
      {"unreadable sheet",
       sheet_lookup({velk_core::emargement::Unreadable{"a.pdf", "", velk_core::emargement::SheetProblem::NoText}}), "",
       ""},
      {"not a lookup", std::string(R"({"status":"ready"})"), "", ""},
      {"nothing stored", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(io, state.cache.del(velk::emargement::header_key(kUser)));
    if (c.stored) run(io, state.cache.set_local(velk::emargement::header_key(kUser), *c.stored, 3600));
    // The profile of the previous case is removed, so that `stored()` below can find only what
    // this build wrote.
    run(io, state.cache.del(profile::profile_key(kUser)));
    // The build is called directly and run to its end, so there is no background work to settle.
    run(io, profiles.run_build(*run(io, state.sessions.get("sid"))));
    const auto profile = stored();
    // Missing names do not stop the build: the profile is stored in each case, with empty names
    // where the lookup gave none.
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->last_name, c.last_name);
    EXPECT_EQ(profile->first_name, c.first_name);
  }
}

}  // namespace
