/*
 * Checks how a lost classic-ASP session is rebuilt through a fake bridge and how the read that
 * found it lost is tried again. Each test starts from a stored record with the token "old".
 * revive_bridge uses a lock in the cache so that reads of one session share a hand-over, then
 * stores the renewed record; call_with_bridge_retry puts a read around it, and with_bridge_retry
 * turns failures into the answer a route gives. Everything runs on one loop, so concurrent reads
 * are coroutines that take turns.
 */
#include "src/auth/bridge_revival.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <memory>

#include "src/support/log.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using velk::session::AuthSession;
using velk::session::AuthSessionInner;
using velk::session::CookieMap;
using velk::auth::bridge::BridgeCall;
using velk::auth::bridge::BridgeFailure;
using velk::auth::bridge::Retried;
using velk::auth::bridge::Reviver;
using velk::session::Lifetime;
using velk::session::SessionStore;
using velk::session::UserSession;
using velk::fakes::run;
using velk::context::models::ApiError;
using velk_core::Result;

// A classic-ASP read: refused while the record carries the stale token.
asio::awaitable<Result<std::string, ApiError>> agenda(UserSession s) {
  // "old" is the token stale() sets. Any other is accepted and named in the answer, which lets a
  // test see which record the second read was given.
  if (s.asp_token == "old") co_return velk_core::err(ApiError::session_lost());
  co_return "week of " + s.asp_token;
}

// A read answering from a script, one outcome per call.
struct ScriptedCall {
  // Shared, because the callable made by call() and the coroutines it starts work on the same
  // script and list, and the test looks at both afterwards.
  std::shared_ptr<std::deque<Result<std::string, ApiError>>> script;
  std::shared_ptr<std::vector<std::string>> tokens = std::make_shared<std::vector<std::string>>();

  // The lambda holds its own pointers and does not refer to this object. The coroutine is a
  // separate static function taking its arguments by value, so they live in its frame; captures of
  // a coroutine lambda would be gone once the lambda was.
  BridgeCall<std::string> call() const {
    return [script = script, tokens = tokens](UserSession s) { return next(script, tokens, std::move(s)); };
  }
  static asio::awaitable<Result<std::string, ApiError>> next(
      std::shared_ptr<std::deque<Result<std::string, ApiError>>> script,
      std::shared_ptr<std::vector<std::string>> tokens, UserSession s) {
    // Noted before the outcome is known, so refused calls are listed too. The script must hold an
    // outcome for each call, since front() of an empty deque is undefined.
    tokens->push_back(s.asp_token);
    auto out = script->front();
    script->pop_front();
    co_return out;
  }
};

// Fills the fields a rebuild must leave alone as well, so a lost one shows up when whole records
// are compared. The cookie header is derived from the map, not written by hand.
UserSession stale() {
  UserSession s;
  s.auth = AuthSession(AuthSessionInner{{{"ASPSESSIONID", "dead"}, {"sso", "k"}}, "", "https://vazu.test"});
  AuthSessionInner& inner = s.auth.make_mut();
  inner.update_cookie_header();
  s.asp_token = "old";
  s.user_id = "42";
  s.group_id = "7";
  s.username = "jdoe";
  s.ical_url = "https://hub.test/feed.ics";
  s.moodle_token = "mt";
  s.display_name = "Jane Doe";
  s.csrf_token = "csrf";
  s.created_at = velk::session::unix_now();
  return s;
}

class Revival : public ::testing::Test {
 protected:
  // Each test finds the stale record under "sid" already.
  Revival() { run(io_, store_.set("sid", stale())); }

  // Waiters look every 250 ms and give up after 45 s, so a hand-over of 300 ms ends long before
  // anyone loses patience. Tests about giving up set shorter times.
  Reviver reviver() { return Reviver{store_, cache_, bridge_.setup(), {.give_up = 45s, .poll = 250ms}}; }
  std::optional<UserSession> stored(const std::string& id = "sid") { return run(io_, store_.get(id)); }
  // Looks up the lock by its full key, for instance "bridgerevive:sid", which has to match the one
  // the revival takes.
  bool locked(const std::string& id = "sid") { return run(io_, cache_.exists("bridgerevive:" + id)); }

  // Runs `n` reads of one session at once, each under the retry rule.
  std::vector<Result<Retried<std::string>, BridgeFailure>> concurrent_reads(int n) {
    // Sized once, before any coroutine starts: each holds a reference to its slot, and a vector
    // that grew would move them.
    std::vector<std::optional<Result<Retried<std::string>, BridgeFailure>>> slots(n);
    for (int i = 0; i < n; ++i) {
      auto task = keep(velk::auth::bridge::call_with_bridge_retry<std::string>(reviver(), "sid", stale(), agenda),
                       slots[i]);
      asio::co_spawn(io_, std::move(task), asio::detached);
    }
    // The constructor has already run the loop to its end, and it does not run again without this.
    // run() then returns when no coroutine is left, so the slots are filled.
    io_.restart();
    io_.run();
    std::vector<Result<Retried<std::string>, BridgeFailure>> out;
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }
  template <class T>
  static asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>& slot) {
    // The slot is written when the task ends, so it must outlive the run of the loop.
    slot.emplace(co_await std::move(task));
  }

  asio::io_context io_;
  velk::cache::Cache cache_ = velk::cache::Cache::in_memory();
  // Built on cache_, which therefore has to be declared before it.
  SessionStore store_{cache_, Lifetime{}};
  velk::fakes::CountingBridge bridge_;
};

TEST_F(Revival, ConcurrentLostReadsShareOneHandOver) {
  bridge_.delay = 300ms;  // long enough for every other read to start waiting
  const auto results = concurrent_reads(8);
  // Eight reads are refused with "old", one makes the hand-over, and the seven others take the
  // record it stored, hence "asp-1" for all.
  EXPECT_EQ(bridge_.calls, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->value, "week of asp-1");
    ASSERT_TRUE(r->refreshed);
    EXPECT_EQ(r->refreshed->asp_token, "asp-1");
  }
  EXPECT_EQ(stored()->asp_token, "asp-1");
  EXPECT_FALSE(locked());
}

TEST_F(Revival, FailedWinnerLetsEveryWaiterTryByItself) {
  bridge_.delay = 300ms;
  // Call 1 fails for the read that holds the lock. The two others find no new token and try
  // themselves, calls 2 and 3 succeed, so there are 3 calls and 1 failure. Which slot holds the
  // failure is left open, so failures are counted.
  bridge_.failure = [](int n) -> std::optional<ApiError> {
    if (n == 1) return ApiError::service("No form found in bridge page");
    return std::nullopt;
  };
  const auto results = concurrent_reads(3);
  EXPECT_EQ(bridge_.calls, 3);
  int revive_failures = 0;
  for (const auto& r : results) {
    if (r.ok()) continue;
    ++revive_failures;
    EXPECT_EQ(r.error().kind, BridgeFailure::Kind::Revive);
    EXPECT_EQ(r.error().error.display(), "Service error: No form found in bridge page");
  }
  EXPECT_EQ(revive_failures, 1);
  EXPECT_FALSE(locked());
}

TEST_F(Revival, ARebuildGivingTheSameTokenGoesUnnoticedByWaiters) {
  bridge_.delay = 300ms;
  // Waiters know a finished rebuild by a changed token. Here it stays "old", so each of the three
  // makes its own hand-over, and all must still succeed.
  bridge_.token = [](int) { return std::string("old"); };
  std::vector<std::optional<velk::auth::bridge::Revived>> slots(3);
  for (auto& slot : slots) {
    auto task = keep(velk::auth::bridge::revive_bridge(reviver(), "sid", stale(), false), slot);
    asio::co_spawn(io_, std::move(task), asio::detached);
  }
  io_.restart();
  io_.run();
  EXPECT_EQ(bridge_.calls, 3);
  for (const auto& slot : slots) EXPECT_TRUE(slot->ok());
}

TEST_F(Revival, RebuildReplacesOnlyTheTokenAndTheCookieSet) {
  const UserSession before = stale();
  const UserSession caller_copy = before;
  auto revived = run(io_, velk::auth::bridge::revive_bridge(reviver(), "sid", caller_copy, false));
  ASSERT_TRUE(revived.ok());
  // The bridge was called once and shown the cookies from before the rebuild.
  EXPECT_THAT(bridge_.cookie_headers, ElementsAre(before.auth.cookie_header_str()));

  UserSession expected = before;
  // Starts from the old record and changes just these two parts. The ASP cookie goes from "dead"
  // to "s1" while "sso" stays, so new cookies are merged into the set and do not replace it.
  expected.asp_token = "asp-1";
  expected.auth = AuthSession(AuthSessionInner{{{"ASPSESSIONID", "s1"}, {"sso", "k"}}, "", "https://vazu.test"});
  expected.auth.make_mut().update_cookie_header();
  EXPECT_EQ(*revived, expected);
  EXPECT_EQ(stored(), expected);
  // Whoever still holds the old record keeps the old cookies.
  EXPECT_EQ(caller_copy.auth.cookies().at("ASPSESSIONID"), "dead");
}

TEST_F(Revival, EmptySessionIdRebuildsAtOnceAndStoresNothing) {
  // A held lock would make a locking revival wait.
  run(io_, cache_.try_lock("bridgerevive:", 90));
  run(io_, store_.set("", stale()));
  auto revived = run(io_, velk::auth::bridge::revive_bridge(reviver(), "", stale(), false));
  ASSERT_TRUE(revived.ok());
  EXPECT_EQ(revived->asp_token, "asp-1");
  // A record was put under the empty id on purpose: still reading "old" shows that the rebuild did
  // not write there.
  EXPECT_EQ(stored("")->asp_token, "old");
  EXPECT_EQ(bridge_.calls, 1);
}

TEST_F(Revival, AWaiterGivesUpOnAStuckLockAndRebuildsWithoutTouchingIt) {
  run(io_, cache_.try_lock("bridgerevive:sid", 90));  // a winner that never finishes
  Reviver r = reviver();
  // Short enough for the test to wait it out, since the lock taken above is never released.
  r.timing = {.give_up = 300ms, .poll = 50ms};
  const auto started = std::chrono::steady_clock::now();
  auto revived = run(io_, velk::auth::bridge::revive_bridge(r, "sid", stale(), false));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(revived.ok());
  EXPECT_EQ(bridge_.calls, 1);
  EXPECT_EQ(stored()->asp_token, "asp-1");
  // The lock belongs to someone else, so the one who gave up must leave it in place even after
  // storing a new record.
  EXPECT_TRUE(locked());
}

TEST_F(Revival, WaitersOfADeletedSessionRebuildButStoreNothing) {
  bridge_.delay = 300ms;
  run(io_, cache_.try_lock("bridgerevive:sid", 90));
  run(io_, store_.del("sid"));
  Reviver r = reviver();
  r.timing = {.give_up = 200ms, .poll = 50ms};
  auto revived = run(io_, velk::auth::bridge::revive_bridge(r, "sid", stale(), false));
  ASSERT_TRUE(revived.ok());
  EXPECT_EQ(revived->asp_token, "asp-1");
  // Storing the renewed record would bring back a session that was signed out while the read
  // waited. The caller still gets its token for the read under way.
  EXPECT_FALSE(stored().has_value());
}

TEST_F(Revival, TheKeepAliveFlagOnlyChangesTheLogLine) {
  for (const bool keepalive : {true, false}) {
    velk::support::log::Capture capture;
    auto revived = run(io_, velk::auth::bridge::revive_bridge(reviver(), "sid", stale(), keepalive));
    EXPECT_TRUE(revived.ok());
    // ElementsAre wants exactly this one line, so a second message would fail too.
    EXPECT_THAT(capture.lines(), ElementsAre(keepalive ? "DEBUG keep-alive: re-initializing bridge"
                                                       : "WARN classic ASP session expired, re-initializing bridge..."));
  }
  // The lock is free in both rounds, so each makes its own hand-over, although the first has
  // already stored a new token.
  EXPECT_EQ(bridge_.calls, 2);
}

TEST_F(Revival, RetryRule) {
  const ApiError lost = ApiError::session_lost();
  const ApiError broken = ApiError::service("bad page");
  using Outcome = Result<std::string, ApiError>;
  struct Case {
    const char* name;
    std::vector<Outcome> calls;
    bool bridge_fails;
    // Expected: hand-overs, tokens the calls saw, and the outcome.
    int hand_overs;
    std::vector<std::string> tokens;
    // Empty when the read is expected to succeed; otherwise it tells a failed rebuild from a
    // failed read.
    std::optional<BridgeFailure::Kind> failure;
    std::string error;
  };
  const Case cases[] = {
      {"first call succeeds", {Outcome("v")}, false, 0, {"old"}, {}, ""},
      {"lost, revived, succeeds", {velk_core::err(lost), Outcome("v")}, false, 1, {"old", "asp-1"}, {}, ""},
      {"lost, revival fails", {velk_core::err(lost)}, true, 1, {"old"}, BridgeFailure::Kind::Revive, "VAZU session lost"},
      {"lost twice", {velk_core::err(lost), velk_core::err(lost)}, false, 1, {"old", "asp-1"}, BridgeFailure::Kind::Call,
       "VAZU session lost"},
      {"lost, then broken", {velk_core::err(lost), velk_core::err(broken)}, false, 1, {"old", "asp-1"},
       BridgeFailure::Kind::Call, "Service error: bad page"},
      {"broken at once", {velk_core::err(broken)}, false, 0, {"old"}, BridgeFailure::Kind::Call, "Service error: bad page"},
  };
  for (const auto& c : cases) {
    // A new bridge for each row counts from 1 again, which is why every renewed token in the table
    // is "asp-1".
    bridge_ = velk::fakes::CountingBridge{};
    if (c.bridge_fails) bridge_.failure = [](int) -> std::optional<ApiError> { return ApiError::session_lost(); };
    ScriptedCall scripted{std::make_shared<std::deque<Outcome>>(c.calls.begin(), c.calls.end())};
    auto out = run(io_, velk::auth::bridge::call_with_bridge_retry<std::string>(reviver(), "sid", stale(), scripted.call()));
    EXPECT_EQ(bridge_.calls, c.hand_overs) << c.name;
    EXPECT_EQ(*scripted.tokens, c.tokens) << c.name;
    // Nothing left means that the calls foreseen were all made. After "lost twice" there is no
    // third try: "old" is refused, one hand-over follows, "asp-1" is refused, and that error is
    // the result.
    EXPECT_TRUE(scripted.script->empty()) << c.name;
    EXPECT_FALSE(locked()) << c.name;
    if (!c.failure) {
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_EQ(out->value, "v");
      // The renewed record comes along just when a hand-over took place, so the caller knows
      // whether to go on with a new one.
      EXPECT_EQ(out->refreshed.has_value(), c.hand_overs == 1) << c.name;
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().kind, *c.failure) << c.name;
    EXPECT_EQ(out.error().error.display(), c.error) << c.name;
  }
}

TEST_F(Revival, WithRetryAnswersFailuresLikeEveryIntranetRoute) {
  using Outcome = Result<std::string, ApiError>;
  {
    ScriptedCall scripted{std::make_shared<std::deque<Outcome>>(
        std::deque<Outcome>{velk_core::err(ApiError::service("bad page"))})};
    auto out = run(io_, velk::auth::bridge::with_bridge_retry<std::string>(reviver(), "sid", stale(), scripted.call()));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(),
              (velk::auth::pass_health::PassAnswer{502, "VAZU est momentanément injoignable, réessaie dans un instant.", false}));
    // A broken page says nothing about the sign-in, so the record stays and the user can try
    // again.
    EXPECT_TRUE(stored().has_value());
  }
  {
    ScriptedCall scripted{std::make_shared<std::deque<Outcome>>(
        std::deque<Outcome>{velk_core::err(ApiError::session_lost()), velk_core::err(ApiError::session_lost())})};
    auto out = run(io_, velk::auth::bridge::with_bridge_retry<std::string>(reviver(), "sid", stale(), scripted.call()));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), (velk::auth::pass_health::PassAnswer{401, "Session VAZU expirée, reconnecte-toi.", true}));
    // Refused again right after a rebuild, the session is taken as lost for good and its record is
    // removed.
    EXPECT_FALSE(stored().has_value());
  }
  {
    // Put back because the block before had its record removed.
    run(io_, store_.set("sid", stale()));
    auto out = run(io_, velk::auth::bridge::with_bridge_retry<std::string>(reviver(), "sid", stale(), agenda));
    ASSERT_TRUE(out.ok());
    // The bridge was already used in the block before, so the token is read from the answer
    // instead of being written out here.
    EXPECT_EQ(out->value, "week of " + out->refreshed->asp_token);
  }
}

}  // namespace
