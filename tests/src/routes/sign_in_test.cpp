/*
 * Drives the login-stream, handoff and logout routes over a loopback HTTP server, with a fake
 * server playing the sign-on and intranet hosts. A login posts credentials and reads back a stream
 * of progress frames; the last one carries either an error or a one-use token. The cache maps that
 * token to a session id, and the handoff route trades it for the session cookie. Client and server
 * share one io_context, so requests make progress only while a test runs that loop. Tests look
 * into the app state directly to compare what was stored with what was answered. The closing tests
 * call the bridge form, cookie and login address helpers without a server.
 */
#include "src/routes/sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>

#include "core/ascii.hpp"
#include "src/app/services.hpp"
#include "src/app/wiring.hpp"
#include "src/session/persistence.hpp"
#include "src/support/log.hpp"
#include "src/modules/bridge.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/support/random_id.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "src/support/blocking.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/intranet.hpp"
#include "tests/fakes/key_provider.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/school.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace routes = velk::routes::sign_in;
using velk::routes::gates::Gate;
using velk::fakes::FakeIntranet;
using velk::fakes::FakeSchool;
using velk::session::UserSession;

// A response flattened for assertions; status 0 means that no response arrived. Header names match
// without regard to case and the first match wins. An absent header gives an empty string, the
// same as an empty one, so comparing with "" cannot tell the two apart.
struct Answer {
  int status = 0;
  std::string body;
  velk::http::Headers headers;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (velk_core::ascii::iequals(k, name)) return v;
    }
    return {};
  }
};

// Cuts a stream body into frames at each blank line, dropping the separators. For "data:
// a\n\ndata: b\n\n" the cuts fall at 7 and 16, and `at` ends at 18, the full size. A last frame
// without its blank line leaves `at` short and fails the check. An empty body gives no frames and
// passes.
std::vector<std::string> frames_of(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    out.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  EXPECT_EQ(at, body.size()) << "trailing bytes in the stream";
  return out;
}

// Member order matters: `io` comes first so that it outlives the client and the state built on it,
// and `fake` comes before the school and the intranet that are constructed from it.
struct LoginTest : ::testing::Test {
  // The sealed copy is written on the blocking-work pool: its tasks let go
  // of the loop before the loop goes.
  ~LoginTest() override { velk::support::blocking::drain(); }
  asio::io_context io;
  velk::fakes::FakeServer fake;
  FakeSchool school{fake, std::string(VELK_FIXTURES) + "/sso"};
  FakeIntranet intranet{fake};
  velk::testing::TempDir temp;
  velk::support::log::Capture capture;
  std::optional<velk::context::AppState> state;
  std::shared_ptr<velk::web::Router> router = std::make_shared<velk::web::Router>();
  // Redirects are not followed, so that tests can read the 303 itself with its Location and
  // Set-Cookie headers.
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string base;
  // The stub services set up in SetUp write here: how often the hub refresh ran, the user id it
  // was given, and the cookies handed to the Moodle call.
  std::atomic<int> hub_calls{0};
  std::string hub_user;
  std::string moodle_cookie;

  // Builds the app state, swaps in the fakes, binds the routes and starts the server. The swaps on
  // `state` have to come before it is copied for the wiring.
  void SetUp() override {
    velk::context::config::Config config;
    config.pass_url = intranet.pass_base();
    config.addresses.pass_base = intranet.pass_base();
    config.addresses.hub_base = intranet.hub_base();
    // The lookup function finds no value for whatever name it is asked, so the machine's
    // environment cannot change the outcome.
    state.emplace(velk::context::AppState::new_local(config, io, [](std::string_view) { return std::optional<std::string>{}; }));
    state->http = velk::http::Client(io, fake.client_options(velk::context::general_client_options()));
    // Sealed copies go to this test's own temporary directory, which lets sealed_files() count
    // exactly what the test caused to be written.
    state->sessions = std::move(state->sessions)
                          .with_persistence(temp.path(), std::make_shared<velk::fakes::FakeKeyProvider>());

    // Copied only after the HTTP client and session store were replaced; an earlier copy would
    // still carry the originals. The tests read `state` while the routes work from this copy, so
    // both have to reach the same cache and sessions.
    const velk::context::AppState s = *state;
    routes::LoginServices services = velk::app::wiring::login_services(s, fake.client_options());
    services.sso_hosts = {FakeSchool::kCasHost, FakeSchool::kIdpHost};
    services.transport = fake.client_options();
    // Gives a token only for the fixture's password, so a token in the session record also proves
    // that the password reached this call unchanged. The captured `this` lives in the closure, not
    // in the coroutine frame, so the closure has to outlive each call it starts.
    services.moodle_token = [this](const std::string&, const std::string& password,
                                   const std::string& cookies) -> asio::awaitable<std::string> {
      moodle_cookie = cookies;
      co_return password == school.password ? "moodle-token-1" : "";
    };
    // Answers with one fixed course and its credits, which the first test then looks for in the
    // stored record.
    services.hub_refresh = [this](const std::string&, const std::string&,
                                  const std::string& user_id) -> asio::awaitable<std::map<std::string, double>> {
      ++hub_calls;
      hub_user = user_id;
      co_return std::map<std::string, double>{{"INF110", 6.0}};
    };
    velk::auth::login::Steps steps = velk::app::wiring::sign_in_steps(s, fake.client_options());
    const velk::context::Mode mode{s.local};
    router->route("/auth/login-stream", "POST",
                  velk::app::bind_to<&routes::login_stream>(Gate::none, services, steps, mode));
    router->route("/auth/handoff", "GET", velk::app::bind_to<&routes::handoff>(Gate::none, services, mode));
    router->route("/auth/logout", "GET",
                  velk::app::bind_to<&routes::logout>(Gate::none, velk::app::wiring::sign_out(s), mode));
    auto app = std::make_shared<velk::web::App>();
    // Both handlers capture their own shared pointer to the router, so it stays alive as long as
    // the app can call them.
    app->body_limit = [r = router](std::string_view m, std::string_view p) { return r->body_limit(m, p); };
    app->handle = [r = router](velk::web::Request req) { return r->dispatch(std::move(req)); };
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the base address
    // is built from the port actually bound.
    auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  // Takes a path in `r.url` and puts the server's base address in front, so callers must not pass
  // a full address. A transport failure is recorded as a test failure and comes back as status 0.
  Answer call(velk::http::Request r) {
    r.url = base + r.url;
    auto task = client.send(std::move(r));
    auto out = velk::fakes::run(io, std::move(task));
    if (!out) {
      ADD_FAILURE() << out.error().message;
      return {};
    }
    return {out->status, out->body, out->headers};
  }
  // The form is a list of pairs rather than a map, which keeps order and lets a test send the same
  // field twice.
  Answer post_login(std::vector<std::pair<std::string, std::string>> form) {
    velk::http::Request r;
    r.method = "POST";
    r.url = "/auth/login-stream";
    r.headers.emplace_back("Accept", "text/event-stream");
    r.form = std::move(form);
    return call(std::move(r));
  }
  Answer login() { return post_login({{"username", school.username}, {"password", school.password}}); }
  Answer get(std::string path, velk::http::Headers headers = {}) {
    velk::http::Request r;
    r.url = std::move(path);
    r.headers = std::move(headers);
    return call(std::move(r));
  }

  template <class T>
  T await(asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
  // Reads the cache entry behind a token without using the token up, so a test can learn the
  // session id first and still perform the handoff afterwards.
  std::optional<std::string> session_id_for(const std::string& handoff_token) {
    return await(state->cache.get<std::string>("handoff:" + handoff_token));
  }
  std::optional<UserSession> session(const std::string& id) { return await(state->sessions.get(id)); }
  std::size_t sealed_files() const { return state->sessions.persistence()->sealed_files().size(); }

  // The token of a successful stream, after checking its exact frames.
  std::string done_token(const Answer& a) {
    EXPECT_EQ(a.status, 200);
    const auto frames = frames_of(a.body);
    EXPECT_EQ(frames.size(), 6u) << a.body;
    // The count check above does not stop the function, so this return keeps the indexing below
    // within bounds. Callers then get an empty token.
    if (frames.size() != 6) return {};
    const std::vector<std::string> steps{"data: 1:Authentification CAS...", "data: 2:Chargement du profil...",
                                         "data: 3:Initialisation agenda...", "data: 4:Chargement iCal + Moodle...",
                                         "data: 5:Finalisation..."};
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(frames[i], steps[i]);
    EXPECT_TRUE(frames[5].starts_with("data: done:")) << frames[5];
    // "data: done:" is 11 characters long, so the rest of the frame is the token, expected to be a
    // 36-character UUID.
    std::string token = frames[5].substr(11);
    EXPECT_EQ(token.size(), 36u);
    return token;
  }
  std::string last_frame(const Answer& a) {
    const auto frames = frames_of(a.body);
    return frames.empty() ? "" : frames.back();
  }
};

TEST_F(LoginTest, StreamedLoginHandsOverASealedSessionOnce) {
  const Answer a = login();
  EXPECT_EQ(a.header("content-type"), "text/event-stream");
  EXPECT_EQ(a.header("cache-control"), "no-cache");
  EXPECT_EQ(a.header("content-encoding"), "");
  const std::string token = done_token(a);
  // Has to be read before the handoff below, which removes the token's entry.
  const auto id = session_id_for(token);
  ASSERT_TRUE(id);

  const auto record = session(*id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "12345");
  EXPECT_EQ(record->group_id, "678");
  EXPECT_EQ(record->username, school.username);
  EXPECT_EQ(record->asp_token, FakeIntranet::kAspToken);
  EXPECT_EQ(record->auth.cookies().at("ASPSESSIONIDQQ"), "asp-cookie-3");
  EXPECT_EQ(record->auth.cookies().at(".ASPXAUTH"), "aspx-auth-secret");
  EXPECT_NE(record->auth.cookie_header_str().find("ASPSESSIONIDQQ=asp-cookie-3"), std::string::npos);
  EXPECT_EQ(record->ical_url, intranet.calendar_address);
  EXPECT_EQ(record->moodle_token, "moodle-token-1");
  EXPECT_EQ(record->csrf_token.size(), 22u);
  EXPECT_EQ(record->display_name, "");
  EXPECT_GT(record->created_at, 0u);
  // Moodle got the cookies after the bridge; the hub the canonical user id.
  EXPECT_NE(moodle_cookie.find("ASPSESSIONIDQQ"), std::string::npos);
  EXPECT_EQ(hub_calls.load(), 1);
  EXPECT_EQ(hub_user, "12345");
  // The hub's credits are part of the record, and so of its sealed copy.
  EXPECT_EQ(record->hub_ects, (std::map<std::string, double>{{"INF110", 6.0}}));
  EXPECT_EQ(sealed_files(), 1u);
  const auto hub = fake.requests_to(FakeIntranet::kHubHost, FakeIntranet::kLocationPath);
  ASSERT_EQ(hub.size(), 1u);
  // The username was sent without a domain; the hub is asked with the full student address.
  EXPECT_EQ(hub[0].form, (velk::fakes::Pairs{{"login", "jdupont@etu.ecole.example"}}));

  const Answer first = get("/auth/handoff?t=" + token);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.header("location"), "/planning");
  EXPECT_EQ(first.header("set-cookie"),
            "velk_session=" + *id + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400");
  // The same token a second time finds nothing, because the first handoff consumed it.
  const Answer second = get("/auth/handoff?t=" + token);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, "Session expirée, reconnecte-toi.");

  // Neither the password nor the ASP token may reach the log, whether in a message or in a field.
  // The fields are joined to the message so that one search covers both.
  for (const auto& e : capture.events()) {
    std::string all = e.message;
    for (const auto& [k, v] : e.fields) all += " " + v;
    EXPECT_EQ(all.find(school.password), std::string::npos) << all;
    EXPECT_EQ(all.find(FakeIntranet::kAspToken), std::string::npos) << all;
  }
}

TEST_F(LoginTest, RefusalsCountTowardTheLimitButBadBodiesDoNot) {
  velk::http::Request json;
  json.method = "POST";
  json.url = "/auth/login-stream";
  json.body = "{\"username\":\"a\"}";
  json.content_type = "application/json";
  // Three malformed requests: wrong content type, missing password, repeated password. They must
  // not use up attempts, or the count of ten below would be reached too early.
  EXPECT_EQ(call(std::move(json)).status, 415);
  EXPECT_EQ(post_login({{"username", "a"}}).status, 422);
  EXPECT_EQ(post_login({{"username", "a"}, {"password", "b"}, {"password", "c"}}).status, 422);

  // "é" takes two bytes in UTF-8, so 64 of them make 128 bytes, the same size as the longest
  // accepted ASCII username below.
  const std::string two_byte_64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string username, password;
    int status;
    std::string body;
  };
  // Ten cases, each counted as an attempt: seven are refused with 400 and three reach the sign-on.
  // Adding or removing one shifts the limit check at the end. The first pairs an empty username
  // with an overlong password, which shows that the missing-field check runs before the length
  // check. The pair c2 85 is the control character U+0085 in UTF-8.
  const std::vector<Case> cases{
      {"", std::string(300, 'p'), 400, "Missing credentials"},
      {"a", "", 400, "Missing credentials"},
      {std::string(129, 'a'), "p", 400, "Credentials too long"},
      {"a", std::string(257, 'p'), 400, "Credentials too long"},
      {"jean\tdupont", "p", 400, "Invalid username"},
      {"jean\x7f", "p", 400, "Invalid username"},
      {"jean\xc2\x85", "p", 400, "Invalid username"},
      // These pass the checks; the sign-on then refuses them.
      {std::string(128, 'a'), std::string(256, 'p'), 200, ""},
      {two_byte_64, "p", 200, ""},
      {"jean dupont", "p", 200, ""},
  };
  for (const auto& c : cases) {
    const Answer a = post_login({{"username", c.username}, {"password", c.password}});
    EXPECT_EQ(a.status, c.status) << c.username.size() << " " << c.body;
    if (c.status == 400) {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
    } else {
      // The stream answers 200 even when the sign-on refuses, so the refusal shows only in the
      // last frame.
      EXPECT_EQ(last_frame(a), "data: error:Identifiants incorrects ou service indisponible.");
    }
  }
  EXPECT_TRUE(capture.lines().size() > 0);
  // Ten counted so far: the eleventh is refused even with good credentials.
  const Answer limited = login();
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "Trop de tentatives. Réessaie dans une minute.");
  bool warned = false;
  // The logged count includes the refused attempt itself: ten cases plus this login make 11.
  for (const auto& l : capture.lines()) warned = warned || l == "WARN Rate limit hit for login from ip=127.0.0.1 (count=11)";
  EXPECT_TRUE(warned);
}

TEST_F(LoginTest, BridgeFailuresStillSignInWithoutAnAspToken) {
  struct Case {
    FakeIntranet::Bridge bridge;
    int hand_over_status;
  };
  // The first three cases break the bridge in different ways with a good hand-over status; the
  // last keeps the form but answers the hand-over with 503.
  for (const Case c : {Case{FakeIntranet::Bridge::NoForm, 200}, Case{FakeIntranet::Bridge::LostBody, 200},
                       Case{FakeIntranet::Bridge::LostRedirect, 200}, Case{FakeIntranet::Bridge::Form, 503}}) {
    intranet.bridge = c.bridge;
    intranet.hand_over_status = c.hand_over_status;
    // done_token also checks the five progress frames, so a failed bridge must leave the visible
    // stream unchanged.
    const std::string token = done_token(login());
    const auto record = session(session_id_for(token).value_or(""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->asp_token, "");
    // The sign-on cookies survive, but the ASPSESSIONID cookie of a successful bridge is absent.
    EXPECT_EQ(record->auth.cookies(),
              (velk::session::CookieMap{{"ASP.NET_SessionId", "acs-sid-2"}, {".ASPXAUTH", "aspx-auth-secret"}}));
  }
  std::size_t warnings = 0;
  // Adds one for each matching line; the four logins must give exactly one warning each.
  for (const auto& l : capture.lines()) warnings += l.starts_with("WARN Failed to init ASP bridge: ");
  EXPECT_EQ(warnings, 4u);
}

TEST_F(LoginTest, SignOnOrProfileFailureEndsWithItsErrorAndStoresNothing) {
  struct Case {
    std::string password, script, last;
  };
  const std::string ok = intranet.context_script;
  // The first case fails at the sign-on. The other three sign in with the right password and fail
  // on the profile script: unquoted ids, no semicolon after the last value, and a space before the
  // equals sign.
  const std::vector<Case> cases{
      {"wrong", ok, "data: error:Identifiants incorrects ou service indisponible."},
      {school.password, "Op.CurrentUserId=0;Op.CurrentGroupId=1;", "data: error:Impossible de charger le profil."},
      {school.password, "Op.CurrentUserId='12';Op.CurrentGroupId='3'", "data: error:Impossible de charger le profil."},
      {school.password, "Op.CurrentUserId ='12';Op.CurrentGroupId='3';", "data: error:Impossible de charger le profil."},
  };
  for (const auto& c : cases) {
    intranet.context_script = c.script;
    const Answer a = post_login({{"username", school.username}, {"password", c.password}});
    EXPECT_EQ(last_frame(a), c.last) << c.script;
  }
  EXPECT_EQ(sealed_files(), 0u);
}

TEST_F(LoginTest, UnusableHubAnswerFallsBackToTheRememberedFeed) {
  // With no feed remembered yet for this user, each unusable answer leaves the calendar address
  // empty, yet the login still completes.
  for (auto mode : {FakeIntranet::Hub::Empty, FakeIntranet::Hub::Number, FakeIntranet::Hub::NotJson}) {
    intranet.hub = mode;
    const auto without = session(session_id_for(done_token(login())).value_or(""));
    ASSERT_TRUE(without);
    EXPECT_EQ(without->ical_url, "");
  }
  // The hub is still in the last mode of the loop, NotJson, so the address found by the next login
  // can only come from this cache entry.
  await(state->cache.set("ical_feed:12345", std::string("https://feeds.example/me.ics"), 3600));
  const auto with = session(session_id_for(done_token(login())).value_or(""));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->ical_url, "https://feeds.example/me.ics");
}

TEST_F(LoginTest, LoginRearmsOnlyALiveFeedToken) {
  auto& cache = state->cache;
  // Three entries describe one feed token: user to token, token to its snapshot, and a mark that
  // the feed is dead. The login must replace "old" with a fresh snapshot and drop the mark.
  await(cache.set("ical_user:12345", std::string("feedtok"), 100));
  await(cache.set("ical_token:feedtok", std::string("old"), 100));
  await(cache.set("ical:dead:feedtok", true, 100));
  const auto id = session_id_for(done_token(login()));
  ASSERT_TRUE(id);
  EXPECT_FALSE(await(cache.exists("ical:dead:feedtok")));
  const auto snapshot = await(cache.get<velk::modules::ical::FeedTokenSnapshot>("ical_token:feedtok"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->asp_token, FakeIntranet::kAspToken);
  EXPECT_EQ(snapshot->user_id, "12345");
  EXPECT_EQ(snapshot->group_id, "678");
  // Checks the stored text itself: a JSON object whose first key is asp_token.
  const auto raw = await(cache.get_raw("ical_token:feedtok"));
  EXPECT_TRUE(raw && raw->starts_with("{\"asp_token\":")) << raw.value_or("");

  // A token whose entry expired is not brought back.
  await(cache.set("ical_user:12345", std::string("gone"), 100));
  await(cache.set("ical:dead:gone", true, 100));
  // The returned token is not needed, but the call still checks that the login ran to its end
  // before the cache is inspected.
  done_token(login());
  EXPECT_FALSE(await(cache.exists("ical_token:gone")));
  EXPECT_TRUE(await(cache.exists("ical:dead:gone")));
}

TEST_F(LoginTest, HandoffTokenShapesAndSingleUse) {
  // One character too short, one too long, and the right length of 36 with a last character that
  // is not a hex digit.
  for (const std::string& t : {std::string(35, 'a'), std::string(37, 'a'), std::string(35, 'a') + "g"}) {
    const Answer a = get("/auth/handoff?t=" + t);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Invalid handoff token");
  }
  // A missing parameter and a repeated one are both refused as malformed.
  EXPECT_EQ(get("/auth/handoff").status, 400);
  EXPECT_EQ(get("/auth/handoff?t=a&t=b").status, 400);

  // Uppercase hex counts as well formed: the answer is that of an unknown token, not that of an
  // invalid one.
  const std::string upper = "ABCDEF01-2345-4789-8BCD-EF0123456789";
  EXPECT_EQ(get("/auth/handoff?t=" + upper).body, "Session expirée, reconnecte-toi.");

  // A valid token that points to a session which does not exist. The second request gets the
  // expired message, so the token is used up even when the session lookup fails.
  const std::string orphan = velk::support::random_id::new_uuid();
  await(state->cache.set("handoff:" + orphan, std::string("no-such-session"), 60));
  const Answer missing = get("/auth/handoff?t=" + orphan);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, "Session introuvable.");
  EXPECT_EQ(get("/auth/handoff?t=" + orphan).body, "Session expirée, reconnecte-toi.");
}

TEST_F(LoginTest, HandoffCookieLastsWhatIsLeftOfTheSession) {
  UserSession old;
  old.user_id = "1";
  // 700,000 seconds is a little over eight days, by which time the session's lifetime is used up;
  // a fresh login gets a Max-Age of 86400 instead.
  old.created_at = velk::session::unix_now() - 700'000;
  await(state->sessions.set("worn", old));
  const std::string t = velk::support::random_id::new_uuid();
  await(state->cache.set("handoff:" + t, std::string("worn"), 60));
  const Answer a = get("/auth/handoff?t=" + t);
  // Stored for at least a second, but nothing is left of its lifetime.
  EXPECT_EQ(a.status, 303);
  EXPECT_TRUE(a.header("set-cookie").ends_with("; Max-Age=0")) << a.header("set-cookie");
}

TEST_F(LoginTest, LogoutForgetsSessionSealedFileAndGrades) {
  const std::string token = done_token(login());
  const std::string id = session_id_for(token).value_or("");
  // Two entries for the same user, to show how far logout reaches: the grades report must go,
  // while the calendar feed entry must stay.
  await(state->cache.set("grades:report:12345", std::string("{}"), 600));
  await(state->cache.set("ical_user:12345", std::string("keep"), 600));
  ASSERT_EQ(sealed_files(), 1u);

  // Another cookie comes first, so the route has to pick the session out of a list.
  const Answer a = get("/auth/logout", {{"Cookie", "a=1; velk_session=" + id}});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), "/");
  EXPECT_EQ(a.header("set-cookie"), "velk_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_FALSE(session(id));
  EXPECT_EQ(sealed_files(), 0u);
  EXPECT_FALSE(await(state->cache.exists("grades:report:12345")));
  EXPECT_TRUE(await(state->cache.exists("ical_user:12345")));

  // Without a session cookie, logout still redirects and sends the cookie that clears the
  // browser's copy.
  const Answer bare = get("/auth/logout");
  EXPECT_EQ(bare.status, 303);
  EXPECT_EQ(bare.header("set-cookie"), "velk_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

// Polls `done` every 20 ms and gives false once `limit` has passed. The condition is tested before
// the clock, so one that already holds succeeds at once. Waiting on a timer rather than sleeping
// hands control back to the loop, where the login being waited for still has work to do. `done` is
// taken by value so that it lives in the coroutine frame.
asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

TEST_F(LoginTest, AbandonedStreamStillStoresTheSession) {
  velk::http::Request r;
  r.method = "POST";
  // Sent directly instead of through call(), which would record the expected transport error as a
  // test failure.
  r.url = base + "/auth/login-stream";
  r.form = {{"username", school.username}, {"password", school.password}};
  // The first frame is 33 bytes with its blank line, so the cap is passed before that frame is
  // complete and the client gives up with an error.
  r.body_cap = 20;  // the page goes away after the first frame
  auto task = client.send(std::move(r));
  auto out = velk::fakes::run(io, std::move(task));
  EXPECT_FALSE(out);
  // The login must carry on without its reader: first the sealed file appears, then the hub
  // refresh is seen to have run once.
  EXPECT_TRUE(await(wait_until([this] { return sealed_files() == 1; }, 20s)));
  EXPECT_TRUE(await(wait_until([this] { return hub_calls.load() == 1; }, 5s)));
}

TEST(BridgeForm, ReadsTargetFieldsAndToken) {
  namespace agenda = velk::modules::agenda;
  const std::string base = "https://vazu.test";
  EXPECT_EQ(agenda::parse_bridge_form("<p>rien</p>", base).error().display(),
            "Service error: No form found in bridge page");
  // A form without an action gets the default bridge address, and an input without a value is kept
  // as an empty string.
  auto bare = agenda::parse_bridge_form("<form><input name=a></form>", base);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->action, "https://vazu.test/commun/aspxtoasp.asp");
  EXPECT_EQ(bare->token, "");
  EXPECT_EQ(bare->fields, (std::vector<std::pair<std::string, std::string>>{{"a", ""}}));

  // Only the first form is read, and an input without a name is skipped. A repeated name keeps its
  // first position but takes its last value: token goes from t1 to t2 and k from 1 to 2.
  auto full = agenda::parse_bridge_form(
      "<form action=\"x.asp\"><input name=token value=t1><input value=nameless><input name=k value=1>"
      "<input name=token value=t2><input name=k value=2></form><form action=\"https://other\"></form>",
      base);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->action, "https://vazu.testx.asp");
  EXPECT_EQ(full->token, "t2");
  EXPECT_EQ(full->fields, (std::vector<std::pair<std::string, std::string>>{{"token", "t2"}, {"k", "2"}}));
  EXPECT_EQ(agenda::parse_bridge_form("<form action=\"https://a.test/p\"></form>", base)->action, "https://a.test/p");
  EXPECT_EQ(agenda::parse_bridge_form("<form action=\"htt\"></form>", base)->action, "https://vazu.testhtt");
}

TEST(BridgeForm, JarCookiesSplitsTheHeader) {
  velk::http::CookieJar jar;
  // An empty jar gives no map at all, rather than an empty one.
  EXPECT_FALSE(velk::modules::agenda::jar_cookies(jar, "https://vazu.test"));
  jar.seed("https://vazu.test", "a=1");
  // The name ends at the first equals sign and the spaces around the value are trimmed, so "b= x=y
  // " becomes b with the value "x=y".
  jar.seed("https://vazu.test", "b= x=y ");
  const auto map = velk::modules::agenda::jar_cookies(jar, "https://vazu.test");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (velk::session::CookieMap{{"a", "1"}, {"b", "x=y"}}));
}

// Blanks around the name are trimmed first. The domain is added only when there is no address yet,
// an existing address keeps its case, and input of nothing but blanks stays empty instead of
// turning into a bare domain.
TEST(LoginEmail, AddsTheStudentDomain) {
  using velk::modules::ical::login_email;
  EXPECT_EQ(login_email("  jdupont "), "jdupont@etu.ecole.example");
  EXPECT_EQ(login_email("J.Dupont@Other.org"), "J.Dupont@Other.org");
  EXPECT_EQ(login_email(" \t"), "");
}

}  // namespace
