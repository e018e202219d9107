/*
 * Checks the HTML pages at two levels. The template tests fill a PageShell or PageScripts by hand,
 * render it into a string and compare the markup, so they need neither server nor session. The
 * Pages fixture serves the login page, the planning page and a shell-only page on a loopback port
 * behind the nonce layer; its tests seed state_.sessions and state_.cache, fetch a page with get,
 * then inspect the response or read the stores back. Server, client and stores share one
 * io_context, so store operations and requests alike go through run.
 */
#include "src/app/services.hpp"
#include "src/routes/pages/login.hpp"
#include "src/routes/pages/planning.hpp"
#include "src/routes/pages/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <sstream>

#include "core/html.hpp"
#include "src/middleware/csp.hpp"
#include "src/support/log.hpp"
#include "src/app/router.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "velk/templates.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace asio = boost::asio;
namespace pages = velk::routes::pages;
using ::testing::HasSubstr;
using ::testing::Not;
using velk::session::UserSession;
using velk::fakes::run;

// The nonce has to match the one shell_of sets. Each global keeps a definition that already exists
// and otherwise becomes a do-nothing function (velkBeforeSend returns null), so page code can call
// it even when no outside analytics script is loaded.
constexpr std::string_view kStub =
    "<script nonce=\"N\">window.velkTrack=window.velkTrack||function(){};window.velkIdentify=window.velkIdentify||"
    "function(){};window.velkBeforeSend=window.velkBeforeSend||function(){return null};</script>\n";

// Fixes the nonce and the token so that expected markup can be written out literally. The other
// fields keep their defaults, which render as no campus, both flags "no" and no outside script; a
// test sets just what it is about.
pages::PageShell shell_of(pages::PageHead head) {
  pages::PageShell shell;
  shell.page = head;
  shell.scripts.nonce = "N";
  shell.csrf_token = "tok";
  return shell;
}

// Record is deduced from both the function pointer and the argument, so passing a record that does
// not belong to the template fails to compile.
template <class Record>
std::string render(void (*fn)(std::string&, const Record&), const Record& record) {
  std::string out;
  fn(out, record);
  return out;
}

// Climbs two levels from the fixtures directory before applying the relative path. Binary mode
// prevents line-ending translation, since callers look for the text byte for byte in a served
// page.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/../../" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PageShellHead, PlanningHeadInOrder) {
  auto shell = shell_of(pages::kPlanningHead);
  shell.campus = "lyon";
  shell.ical = true;
  // The whole head is compared as one string, so a line that is added, moved or spaced differently
  // fails the test. push stays at its default to show "no" next to an ical flag that was switched
  // on.
  const std::string expected = std::string(
                                   "<!DOCTYPE html>\n"
                                   "<html lang=\"fr\">\n"
                                   "<head>\n"
                                   "<meta charset=\"UTF-8\">\n"
                                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
                                   "<title>VELK - Emploi du temps</title>\n"
                                   "<link rel=\"stylesheet\" href=\"/static/style.css\">\n"
                                   "<meta name=\"csrf-token\" content=\"tok\">\n"
                                   "<script src=\"/static/csrf.js\" nonce=\"N\"></script>\n"
                                   "<link rel=\"manifest\" href=\"/static/manifest.json\">\n"
                                   "<meta name=\"theme-color\" content=\"#7c5cff\">\n"
                                   "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
                                   "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\">\n"
                                   "<link rel=\"icon\" href=\"/static/icons/icon-192.png\" type=\"image/png\">\n"
                                   "<link rel=\"apple-touch-icon\" href=\"/static/icons/icon-192.png\">\n"
                                   "<meta name=\"velk-campus\" content=\"lyon\">\n"
                                   "<meta name=\"velk-ical\" content=\"yes\">\n"
                                   "<meta name=\"velk-push\" content=\"no\">\n"
                                   "<script src=\"/static/analytics.js\" nonce=\"N\"></script>\n") +
                               std::string(kStub) +
                               "<script src=\"/static/perf.js\" nonce=\"N\"></script>\n"
                               "<script src=\"/static/session-ping.js\" nonce=\"N\" defer></script>\n";
  EXPECT_EQ(render(&velk::context::templates::render_shell_head, shell), expected);
}

// Each row says which optional lines a page's head has. Comparing the search result with a bool
// checks absence as strictly as presence: the admin row expects no leaflet, manifest, web-app or
// icon line, yet still a theme color.
TEST(PageShellHead, OptionalLinesFollowThePage) {
  const struct {
    pages::PageHead head;
    bool leaflet, manifest, apple, icon;
    std::string_view color;
  } cases[] = {
      {pages::kCarteHead, true, true, false, true, "#7c5cff"},
      {pages::kProfilHead, false, true, false, true, "#7c5cff"},
      {pages::kStatsHead, false, true, true, true, "#009688"},
      {pages::kAdminHead, false, false, false, false, "#009688"},
  };
  for (const auto& c : cases) {
    const std::string head = render(&velk::context::templates::render_shell_head, shell_of(c.head));
    SCOPED_TRACE(std::string(c.head.title));
    EXPECT_THAT(head, HasSubstr("<title>" + std::string(c.head.title) + "</title>"));
    EXPECT_EQ(head.find("leaflet.css") != std::string::npos, c.leaflet);
    if (c.leaflet) {
      // Among rules of equal specificity the later stylesheet wins, so Leaflet's sheet has to come
      // first for style.css to be able to override it.
      EXPECT_LT(head.find("/static/leaflet.css"), head.find("/static/style.css"));
    }
    EXPECT_EQ(head.find("manifest.json") != std::string::npos, c.manifest);
    EXPECT_EQ(head.find("apple-mobile-web-app-capable") != std::string::npos, c.apple);
    EXPECT_EQ(head.find("apple-touch-icon") != std::string::npos, c.icon);
    EXPECT_THAT(head, HasSubstr("<meta name=\"theme-color\" content=\"" + std::string(c.color) + "\">"));
    // Without a campus there is no campus meta, but the two flags always are.
    EXPECT_THAT(head, Not(HasSubstr("velk-campus")));
    EXPECT_THAT(head, HasSubstr("<meta name=\"velk-ical\" content=\"no\">\n<meta name=\"velk-push\" content=\"no\">"));
  }
}

TEST(PageShellHead, AnalyticsTagCarriesOnlyTheSetAttributes) {
  // These attributes follow the optional ones in every enabled row, so joining them to each
  // expected tag also pins the attribute order.
  const std::string fixed =
      " data-performance=\"true\" data-before-send=\"velkBeforeSend\" data-exclude-search=\"true\" "
      "data-do-not-track=\"true\"></script>\n";
  const struct {
    bool enabled;
    std::string id, tag;
    std::string expected;  // empty: no outside script at all
  } cases[] = {
      {true, "w1", "t1", "<script defer src=\"https://a.test/s.js\" data-website-id=\"w1\" data-tag=\"t1\"" + fixed},
      {true, "", "", "<script defer src=\"https://a.test/s.js\"" + fixed},
      {true, "", "t1", "<script defer src=\"https://a.test/s.js\" data-tag=\"t1\"" + fixed},
      {false, "w1", "t1", ""},
  };
  for (const auto& c : cases) {
    pages::PageScripts scripts{"N", {}};
    scripts.analytics.enabled = c.enabled;
    scripts.analytics.script_url = c.enabled ? "https://a.test/s.js" : "";
    scripts.analytics.website_id = c.id;
    // Presence is a separate flag beside the value. The test derives both flags from emptiness, so
    // the row with no id and tag "t1" must render data-tag without an empty data-website-id.
    scripts.analytics.has_website_id = !c.id.empty();
    scripts.analytics.tag = c.tag;
    scripts.analytics.has_tag = !c.tag.empty();
    const std::string out = render(&velk::context::templates::render_shell_scripts, scripts);
    SCOPED_TRACE(c.id + "/" + c.tag);
    EXPECT_THAT(out, HasSubstr(std::string(kStub)));
    if (c.expected.empty()) {
      // The disabled row still carries an id and a tag, which shows that enabled alone decides.
      // The pattern has defer right after the tag name, which fits the outside script; the local
      // scripts put src first.
      EXPECT_THAT(out, Not(HasSubstr("<script defer")));
    } else {
      // Including the perf.js line in the pattern proves that the outside script comes directly
      // after it.
      EXPECT_THAT(out, HasSubstr("<script src=\"/static/perf.js\" nonce=\"N\"></script>\n" + c.expected));
    }
  }
}

TEST(PageShellHead, HostileValuesStayInsideTheirAttribute) {
  auto shell = shell_of(pages::kPlanningHead);
  shell.campus = "x\"><script>alert(1)</script>";
  shell.csrf_token = "a\"b";
  shell.scripts.analytics.enabled = true;
  shell.scripts.analytics.script_url = "/s.js?a=1&b=\"2\"";
  shell.scripts.analytics.tag = "<t'";
  shell.scripts.analytics.has_tag = true;
  const std::string head = render(&velk::context::templates::render_shell_head, shell);
  // Quotes, angle brackets, ampersands and apostrophes come out as decimal character references:
  // the double quote that would have closed the attribute becomes reference 34, so the value runs
  // on to the template's own closing quote.
  EXPECT_THAT(head, HasSubstr("content=\"x&#34;&#62;&#60;script&#62;alert(1)&#60;/script&#62;\""));
  EXPECT_THAT(head, HasSubstr("<meta name=\"csrf-token\" content=\"a&#34;b\">"));
  EXPECT_THAT(head, HasSubstr("src=\"/s.js?a=1&#38;b=&#34;2&#34;\" data-tag=\"&#60;t&#39;\""));
  EXPECT_THAT(head, Not(HasSubstr("alert(1)</script>")));
}

// The admin link depends on two things. The grades row gets it from the admin flag, while the
// admin page row leaves the flag false and still expects it, because that page lists its own entry
// regardless.
TEST(PageShellFrame, SidebarMarksThePageAndShowsAdminOnlyToAdministrators) {
  const struct {
    pages::PageHead head;
    bool admin;
    std::string active;  // the href marked active
    bool admin_link;
  } cases[] = {
      {pages::kPlanningHead, false, "/planning", false},
      {pages::kGradesHead, true, "/grades", true},
      {pages::kAnnuaireHead, false, "/annuaire", false},
      {pages::kAdminHead, false, "/admin", true},
  };
  for (const auto& c : cases) {
    auto shell = shell_of(c.head);
    shell.admin = c.admin;
    const std::string frame = render(&velk::context::templates::render_shell_frame, shell);
    SCOPED_TRACE(std::string(c.head.title));
    auto doc = velk_core::html::Document::parse(frame);
    auto links = velk_core::html::Selector::compile(".sidebar-nav a");
    ASSERT_TRUE(links.ok());
    std::vector<std::string> hrefs;
    for (const auto& a : doc.select(*links)) {
      const std::string href(a.attr("href").value_or(""));
      hrefs.push_back(href);
      // Checking the full class value on each link, not just on the current one, also catches a
      // second entry wrongly marked active.
      EXPECT_EQ(a.attr("class"), href == c.active ? "sidebar-link active" : "sidebar-link") << href;
    }
    std::vector<std::string> expected = {"/planning", "/grades", "/emargement", "/annuaire",
                                         "/carte",    "/stats",  "/profil"};
    if (c.admin_link) expected.push_back("/admin");
    // Compares the complete list in order. The logout link, checked further down, is missing from
    // it, so it must sit outside the .sidebar-nav element.
    EXPECT_EQ(hrefs, expected);
  }
  const std::string admin_frame = render(&velk::context::templates::render_shell_frame, shell_of(pages::kAdminHead));
  EXPECT_THAT(admin_frame, HasSubstr("<span class=\"mobile-brand\">VELK — Admin</span>"));
  EXPECT_THAT(admin_frame,
              HasSubstr("<a href=\"/emargement\" class=\"sidebar-link\"><span class=\"sidebar-icon\">=</span>"
                        "<span class=\"sidebar-label\">Émargement</span></a>"));
  EXPECT_THAT(admin_frame, HasSubstr("aria-controls=\"sidebar\" aria-expanded=\"false\">&#9776;</button>"));
  EXPECT_THAT(admin_frame, HasSubstr("<a href=\"/auth/logout\" class=\"sidebar-link\"><span class=\"sidebar-icon\">x"
                                     "</span><span class=\"sidebar-label\">Déconnexion</span></a>"));
}

TEST(RenderOr500, AFailedRenderLogsAndAnswersInternalError) {
  velk::support::log::Capture capture;
  const pages::LoginTemplate page{};
  // The unary plus turns the captureless lambda into a plain function pointer, the same form in
  // which a real template such as render_login is passed below.
  auto failing = +[](std::string&, const pages::LoginTemplate&) { throw std::bad_alloc(); };
  const auto res = pages::render_or_500(failing, page);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Internal error");
  // Comparing the whole list proves that one failure logs one line and that nothing else was
  // logged before it.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"ERROR template render failed"});
  // The optional third argument replaces the logged text, so that a log reader can tell which page
  // failed.
  const auto profil = pages::render_or_500(failing, page, "profil template render failed");
  EXPECT_EQ(profil.status, 500);
  EXPECT_EQ(capture.lines().back(), "ERROR profil template render failed");
  // The same record through a working template gives 200, so the failures above came from the
  // throwing function and not from the record.
  const auto fine = pages::render_or_500(&velk::context::templates::render_login, page);
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.header("content-type"), "text/html; charset=utf-8");
}

// A minimal signed-in user. The cache keys seeded by the tests end in this user id, as in
// push:subs:42. username, ical_url and csrf_token stay empty, so tests that depend on them fill
// them in or watch the page do it.
UserSession record() {
  UserSession s;
  s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});
  s.user_id = "42";
  s.group_id = "g1";
  return s;
}

// Serves the head and frame of the grades page without its content, so that session traits can be
// tested on the shell alone. Awaiting page_shell does more than read: the tests below find a CSRF
// token stored in the session afterwards.
asio::awaitable<velk::web::Response> shell_page(const velk::context::PageServices& services,
                                                      pages::SignedIn who, velk::web::Request request) {
  auto building = pages::page_shell(services, request, std::move(who), pages::kGradesHead);
  const pages::PageShell shell = co_await std::move(building);
  // render_or_500 takes a single function, so the two templates are joined into one. A throw from
  // either then leads to the same error answer.
  auto head_and_frame = +[](std::string& out, const pages::PageShell& s) {
    velk::context::templates::render_shell_head(out, s);
    velk::context::templates::render_shell_frame(out, s);
  };
  co_return pages::render_or_500(head_and_frame, shell);
}

// The login route and a shell-only signed-in page behind the nonce layer.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    velk::testing::edit_config(state_).admins = {"adm"};
    velk::web::Router router;
    const velk::app::Services services = velk::app::build_services(state_);
    router.route("/", "GET", velk::app::router::bound_row(services, "GET", "/"));
    router.route("/planning", "GET", velk::app::router::bound_row(services, "GET", "/planning"));
    // This row exists just for the tests. Gate::page stands in front of shell_page and sends
    // signed-out visitors to the login page, so the handler can count on getting a SignedIn value.
    router.route("/page", "GET", velk::app::bind<&shell_page>(services, velk::routes::gates::Gate::page));
    // The nonce layer wraps the whole router, so the nonce in the policy header and the one in the
    // rendered page belong to the same request.
    auto app = velk::app::router::wrap(std::move(router), {velk::middleware::csp::nonce_and_csp({})});
    // Port 0 lets the system pick a free port. The chosen one is known only from the result, so
    // base_ is built afterwards.
    auto bound = velk::web::serve(io_, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base_ = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  // No cookie argument means no Cookie header at all. A transport error is recorded as a test
  // failure and yields a default response, so the caller's own checks still run instead of
  // dereferencing an error.
  velk::http::Response get(const std::string& path, std::optional<std::string> cookie = std::nullopt) {
    velk::http::Request r;
    r.url = base_ + path;
    if (cookie) r.headers.emplace_back("Cookie", *cookie);
    auto task = client_.send(std::move(r));
    auto out = run(io_, std::move(task));
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(*out) : velk::http::Response{};
  }
  // The id is the value a request later presents in its velk_session cookie.
  void store(const std::string& id, const UserSession& s) { run(io_, state_.sessions.set(id, s)); }

  // Declared first because state_ and client_ take it in their initialisers. Members are destroyed
  // in reverse order, so it also outlives both.
  asio::io_context io_;
  velk::context::AppState state_ = velk::context::AppState::new_local(
      velk::context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); }), io_,
      [](std::string_view) { return std::optional<std::string>(); });
  // Redirects are not followed, so the tests see the 303 and its Location rather than the page
  // behind it.
  velk::http::Client client_{io_, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string base_;
};

// Extracts the nonce from the policy header, or returns an empty string when there is none. The
// opening quote and "nonce-" take 7 characters: with a match at 10 and a closing quote at 20, the
// value starts at 17 and is 20 - 10 - 7 = 3 long.
std::string policy_nonce(const velk::http::Response& res) {
  const std::string policy(res.header("content-security-policy").value_or(""));
  const auto at = policy.find("'nonce-");
  if (at == std::string::npos) return {};
  return policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
}

TEST_F(Pages, LoginPageRendersUncachedWithTheRequestNonceOnEveryScript) {
  // A visitor without a cookie and one whose session no longer exists must get the same login
  // page.
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>("velk_session=gone")}) {
    SCOPED_TRACE(cookie.value_or("(no cookie)"));
    const auto res = get("/", cookie);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(res.header("pragma"), "no-cache");
    EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
    const std::string nonce = policy_nonce(res);
    // The fixed length also rules out the empty result of policy_nonce, against which the
    // comparisons below would mean nothing.
    ASSERT_EQ(nonce.size(), 22u);
    auto doc = velk_core::html::Document::parse(res.body);
    auto scripts = velk_core::html::Selector::compile("script, style");
    ASSERT_TRUE(scripts.ok());
    const auto found = doc.select(*scripts);
    EXPECT_EQ(found.size(), 6u);  // analytics, stub, perf, login, service worker; the sheet
    for (const auto& s : found) EXPECT_EQ(s.attr("nonce"), nonce) << s.outer_html().substr(0, 60);
    // There is no session on this page, so it has no token to publish and nothing to keep alive.
    // It also carries its styles inline instead of linking the shared sheet.
    EXPECT_THAT(res.body, Not(HasSubstr("csrf-token")));
    EXPECT_THAT(res.body, Not(HasSubstr("session-ping")));
    EXPECT_THAT(res.body, Not(HasSubstr("/static/style.css")));
    EXPECT_THAT(res.body, HasSubstr("<meta http-equiv=\"Expires\" content=\"0\">"));
  }
}

TEST_F(Pages, LoginPageCarriesItsScriptVerbatim) {
  const auto res = get("/");
  const std::string script = read_source("templates/js/login.js");
  // An unreadable file comes back as an empty string, and the substring check below would then
  // pass without comparing anything.
  ASSERT_FALSE(script.empty());
  // After the shared page helpers, in the same element.
  EXPECT_THAT(res.body, HasSubstr("})();\n" + script + "</script>\n"));
  EXPECT_THAT(res.body, HasSubstr("if ('serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js');"));
  for (const char* id : {"btn-sso", "sso-area", "login-form", "username", "password", "submit-btn", "loading-state",
                         "progress-bar", "progress-label"}) {
    EXPECT_THAT(res.body, HasSubstr("id=\"" + std::string(id) + "\"")) << id;
  }
}

TEST_F(Pages, LiveSessionGoesStraightToPlanning) {
  store("sid", record());
  const auto res = get("/", "velk_session=sid");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("location"), "/planning");
  EXPECT_EQ(res.body, "");
}

// Covers four ways of being signed out: no cookie, an unknown id, an empty value, and a live id
// under another cookie name. The last shows that only velk_session is looked at.
TEST_F(Pages, SignedInPagesSendTheSignedOutToLogin) {
  store("sid", record());
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>("velk_session=gone"),
        std::optional<std::string>("velk_session="), std::optional<std::string>("other=sid")}) {
    const auto res = get("/page", cookie);
    EXPECT_EQ(res.status, 303) << cookie.value_or("(none)");
    EXPECT_EQ(res.header("location"), "/") << cookie.value_or("(none)");
  }
  // Expired between two requests: the page goes to login, and login renders.
  run(io_, state_.sessions.del("sid"));
  // The two answers belong together. If the login page redirected for a dead session as well, the
  // browser would bounce between the two addresses forever.
  EXPECT_EQ(get("/page", "velk_session=sid").status, 303);
  EXPECT_EQ(get("/", "velk_session=sid").status, 200);
}

TEST_F(Pages, ShellGivesTheSessionATokenAndShowsItsTraits) {
  store("sid", record());
  // The session itself holds neither trait; the shell finds them under keys ending in the user id.
  // The voted campus becomes the campus meta, and a single stored subscription is enough for the
  // push flag to read "yes".
  run(io_, state_.cache.hset("campusvotes:42", "lyon", "3"));
  run(io_, state_.cache.hset("push:subs:42", "endpoint", "{}"));
  const auto res = get("/page", "velk_session=sid");
  ASSERT_EQ(res.status, 200);
  // Read back from the store after the request, because record starts without a token: finding one
  // here proves that the page saved what it shows.
  const auto stored = run(io_, state_.sessions.get("sid"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->csrf_token.size(), 22u);
  // The token's alphabet needs no escaping.
  EXPECT_THAT(res.body, HasSubstr("<meta name=\"csrf-token\" content=\"" + stored->csrf_token + "\">"));
  EXPECT_THAT(res.body, HasSubstr("<meta name=\"velk-campus\" content=\"lyon\">\n"
                                  "<meta name=\"velk-ical\" content=\"no\">\n"
                                  "<meta name=\"velk-push\" content=\"yes\">"));
  EXPECT_THAT(res.body, HasSubstr("nonce=\"" + policy_nonce(res) + "\""));
  // A second page keeps the token it was given.
  const auto again = get("/page", "velk_session=sid");
  // A new token on each load would leave a page already open in another tab with one that no
  // longer matches the session.
  EXPECT_THAT(again.body, HasSubstr(stored->csrf_token));
}

TEST_F(Pages, AdministratorsSeeTheAdminLink) {
  auto admin = record();
  // SetUp puts "adm" on the administrator list. The two sessions differ in user id alone, so the
  // link can depend on nothing else.
  admin.user_id = "adm";
  store("a", admin);
  store("u", record());
  EXPECT_THAT(get("/page", "velk_session=a").body, HasSubstr("href=\"/admin\""));
  EXPECT_THAT(get("/page", "velk_session=u").body, Not(HasSubstr("href=\"/admin\"")));
}

TEST_F(Pages, RememberedFeedCountsAsFeedOnFile) {
  store("sid", record());
  // record has no ical_url, so the "yes" below can come only from this cache entry.
  run(io_, state_.cache.set<std::string>("ical_feed:42", "https://feed.test/x.ics", 600));
  const auto res = get("/page", "velk_session=sid");
  EXPECT_THAT(res.body, HasSubstr("<meta name=\"velk-ical\" content=\"yes\">"));
  EXPECT_THAT(res.body, Not(HasSubstr("velk-campus")));
}

TEST_F(Pages, PlanningPageCarriesItsFrameAndScripts) {
  auto s = record();
  s.username = "jdoe";
  s.ical_url = "https://feed.test/jdoe.ics";
  store("sid", s);
  // Asked without a cookie although a session is stored: the real planning row is guarded just
  // like the test page.
  EXPECT_EQ(get("/planning").status, 303);
  const auto res = get("/planning", "velk_session=sid");
  ASSERT_EQ(res.status, 200);
  EXPECT_THAT(res.body, HasSubstr("<title>VELK - Emploi du temps</title>"));
  EXPECT_THAT(res.body, HasSubstr("<a href=\"/planning\" class=\"sidebar-link active\">"));
  EXPECT_THAT(res.body, HasSubstr("var START_HOUR = 8;\nvar END_HOUR = 21;\n"));
  EXPECT_THAT(res.body, HasSubstr(read_source("templates/js/planning.js")));
  // END_HOUR is the closing edge of the grid and not a label of its own. Labels name the start of
  // an hour, so they run from 8h to 20h and 21h must not appear.
  EXPECT_THAT(res.body, HasSubstr("<div class=\"hour-label\">8h</div>"));
  EXPECT_THAT(res.body, HasSubstr("<div class=\"hour-label\">20h</div>"));
  EXPECT_THAT(res.body, Not(HasSubstr("21h</div>")));
  // With an address on file: neither the banner nor the capture script.
  EXPECT_THAT(res.body, Not(HasSubstr("ical-manual")));
  EXPECT_THAT(res.body, Not(HasSubstr("ws-getICSlocation")));
  // Every script carries the request's nonce, the push script last.
  const std::string nonce = policy_nonce(res);
  auto doc = velk_core::html::Document::parse(res.body);
  auto scripts = velk_core::html::Selector::compile("script");
  ASSERT_TRUE(scripts.ok());
  for (const auto& e : doc.select(*scripts)) EXPECT_EQ(e.attr("nonce"), nonce) << e.outer_html().substr(0, 60);
  EXPECT_LT(res.body.find("navigator.serviceWorker.register('/sw.js')"), res.body.find("/api/push/vapid-public-key"));
}

TEST_F(Pages, PlanningPageTakesTheRememberedAddressOrAsksForOne) {
  auto s = record();
  s.username = "jdoe";
  store("remembered", s);
  run(io_, state_.cache.set<std::string>("ical_feed:42", "https://feed.test/kept.ics", 600));
  const auto kept = get("/planning", "velk_session=remembered");
  ASSERT_EQ(kept.status, 200);
  EXPECT_THAT(kept.body, Not(HasSubstr("ical-manual")));
  const auto stored = run(io_, state_.sessions.get("remembered"));
  ASSERT_TRUE(stored);
  // The page copied the remembered address into the stored session, so the session now holds it
  // independently of the cache entry.
  EXPECT_EQ(stored->ical_url, "https://feed.test/kept.ics");
  // The token issued by the same request is stored too, so neither write undid the other.
  EXPECT_FALSE(stored->csrf_token.empty());

  // Nothing remembered: the banner (hidden) and the capture script, with
  // the login and the hub as attribute values.
  auto other = record();
  // A different user id, since the feed remembered for 42 would otherwise answer for this session
  // as well.
  other.user_id = "43";
  other.username = "a\"b<c";
  store("asks", other);
  const auto asks = get("/planning", "velk_session=asks");
  // The login is the username with the school's mail domain appended. The quote and angle bracket
  // in the name check that it is escaped as an attribute value.
  EXPECT_THAT(asks.body, HasSubstr("<div id=\"ical-manual\" class=\"ical-manual notice\" hidden data-login=\""
                                   "a&#34;b&#60;c@etu.ecole.example\" data-hub=\"" +
                                   state_.config->addresses.hub_base + "\">"));
  EXPECT_THAT(asks.body, HasSubstr(read_source("templates/js/ical_capture.js")));
  // No login at all: nothing to ask the hub with.
  auto nameless = record();
  nameless.user_id = "44";
  store("nameless", nameless);
  EXPECT_THAT(get("/planning", "velk_session=nameless").body, Not(HasSubstr("ical-manual")));
}

}  // namespace
