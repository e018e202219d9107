/*
 * Runs the directory search and photo routes behind a real loopback HTTP server, with a fake
 * intranet upstream and a cache clock moved by hand. Each test seeds the cache or the fake
 * directory, sends a request through the client, then checks the answer, the cache keys it leaves
 * and what the fake was asked. Server, client and background scans share one io_context, which
 * moves on when a helper calls run. A test that starts a scan therefore has to settle before it
 * looks at the scan's results.
 */
#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/routes/annuaire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/json.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/support/log.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/vazu_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::testing::ElementsAre;
using velk::fakes::FakeDirectory;
using velk::fakes::run;
using velk_core::models::AnnuaireEntry;
using Json = velk_core::json::Object;

// Members are built in declaration order, and state takes io, fake and clock, so those three must
// stay above it. The client follows no redirects, so a test sees the server's own answer.
struct DirectoryRoutes : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  FakeDirectory directory{fake};
  velk::support::log::Capture capture;
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::context::AppState state = velk::testing::vazu_state(io, fake, clock);
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string base;

  // Stores the session first, then mounts the two routes and starts the server. Requests carry
  // only the key "sid", so the record has to exist under that key before the first signed-in call.
  void SetUp() override {
    velk::session::UserSession s;
    s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"ASP.NET_SessionId", "s1"}}, "ASP.NET_SessionId=s1",
                                                                  "https://vazu.test"});
    // This id is the suffix of annuaire_scan_session:42, the key that tests lock and wait on. The
    // group id comes back as group_id in the answer.
    s.user_id = "42";
    s.group_id = "G7";
    run(io, state.sessions.set("sid", s));

    auto router = std::make_shared<velk::web::Router>();
    const velk::app::Services services = velk::app::build_services(state);
    for (const std::string_view path : {"/api/annuaire/search", "/api/annuaire/photo/{id_objet}"}) {
      router->route(path, "GET", velk::app::router::bound_row(services, "GET", path));
    }
    auto app = std::make_shared<velk::web::App>();
    // Both callbacks hold their own shared_ptr to the router, which keeps it alive after SetUp
    // returns.
    app->body_limit = [router](std::string_view m, std::string_view p) { return router->body_limit(m, p); };
    app->handle = [router](velk::web::Request req) { return router->dispatch(std::move(req)); };
    // Port 0 lets the system pick a free port, and the base address is built from the one it
    // reports.
    auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  // Client and server advance in the same run call, because both live on io. Without signed_in the
  // cookie header is left out entirely rather than sent empty.
  velk::http::Response get(const std::string& target, bool signed_in = true) {
    velk::http::Request r;
    r.url = base + target;
    if (signed_in) r.headers.emplace_back("Cookie", "velk_session=sid");
    auto task = client.send(std::move(r));
    auto out = run(io, std::move(task));
    EXPECT_TRUE(out.ok());
    return std::move(*out);
  }
  // Expects status 200, so tests of refusals call get instead.
  Json search(const std::string& query = "") {
    const auto res = get("/api/annuaire/search" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body);
  }

  bool exists(const std::string& key) { return run(io, state.cache.exists(key)); }
  // Yields nullopt when the key is absent or expired on the manual clock.
  std::optional<std::vector<AnnuaireEntry>> stored(const std::string& key) {
    return run(io, state.cache.get<std::vector<AnnuaireEntry>>(key));
  }
  // Lets background tasks run until `done` holds (at most about 5 s).
  template <class Pred>
  void settle(Pred done) {
    // 250 rounds of 20 ms give the 5 s ceiling. The timer runs on real time, so waiting here does
    // not age cache entries, which follow the manual clock.
    for (int i = 0; i < 250 && !done(); ++i) {
      run(io, [](asio::io_context& ctx) -> asio::awaitable<void> {
        asio::steady_timer timer(ctx, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }(io));
    }
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(done());
  }
  // Waits for both the lock of directory 134 and the scan slot of user 42 to go. Tests call it
  // before checking that a key is absent, since a scan still running could write that key later.
  void settle_slots() {
    settle([&] { return !exists("annuaire_lock:134") && !exists("annuaire_scan_session:42"); });
  }
  std::size_t intranet_requests() { return fake.requests().size(); }
  // Keeps the order of the answer, so ElementsAre on the result checks order as well as content.
  static std::vector<std::string> ids(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer["entries"]) out.push_back(e["id_objet"].get<std::string>());
    return out;
  }
};

// The directory id is compared as sent: a leading blank or an empty value is refused, neither
// trimmed nor replaced by a default.
TEST_F(DirectoryRoutes, SearchRefusesWhatItCannotServe) {
  // Each %C3%A9 is one accented letter in two bytes. 64 of them make 128 bytes, and the extra "e"
  // in the last case makes 65 characters, which is one too many.
  const std::string accented64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "%C3%A9";
    return s;
  }();
  const struct {
    std::string target;
    bool signed_in;
    int status;
    std::string body;
  } cases[] = {
      {"/api/annuaire/search", false, 401, ""},
      {"/api/annuaire/search?dir=%20134", true, 400, "Invalid directory ID"},
      {"/api/annuaire/search?dir=135", true, 400, "Invalid directory ID"},
      {"/api/annuaire/search?dir=", true, 400, "Invalid directory ID"},
      {"/api/annuaire/search?q=" + accented64 + "e", true, 400, "Search term too long"},
  };
  for (const auto& c : cases) {
    const auto res = get(c.target, c.signed_in);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
  // Every refusal above is decided before the intranet is contacted.
  EXPECT_EQ(intranet_requests(), 0u);
  // 64 characters (128 bytes), blanks around them aside, is a term.
  run(io, state.cache.set("annuaire:134", std::vector<AnnuaireEntry>{}, 60));
  // An empty list with a freshness mark counts as a loaded directory, so the accepted term is
  // answered in search mode without a refresh.
  run(io, state.cache.set("annuaire_fresh:134", 1, 60));
  EXPECT_EQ(search("?q=%20" + accented64 + "%20")["mode"], "search");
}

TEST_F(DirectoryRoutes, AColdDirectoryAnswersPageOneThenItsScanFillsTheCache) {
  // Eight people at three a page give pages of 3, 3 and 2, hence total_pages 3 and three entries
  // in the first answer.
  directory.directories["134"] = FakeDirectory::people(8, 100, true);
  const auto first = get("/api/annuaire/search");
  // Compared as raw text, so the alphabetical member order of the answer is checked too, along
  // with the null notice.
  EXPECT_EQ(first.body,
            R"({"complete":false,"entries":[{"email":"p100@etu.example","group":"","id_objet":"100","name":"Prenom100 NOM100","photo_url":"/api/annuaire/photo/100"},)"
            R"({"email":"p101@etu.example","group":"","id_objet":"101","name":"Prenom101 NOM101","photo_url":"/api/annuaire/photo/101"},)"
            R"({"email":"p102@etu.example","group":"","id_objet":"102","name":"Prenom102 NOM102","photo_url":"/api/annuaire/photo/102"}],)"
            R"("group_id":"G7","mode":"directory","notice":null,"refreshing":false,"total_pages":3})");
  EXPECT_EQ(first.header("Content-Type"), "application/json");

  // The scan ends with the full list stored and the page-one list removed. Both are awaited, as
  // they are separate keys.
  settle([&] { return exists("annuaire:134") && !exists("annuaire:134:p1"); });
  settle_slots();
  EXPECT_FALSE(exists("annuaire_pages:134"));
  EXPECT_EQ(stored("annuaire:134")->size(), 8u);
  // Stored lists keep the record's own member order.
  EXPECT_TRUE(run(io, state.cache.get_raw("annuaire:134"))->starts_with(R"([{"id_objet":"100","name":)"));

  // Counted once the scan is over, so that the two searches below are shown to be served from the
  // cache alone.
  const std::size_t before = intranet_requests();
  const auto whole = search();
  EXPECT_EQ(whole["complete"], true);
  EXPECT_EQ(whole["total_pages"], nullptr);
  EXPECT_EQ(whole["refreshing"], false);
  EXPECT_EQ(ids(whole).size(), 8u);
  // The term is in lower case while the stored name is "Prenom103", so matching ignores case.
  const auto found = search("?q=prenom103");
  EXPECT_EQ(found["mode"], "search");
  EXPECT_THAT(ids(found), ElementsAre("103"));
  EXPECT_EQ(found["notice"], "Résultats trouvés dans l'annuaire.");
  EXPECT_EQ(intranet_requests(), before);
}

// Two people fit on one page, so the first request already holds the whole directory. The stored
// list is read straight away, with no settling, because it must be there when the answer arrives.
TEST_F(DirectoryRoutes, ASinglePageDirectoryIsPublishedAtOnce) {
  directory.directories["133"] = FakeDirectory::people(2, 500, false);
  const auto answer = search("?dir=133");
  EXPECT_EQ(answer["complete"], true);
  EXPECT_EQ(answer["total_pages"], nullptr);
  EXPECT_EQ(answer["entries"][0]["email"], "prenom500.nom500@ecole.example");
  EXPECT_EQ(stored("annuaire:133")->size(), 2u);
  // The mark lives 21600 s: present at 21599 s and gone one second later.
  clock->advance(21599s);
  EXPECT_TRUE(exists("annuaire_fresh:133"));
  clock->advance(1s);
  EXPECT_FALSE(exists("annuaire_fresh:133"));
}

// With page one cached and no full list, the directory is still being read. The term "zzz" matches
// nobody, yet the entry comes back, because filtering a partial list would wrongly suggest there
// is no match.
TEST_F(DirectoryRoutes, WhileAFirstScanRunsTheGrowingListIsAnsweredUnfiltered) {
  run(io, state.cache.set("annuaire:134:p1", std::vector<AnnuaireEntry>{{"1", "A B", "", "", ""}}, 900));
  // The page count is stored as text and parsed leniently: "7" and "+7" both give 7, while "x7"
  // gives null instead of failing the request.
  for (const auto& [pages, expected] : {std::pair<std::string, Json>{"7", 7}, {"+7", 7}, {"x7", nullptr}}) {
    run(io, state.cache.set_local("annuaire_pages:134", pages, 900));
    const auto answer = search("?q=zzz");
    EXPECT_EQ(answer["mode"], "directory");
    EXPECT_EQ(answer["complete"], false);
    EXPECT_EQ(answer["total_pages"], expected) << pages;
    EXPECT_THAT(ids(answer), ElementsAre("1"));
  }
  EXPECT_EQ(intranet_requests(), 0u);
}

// With nothing cached, the term is posted to the intranet as typed and its result is complete in
// itself.
TEST_F(DirectoryRoutes, ATermBeforeTheDirectoryIsCachedAsksTheIntranet) {
  directory.directories["134"] = FakeDirectory::people(8, 100, true);
  const auto answer = search("?q=Prenom104");
  EXPECT_EQ(answer["mode"], "search");
  EXPECT_EQ(answer["complete"], true);
  EXPECT_EQ(answer["notice"], "Résultats demandés directement à VAZU — l'annuaire complet n'est pas encore chargé.");
  EXPECT_THAT(ids(answer), ElementsAre("104"));
  EXPECT_THAT(directory.search_posts().back(), ::testing::Contains(std::pair<std::string, std::string>{"txtRecherche", "Prenom104"}));
  // Settled first, so that the check below is not passed merely because a scan had yet to write. A
  // search result must not be stored as the full directory.
  settle_slots();
  EXPECT_FALSE(exists("annuaire:134"));
}

// Takes the user's scan slot by hand to imitate a scan in progress. The slot belongs to the user
// and not to a directory, so a request for 133 is held back as well.
TEST_F(DirectoryRoutes, AStudentWhoseGridIsBusyIsToldSo) {
  run(io, state.cache.try_lock("annuaire_scan_session:42", 900));
  const auto answer = search("?dir=133");
  EXPECT_EQ(answer["mode"], "busy");
  EXPECT_EQ(answer["complete"], false);
  EXPECT_TRUE(answer["entries"].empty());
  EXPECT_EQ(answer["notice"],
            "Ton compte VAZU est déjà en train de lire l'annuaire. Cette page se remplit dès qu'il a fini.");
  EXPECT_THAT(capture.lines(), ::testing::Contains("INFO directory request deferred: this session already has the grid busy"));
  EXPECT_EQ(intranet_requests(), 0u);
  // The deferred request must leave the slot held, since it never took it.
  EXPECT_TRUE(run(io, velk::modules::annuaire::session_scan_running(state.cache, "42")));
}

TEST_F(DirectoryRoutes, AStaleCopyIsAnsweredWhileOneRefreshReadsItAgain) {
  // A copy without a freshness mark is stale: still good to answer with, but due for a refresh.
  directory.directories["134"] = FakeDirectory::people(5, 100, true);
  run(io, state.cache.set("annuaire:134", std::vector<AnnuaireEntry>{{"9", "Old ONE", "", "", ""}}, 604800));

  // With the student's grid busy, no refresh starts and the mark stays unset.
  run(io, state.cache.try_lock("annuaire_scan_session:42", 900));
  EXPECT_EQ(search()["refreshing"], false);
  EXPECT_FALSE(exists("annuaire_fresh:134"));
  // The lock of the directory has to be free before the next search, or that search could not
  // start the refresh expected below.
  settle([&] { return !exists("annuaire_lock:134"); });
  run(io, state.cache.del("annuaire_scan_session:42"));

  // The old entry "9" is still answered and counts as complete; only refreshing tells that a new
  // reading has begun.
  const auto answer = search();
  EXPECT_EQ(answer["refreshing"], true);
  EXPECT_EQ(answer["complete"], true);
  EXPECT_THAT(ids(answer), ElementsAre("9"));
  // The old copy has one entry and the new one five, so the size shows when the replacement has
  // landed.
  settle([&] { return stored("annuaire:134")->size() == 5; });
  settle_slots();
  EXPECT_FALSE(exists("annuaire_refresh:134"));
  EXPECT_EQ(search()["refreshing"], false);
  clock->advance(21599s);
  EXPECT_TRUE(exists("annuaire_fresh:134"));
}

// Calls publish directly. A full scan replaces the copy and marks it for 21600 s. With 2 missed,
// an existing copy stays and the mark drops to 3600 s, so the next try comes sooner; without a
// copy, the partial list is stored anyway. An empty scan keeps the old copy but gets the full
// mark.
TEST_F(DirectoryRoutes, PublishingKeepsACopyOverAnIncompleteOrEmptyScan) {
  const std::vector<AnnuaireEntry> old = {{"1", "Old", "", "", ""}};
  const std::vector<AnnuaireEntry> fresh = {{"2", "New", "", "", ""}};
  const struct {
    bool copy;
    std::vector<AnnuaireEntry> entries;
    std::uint64_t missed;
    std::vector<AnnuaireEntry> kept;
    std::uint64_t mark;
  } cases[] = {
      {true, fresh, 0, fresh, 21600}, {true, fresh, 2, old, 3600},  {false, fresh, 2, fresh, 3600},
      {true, {}, 0, old, 21600},      {false, {}, 0, {}, 21600},
  };
  for (const auto& c : cases) {
    // Both keys are cleared for each case, since the copy outlives the few hours the clock moves.
    run(io, state.cache.del("annuaire:134"));
    run(io, state.cache.del("annuaire_fresh:134"));
    if (c.copy) run(io, state.cache.set("annuaire:134", old, 604800));
    run(io, velk::modules::annuaire::publish(state.cache, "134", {c.entries, c.missed}));
    // An absent list and a stored empty one compare equal here, which the last case relies on.
    EXPECT_EQ(stored("annuaire:134").value_or(std::vector<AnnuaireEntry>{}), c.kept);
    clock->advance(std::chrono::seconds(c.mark - 1));
    EXPECT_TRUE(exists("annuaire_fresh:134"));
    clock->advance(1s);
    EXPECT_FALSE(exists("annuaire_fresh:134"));
  }
  EXPECT_THAT(capture.lines(), ::testing::Contains("ERROR incomplete directory scan, keeping the previous copy"));
  EXPECT_THAT(capture.lines(), ::testing::Contains("WARN directory scan brought nothing back"));
}

// When the intranet no longer knows the student, the server's own session is dropped too, so the
// next request starts from a sign-in. The scan slot is also released, or the student would find it
// busy afterwards.
TEST_F(DirectoryRoutes, ALostIntranetSessionEndsTheServerSession) {
  directory.lose_session();
  const auto res = get("/api/annuaire/search");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "Session VAZU expirée, reconnecte-toi.");
  EXPECT_FALSE(run(io, state.sessions.get("sid")).has_value());
  settle([&] { return !exists("annuaire_scan_session:42"); });
}

TEST_F(DirectoryRoutes, PhotosAreProxiedFromTheIntranetAndRemembered) {
  // Id 0042 keeps its leading zeros through the route and into the cache key. Id 7 has the
  // placeholder picture, which is answered as 404.
  directory.photo_src = {{"0042", FakeDirectory::kPhotoPath}, {"7", "/img/photo_defaut.png"}};
  const auto res = get("/api/annuaire/photo/0042");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "\xff\xd8\xff-jpeg-bytes");
  EXPECT_EQ(res.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(res.header("Cache-Control"), "private, max-age=604800");
  // The photo is fetched without the student's intranet cookie.
  for (const auto& r : fake.requests_to(FakeDirectory::kHost, FakeDirectory::kPhotoPath)) EXPECT_EQ(r.header("Cookie"), "");
  EXPECT_EQ(run(io, state.cache.get<std::string>("photo_url:0042")), "https://vazu.test" + std::string(FakeDirectory::kPhotoPath));

  EXPECT_EQ(get("/api/annuaire/photo/7").status, 404);
  // Counted after the first 404, so the repeated request for 7 and the one for 0042 must both be
  // answered without reading a person page.
  const std::size_t person_pages = fake.requests_to(FakeDirectory::kHost, FakeDirectory::kPersonPath).size();
  EXPECT_EQ(get("/api/annuaire/photo/7").status, 404);
  EXPECT_EQ(get("/api/annuaire/photo/0042").status, 200);
  EXPECT_EQ(fake.requests_to(FakeDirectory::kHost, FakeDirectory::kPersonPath).size(), person_pages);
  // The remembered absence lasts a day at most. Afterwards exactly one more person page is read,
  // so a photo added since can be found.
  clock->advance(86400s);
  EXPECT_EQ(get("/api/annuaire/photo/7").status, 404);
  EXPECT_EQ(fake.requests_to(FakeDirectory::kHost, FakeDirectory::kPersonPath).size(), person_pages + 1);
}

TEST_F(DirectoryRoutes, PhotoRouteRefusesBadIdsForeignHostsAndDocumentTypes) {
  // Only plain ASCII digits pass: a letter, digits of another script and a minus sign are each
  // refused.
  for (const char* id : {"12a", "%D9%A1%D9%A2", "-1"}) {
    const auto res = get(std::string("/api/annuaire/photo/") + id);
    EXPECT_EQ(res.status, 400) << id;
    EXPECT_EQ(res.body, "Invalid ID");
  }
  EXPECT_EQ(get("/api/annuaire/photo/5", false).status, 401);

  // An address someone else put in the shared cache, off the intranet's host.
  run(io, state.cache.set("photo_url:5", std::string("https://evil.example/x.jpg"), 60));
  // The host is checked even for a cached address, and no request leaves for it or for the bad ids
  // above.
  EXPECT_EQ(get("/api/annuaire/photo/5").status, 404);
  EXPECT_TRUE(fake.requests().empty());

  run(io, state.cache.set("photo_url:6", "https://vazu.test" + std::string(FakeDirectory::kPhotoPath), 60));
  // PNG and WebP types pass through with their parameters. HTML, SVG and an empty type are
  // relabelled image/jpeg, because a browser could otherwise treat the body as a document of this
  // site.
  const struct {
    std::string upstream;
    std::string served;
  } types[] = {{"image/png", "image/png"}, {"image/webp; q=1", "image/webp; q=1"}, {"text/html", "image/jpeg"},
               {"image/svg+xml", "image/jpeg"}, {"", "image/jpeg"}};
  for (const auto& t : types) {
    directory.photo_content_type = t.upstream;
    const auto res = get("/api/annuaire/photo/6");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), t.served) << t.upstream;
  }

  directory.lose_session();
  // Id 8 has no cached address, so the route must ask the intranet and thereby notices the lost
  // session. Id 6 could be answered without reading its person page.
  EXPECT_EQ(get("/api/annuaire/photo/8").status, 401);
  EXPECT_FALSE(run(io, state.sessions.get("sid")).has_value());
}

}  // namespace
