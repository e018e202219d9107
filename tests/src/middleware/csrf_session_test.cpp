// The session-backed parts of the cross-site guard and of the stack, on the
// real session store over the in-memory cache.
#include <gtest/gtest.h>

#include "src/context/app_state.hpp"
#include "src/middleware/csrf.hpp"
#include "src/http/client.hpp"
#include "src/middleware/middleware.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using velk::session::SessionStore;
using velk::session::UserSession;
using velk::fakes::run;

// Builds a session in which only the CSRF token varies; an empty one stands for a session that has
// not been given a token yet. The user id "42" is also the key under which the stack test looks up
// traffic.
UserSession record(std::string csrf_token) {
  UserSession s;
  s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  s.asp_token = "asp";
  s.user_id = "42";
  s.group_id = "7";
  s.csrf_token = std::move(csrf_token);
  return s;
}

// The store is built from the cache, and members are initialised in declaration order, so the
// cache has to stay above it.
struct SessionGuardTest : ::testing::Test {
  asio::io_context io;
  velk::cache::Cache cache = velk::cache::Cache::in_memory();
  SessionStore store{cache, velk::session::Lifetime{}};

  // Runs the write to its end before returning, so whatever the test does next finds the session
  // stored.
  void put(std::string id, UserSession s) { run(io, store.set(std::move(id), std::move(s))); }
  static velk::web::Headers cookie(std::string id) { return {{"Cookie", "velk_session=" + id}}; }
};

TEST_F(SessionGuardTest, CookieNamesTheStoredSession) {
  put("sid-1", record("T"));
  auto found = run(io, velk::context::get_user_session(cookie("sid-1"), store));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_id, "42");
  // An id the store does not know, an empty id and a missing Cookie header all come out the same
  // way: no session.
  EXPECT_FALSE(run(io, velk::context::get_user_session(cookie("sid-2"), store)));
  EXPECT_FALSE(run(io, velk::context::get_user_session(cookie(""), store)));
  EXPECT_FALSE(run(io, velk::context::get_user_session({}, store)));
}

TEST_F(SessionGuardTest, PagesGiveASessionItsTokenOnce) {
  put("sid-1", record(""));
  const std::string first = run(io, velk::middleware::csrf::page_token(store, cookie("sid-1")));
  // 22 characters is what 16 bytes take in unpadded base64: 128 bits at 6 a character, rounded up.
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(run(io, store.get("sid-1"))->csrf_token, first);
  EXPECT_EQ(run(io, velk::middleware::csrf::page_token(store, cookie("sid-1"))), first);

  // A page rendered from a record read before the token was stored makes
  // its own; the page carries whatever the store holds afterwards.
  const std::string second = run(io, velk::middleware::csrf::token_for(store, "sid-1", record("")));
  EXPECT_NE(second, first);
  EXPECT_EQ(run(io, store.get("sid-1"))->csrf_token, second);
  // A token already in the record passed in is returned as it is, even though the store holds a
  // different one for this session.
  EXPECT_EQ(run(io, velk::middleware::csrf::token_for(store, "sid-1", record("mine"))), "mine");
  // Nothing stored under the id: the new token, which the store does not hold.
  EXPECT_EQ(run(io, velk::middleware::csrf::token_for(store, "gone", record(""))).size(), 22u);
  // Asking for a token must not bring a session into being under an id that has none.
  EXPECT_FALSE(run(io, store.get("gone")));

  // Without a session there is nothing to tie a token to, so the page gets an empty one.
  EXPECT_EQ(run(io, velk::middleware::csrf::page_token(store, {})), "");
  EXPECT_EQ(run(io, velk::middleware::csrf::page_token(store, cookie("unknown"))), "");
}

asio::awaitable<velk::web::Response> seen_lanes(velk::web::Request request);
// The handler is a plain function with no captures, so the test passes it the counter to read, and
// gets the result back, through these two globals. The pointer does not own its target and must be
// set before the first request, since the handler dereferences it unchecked.
velk::context::pass_priority::PassPriority* lanes = nullptr;
std::uint32_t in_flight = 0;
asio::awaitable<velk::web::Response> seen_lanes(velk::web::Request) {
  // Read while the request is still being handled, so the count includes this very request. No
  // entry for the user counts as 0.
  auto traffic = lanes->traffic("42");
  in_flight = traffic ? traffic->in_flight : 0;
  co_return velk::web::text(200, "ok");
}

TEST_F(SessionGuardTest, StackOnTheStateAndTheStore) {
  auto state = velk::context::AppState::new_local(velk::context::config::Config{}, io,
                                         [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  lanes = &state.priority;
  put("sid-1", record("q83vEjRWeJq8BCdFZ4mrzQ"));
  auto router = std::make_shared<velk::web::Router>();
  router->route("/api/notes", "POST", seen_lanes);
  auto app = std::make_shared<velk::web::App>();
  // Both lambdas hold the router by shared pointer, which keeps it alive as long as the app that
  // calls it.
  app->body_limit = [router](std::string_view m, std::string_view p) { return router->body_limit(m, p); };
  app->handle = velk::middleware::stack([router](velk::web::Request r) { return router->dispatch(std::move(r)); },
                                        velk::middleware::settings_for(state, store));
  // Port 0 lets the system choose a free port; the requests below take the real one from the
  // result.
  auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
  ASSERT_TRUE(bound);
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};
  auto post = [&](std::string csrf) {
    velk::http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(bound->port) + "/api/notes";
    r.body = "";
    // The cookie names the stored session, and x-csrf-token has to match the token in that
    // session's record; only this last header differs between the two posts.
    r.headers = {{"x-velk-local", *state.local_token}, {"cookie", "velk_session=sid-1"}, {"x-csrf-token", csrf}};
    auto task = client.send(std::move(r));
    return run(io, std::move(task))->status;
  };
  EXPECT_EQ(post("q83vEjRWeJq8BCdFZ4mrzQ"), 200);
  EXPECT_EQ(in_flight, 1u);
  // The count is given back once the request is answered, while the user's entry itself remains.
  EXPECT_EQ(state.priority.traffic("42")->in_flight, 0u);
  // The last character differs only in bits that 16 bytes leave unused (Q is 010000, R is 010001),
  // so a lenient base64 decoder would give equal bytes for both. The token must be refused all the
  // same.
  EXPECT_EQ(post("q83vEjRWeJq8BCdFZ4mrzR"), 403);
  lanes = nullptr;
}

}  // namespace
