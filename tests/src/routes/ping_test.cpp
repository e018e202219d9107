/*
 * Sends real HTTP POSTs to the session ping route, served on a loopback port with the client on
 * the same io_context. SetUp wires an in-memory cache, a session store and a fake bridge into the
 * route; a test then stores a record under "sid", pings, and looks at the answer, the stored
 * record, the cache keys and the bridge's call count. Two clocks matter: clock_ drives the cache's
 * expiries and is moved by the tests, while now_ gives the session store its time and stays at
 * kNow.
 */
#include "src/routes/ping.hpp"
#include "src/app/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "src/support/log.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using velk::session::Lifetime;
using velk::session::SessionStore;
using velk::session::UserSession;
using velk::fakes::run;

constexpr std::uint64_t kNow = 1'700'000'000;

// Fixed values, so two records with the same created_at compare equal; "old" tells an untouched
// token from the bridge's "asp-1".
UserSession record(std::uint64_t created_at) {
  UserSession s;
  s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});
  s.asp_token = "old";
  s.user_id = "42";
  s.created_at = created_at;
  return s;
}

class Ping : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.cache = velk::cache::Cache::in_memory(clock_);
    // Built after the cache it is given; the route below then takes both from state_, so this
    // order must hold.
    state_.sessions = SessionStore(state_.cache, Lifetime{}, [this] { return now_.load(); });
    auto router = std::make_shared<velk::web::Router>();
    router->route("/api/session/ping", "POST",
                  velk::app::bind_to<&velk::routes::ping::api_session_ping>(
                      velk::routes::gates::Gate::session, state_.sessions,
                      velk::auth::bridge::Reviver{state_.sessions, state_.cache, bridge_.setup(), {}}, velk::context::Mode{state_.local}));
    auto app = std::make_shared<velk::web::App>();
    // Both lambdas hold the router by shared_ptr, which keeps it alive once SetUp has returned.
    app->body_limit = [router](std::string_view m, std::string_view p) { return router->body_limit(m, p); };
    app->handle = [router](velk::web::Request req) { return router->dispatch(std::move(req)); };
    // Port 0 lets the system pick a free port, so the URL has to come from bound->port.
    auto bound = velk::web::serve(io_, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    url_ = "http://127.0.0.1:" + std::to_string(bound->port) + "/api/session/ping";
  }

  // nullopt sends no Cookie header at all, which is not the same case as "velk_session=", a cookie
  // with an empty value.
  velk::http::Response ping(std::optional<std::string> cookie = "velk_session=sid") {
    velk::http::Request r;
    r.method = "POST";
    r.url = url_;
    if (cookie) r.headers.emplace_back("Cookie", *cookie);
    auto task = client_.send(std::move(r));
    auto out = run(io_, std::move(task));
    EXPECT_TRUE(out.ok());
    return std::move(*out);
  }
  void store(const std::string& id, const UserSession& s) { run(io_, state_.sessions.set(id, s)); }
  std::optional<UserSession> stored(const std::string& id = "sid") { return run(io_, state_.sessions.get(id)); }
  bool exists(const std::string& key) { return run(io_, state_.cache.exists(key)); }

  // Declared before the members built from it, so it is destroyed after them.
  asio::io_context io_;
  std::shared_ptr<velk::cache::mem::ManualClock> clock_ = std::make_shared<velk::cache::mem::ManualClock>();
  std::atomic<std::uint64_t> now_{kNow};
  velk::context::AppState state_ = velk::context::AppState::new_local(velk::context::config::Config::from_env([](std::string_view) {
    return std::optional<std::string>();
  }), io_, [](std::string_view) { return std::optional<std::string>(); });
  velk::fakes::CountingBridge bridge_;
  velk::http::Client client_{io_, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string url_;
};

TEST_F(Ping, WithoutASessionAnswers401AndCountsNothing) {
  // A live session exists, so each 401 below is due to the cookie sent and not to an empty store.
  store("sid", record(kNow));
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional<std::string>("velk_session=nope"),
        std::optional<std::string>("velk_session="), std::optional<std::string>("VELK_SESSION=sid")}) {
    const auto res = ping(cookie);
    EXPECT_EQ(res.status, 401) << cookie.value_or("(none)");
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.header("Set-Cookie"));
  }
  EXPECT_FALSE(exists("session:ping:nope"));
  EXPECT_FALSE(exists("session:ping:"));
  EXPECT_EQ(bridge_.calls, 0);
}

TEST_F(Ping, SixtyPingsAWindowThenTooManyUntilTheWindowEnds) {
  store("sid", record(kNow));
  // ASSERT stops at the first wrong answer and prints which ping it was.
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(ping().status, 204) << i;
  const auto refused = ping();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.header("Set-Cookie"));
  // The window is fixed by its first ping; refused pings do not move it.
  clock_->advance(3599s);
  EXPECT_EQ(ping().status, 429);
  // 3599 + 1 = 3600 s after the first ping, the window is over and counting starts afresh.
  clock_->advance(1s);
  EXPECT_EQ(ping().status, 204);
}

// A session lasts 604800 s in all and the cookie 86400 s at most: 604800 - 604000 leaves 800. With
// nothing left, the ping still succeeds but sends no cookie.
TEST_F(Ping, RenewsTheCookieForWhatIsLeftOfTheSession) {
  const struct {
    std::uint64_t created_at;
    std::optional<std::string> cookie;
  } cases[] = {
      {kNow, "velk_session=sid; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400"},
      {kNow - 604'000, "velk_session=sid; Path=/; HttpOnly; SameSite=Lax; Max-Age=800"},
      {0, "velk_session=sid; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400"},
      {kNow - 604'800, std::nullopt},
  };
  for (const auto& c : cases) {
    store("sid", record(c.created_at));
    const auto res = ping();
    EXPECT_EQ(res.status, 204) << c.created_at;
    EXPECT_EQ(res.body, "");
    if (c.cookie) {
      EXPECT_EQ(res.header("Set-Cookie"), *c.cookie) << c.created_at;
    } else {
      EXPECT_FALSE(res.header("Set-Cookie"));
    }
    // A zero created_at is replaced by the current time; any other start stays, or pings would
    // prolong the session without end.
    EXPECT_EQ(stored()->created_at, c.created_at == 0 ? kNow : c.created_at);
  }
}

TEST_F(Ping, SlidingPushesTheStoredExpiry) {
  store("sid", record(kNow - 604'000));  // 800 s left, never more
  clock_->advance(700s);
  EXPECT_EQ(ping().header("Set-Cookie"), "velk_session=sid; Path=/; HttpOnly; SameSite=Lax; Max-Age=800");
  // 700 + 799 = 1499 s after storing, beyond the first 800 s: the record is there only because the
  // ping wrote a new expiry.
  clock_->advance(799s);
  EXPECT_TRUE(stored().has_value());
}

TEST_F(Ping, KeepsTheIntranetAliveOncePer900Seconds) {
  store("sid", record(kNow));
  EXPECT_EQ(ping().status, 204);
  EXPECT_EQ(bridge_.calls, 1);
  EXPECT_THAT(bridge_.cookie_headers, ElementsAre("sso=k"));
  const UserSession after_first = *stored();
  EXPECT_EQ(after_first.asp_token, "asp-1");
  clock_->advance(10s);
  EXPECT_EQ(ping().status, 204);
  EXPECT_EQ(bridge_.calls, 1);
  // 10 + 891 = 901 s after the first keep-alive, just past the 900 s during which no other is
  // made.
  clock_->advance(891s);
  EXPECT_EQ(ping().status, 204);
  EXPECT_EQ(bridge_.calls, 2);
  // The second keep-alive started from the record the first one stored.
  EXPECT_EQ(bridge_.cookie_headers.back(), after_first.auth.cookie_header_str());
  EXPECT_EQ(stored()->asp_token, "asp-2");
}

TEST_F(Ping, ARefusedKeepAliveStillAnswersAndKeepsTheSession) {
  bridge_.failure = [](int) -> std::optional<velk::context::models::ApiError> { return velk::context::models::ApiError::session_lost(); };
  store("sid", record(kNow));
  velk::support::log::Capture capture;
  const auto res = ping();
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.header("Set-Cookie"), "velk_session=sid; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400");
  EXPECT_EQ(bridge_.calls, 1);
  // Equal to a fresh record, so the token is still "old": a refused keep-alive writes nothing of
  // its own into the session.
  EXPECT_EQ(stored(), record(kNow));
  // The loop skips other messages, so without this flag a log line that never came would go
  // unnoticed.
  bool logged = false;
  for (const auto& e : capture.events()) {
    if (e.message != "ping: VAZU n'a pas voulu refaire le pont") continue;
    logged = true;
    EXPECT_EQ(e.level, velk::support::log::Level::Debug);
    EXPECT_EQ(e.fields, (velk::support::log::Fields{{"error", "VAZU session lost"}}));
  }
  EXPECT_TRUE(logged);
  // The marker holds whatever the outcome.
  EXPECT_TRUE(exists("session:passtouch:sid"));
}

}  // namespace
