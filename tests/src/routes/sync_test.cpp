/*
 * Checks the password-free grades sync at three levels. Plain calls pin down the cookie, token and
 * link helpers; requests over HTTP to a running hosted server take a token from the sync page
 * through ingest to the grades route; and routers built by hand show which routes the local server
 * has and what the script contains. The cache joins the steps: a page visit registers its token
 * there, ingest accepts registered tokens and stores report and meta under keys derived from them,
 * and the tests read those entries back. A test that posts a report without visiting the page must
 * therefore register its token first.
 */
#include "src/routes/sync.hpp"
#include "src/modules/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/grades_models.hpp"
#include "core/html.hpp"
#include "core/percent.hpp"
#include "src/app/router.hpp"
#include "src/support/log.hpp"
#include "tests/support/hosted_server.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace grades_sync = velk::modules::sync;
using velk_core::models::GradesReport;
using ::testing::HasSubstr;
using ::testing::Not;

// Well formed by the rules checked below: lower case, hyphenated, third group starting with 4 and
// fourth with 9. Being well formed does not register it, so ingest answers 403 until a test allows
// it or visits the page with it.
constexpr const char* kToken = "3f2a9c1e-7b4d-4e8f-9a6b-0c1d2e3f4a5b";

// A fixture that cannot be opened gives an empty string here, not an error, and ingest treats an
// empty report as no grades at all.
std::string report_fixture() {
  std::ifstream in(std::string(VELK_FIXTURES) + "/grades/report.html", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Built as a JSON value and then dumped, so quotes and line breaks in the report or in a hostile
// token are escaped and the body stays valid JSON. Tests of malformed bodies write their text by
// hand instead.
std::string ingest_body(const std::string& token, const std::string& user_id, const std::string& html) {
  velk_core::json::Value v = velk_core::json::Value::object();
  v["token"] = token;
  v["user_id"] = user_id;
  v["name"] = "";
  v["grades_html"] = html;
  return velk_core::json::dump(v);
}

// --- the token and the link -------------------------------------------------

TEST(SyncToken, CookieReadingTakesTheFirstPieceOfTheFirstHeader) {
  struct Case {
    velk::web::Headers headers;
    std::optional<std::string> token;
  };
  // The name must match whole, so neither velk_syncx nor xvelk_sync counts. Spaces around a piece
  // are dropped, and a cookie that is present but empty gives an empty string, which is not the
  // same as no cookie.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"Cookie", "velk_session=a"}}, std::nullopt},
      {{{"Cookie", "other=1; velk_sync=first ;velk_sync=second"}}, "first"},
      {{{"cookie", "  velk_sync=abc"}}, "abc"},
      {{{"Cookie", "velk_sync="}}, ""},
      {{{"Cookie", "velk_syncx=1; xvelk_sync=2"}}, std::nullopt},
      // Only the first header counts, and only when it is clean.
      {{{"Cookie", "a=1"}, {"Cookie", "velk_sync=late"}}, std::nullopt},
      {{{"Cookie", "velk_sync=caf\xc3\xa9"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grades_sync::read_sync_token(c.headers), c.token) << (c.headers.empty() ? "" : c.headers.front().second);
  }
}

TEST(SyncToken, OnlyHyphenatedLowerCaseVersionFourUuids) {
  EXPECT_TRUE(grades_sync::is_sync_token(kToken));
  // Each value breaks the form in its own way: empty, upper case, version digit 1 instead of 4,
  // fourth group starting with 7, no hyphens, one digit short, and script text in the first group.
  // The last matters because the token is written into a script string in the bookmarklet.
  for (const char* bad : {"", "3F2A9C1E-7B4D-4E8F-9A6B-0C1D2E3F4A5B", "3f2a9c1e-7b4d-1e8f-9a6b-0c1d2e3f4a5b",
                          "3f2a9c1e-7b4d-4e8f-7a6b-0c1d2e3f4a5b", "3f2a9c1e7b4d4e8f9a6b0c1d2e3f4a5b",
                          "3f2a9c1e-7b4d-4e8f-9a6b-0c1d2e3f4a5", "x');alert(1)//-7b4d-4e8f-9a6b-0c1d2e3f"}) {
    EXPECT_FALSE(grades_sync::is_sync_token(bad)) << bad;
  }
  // Minted tokens differ from call to call, so one good result would prove little; twenty make a
  // wrongly set version or variant digit likely to show.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(grades_sync::is_sync_token(grades_sync::new_sync_token()));
}

// The page's cookie comes from the server's one builder: the desktop server,
// on plain http, leaves Secure out as it does for the session cookie.
TEST(SyncToken, CookieIsSecureExceptOnTheDesktopServer) {
  // The second argument says whether the server is the local one; it removes Secure and leaves the
  // rest of the cookie as it is. The Max-Age of 34560000 seconds is 400 days.
  EXPECT_EQ(grades_sync::sync_cookie(kToken, false),
            std::string("velk_sync=") + kToken + "; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=34560000");
  EXPECT_EQ(grades_sync::sync_cookie(kToken, true),
            std::string("velk_sync=") + kToken + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=34560000");
}

TEST(SyncToken, PublicOriginIsTheConfiguredAddressElseTheListenAddress) {
  velk::context::config::Config c;
  c.listen_addr = "127.0.0.1:8080";
  EXPECT_EQ(grades_sync::public_origin(c), "http://127.0.0.1:8080");
  // All trailing slashes go, not just one, because callers append paths that begin with a slash.
  c.public_url = "https://velk.example.org///";
  EXPECT_EQ(grades_sync::public_origin(c), "https://velk.example.org");
}

TEST(SyncToken, BookmarkletLinkIsVerbatimAndEncodesWhatCouldEndItsString) {
  // The token sits inside the quoted address, while Date.now() is added when the bookmark is
  // clicked, so each click asks for a fresh address and not a cached script.
  EXPECT_EQ(grades_sync::bookmarklet_href("https://velk.example.org", kToken),
            std::string("javascript:(function(){var s=document.createElement('script');s.src='https://velk.example.org"
                        "/static/sync-bookmarklet.js?t=") +
                kToken + "&_='+Date.now();document.body.appendChild(s);})();");
  // The browser decodes the address once before it runs it: "%25" comes
  // back as "%", so the quote stays "%27" inside the script's string.
  const std::string href = grades_sync::bookmarklet_href("https://a.example/x'y z%", "t');alert(1)//");
  // Each unsafe character is encoded twice: a quote becomes %27 and then %2527, a space %20 and
  // then %2520, a percent sign %25 and then %2525. Slashes stay as they are, so the address keeps
  // its path.
  EXPECT_THAT(href, HasSubstr("s.src='https://a.example/x%2527y%2520z%2525/static/sync-bookmarklet.js?t="
                              "t%2527%2529%253Balert%25281%2529//&_='"));
  // Decodes once, as the browser does: the parentheses are then still %28 and %29, so no call can
  // be found in the script.
  EXPECT_EQ(velk_core::percent::percent_decode(href).find("alert(1)"), std::string::npos);
}

// --- the routes through the whole hosted server -----------------------------

struct SyncRoutes : ::testing::Test {
  velk::testing::HostedServer server;

  // The address is set before the server starts and ends in a slash, whereas the links expected
  // below have none before /static.
  void SetUp() override {
    velk::testing::edit_config(server.state).public_url = "https://velk.example.org/";
    server.start();
  }

  // An empty cookie or host means that the header is not added. A failed request is recorded as a
  // test failure but does not stop the test; the caller gets a default response and its own checks
  // go on.
  velk::http::Response get(const std::string& path, const std::string& cookie = {}, const std::string& host = {}) {
    velk::http::Request r;
    r.method = "GET";
    r.url = server.base + path;
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    if (!host.empty()) r.headers.emplace_back("Host", host);
    auto task = server.client.send(std::move(r));
    auto out = velk::fakes::run(server.io, std::move(task));
    EXPECT_TRUE(out) << path;
    return out ? std::move(*out) : velk::http::Response{};
  }

  // As the bookmarklet sends it: cross-site, plain text, no session proof,
  // even while the browser holds a portal session.
  velk::http::Response ingest(const std::string& body) {
    // Signs in on each call, so the request carries a real portal session next to its foreign
    // origin, and the route has to accept it without asking for proof of that session.
    const std::string session = server.sign_in("s1", "4711");
    velk::http::Request r;
    r.method = "POST";
    r.url = server.base + "/api/sync/ingest";
    r.headers.emplace_back("Origin", "https://vazu.ecole.example");
    r.headers.emplace_back("Sec-Fetch-Site", "cross-site");
    r.headers.emplace_back("Cookie", "velk_session=" + session);
    r.body = body;
    // A cross-site post of plain text needs no CORS preflight, so the browser sends it directly;
    // the JSON travels under this type.
    r.content_type = "text/plain";
    auto task = server.client.send(std::move(r));
    auto out = velk::fakes::run(server.io, std::move(task));
    EXPECT_TRUE(out);
    return out ? std::move(*out) : velk::http::Response{};
  }

  std::string page_token(const velk::http::Response& page) {
    const std::string set = std::string(page.header("set-cookie").value_or(""));
    const auto eq = set.find('=');
    // Takes what lies between the first equals sign and the first semicolon: "velk_sync=abc;
    // Path=/" gives "abc". Without a semicolon the length wraps to a huge number and substr
    // returns the rest of the string.
    return eq == std::string::npos ? "" : set.substr(eq + 1, set.find(';') - eq - 1);
  }

  // Reads the link from the parsed page, so the comparison is with the attribute's value and not
  // with the way the markup escapes it. A page without the link gives an empty string.
  std::string link(const velk::http::Response& page) {
    auto doc = velk_core::html::Document::parse(page.body);
    auto selector = velk_core::html::Selector::compile("a.bm");
    auto a = doc.select_first(*selector);
    return a ? std::string(a->attr("href").value_or("")) : "";
  }

  // Leaves the same cache entry as a visit to the sync page, without the visit.
  void allow(const std::string& token) {
    auto task = server.state.cache.set(grades_sync::token_key(token), true, grades_sync::kTokenTtlSeconds);
    velk::fakes::run(server.io, std::move(task));
  }
};

TEST_F(SyncRoutes, FirstVisitMintsATokenForCookieLinkAndKey) {
  // The third argument replaces the Host header, to show that the link is not built from what the
  // client claims.
  const auto page = get("/sync", {}, "evil.example");
  ASSERT_EQ(page.status, 200);
  const std::string token = page_token(page);
  ASSERT_TRUE(grades_sync::is_sync_token(token)) << token;
  EXPECT_EQ(page.header("set-cookie").value_or(""),
            "velk_sync=" + token + "; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=34560000");
  EXPECT_EQ(page.header("cache-control").value_or(""), "no-store, must-revalidate");
  // A forged Host never reaches the link: the configured origin does.
  EXPECT_EQ(link(page), grades_sync::bookmarklet_href("https://velk.example.org", token));
  EXPECT_THAT(page.body, Not(HasSubstr("evil.example")));
  EXPECT_THAT(page.body, HasSubstr("<title>VELK — Sync sans mot de passe</title>"));
  EXPECT_THAT(page.body, HasSubstr("uniquement sur vazu.test, en lecture seule"));
  EXPECT_THAT(page.body, Not(HasSubstr("csrf-token")));
  // This entry is what later lets ingest accept the token; without it the bookmarklet just handed
  // out would be refused.
  EXPECT_EQ(server.cached<bool>(grades_sync::token_key(token)), true);
}

TEST_F(SyncRoutes, OwnTokenIsKeptAndAnyOtherCookieValueReplaced) {
  EXPECT_EQ(page_token(get("/sync", std::string("a=1; velk_sync=") + kToken)), kToken);
  EXPECT_EQ(server.cached<bool>(grades_sync::token_key(kToken)), true);
  // An empty value, script text and an upper-case copy of the good token: none may be kept, echoed
  // in the page or registered in the cache.
  for (const std::string odd : {"", "x');alert(1)//", "3F2A9C1E-7B4D-4E8F-9A6B-0C1D2E3F4A5B"}) {
    const auto page = get("/sync", "velk_sync=" + odd);
    const std::string token = page_token(page);
    EXPECT_TRUE(grades_sync::is_sync_token(token)) << odd;
    EXPECT_NE(token, kToken);
    EXPECT_THAT(page.body, Not(HasSubstr("alert(1)")));
    EXPECT_EQ(server.cached<bool>(grades_sync::token_key(odd)), std::nullopt) << odd;
  }
}

TEST_F(SyncRoutes, IngestStoresTheParsedReportThatTheGradesRouteAnswers) {
  allow(kToken);
  const std::string cookie = std::string("velk_sync=") + kToken;
  // The token is known but no report has arrived, which is 204 and not an error, so the page can
  // go on polling.
  EXPECT_EQ(get("/api/sync/grades", cookie).status, 204);

  const auto done = ingest(ingest_body(kToken, "4711", report_fixture()));
  EXPECT_EQ(done.status, 204);
  EXPECT_EQ(done.header("access-control-allow-origin").value_or(""), "*");

  const auto answer = get("/api/sync/grades", cookie);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("cache-control").value_or(""), "private, no-store");
  auto report = velk_core::json::from_string<GradesReport>(answer.body);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ues.empty());
  EXPECT_EQ(server.cached<grades_sync::SyncMeta>(grades_sync::meta_key(kToken)).value_or(grades_sync::SyncMeta{}).user_id, "4711");

  // Without grades HTML the earlier report stays; the id is kept anew.
  EXPECT_EQ(ingest(ingest_body(kToken, "4712", "")).status, 204);
  // Comparing the whole body shows that the empty post neither cleared nor rewrote the stored
  // report.
  EXPECT_EQ(get("/api/sync/grades", cookie).body, answer.body);
  // Read as plain JSON and not as SyncMeta, so the check covers the exact stored members and a
  // further one would show.
  auto meta = server.cached<velk_core::json::Value>(grades_sync::meta_key(kToken));
  ASSERT_TRUE(meta);
  EXPECT_EQ(velk_core::json::dump(*meta), R"({"name":"","user_id":"4712"})");
}

// A report as the intranet's report viewer writes it for a student at the
// end of three years: 30 units a year, six evaluations each and a resit
// for some, every cell in the viewer's own markup.
std::string three_year_report() {
  std::string page =
      "<html><head><style>.a136c{border:1pt solid Black;padding:2pt}.a145c{padding:2pt}</style></head><body>"
      "<div>RELEVE DE NOTES</div><div>DEFINITIF Zoé KARVOSE</div><div>Etudiant</div>"
      "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" style=\"border-collapse:collapse\">";
  // The inner div's class is the cell's without its last letter: a145c holds a145.
  const auto cell = [](std::string_view cls, std::string_view text) {
    return "<td class=\"" + std::string(cls) + "\" style=\"WIDTH:25.4mm;HEIGHT:6.35mm\"><div class=\"" +
           std::string(cls.substr(0, 4)) + "\" style=\"WIDTH:25.4mm;overflow:hidden\">" + std::string(text) +
           "</div></td>";
  };
  // Three years of 30 units make 90, with codes from UE100 to UE189.
  for (int unit = 0; unit < 90; ++unit) {
    const std::string code = "UE" + std::to_string(100 + unit);
    page += "<tr valign=\"top\"><td colspan=\"4\" class=\"a136c\" style=\"HEIGHT:6.35mm\"><div class=\"a136\">"
            "Evaluation " + code + " - Enseignement de tronc commun</div></td></tr>";
    for (int e = 0; e < 6; ++e) {
      page += "<tr valign=\"top\">" + cell("a145c", "Contrôle continu n° " + std::to_string(e + 1)) +
              cell("a149c", "CC") + cell("a153c", "1,5") + cell("a157c", "12,75") + "</tr>";
    }
    // Units 0, 10, up to 80 get a resit, nine in all. It repeats its unit's code, so the parsed
    // report must still have 90 units and not 99.
    if (unit % 10 == 0) {
      page += "<tr valign=\"top\"><td class=\"a136c\"><div class=\"a136\">Rattrapage " + code + "</div></td></tr>";
      page += "<tr valign=\"top\">" + cell("a145c", "Oral") + cell("a149c", "RA") + cell("a153c", "1") +
              cell("a157c", "11") + "</tr>";
    }
  }
  return page + "</table></body></html>";
}

TEST_F(SyncRoutes, AThreeYearReportFitsSeveralTimesInTheIngestLimitAndMoreIsRefused) {
  allow(kToken);
  const std::string body = ingest_body(kToken, "4711", three_year_report());
  // At most a quarter of the limit, so the route has room for a report four times this size.
  EXPECT_LE(body.size() * 4, velk::app::router::kSyncIngestBodyLimitBytes) << body.size();
  EXPECT_EQ(ingest(body).status, 204);
  auto report = server.cached<GradesReport>(grades_sync::grades_key(kToken));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ues.size(), 90u);

  // The HTML alone is exactly as long as the limit, so the JSON around it takes the body over.
  const std::string over = ingest_body(
      kToken, "4711", std::string(velk::app::router::kSyncIngestBodyLimitBytes, 'x'));
  EXPECT_EQ(ingest(over).status, 413);
}

TEST_F(SyncRoutes, IngestRefusalsCarryCorsAndStoreNothing) {
  allow(kToken);
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Differs from the allowed token in its first digit only: well formed, but never registered.
  const std::string unknown = "0f2a9c1e-7b4d-4e8f-9a6b-0c1d2e3f4a5b";
  // The first six fail on the shape of the body: missing token, no JSON, a number as token, an
  // array, a repeated key and a null report. The last of these hold the allowed token, so a good
  // token does not excuse a bad shape. The other three are well-formed bodies whose token is
  // empty, unregistered or not a token.
  const std::vector<Case> cases = {
      {"{}", 400, "bad json"},
      {"not json", 400, "bad json"},
      {R"({"token":42})", 400, "bad json"},
      {std::string(R"([")") + kToken + R"("])", 400, "bad json"},
      {std::string(R"({"token":")") + kToken + R"(","token":")" + kToken + R"("})", 400, "bad json"},
      {std::string(R"({"token":")") + kToken + R"(","grades_html":null})", 400, "bad json"},
      {ingest_body("", "4711", report_fixture()), 403, "unknown token"},
      {ingest_body(unknown, "4711", report_fixture()), 403, "unknown token"},
      {ingest_body("x');alert(1)//", "4711", report_fixture()), 403, "unknown token"},
  };
  for (const auto& c : cases) {
    const auto answer = ingest(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(answer.body, c.text) << c.body.substr(0, 80);
    EXPECT_EQ(answer.header("access-control-allow-origin").value_or(""), "*") << c.body.substr(0, 80);
  }
  // This token was allowed, so a missing report here shows that the malformed bodies wrote nothing
  // under it.
  EXPECT_FALSE(server.cached<GradesReport>(grades_sync::grades_key(kToken)));
  EXPECT_FALSE(server.cached<GradesReport>(grades_sync::grades_key(unknown)));
  EXPECT_FALSE(server.cached<grades_sync::SyncMeta>(grades_sync::meta_key(unknown)));
}

TEST_F(SyncRoutes, GradesNeedTheCookie) {
  EXPECT_EQ(get("/api/sync/grades").status, 401);
  EXPECT_EQ(get("/api/sync/grades", "velk_session=s1").status, 401);
  // The token was not registered in this test, yet the answer is 204: reading asks for a
  // well-formed cookie only, while posting needs the cache entry.
  EXPECT_EQ(get("/api/sync/grades", std::string("velk_sync=") + kToken).status, 204);
}

TEST_F(SyncRoutes, NeitherTheBodyNorTheTokenIsLogged) {
  std::mutex mutex;
  std::string logged;
  // The sink keeps references to the mutex and the string, so both are declared before it and
  // outlive it. Field values are collected along with the message, since a token could leak
  // through either.
  auto sink = velk::support::log::add_sink([&](const velk::support::log::Event& e) {
    std::lock_guard lock(mutex);
    logged += e.message;
    for (const auto& [k, v] : e.fields) logged += " " + k + "=" + v;
    logged += "\n";
  });
  allow(kToken);
  // Three bodies for three paths: a full report, a cut-off one with a marker word to search for,
  // and broken JSON that holds the token, where a parse error might quote its input.
  ingest(ingest_body(kToken, "4711", report_fixture()));
  ingest(ingest_body(kToken, "4711", "<html>RELEVE"));
  ingest(std::string(R"({"token":")") + kToken + R"(",)");
  get("/api/sync/grades", std::string("velk_sync=") + kToken);
  get("/sync", std::string("velk_sync=") + kToken);
  // Declared after the sink, so it is released before the sink is destroyed.
  std::lock_guard lock(mutex);
  EXPECT_THAT(logged, Not(HasSubstr(kToken)));
  EXPECT_THAT(logged, Not(HasSubstr("RELEVE")));
}

TEST(SyncLocal, OnlyThePageIsServedLocally) {
  velk::testing::HostedServer server;
  server.state.local = true;
  // Dispatches straight to the route table with the local flag set, without opening a port.
  auto router = velk::app::router::table_router<velk::app::Services>(velk::app::router::route_table(), velk::app::build_services(server.state), true);
  auto call = [&](std::string method, std::string path) {
    velk::web::Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = path;
    r.body = ingest_body(kToken, "1", "");
    auto task = router.dispatch(std::move(r));
    return velk::fakes::run(server.io, std::move(task));
  };
  EXPECT_EQ(call("GET", "/sync").status, 200);
  EXPECT_EQ(call("GET", "/static/sync-bookmarklet.js").status, 200);
  // The hosted server would answer 403 for this unregistered token and 401 for grades without a
  // cookie, so 404 shows that the routes are absent and not merely refusing.
  EXPECT_EQ(call("POST", "/api/sync/ingest").status, 404);
  EXPECT_EQ(call("GET", "/api/sync/grades").status, 404);
}

TEST(SyncBookmarklet, ChecksTheHostOfTheBuiltInIntranetOrigin) {
  velk::testing::HostedServer server;
  auto router = velk::app::router::table_router<velk::app::Services>(velk::app::router::route_table(), velk::app::build_services(server.state), false);
  velk::web::Request r;
  r.method = "GET";
  r.target = r.path = "/static/sync-bookmarklet.js";
  auto task = router.dispatch(std::move(r));
  const auto script = velk::fakes::run(server.io, std::move(task));
  ASSERT_EQ(script.status, 200);
  // The script is served with the host name filled in, and the next check ties that name to the
  // default configuration. If the two differed, the bookmarklet would refuse to run on the
  // intranet itself.
  EXPECT_THAT(std::string(script.payload()), HasSubstr("var INTRANET_HOST = 'vazu.ecole.example';"));
  EXPECT_EQ(grades_sync::intranet_host(velk::context::config::Config{}), "vazu.ecole.example");
}

}  // namespace
