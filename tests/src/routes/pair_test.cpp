/*
 * Runs the phone pairing exchange over loopback HTTP: a page load shows a token and sets a cookie,
 * the phone posts that token with its intranet cookies, and a poll carrying the page's cookie
 * trades the paired token for a session cookie. PairTest uses an in-memory cache on a manual clock
 * and a fake intranet that accepts one cookie string, so expiry and refusals are repeatable. start
 * must run before any HTTP call because it sets base. Tests also read entry and session straight
 * from the shared stores to see what the routes left there.
 */
#include "src/routes/pair.hpp"

#include <qrencode.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/ascii.hpp"
#include "core/html.hpp"
#include "core/regex.hpp"
#include "src/app/services.hpp"
#include "src/auth/pairing.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/http/client.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace asio = boost::asio;
namespace pair = velk::routes::pair;
namespace pairing = velk::auth::pairing;
using velk::routes::gates::Gate;
using velk::session::UserSession;
using velk::web::Request;
using velk::web::Response;

// The fake intranet compares the whole header with this string, so changing even the order or
// spacing of the cookies turns a sign-in into a refusal.
constexpr const char* kPhoneCookie = "ASP.NET_SessionId=phone-sid; .ASPXAUTH=phone-auth";

// Returns nothing when no element matches. The compiled selector is used unchecked, so css has to
// be valid.
std::optional<velk_core::html::Node> first(const velk_core::html::Document& doc, std::string_view css) {
  auto selector = velk_core::html::Selector::compile(css);
  return doc.select_first(*selector);
}

struct Answer {
  int status = 0;
  std::string body;
  velk::http::Response raw;
};

struct PairTest : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  // Has to be declared after io, fake and clock: members are initialised in declaration order, and
  // hosted_state uses all three.
  velk::context::AppState state = hosted_state();
  // Empty by default, so most tests pair without a bridge or calendar lookup;
  // BridgeAndCalendarStepsShapeTheSession fills them in.
  velk::auth::login::Steps steps;
  // The script the fake intranet serves. The two ids differ in spacing and in quote style, so each
  // default pairing also checks that the reader accepts both forms.
  std::string context = "var Op={};Op.CurrentUserId= '4711';\nOp.CurrentGroupId=\"12\";";
  std::string base;
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};

  velk::context::AppState hosted_state() {
    auto s = velk::context::AppState::new_local(velk::context::config::Config{}, io,
                                       [](std::string_view) { return std::optional<std::string>(); });
    // new_local gives a desktop state. Clearing the flag selects hosted behaviour, which among
    // other things puts Secure on the cookies.
    s.local = false;
    s.cache = velk::cache::Cache::in_memory(clock);
    // Built after the cache is swapped, so that sessions and pairing entries live in the same
    // store and both follow the manual clock.
    s.sessions = velk::session::SessionStore(s.cache, velk::session::Lifetime{});
    // The fake server's options make requests for vazu.test reach it instead of the network.
    s.http = velk::http::Client(io, fake.client_options(velk::context::general_client_options()));
    velk::testing::edit_config(s).addresses.pass_base = "https://vazu.test";
    return s;
  }

  void SetUp() override {
    // The intranet knows the phone's cookies only.
    fake.route("vazu.test", "GET", "/OpDotNet/Context/context.jsx", [this](const velk::fakes::Recorded& r) {
      if (r.header("cookie") != kPhoneCookie) return velk::fakes::Script{302, {{"Location", "/login"}}, ""};
      // context is read through this at request time, so a test can change the script between two
      // calls without registering the route again.
      return velk::fakes::Script{200, {{"Content-Type", "application/javascript"}}, context};
    });
  }

  // The hosted rows, or the page alone as the local router registers it.
  void start(bool hosted = true) {
    auto router = std::make_shared<velk::web::Router>();
    const velk::context::Mode mode{state.local};
    const pairing::Services services = pairing::Services::of(state);
    router->route("/pair", "GET", velk::app::bind_to<&pair::pair_page>(Gate::none, state.cache, mode));
    if (hosted) {
      router->route("/api/pair/poll", "GET", velk::app::bind_to<&pair::api_pair_poll>(Gate::none, services, mode));
      router->route("/api/mobile/pair", "POST", velk::app::bind_to<&pair::api_mobile_pair>(Gate::none, services, steps));
    }
    // Both callbacks hold the router by shared_ptr, which keeps it alive after this function
    // returns, while the server is still answering.
    auto app = std::make_shared<velk::web::App>();
    app->body_limit = [router](std::string_view m, std::string_view p) { return router->body_limit(m, p); };
    app->handle = [router](Request q) { return router->dispatch(std::move(q)); };
    auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  // A transport error is reported as a failure and returned as an Answer with status 0, so a loop
  // over cases can go on to its next row.
  Answer call(std::string method, std::string path, velk::http::Headers headers = {},
              std::optional<std::string> body = {}) {
    velk::http::Request r;
    r.method = std::move(method);
    r.url = base + path;
    r.headers = std::move(headers);
    // The form content type comes only with a body. Without one, the caller may pass a
    // Content-Type of its own, as the 415 check does.
    if (body) {
      r.body = std::move(body);
      r.content_type = "application/x-www-form-urlencoded";
    }
    auto task = client.send(std::move(r));
    auto out = velk::fakes::run(io, std::move(task));
    if (!out) {
      ADD_FAILURE() << path << ": " << out.error().message;
      return {};
    }
    return {out->status, out->body, *out};
  }

  // A page load: the token it shows and the cookie pair that binds it.
  struct Shown {
    std::string token;
    std::string cookie;
  };
  Shown load_page() {
    Answer page = call("GET", "/pair");
    auto doc = velk_core::html::Document::parse(page.body);
    auto code = first(doc, "code");
    std::string token = code ? code->text() : "";
    std::string set = std::string(page.raw.header("set-cookie").value_or(""));
    // Keeps what a browser would send back: everything before the first semicolon is name=value,
    // the rest are attributes.
    return {token, set.substr(0, set.find(';'))};
  }
  Answer poll(const std::string& token, const std::string& cookie) {
    velk::http::Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return call("GET", "/api/pair/poll?token=" + token, std::move(h));
  }
  // Passing nullopt leaves the header out, while an empty string sends it empty. The route refuses
  // both, but they are different requests.
  Answer phone(const std::string& form, std::optional<std::string> pass_cookie = kPhoneCookie) {
    velk::http::Headers h;
    if (pass_cookie) h.emplace_back("X-Pass-Cookie", *pass_cookie);
    return call("POST", "/api/mobile/pair", std::move(h), form);
  }
  // Reads the cache directly instead of polling, because a successful poll uses the token up. The
  // result is empty once the entry has expired or been removed.
  std::optional<pairing::Entry> entry(const std::string& token) {
    auto read = state.cache.get<pairing::Entry>(pairing::entry_key(token));
    return velk::fakes::run(io, std::move(read));
  }
  std::optional<UserSession> session(const std::string& id) {
    auto read = state.sessions.get(id);
    return velk::fakes::run(io, std::move(read));
  }
};

// Walks all headers because a collecting poll sets two cookies. "velk_session=" is 13 characters
// long and the id after it 36, hence the substr numbers; without such a cookie the result is
// empty.
std::string session_id_of(const Answer& a) {
  for (const auto& [k, v] : a.raw.headers) {
    if (velk_core::ascii::iequals(k, "set-cookie") && v.starts_with("velk_session=")) return v.substr(13, 36);
  }
  return {};
}

TEST_F(PairTest, PageShowsAFreshTokenItsQrCodeAndTheFrenchTexts) {
  start();
  Answer page = call("GET", "/pair");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.raw.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.raw.header("cache-control"), "no-store");
  auto doc = velk_core::html::Document::parse(page.body);
  EXPECT_EQ(first(doc, "html")->attr("lang"), "fr");
  EXPECT_EQ(first(doc, "title")->text(), "VELK — connexion depuis le téléphone");
  EXPECT_EQ(first(doc, "#s")->text(), "En attente du téléphone…");
  EXPECT_THAT(page.body, ::testing::HasSubstr("Pas de caméra ? Saisis ce code dans l'app :"));
  EXPECT_THAT(page.body, ::testing::HasSubstr("Ton mot de passe reste sur le téléphone."));
  const std::string token = first(doc, "code")->text();
  // The pattern is that of a random (version 4) UUID: a 4 opens the third group, and one of 8, 9,
  // a or b opens the fourth.
  auto uuid = velk_core::re::Regex::compile("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(uuid->find(token).has_value()) << token;
  ASSERT_TRUE(entry(token));
  EXPECT_TRUE(entry(token)->pending());

  // The drawn modules are qrencode's matrix for the pairing text, in
  // modules of ceil(240 / (n + 8)) px behind a quiet zone of 4.
  const std::string text = "VELKPAIR:" + token;
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(code, nullptr);
  const int n = code->width;
  // Integer form of rounding up. The text is 45 bytes, which at level M needs a symbol of 33
  // modules, so m = (240 + 40) / 41 = 6 and the drawing is 41 * 6 = 246 px wide.
  const int m = (240 + n + 7) / (n + 8);
  EXPECT_EQ(first(doc, "svg")->attr("width"), std::to_string((n + 8) * m));
  std::string expected;
  // The low bit of each byte says whether the module is dark. Every dark one becomes its own
  // square, row by row: with m = 6 the top left module gives "M24 24h6v6h-6z". The order of the
  // loops matters because the whole path is compared as one string.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1)
        expected += "M" + std::to_string((x + 4) * m) + " " + std::to_string((y + 4) * m) + "h" +
                    std::to_string(m) + "v" + std::to_string(m) + "h-" + std::to_string(m) + "z";
  QRcode_free(code);
  EXPECT_EQ(first(doc, "svg path")->attr("d"), expected);
  EXPECT_EQ(first(doc, "svg path")->attr("fill"), "#000");
  EXPECT_EQ(first(doc, "svg rect")->attr("fill"), "#fff");

  // Two loads never share a token.
  EXPECT_NE(load_page().token, token);
}

TEST_F(PairTest, PageCarriesTheNonceOnItsStyleAndScript) {
  Request req;
  // The handler is called directly here so that the test can choose the nonce. The quote inside it
  // shows whether the value is escaped.
  req.nonce = "n0nce\"x";
  const velk::context::Mode mode{state.local};
  auto task = pair::pair_page(state.cache, mode, req);
  Response res = velk::fakes::run(io, std::move(task));
  auto doc = velk_core::html::Document::parse(res.body);
  // The parser undoes the escaping, so the attribute reads as the original nonce; the raw body is
  // checked separately for the escaped form.
  EXPECT_EQ(first(doc, "style")->attr("nonce"), "n0nce\"x");
  EXPECT_EQ(first(doc, "script")->attr("nonce"), "n0nce\"x");
  EXPECT_THAT(res.body, ::testing::HasSubstr("nonce=\"n0nce&#34;x\""));
  const std::string token(first(doc, "code")->text());
  // The script polls with its own copy of the token, which must be the one shown to the user.
  EXPECT_THAT(first(doc, "script")->text(), ::testing::HasSubstr("const T=\"" + token + "\";"));
}

TEST_F(PairTest, PollChecksTheTokenShape) {
  start();
  Shown shown = load_page();
  // Upper-case hex passes the shape check but names no entry, as lookups are case-sensitive; the
  // answer is therefore "expired" and not "bad token".
  std::string upper = shown.token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows separate malformed from unknown tokens. Dropping a character leaves 35, and "g" is no
  // hex digit, so both give 400. Thirty-six dashes have an acceptable shape and get the normal
  // expired answer. A repeated token parameter is refused, while an unrelated one is ignored.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"token=" + shown.token.substr(1), 400, "bad token"},
      {"token=g" + shown.token.substr(1), 400, "bad token"},
      {"token=" + std::string(36, '-'), 200, R"({"expired":true,"ready":false})"},
      {"token=" + upper, 200, R"({"expired":true,"ready":false})"},
      {"", 400, ""},
      {"token=" + shown.token + "&token=" + shown.token, 400, ""},
      {"other=1&token=" + shown.token, 200, R"({"ready":false})"},
  };
  for (const auto& c : cases) {
    Answer a = call("GET", "/api/pair/poll?" + c.query, {{"Cookie", shown.cookie}});
    EXPECT_EQ(a.status, c.status) << c.query;
    // An empty expectation means that just the status is pinned, not that the answer has no body.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.query;
    }
  }
}

TEST_F(PairTest, PhoneOpensASessionThatThePageCollectsOnce) {
  start();
  Shown shown = load_page();
  // The token is part of the cookie's name, so several pairing pages open in one browser do not
  // overwrite each other's cookie.
  ASSERT_THAT(shown.cookie, ::testing::StartsWith("velk_pair_" + shown.token + "="));
  EXPECT_EQ(poll(shown.token, shown.cookie).body, R"({"ready":false})");

  // Unknown fields are ignored even when repeated, unlike a known field given twice, which gets
  // 422 in the refusal table.
  Answer paired = phone("token=" + shown.token + "&moodle_token=mt-1&extra=1&extra=2");
  EXPECT_EQ(paired.status, 200);
  EXPECT_EQ(paired.raw.header("content-type"), "application/json");
  EXPECT_EQ(paired.body, R"({"paired":true})");
  // The intranet saw the phone's header exactly as sent.
  auto asked = fake.requests_to("vazu.test", "/OpDotNet/Context/context.jsx");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/OpDotNet/Context/context.jsx?appId=0");

  // The first post paired the token, so a second phone can no longer attach its own session to it.
  EXPECT_EQ(phone("token=" + shown.token).status, 410);
  EXPECT_EQ(phone("token=" + shown.token).body, "code expiré ou déjà utilisé");

  Answer ready = poll(shown.token, shown.cookie);
  EXPECT_EQ(ready.body, R"({"ready":true})");
  const std::string id = session_id_of(ready);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_THAT(ready.raw.headers,
              ::testing::Contains(::testing::Pair(
                  ::testing::_, "velk_session=" + id + "; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=86400")));
  // The binding cookie is cleared in the same answer. The path has to equal the one it was set
  // with, or the browser would keep the old cookie.
  EXPECT_THAT(ready.raw.headers,
              ::testing::Contains(::testing::Pair(::testing::_, "velk_pair_" + shown.token +
                                                                    "=; Path=/api/pair; HttpOnly; Secure; "
                                                                    "SameSite=Strict; Max-Age=0")));
  // Collecting removed the entry, so repeating the poll with the right cookie yields no second
  // session cookie.
  EXPECT_EQ(poll(shown.token, shown.cookie).body, R"({"expired":true,"ready":false})");

  auto s = session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user_id, "4711");
  EXPECT_EQ(s->group_id, "12");
  EXPECT_EQ(s->moodle_token, "mt-1");
  EXPECT_EQ(s->asp_token, "");
  EXPECT_EQ(s->ical_url, "");
  EXPECT_EQ(s->display_name, "");
  EXPECT_EQ(s->csrf_token.size(), 22u);
  EXPECT_GT(s->created_at, 0u);
  EXPECT_EQ(s->auth.base_url(), "https://vazu.test");
  EXPECT_EQ(s->auth.cookies().at(".ASPXAUTH"), "phone-auth");
  // Both of the phone's cookies and nothing else: without a bridge step the session keeps them as
  // sent.
  EXPECT_EQ(s->auth.cookies().size(), 2u);
}

TEST_F(PairTest, OnlyTheBrowserThatShowedTheTokenCollects) {
  start();
  Shown shown = load_page();
  Shown other = load_page();
  ASSERT_EQ(phone("token=" + shown.token).status, 200);
  const std::string forged = "velk_pair_" + shown.token + "=" + std::string(64, '0');
  // A genuine value from another page under this token's cookie name. It must fail too, so the
  // value is tied to its token and not merely well formed.
  const std::string elsewhere = "velk_pair_" + shown.token + other.cookie.substr(other.cookie.find('='));
  for (const std::string& cookie : {std::string(), forged, elsewhere, other.cookie}) {
    Answer a = poll(shown.token, cookie);
    // The answer is the same as for an unknown token, so a stranger cannot learn from it that the
    // token has been paired.
    EXPECT_EQ(a.body, R"({"expired":true,"ready":false})") << cookie;
    EXPECT_EQ(session_id_of(a), "");
  }
  // The refused polls did not use the token up, and the right browser can still collect.
  EXPECT_EQ(poll(shown.token, shown.cookie).body, R"({"ready":true})");
}

TEST_F(PairTest, PhoneRefusalsLeaveTheTokenPending) {
  start();
  Shown shown = load_page();
  const std::string t = "token=" + shown.token;
  // Grouped by cause: a missing or unusable header gives 400, an intranet answer without usable
  // ids 401, a malformed token 400, an unknown one 410 and a bad form 422. Each row brings its own
  // script, so the intranet's answer changes along with the request.
  struct Case {
    std::string name, form;
    std::optional<std::string> pass_cookie;
    std::string script;
    int status;
    std::string body;
  } cases[] = {
      {"no header", t, std::nullopt, context, 400, "missing X-Pass-Cookie"},
      {"empty header", t, "", context, 400, "missing X-Pass-Cookie"},
      {"non-ascii header", t, "a=\xc3\xa9", context, 400, "missing X-Pass-Cookie"},
      {"user id zero", t, kPhoneCookie, "Op.CurrentUserId=\"0\";", 401, "invalid VAZU session"},
      {"no user id", t, kPhoneCookie, "Op.CurrentGroupId=1;", 401, "invalid VAZU session"},
      {"negative user id", t, kPhoneCookie, "Op.CurrentUserId=-5;", 401, "invalid VAZU session"},
      {"no group id", t, kPhoneCookie, "Op.CurrentUserId=4711;", 401, "invalid VAZU session"},
      {"empty group id", t, kPhoneCookie, "Op.CurrentUserId=4711;Op.CurrentGroupId='';", 401, "invalid VAZU session"},
      {"cookie refused", t, "ASP.NET_SessionId=stale", context, 401, "invalid VAZU session"},
      {"bad token", "token=abc", kPhoneCookie, context, 400, "bad token"},
      {"unknown token", "token=" + std::string(36, 'a'), kPhoneCookie, context, 410, "code expiré ou déjà utilisé"},
      {"no token", "username=x", kPhoneCookie, context, 422, ""},
      {"field twice", t + "&username=a&username=b", kPhoneCookie, context, 422, ""},
  };
  for (const auto& c : cases) {
    context = c.script;
    Answer a = phone(c.form, c.pass_cookie);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // Every row uses the same shown token, so a refusal that used it up would show here and also
    // break the rows after it.
    ASSERT_TRUE(entry(shown.token)) << c.name;
    EXPECT_TRUE(entry(shown.token)->pending()) << c.name;
  }
  Answer json = call("POST", "/api/mobile/pair", {{"X-Pass-Cookie", kPhoneCookie}, {"Content-Type", "application/json"}},
                     std::nullopt);
  EXPECT_EQ(json.status, 415);

  // Read to the end without a ';', and kept in canonical decimal as the
  // sign-in keeps it.
  context = "Op.CurrentUserId=+04711;Op.CurrentGroupId=12";
  // The token that went through all the refusals still pairs, so a phone can retry without a new
  // page. The stored user id is 4711, without the plus sign and the leading zero.
  EXPECT_EQ(phone(t).status, 200);
  ASSERT_TRUE(entry(shown.token));
  ASSERT_FALSE(entry(shown.token)->pending());
  auto paired = session(entry(shown.token)->session_id);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->user_id, "4711");
  EXPECT_EQ(paired->group_id, "12");
}

TEST_F(PairTest, AnUnreachableIntranetIsAnInvalidSession) {
  // Nothing is expected to listen on port 1, so the connection fails. The client is replaced by
  // one without the fake server's options, and both edits come before start, which builds its
  // services from state.
  velk::testing::edit_config(state).addresses.pass_base = "https://127.0.0.1:1";
  state.http = velk::http::Client(io, velk::http::ClientOptions{});
  start();
  Shown shown = load_page();
  EXPECT_EQ(phone("token=" + shown.token).body, "invalid VAZU session");
  EXPECT_TRUE(entry(shown.token)->pending());
}

TEST_F(PairTest, TokensExpireAfterFiveMinutes) {
  start();
  Shown shown = load_page();
  // One second short of the 300 that a token stays pending; the next step of two seconds takes it
  // to 301.
  clock->advance(std::chrono::seconds(299));
  EXPECT_EQ(poll(shown.token, shown.cookie).body, R"({"ready":false})");
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(poll(shown.token, shown.cookie).body, R"({"expired":true,"ready":false})");
  EXPECT_EQ(phone("token=" + shown.token).status, 410);

  // A paired token waits two minutes for its page.
  Shown late = load_page();
  ASSERT_EQ(phone("token=" + late.token).status, 200);
  // 121 seconds would still be within a pending token's 300, so the expiry shows that pairing gave
  // the entry its own, shorter lifetime.
  clock->advance(std::chrono::seconds(121));
  EXPECT_EQ(poll(late.token, late.cookie).body, R"({"expired":true,"ready":false})");
}

TEST_F(PairTest, AVanishedSessionAnswersExpired) {
  start();
  Shown shown = load_page();
  ASSERT_EQ(phone("token=" + shown.token).status, 200);
  auto e = entry(shown.token);
  ASSERT_TRUE(e);
  // The session disappears between pairing and poll. The page must then hear "expired" instead of
  // receiving a cookie for a session that no longer exists, and the entry goes as well.
  auto drop = state.sessions.del(e->session_id);
  velk::fakes::run(io, velk::fakes::finish(std::move(drop)));
  EXPECT_EQ(poll(shown.token, shown.cookie).body, R"({"expired":true,"ready":false})");
  EXPECT_FALSE(entry(shown.token));
}

// The step functions below are free functions that cannot reach the fixture, so they note their
// arguments in this shared record. The test clears it before use.
struct Seen {
  std::string bridge_cookies, login, feed_user, rearmed_user;
};
Seen seen;

using Opened = velk_core::Result<velk::auth::bridge::HandOver, velk::context::models::ApiError>;
// Hands over a token together with a cookie set that lacks .ASPXAUTH, which lets the test tell
// replacing the phone's cookies from merging into them.
asio::awaitable<Opened> opened_bridge(velk::session::AuthSession phone) {
  seen.bridge_cookies = phone.cookie_header_str();
  co_return velk::auth::bridge::HandOver{"asp-42", {{"ASPSESSIONID", "asp-cookie"}, {"ASP.NET_SessionId", "phone-sid"}}};
}
asio::awaitable<Opened> failed_bridge(velk::session::AuthSession) {
  co_return velk_core::err(velk::context::models::ApiError::service("no bridge"));
}
// Knows a single login. For others the result is an optional that does hold a value, an empty
// string, so the caller has to treat empty like missing before it turns to saved_feed.
asio::awaitable<std::optional<std::string>> hub_lookup(std::string login) {
  seen.login = login;
  co_return login == "jdupont" ? std::optional<std::string>("https://hub.test/ics/jdupont") : std::string();
}
asio::awaitable<std::optional<std::string>> saved_feed(std::string user_id) {
  seen.feed_user = user_id;
  co_return "https://feeds.test/saved.ics";
}
asio::awaitable<void> rearm(UserSession s) {
  seen.rearmed_user = s.user_id;
  co_return;
}

TEST_F(PairTest, BridgeAndCalendarStepsShapeTheSession) {
  steps = {opened_bridge, hub_lookup, saved_feed, rearm};
  start();
  seen = {};
  Shown first = load_page();
  ASSERT_EQ(phone("token=" + first.token + "&username=jdupont").status, 200);
  auto s = session(session_id_of(poll(first.token, first.cookie)));
  ASSERT_TRUE(s);
  EXPECT_EQ(seen.bridge_cookies, kPhoneCookie);
  EXPECT_EQ(s->asp_token, "asp-42");
  // Two cookies, one of them new: the bridge's set replaced the phone's, since a merge would have
  // left three.
  EXPECT_EQ(s->auth.cookies().size(), 2u);
  EXPECT_EQ(s->auth.cookies().at("ASPSESSIONID"), "asp-cookie");
  EXPECT_THAT(s->auth.cookie_header_str(), ::testing::HasSubstr("ASPSESSIONID=asp-cookie"));
  // The hub's address wins although saved_feed could also have supplied one.
  EXPECT_EQ(s->ical_url, "https://hub.test/ics/jdupont");
  // The claimed login picks the calendar address and is not kept.
  EXPECT_EQ(s->username, "");
  EXPECT_EQ(seen.rearmed_user, "4711");

  // Without a login, or when the hub knows none, the saved feed is used;
  // a failed bridge keeps the phone's cookies.
  steps = {failed_bridge, hub_lookup, saved_feed, rearm};
  // Serves again so that the routes are bound to the new steps; load_page and phone then use the
  // new base.
  start();
  // The empty form sends no username at all, and "inconnu" is a login the hub does not know; both
  // must end at the saved feed.
  for (const std::string form : {"", "&username=inconnu"}) {
    Shown next = load_page();
    ASSERT_EQ(phone("token=" + next.token + form).status, 200);
    auto t = session(session_id_of(poll(next.token, next.cookie)));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ical_url, "https://feeds.test/saved.ics");
    EXPECT_EQ(seen.feed_user, "4711");
    EXPECT_EQ(t->asp_token, "");
    EXPECT_EQ(t->auth.cookies(), velk::session::parse_cookie_header(kPhoneCookie));
  }
}

TEST_F(PairTest, LocalModeServesOnlyThePage) {
  // The desktop router registers "/pair" and leaves the poll and the phone
  // route out. Its binding cookie goes over http on the loopback, without
  // Secure; the hosted one keeps it.
  const velk::context::Mode hosted_mode{state.local};
  auto hosted_page = pair::pair_page(state.cache, hosted_mode, Request{});
  const Response hosted = velk::fakes::run(io, std::move(hosted_page));
  // The cookie's 300 seconds match the time a token stays pending, so neither outlasts the other
  // while the page waits.
  EXPECT_THAT(std::string(hosted.header("set-cookie").value_or("")),
              ::testing::EndsWith("; Path=/api/pair; HttpOnly; Secure; SameSite=Strict; Max-Age=300"));
  // start copies this flag into the mode it binds, so it has to be set first.
  state.local = true;
  start(/*hosted=*/false);
  Answer page = call("GET", "/pair");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(std::string(page.raw.header("set-cookie").value_or("")),
              ::testing::EndsWith("; Path=/api/pair; HttpOnly; SameSite=Strict; Max-Age=300"));
  // The tokens here are well formed, so registered routes would answer 200 to the poll and 410 to
  // the phone; 404 can only mean that the rows are absent.
  EXPECT_EQ(call("GET", "/api/pair/poll?token=" + std::string(36, 'a')).status, 404);
  EXPECT_EQ(phone("token=" + std::string(36, 'a')).status, 404);
}

}  // namespace
