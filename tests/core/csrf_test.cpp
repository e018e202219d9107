/*
 * Checks the rule that lets a write request through or refuses it, and the test for a foreign
 * origin. The decide function takes method, path, session token and header token and returns
 * Proven, Refused or NotRequired, while is_exempt and origin_is_foreign are also checked on their
 * own. Throughout, an absent value and an empty one are different inputs with different outcomes.
 */
#include "core/csrf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using velk_core::csrf::Decision;
using velk_core::csrf::decide;
using velk_core::csrf::is_exempt;
using velk_core::csrf::origin_is_foreign;

// Holds no value, which is not the same as "": a session of kNone needs no token, while a session
// of "" refuses the write.
constexpr std::optional<std::string_view> kNone;
constexpr std::string_view kToken = "q83vEjRWeJq8BCdFZ4mrzQ";

struct DecideCase {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> session;
  std::optional<std::string_view> header;
  Decision expected;
};

// A safe method, an exempt path or an absent session gives NotRequired before any token is
// compared. That is why login-stream passes with an empty session token, which refuses a write
// elsewhere. After that an empty session token refuses, and only an equal header proves.
TEST(CsrfDecision, FollowsTheTableInOrder) {
  // The token has 22 characters, so this one keeps 21 and differs in the last, which catches a
  // comparison that stops early. The table holds views into this string and the next, so both must
  // be declared before it and outlive it.
  const std::string last_changed = std::string(kToken.substr(0, 21)) + "R";
  // Has the whole token as its prefix, so comparing only the session token's length would wrongly
  // accept it.
  const std::string longer = std::string(kToken) + "A";
  const DecideCase cases[] = {
      {"POST", "/api/planning/notes", kToken, kToken, Decision::Proven},
      {"POST", "/api/planning/notes", kToken, last_changed, Decision::Refused},
      {"POST", "/api/planning/notes", kToken, longer, Decision::Refused},
      {"POST", "/api/planning/notes", kToken, kNone, Decision::Refused},
      {"POST", "/api/planning/notes", kToken, "", Decision::Refused},
      // No session token at all: nothing to compare with, the handler decides.
      {"POST", "/api/planning/notes", kNone, kNone, Decision::NotRequired},
      {"POST", "/api/planning/notes", kNone, "anything", Decision::NotRequired},
      // A session without a token yet refuses every write, even "" against "".
      {"POST", "/api/planning/notes", "", "", Decision::Refused},
      {"POST", "/api/planning/notes", "", "x", Decision::Refused},
      {"POST", "/api/planning/notes", "", kNone, Decision::Refused},
      // Safe methods go through whatever they carry; the names are exact.
      {"GET", "/api/planning/notes", kToken, last_changed, Decision::NotRequired},
      {"HEAD", "/x", kToken, kNone, Decision::NotRequired},
      {"OPTIONS", "/x", kToken, kNone, Decision::NotRequired},
      {"TRACE", "/x", kToken, kNone, Decision::NotRequired},
      {"get", "/x", kToken, kNone, Decision::Refused},
      {"DELETE", "/x", kToken, kNone, Decision::Refused},
      {"PATCH", "/x", kToken, kNone, Decision::Refused},
      {"PURGE", "/x", kToken, kNone, Decision::Refused},
      {"PATCH", "/x", kToken, kToken, Decision::Proven},
      // Exempt paths check their callers themselves.
      {"POST", "/api/sync/ingest", kToken, kNone, Decision::NotRequired},
      {"POST", "/api/internal/signal-outbox", kToken, kNone, Decision::NotRequired},
      {"POST", "/auth/login-stream", "", kNone, Decision::NotRequired},
      {"POST", "/api/mobile/pair", kToken, "wrong", Decision::NotRequired},
      {"POST", "/api/sync/ingest/", kToken, kNone, Decision::Refused},
      {"POST", "/API/sync/ingest", kToken, kNone, Decision::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.method, c.path, c.session, c.header), c.expected)
        << c.method << " " << c.path << " session=" << c.session.value_or("<none>")
        << " header=" << c.header.value_or("<none>");
  }
}

// Matching is on the exact path: a trailing slash is enough to lose the exemption.
TEST(CsrfDecision, ExemptPathsAreExactlyFour) {
  EXPECT_TRUE(is_exempt("/api/sync/ingest"));
  EXPECT_TRUE(is_exempt("/api/mobile/pair"));
  EXPECT_TRUE(is_exempt("/api/internal/signal-outbox"));
  EXPECT_TRUE(is_exempt("/auth/login-stream"));
  EXPECT_FALSE(is_exempt("/auth/login-stream/"));
  EXPECT_FALSE(is_exempt("/auth/logout"));
  EXPECT_FALSE(is_exempt(""));
}

TEST(CsrfDecision, OriginAgainstHost) {
  struct Case {
    std::optional<std::string_view> origin, host;
    bool foreign;
  };
  const Case cases[] = {
      {kNone, "127.0.0.1:5000", false},
      {kNone, kNone, false},
      {"http://127.0.0.1:5000", "127.0.0.1:5000", false},
      {"HTTP://LocalHost:5000", "localhost:5000", false},
      {"http://localhost:5000", "LOCALHOST:5000", false},
      {"null", "127.0.0.1:5000", true},
      {"NuLL", "127.0.0.1:5000", true},
      {"http://127.0.0.1:5000", kNone, true},
      {"https://x", "x:443", true},
      {"https://evil.example", "127.0.0.1:5000", true},
      {"http://127.0.0.1:50000", "127.0.0.1:5000", true},
      // Without a scheme the whole value is compared.
      {"127.0.0.1:5000", "127.0.0.1:5000", false},
      {"", "", false},
      {"http://", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_is_foreign(c.origin, c.host), c.foreign)
        << "origin=" << c.origin.value_or("<none>") << " host=" << c.host.value_or("<none>");
  }
}

}  // namespace
