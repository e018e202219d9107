/*
 * Checks the phone endpoints under /api/mobile by calling them in process against a fake intranet
 * and directory. A call carries the phone's intranet cookie in X-Pass-Cookie; the intranet's
 * context script then decides whether that login is alive, and cached data or a background scan
 * supplies the answer. The cache in app.state links the calls: it holds results as well as the
 * claims that keep a second scan from starting. Two kinds of time are in play: app.clock is
 * advanced by hand to expire claims, records and rate windows, while settle and idle spend real
 * time letting background work run.
 */
#include "src/routes/mobile.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/json.hpp"
#include "src/app/wiring.hpp"
#include "src/auth/phone_cookie.hpp"
#include "src/modules/bridge.hpp"
#include "src/modules/ical_events.hpp"
#include "src/modules/rooms.hpp"
#include "src/schedule/phone_year.hpp"
#include "src/schedule/view.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/intranet.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/edit_config.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace schedule = velk::schedule;
namespace auth = velk::auth;
using velk::fakes::FakeDirectory;
using velk::fakes::FakeIntranet;
using velk_core::models::AgendaEvent;
using velk_core::models::AnnuaireEntry;
using Json = velk_core::json::Object;

// Both live cookies share their .ASPXAUTH part and differ in the session id, so a test can tell
// which phone's cookie reached the intranet. The dead one has no .ASPXAUTH part at all.
constexpr const char* kPhone = "ASP.NET_SessionId=phone1; .ASPXAUTH=aspx-auth-secret";
constexpr const char* kOtherPhone = "ASP.NET_SessionId=phone2; .ASPXAUTH=aspx-auth-secret";
constexpr const char* kDeadPhone = "ASP.NET_SessionId=gone";
// The user and group of FakeIntranet's default context script.
constexpr const char* kYearKey = "events:user:year:678:12345";

// Member order matters: the intranet and directory fakes are built on the fake server, so it has
// to be declared first and is destroyed after them.
struct PhoneApi : ::testing::Test {
  velk::fakes::FakeServer fake;
  FakeIntranet intranet{fake};
  FakeDirectory directory{fake};
  velk::testing::HostedApp app;

  // Requests go to the fake server through its client options, and the base address is fixed so
  // that tests can match the host vazu.test and expect full photo URLs beneath it.
  void SetUp() override {
    app.state.use_transport(fake.client_options({}));
    velk::testing::edit_config(app.state).addresses.pass_base = "https://vazu.test";
  }

  // A null cookie sends no header at all, while an empty string sends an empty header. The refusal
  // table needs both cases.
  velk::web::Response get(const std::string& target, std::optional<std::string> cookie = kPhone) {
    velk::web::Headers headers;
    if (cookie) headers.emplace_back("X-Pass-Cookie", *cookie);
    return app.call("GET", target, std::move(headers));
  }
  // Each check of a phone's login reads this script, so the count shows whether a call got as far
  // as asking the intranet.
  std::size_t context_reads() { return fake.requests_to("vazu.test", "/OpDotNet/Context/context.jsx").size(); }
  bool exists(const std::string& key) { return app.run(app.state.cache.exists(key)); }
  // Lets background tasks run until `done` holds (at most about 5 s).
  template <class Pred>
  void settle(Pred done) {
    // The limit is 250 turns of 20 ms, which makes 5 s. The wait is a timer on the event loop, not
    // a thread sleep, because a sleeping thread would stop the background coroutines being waited
    // for.
    for (int i = 0; i < 250 && !done(); ++i) {
      // The loop is passed as a parameter, which is kept in the coroutine's own frame. A capture
      // would stay in the temporary lambda object instead.
      app.run([](asio::io_context& io) -> asio::awaitable<void> {
        asio::steady_timer timer(io, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }(app.io));
    }
    // The condition is evaluated once more here. A fatal assertion returns from settle only, so
    // after a timeout the calling test is marked failed but goes on with its next line.
    ASSERT_TRUE(done());
  }
  // Background work still talking to the fakes is let finish before the
  // test ends, so that no transfer outlives the event loop.
  void TearDown() override {
    // The extra 100 ms lets coroutines that have just received their last answer finish handling
    // it.
    settle([&] { return fake.in_flight() == 0; });
    idle(100ms);
  }
  // Used where a test must show that something does not happen: there is no condition to wait for,
  // so a fixed span of real time is given instead.
  void idle(std::chrono::milliseconds span) {
    app.run([](asio::io_context& io, std::chrono::milliseconds span) -> asio::awaitable<void> {
      asio::steady_timer timer(io, span);
      co_await timer.async_wait(asio::use_awaitable);
    }(app.io, span));
  }
};

TEST_F(PhoneApi, RequestFieldsAreJudgedBeforeTheCookieAndTheCookieBeforeAnythingElse) {
  // The rows also fix precedence. A malformed photo id is refused before a missing cookie is
  // noticed, but dir=135 without a cookie reports the cookie first. A cookie with a non-ASCII byte
  // counts as missing, %20134 is not trimmed to 134, an empty dir does not fall back to the
  // default, and %D9%A1, a digit outside ASCII, is no valid id.
  const struct {
    std::string target;
    std::optional<std::string> cookie;
    int status;
    std::string body;
  } cases[] = {
      {"/api/mobile/rooms/map", std::nullopt, 400, "missing X-Pass-Cookie"},
      {"/api/mobile/rooms/map", "", 400, "missing X-Pass-Cookie"},
      {"/api/mobile/rooms/map", "a=\xc3\xa9", 400, "missing X-Pass-Cookie"},
      {"/api/mobile/stats", std::nullopt, 400, "missing X-Pass-Cookie"},
      {"/api/mobile/annuaire", std::nullopt, 400, "missing X-Pass-Cookie"},
      {"/api/mobile/annuaire?dir=135", std::nullopt, 400, "missing X-Pass-Cookie"},
      {"/api/mobile/annuaire?dir=135", kPhone, 400, "bad dir"},
      {"/api/mobile/annuaire?dir=%20134", kPhone, 400, "bad dir"},
      {"/api/mobile/annuaire?dir=", kPhone, 400, "bad dir"},
      {"/api/mobile/annuaire/photo/12a", std::nullopt, 400, "Invalid ID"},
      {"/api/mobile/annuaire/photo/%D9%A1", kPhone, 400, "Invalid ID"},
      {"/api/mobile/annuaire/photo/5", std::nullopt, 400, "missing X-Pass-Cookie"},
  };
  for (const auto& c : cases) {
    const auto res = get(c.target, c.cookie);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
  // All the refusals above are decided locally, without a single request leaving the server.
  EXPECT_TRUE(fake.requests().empty());

  for (const char* target : {"/api/mobile/rooms/map", "/api/mobile/stats", "/api/mobile/annuaire",
                             "/api/mobile/annuaire/photo/5"}) {
    const auto res = get(target, kDeadPhone);
    EXPECT_EQ(res.status, 401) << target;
    EXPECT_EQ(res.body, "invalid VAZU session") << target;
  }
  // One check per call, with the phone's cookie text unchanged and alone.
  const auto reads = fake.requests_to("vazu.test", "/OpDotNet/Context/context.jsx");
  // Four targets give four reads: a dead login is checked afresh for each call and stops there,
  // before the person page is fetched.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].target, "/OpDotNet/Context/context.jsx?appId=0");
  EXPECT_EQ(reads[0].header("Cookie"), kDeadPhone);
  EXPECT_TRUE(fake.requests_to("vazu.test", FakeDirectory::kPersonPath).empty());
}

TEST_F(PhoneApi, OnlyAPositiveUserIdInTheContextScriptSignsIn) {
  // Quotes, surrounding spaces and a leading plus are accepted, but a space before the equals sign
  // is not. The last numeric rows straddle the 64-bit limit: 18446744073709551615 is 2^64 - 1 and
  // passes, and one more overflows and is refused.
  const struct {
    std::string script;
    int status;
  } cases[] = {
      {"Op.CurrentUserId= '12345' ;Op.CurrentGroupId=1;", 200},
      {"Op.CurrentUserId=\"+7\"", 200},
      {"Op.CurrentUserId =12345;", 401},
      {"Op.CurrentUserId=0;", 401},
      {"Op.CurrentUserId=-5;", 401},
      {"Op.CurrentUserId=+;", 401},
      {"Op.CurrentUserId=;", 401},
      {"Op.CurrentUserId=18446744073709551616;", 401},
      {"Op.CurrentUserId=18446744073709551615;", 200},
      {"<html><form action=login.aspx></form></html>", 401},
  };
  for (const auto& c : cases) {
    // The cookie stays the same while the script changes, so a verdict remembered per cookie would
    // let the third case in on the strength of the second.
    intranet.context_script = c.script;
    EXPECT_EQ(get("/api/mobile/rooms/map").status, c.status) << c.script;
  }
}

TEST_F(PhoneApi, AnUnreachableIntranetIsNotADeadLogin) {
  // A server error must not become 401, which would tell the phone that its login is dead when the
  // intranet is merely down.
  fake.answer("vazu.test", "GET", "/OpDotNet/Context/context.jsx", {503, {}, "maintenance"});
  auto res = get("/api/mobile/rooms/map");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "VAZU unreachable");

  // Nothing listens where the intranet should be.
  auto options = fake.client_options({});
  options.connect_to = {{"vazu.test", "127.0.0.1:1"}};
  app.state.use_transport(options);
  // Dropping the router makes the next call use services built after the transport was changed.
  app.router.reset();
  res = get("/api/mobile/annuaire/photo/5");
  EXPECT_EQ(res.status, 502);
  EXPECT_FALSE(exists("photo_url:5"));
}

TEST_F(PhoneApi, PhoneCallsAreCountedPerClientAddress) {
  // Uses up the whole allowance on one route. The refused call then goes to another route, which
  // shows that the routes share one count.
  for (std::uint64_t i = 0; i < auth::kPhoneCallsPerWindow; ++i) ASSERT_EQ(get("/api/mobile/rooms/map").status, 200);
  const std::size_t checked = context_reads();
  const auto res = get("/api/mobile/annuaire/photo/5");
  EXPECT_EQ(res.status, 429);
  // Refused before the intranet is asked.
  EXPECT_EQ(context_reads(), checked);
  app.clock->advance(std::chrono::seconds(auth::kPhoneWindowSeconds));
  EXPECT_EQ(get("/api/mobile/rooms/map").status, 200);
}

TEST_F(PhoneApi, RoomsMapIsThePortalsAnswer) {
  // Room 11 has both a code and a position, 99 has a position but no registered code, and 13 holds
  // text that is not JSON. Comparing the two bodies shows that phone and portal treat the odd
  // entries alike. Whole-number coordinates come out as decimals, 48 as 48.0.
  app.run(app.state.cache.hset(std::string(velk::modules::rooms::kRoomRegistryKey), "11", "B101"));
  app.run(app.state.cache.hset(std::string(velk::modules::rooms::kRoomMapKey), "11", R"({"lat":48,"lon":-2})"));
  app.run(app.state.cache.hset(std::string(velk::modules::rooms::kRoomMapKey), "99", R"({"lat":1.5,"lon":2.25})"));
  app.run(app.state.cache.hset(std::string(velk::modules::rooms::kRoomMapKey), "13", "not json"));
  const auto phone = get("/api/mobile/rooms/map");
  const auto portal = app.call("GET", "/api/rooms/map", {{"Cookie", app.sign_in("900")}});
  EXPECT_EQ(phone.status, 200);
  EXPECT_EQ(phone.header("Content-Type"), "application/json");
  EXPECT_EQ(phone.body, portal.body);
  EXPECT_NE(phone.body.find(R"({"code":"B101","id":"11","lat":48.0,"lon":-2.0})"), std::string::npos) << phone.body;
}

// Replaces the intranet scan with a stub that records the session it was given and, if store_year
// is set, stores a year of one event.
struct PhoneStats : PhoneApi {
  std::vector<velk::session::UserSession> scans;
  bool store_year = true;

  schedule::PhoneScanServices services() {
    auto s = schedule::PhoneScanServices::of(app.state, velk::modules::agenda::bridge_setup(app.state));
    s.scan_year = [this](schedule::Handles handles, velk::session::UserSession session) -> asio::awaitable<void> {
      // Recorded before anything is stored, so scans counts the scans started, including those
      // that find nothing.
      scans.push_back(session);
      if (!store_year) co_return;
      AgendaEvent e;
      e.id = "e1";
      e.title = "Mécanique";
      e.start = "08:00:00";
      e.end = "10:00:00";
      e.location = "B101";
      e.date = "20261012";
      e.learners = {"Jean Dupont"};
      // For group 678 and user 12345 this key is kYearKey, the one the tests wait on.
      auto storing = handles.cache.set(schedule::year_cache_key(session.group_id, session.user_id, false),
                                     std::vector<AgendaEvent>{e}, 3600);
      co_await std::move(storing);
    };
    return s;
  }
  // Calls the handler directly, past the router, so that the stubbed scan is used. The services
  // are rebuilt for each call, so whatever one poll leaves for the next has to live in app.state.
  velk::web::Response stats(std::optional<std::string> cookie = kPhone) {
    velk::web::Request request;
    request.method = "GET";
    request.target = request.path = "/api/mobile/stats";
    if (cookie) request.headers.emplace_back("X-Pass-Cookie", *cookie);
    const auto phone = velk::app::wiring::phone_services(app.state, services());
    return app.run(velk::routes::mobile::api_mobile_stats(phone, std::move(request)));
  }
};

TEST_F(PhoneStats, AnUnknownYearIsScannedOnceWithThePhonesCookieThenAnswered) {
  // A scan that finds nothing: polling meanwhile starts no other one.
  store_year = false;
  auto first = stats();
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, R"({"scanning":true})");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  settle([&] { return scans.size() == 1; });
  // The first scan has already ended without a result, yet its claim still holds, so this poll
  // answers 202 and starts nothing.
  EXPECT_EQ(stats().status, 202);
  idle(100ms);
  EXPECT_EQ(scans.size(), 1u);
  // This reference points into the vector, so it is read only before the next scan, whose
  // push_back may move the elements.
  const auto& session = scans.front();
  EXPECT_EQ(session.user_id, "12345");
  EXPECT_EQ(session.group_id, "678");
  EXPECT_EQ(session.asp_token, FakeIntranet::kAspToken);
  EXPECT_NE(session.auth.cookie_header_str().find(".ASPXAUTH=aspx-auth-secret"), std::string::npos);
  EXPECT_NE(session.auth.cookie_header_str().find(FakeIntranet::kAspCookie), std::string::npos);
  EXPECT_EQ(session.csrf_token, "");
  EXPECT_GT(session.created_at, 0u);

  // Once the claim has expired, the next poll scans again.
  store_year = true;
  app.clock->advance(std::chrono::seconds(schedule::kPhoneScanClaimSeconds));
  EXPECT_EQ(stats().status, 202);
  // Waits for the stored year, not for the scan count, because the count rises before the year is
  // written.
  settle([&] { return exists(kYearKey); });
  EXPECT_EQ(scans.size(), 2u);
  const auto answer = stats();
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json json = Json::parse(answer.body);
  // The stub's single event runs from 08:00 to 10:00, hence one event and 2.0 hours.
  EXPECT_EQ(json["total_events"], 1);
  EXPECT_EQ(json["total_hours"], 2.0);
  EXPECT_EQ(json["top_rooms"][0][0], "B101");
}

TEST_F(PhoneStats, MissingGroupAndForeignPersonalYearAreRefusedOrScanned) {
  // The user id is valid here, so it is the empty group alone that turns the answer into 401.
  intranet.context_script = "Op.CurrentUserId=12345;Op.CurrentGroupId='';";
  auto res = stats();
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "group introuvable");

  // With a personal calendar the group's year counts, cut to the calendar's events.
  intranet.context_script = "Op.CurrentUserId=12345;Op.CurrentGroupId=678;";
  // The calendar knows only the id other, while both stored years hold only e1. The cut leaves
  // nothing, so a scan starts even though a personal year is in the cache.
  velk::modules::ical::FeedMap feed{{"other", velk::modules::ical::IcalEvent{"VAZU-other", "other", "TD", "", "", ""}}};
  app.run(app.state.cache.set("ical:12345", feed, 3600));
  AgendaEvent e;
  e.id = "e1";
  e.start = "08:00:00";
  e.end = "09:00:00";
  e.date = "20261012";
  app.run(app.state.cache.set("events:year:678", std::vector<AgendaEvent>{e}, 3600));
  app.run(app.state.cache.set(kYearKey, std::vector<AgendaEvent>{e}, 3600));
  EXPECT_EQ(stats().status, 202);
  settle([&] { return scans.size() == 1; });
  // Now the group's year holds an event that the calendar also has, and the same request is
  // answered.
  e.id = "other";
  app.run(app.state.cache.set("events:year:678", std::vector<AgendaEvent>{e}, 3600));
  EXPECT_EQ(stats().status, 200);
}

struct PhoneDirectory : PhoneApi {
  std::vector<std::string> ids(const std::string& body) {
    std::vector<std::string> out;
    for (const auto& e : Json::parse(body)) out.push_back(e["id_objet"].get<std::string>());
    return out;
  }
};

TEST_F(PhoneDirectory, ScannedOnceThenServedToEveryPhone) {
  directory.directories["134"] = FakeDirectory::people(8, 100, true);
  // While a scan holds the claim (here another server's), nothing starts.
  ASSERT_TRUE(app.run(app.state.cache.try_lock("mobileannuaire:lock:134", 600)));
  EXPECT_EQ(get("/api/mobile/annuaire?dir=134&other=1", kOtherPhone).status, 202);
  idle(100ms);
  EXPECT_TRUE(directory.search_posts().empty());
  app.run(app.state.cache.del("mobileannuaire:lock:134"));

  // Without dir the call means directory 134, as the key awaited below shows.
  auto first = get("/api/mobile/annuaire");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, R"({"scanning":true})");
  settle([&] { return exists("mobileannuaire:134"); });
  EXPECT_EQ(directory.search_posts().size(), 1u);
  // The scan read the grid with the first phone's cookie.
  for (const auto& r : fake.requests_to("vazu.test", FakeDirectory::kGridPath)) EXPECT_EQ(r.header("Cookie"), kPhone);

  const auto mine = get("/api/mobile/annuaire");
  const auto theirs = get("/api/mobile/annuaire?dir=134", kOtherPhone);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, theirs.body);
  EXPECT_EQ(ids(mine.body).size(), 8u);
  // The stored record's own member order.
  EXPECT_TRUE(mine.body.starts_with(R"([{"id_objet":"100","name":"Prenom100 NOM100","email":)")) << mine.body;
  // A repeated dir is refused even though 133 and 134 are each accepted alone.
  EXPECT_EQ(get("/api/mobile/annuaire?dir=134&dir=133").status, 400);
}

TEST_F(PhoneDirectory, AScanStoppedByALostSessionStoresNothing) {
  directory.directories["133"] = FakeDirectory::people(8, 500, false);
  // The session is lost while paging, so the scan has already read some people when it stops. A
  // partial list must not be stored, since it would be served to every phone as the whole
  // directory.
  directory.lose_session_at_page = 2;
  EXPECT_EQ(get("/api/mobile/annuaire?dir=133").status, 202);
  settle([&] { return !directory.pager_posts().empty(); });
  // Let the scan end, then make sure it left nothing behind.
  idle(300ms);
  EXPECT_FALSE(exists("mobileannuaire:133"));
  // The failed scan keeps its claim, so the next call answers 202 without a new search. This
  // spares the intranet a retry on each poll.
  const std::size_t searches = directory.search_posts().size();
  EXPECT_EQ(get("/api/mobile/annuaire?dir=133").status, 202);
  EXPECT_EQ(directory.search_posts().size(), searches);

  // Once the claim expires, the next call scans again.
  app.clock->advance(599s);
  EXPECT_EQ(get("/api/mobile/annuaire?dir=133").status, 202);
  EXPECT_EQ(directory.search_posts().size(), searches);
  app.clock->advance(1s);
  EXPECT_EQ(get("/api/mobile/annuaire?dir=133").status, 202);
  settle([&] { return directory.search_posts().size() == searches + 1; });
}

TEST_F(PhoneDirectory, PhotosFollowTheSharedCacheRules) {
  // Person 42 has a real photo. Person 7's page shows the default picture, which counts as having
  // none.
  directory.photo_src = {{"42", FakeDirectory::kPhotoPath}, {"7", "/img/photo_defaut.png"}};
  const auto res = get("/api/mobile/annuaire/photo/42");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "\xff\xd8\xff-jpeg-bytes");
  EXPECT_EQ(res.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(res.header("Cache-Control"), "private, max-age=604800");
  EXPECT_EQ(app.run(app.state.cache.get<std::string>("photo_url:42")),
            "https://vazu.test" + std::string(FakeDirectory::kPhotoPath));
  // The person page is read with the phone's cookie, the photo with none.
  EXPECT_EQ(fake.requests_to("vazu.test", FakeDirectory::kPersonPath).front().header("Cookie"), kPhone);
  EXPECT_EQ(fake.requests_to("vazu.test", FakeDirectory::kPhotoPath).front().header("Cookie"), "");

  // No photo: remembered for a day, the person page not read again meanwhile.
  EXPECT_EQ(get("/api/mobile/annuaire/photo/7").status, 404);
  EXPECT_EQ(app.run(app.state.cache.get<std::string>("photo_url:7")), "");
  const std::size_t pages = fake.requests_to("vazu.test", FakeDirectory::kPersonPath).size();
  EXPECT_EQ(get("/api/mobile/annuaire/photo/7").status, 404);
  EXPECT_EQ(fake.requests_to("vazu.test", FakeDirectory::kPersonPath).size(), pages);
  // 86400 s is one day, after which the record is gone and the person page can be read again.
  app.clock->advance(86400s);
  EXPECT_FALSE(exists("photo_url:7"));

  // What the portal's photo route wrote is read here too.
  app.run(app.state.cache.set("photo_url:6", "https://vazu.test" + std::string(FakeDirectory::kPhotoPath), 60));
  directory.photo_content_type = "image/png\xc3\xa9";
  const auto other = get("/api/mobile/annuaire/photo/6");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("Content-Type"), "image/jpeg");

  // A lost session: 401 and nothing remembered.
  directory.lose_session();
  // Id 8 has no cached URL, so nothing stored can hide the lost session.
  const auto lost = get("/api/mobile/annuaire/photo/8");
  EXPECT_EQ(lost.status, 401);
  EXPECT_EQ(lost.body, "invalid VAZU session");
  EXPECT_FALSE(exists("photo_url:8"));
}

TEST_F(PhoneDirectory, AFailedPhotoLookupIsNotRememberedAsNoPhoto) {
  auto options = velk::context::general_client_options();
  // The person page answers after 2 s and the client gives up after 500 ms, so the lookup fails by
  // timeout. Storing that as no photo would hide a real one for a day, so nothing is written.
  options.total_timeout = 500ms;
  app.state.http = velk::http::Client(app.io, velk::context::with_seams(options, fake.client_options({})));
  fake.route("vazu.test", "GET", FakeDirectory::kPersonPath, [](const velk::fakes::Recorded&) {
    velk::fakes::Script slow;
    slow.delay = 2s;
    return slow;
  });
  const auto res = get("/api/mobile/annuaire/photo/42");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "VAZU unreachable");
  EXPECT_FALSE(exists("photo_url:42"));
}

TEST(PhoneRoutes, AbsentFromTheDesktopProgram) {
  velk::testing::HostedApp app;
  // The router is built by hand here, in place of the hosted one the other tests use. A cookie is
  // sent with each call, so 404 means that the route is absent, not that a login was refused.
  app.router.emplace(velk::app::router::table_router<velk::app::Services>(velk::app::router::route_table(), velk::app::build_services(app.state), true));
  for (const char* target : {"/api/mobile/rooms/map", "/api/mobile/stats", "/api/mobile/annuaire",
                             "/api/mobile/annuaire/photo/5"}) {
    EXPECT_EQ(app.call("GET", target, {{"X-Pass-Cookie", kPhone}}).status, 404) << target;
  }
  EXPECT_EQ(app.call("POST", "/api/admin/catalog", {{"Content-Type", "application/json"}}, "[]").status, 404);
}

}  // namespace
