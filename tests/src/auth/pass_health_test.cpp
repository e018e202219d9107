/*
 * Checks the answer a user gets when VAZU fails. An API error is first reduced to a PassFailure,
 * either session lost or unreachable, and respond turns that into a status, a message and a flag
 * for clearing the cookie. A lost session costs the user both the cached record and its sealed
 * file, while an unreachable service leaves both in place. The fixture stores one session under
 * `sid` with persistence switched on, so both copies can be checked.
 */
#include "src/auth/pass_health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "src/session/persistence.hpp"
#include "src/support/log.hpp"
#include "src/support/blocking.hpp"
#include "tests/fakes/key_provider.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velk::auth::pass_health::PassAnswer;
using velk::auth::pass_health::PassFailure;
using velk::session::Lifetime;
using velk::session::SessionStore;
using velk::session::UserSession;
using velk::fakes::run;
using velk::context::models::ApiError;


UserSession record() {
  UserSession s;
  s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  s.asp_token = "asp";
  s.user_id = "42";
  // The present time keeps the record from being past its lifetime when the store is asked for it.
  s.created_at = velk::session::unix_now();
  return s;
}

// Relies on the implicit conversion from an HTTP error to ApiError.
ApiError http_error() { return velk::http::Error{velk::http::ErrorKind::Timeout, "timed out"}; }

TEST(PassFailure, ConvertsEveryApiError) {
  EXPECT_TRUE(PassFailure::from(ApiError::session_lost()).is_session_lost());
  const struct {
    ApiError error;
    std::string text;
  } unreachable[] = {
      {http_error(), "HTTP error: timed out"},
      {ApiError::service("No form found in bridge page"), "Service error: No form found in bridge page"},
  };
  for (const auto& c : unreachable) {
    const auto failure = PassFailure::from(c.error);
    const auto* u = std::get_if<PassFailure::Unreachable>(&failure.value());
    // get_if gives null when the variant holds the other alternative, so the test has to stop here
    // before u is dereferenced.
    ASSERT_NE(u, nullptr) << c.text;
    EXPECT_EQ(u->text, c.text);
  }
}

class Respond : public ::testing::Test {
 protected:
  // The constructor body runs after the members declared further down are built, so store_ can
  // already be used.
  Respond() { run(io_, store_.set("sid", record())); }
  // The sealed copy is written on the blocking-work pool: its tasks let go
  // of the loop before the loop goes.
  ~Respond() override { velk::support::blocking::drain(); }

  PassAnswer respond(const std::string& id, ApiError error) {
    return run(io_, velk::auth::pass_health::respond(store_, id, PassFailure::from(std::move(error))));
  }
  bool stored(const std::string& id) { return run(io_, store_.get(id)).has_value(); }
  // Looks at the disk and not through the store, so a file left behind by a deletion is noticed.
  bool sealed(const std::string& id) const { return fs::exists(temp_.path() / ("session-" + id + ".sealed")); }

  asio::io_context io_;
  // Comes before store_, which takes its path, and so also outlives it.
  velk::testing::TempDir temp_;
  SessionStore store_ = SessionStore(velk::cache::Cache::in_memory(), Lifetime{})
                            .with_persistence(temp_.path(), std::make_shared<velk::fakes::FakeKeyProvider>());
};

TEST_F(Respond, LostSessionEndsTheSessionAndClearsTheCookie) {
  // Without this check, a file that was never written would let the last expectation pass for
  // nothing.
  ASSERT_TRUE(sealed("sid"));
  // The present session, an id without a record, and no cookie at all get
  // the same answer; only the first has anything to delete.
  for (const std::string id : {"sid", "gone", ""}) {
    // A fresh capture in each round lets ElementsAre demand exactly one line per id.
    velk::support::log::Capture capture;
    EXPECT_EQ(respond(id, ApiError::session_lost()), (PassAnswer{401, "Session VAZU expirée, reconnecte-toi.", true}))
        << id;
    EXPECT_THAT(capture.lines(), ElementsAre("INFO VAZU session lost — VELK session dropped, asking for a new login"));
  }
  EXPECT_FALSE(stored("sid"));
  EXPECT_FALSE(sealed("sid"));
}

TEST_F(Respond, LostSessionWithAnIdNoFileMayHaveStillDropsTheRecord) {
  // The slash keeps this id from being a plain file name, so only the cached record is there to
  // drop.
  run(io_, store_.set("a/b", record()));
  EXPECT_EQ(respond("a/b", ApiError::session_lost()).status, 401);
  EXPECT_FALSE(stored("a/b"));
}

TEST_F(Respond, UnreachableAnswers502AndChangesNothing) {
  // Both causes give the user the same answer; only the log line tells them apart.
  const struct {
    ApiError error;
    std::string line;
  } cases[] = {
      {http_error(), "WARN VAZU unreachable: HTTP error: timed out"},
      {ApiError::service("boom"), "WARN VAZU unreachable: Service error: boom"},
  };
  for (const auto& c : cases) {
    for (const std::string id : {"sid", ""}) {
      velk::support::log::Capture capture;
      EXPECT_EQ(respond(id, c.error),
                (PassAnswer{502, "VAZU est momentanément injoignable, réessaie dans un instant.", false}));
      EXPECT_THAT(capture.lines(), ElementsAre(c.line));
    }
  }
  EXPECT_TRUE(stored("sid"));
  EXPECT_TRUE(sealed("sid"));
}

}  // namespace
