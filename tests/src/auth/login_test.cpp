/*
 * Follows a password login through its stages: reading the posted form, admitting or refusing the
 * attempt, and handing a stored session over for a token. The tasks run one after another on an
 * io_context and share an in-memory cache, so the order of calls within a test decides the attempt
 * count and whether a token is still there. Password text is expected to be overwritten with NUL
 * bytes, in the request body after reading and in the form after a refusal.
 */
#include "src/auth/login.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/cache/cache.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace login = velk::auth::login;

// Tests that look at the body afterwards keep the returned request in a variable, because
// read_form changes it in place.
velk::web::Request form_request(std::string body, std::string type = "application/x-www-form-urlencoded") {
  velk::web::Request request;
  request.method = "POST";
  request.headers.emplace_back("Content-Type", std::move(type));
  request.body = std::move(body);
  return request;
}

TEST(LoginForm, ExactlyOneOfEachField) {
  // Unknown fields such as `other` are ignored, but a repeated username or password is refused;
  // neither the first nor the last copy wins.
  struct Case {
    std::string body;
    std::optional<std::string> reason;  // none: read
  } cases[] = {
      {"username=jdupont&password=s%C3%A9cret", std::nullopt},
      {"password=x&username=a&other=1", std::nullopt},
      {"username=a", "missing field `password`"},
      {"password=x", "missing field `username`"},
      {"username=a&username=b&password=x", "duplicate field `username`"},
      {"username=a&password=x&password=y", "duplicate field `password`"},
  };
  for (const auto& c : cases) {
    auto request = form_request(c.body);
    auto form = login::read_form(request);
    // The body held the password: it is wiped whatever the outcome.
    EXPECT_EQ(request.body.find_first_not_of('\0'), std::string::npos) << c.body;
    if (!c.reason) {
      ASSERT_TRUE(form) << c.body;
      continue;
    }
    ASSERT_FALSE(form) << c.body;
    EXPECT_FALSE(form.error().wrong_type);
    EXPECT_EQ(form.error().reason, *c.reason);
  }
  // Percent escapes become raw bytes: `%C3%A9` is read as C3 A9. The expected literal is split in
  // two because the `c` of `cret` would otherwise be taken as one more hex digit of the escape.
  auto request = form_request("username=a&password=s%C3%A9cret");
  EXPECT_EQ(login::read_form(request)->password, "s\xc3\xa9" "cret");
  // A wrong content type has its own flag, which stays false for the missing and duplicate fields
  // above.
  auto json = form_request("{}", "application/json");
  EXPECT_TRUE(login::read_form(json).error().wrong_type);
}

TEST(LoginAdmission, RefusalsInOrderAndEveryAttemptCounts) {
  asio::io_context io;
  const auto cache = velk::cache::Cache::in_memory();
  // Both limits are inclusive: 128 for the username and 256 for the password pass, one more gives
  // TooLong. The bytes C2 85 encode the control character U+0085, which is refused in a username
  // just like the tab.
  struct Case {
    login::LoginForm form;
    std::optional<login::Refusal> refusal;
  } cases[] = {
      {{"jdupont", "secret"}, std::nullopt},
      {{"", "secret"}, login::Refusal::MissingCredentials},
      {{"jdupont", ""}, login::Refusal::MissingCredentials},
      {{std::string(128, 'a'), std::string(256, 'p')}, std::nullopt},
      {{std::string(129, 'a'), "secret"}, login::Refusal::TooLong},
      {{"jdupont", std::string(257, 'p')}, login::Refusal::TooLong},
      {{"jd\xc2\x85pont", "secret"}, login::Refusal::InvalidUsername},
      {{"jd\tpont", "secret"}, login::Refusal::InvalidUsername},
      {{"jdupont", "pass\tword"}, std::nullopt},  // the password is not tested
  };
  // The nine rows share one address and one cache, so the count carries over from row to row.
  // Adding or removing a row shifts the tenth and eleventh attempts below. The loop variable is
  // not const because admit may wipe the password inside the row.
  for (auto& c : cases) {
    auto admitting = login::admit(cache, "10.0.0.1", c.form);
    EXPECT_EQ(velk::fakes::run(io, std::move(admitting)), c.refusal) << c.form.username;
    // A refused password is wiped at once.
    if (c.refusal) {
      EXPECT_EQ(c.form.password.find_first_not_of('\0'), std::string::npos);
    }
  }
  // Nine counted so far; the tenth passes, the eleventh is refused before
  // anything else, and another address has its own window.
  login::LoginForm empty{"", ""};
  auto tenth = login::admit(cache, "10.0.0.1", empty);
  EXPECT_EQ(velk::fakes::run(io, std::move(tenth)), login::Refusal::MissingCredentials);
  // These credentials would pass on their own, so the refusal can only come from the count. The
  // same pair then passes from another address, so the count does not follow the username.
  login::LoginForm good{"jdupont", "secret"};
  auto eleventh = login::admit(cache, "10.0.0.1", good);
  EXPECT_EQ(velk::fakes::run(io, std::move(eleventh)), login::Refusal::TooManyAttempts);
  login::LoginForm other{"jdupont", "secret"};
  auto elsewhere = login::admit(cache, "10.0.0.2", other);
  EXPECT_EQ(velk::fakes::run(io, std::move(elsewhere)), std::nullopt);
}

TEST(LoginHandoff, ATokenIsSpentByItsFirstClaim) {
  asio::io_context io;
  const auto cache = velk::cache::Cache::in_memory();
  const velk::session::SessionStore sessions(cache, velk::session::Lifetime{});
  velk::session::UserSession record;
  record.user_id = "4711";
  record.created_at = velk::session::unix_now();
  auto keep = sessions.set("sid-1", record);
  velk::fakes::run(io, velk::fakes::finish(std::move(keep)));
  // The handoff entry holds only a session id, while the record lives in the session store. Either
  // one can therefore be missing without the other.
  auto hand = cache.set("handoff:tok-1", std::string("sid-1"), login::kHandoffTtlSeconds);
  velk::fakes::run(io, velk::fakes::finish(std::move(hand)));
  // No record was stored under `sid-gone`, so this token is valid but leads nowhere: that is
  // NoSession, not Expired.
  auto gone = cache.set("handoff:tok-2", std::string("sid-gone"), login::kHandoffTtlSeconds);
  velk::fakes::run(io, velk::fakes::finish(std::move(gone)));

  auto first = login::claim_handoff(cache, sessions, "tok-1");
  const auto handed = velk::fakes::run(io, std::move(first));
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->session_id, "sid-1");
  EXPECT_GT(handed->max_age, 0u);
  // A spent token and one that was never issued give the same answer.
  auto again = login::claim_handoff(cache, sessions, "tok-1");
  EXPECT_EQ(velk::fakes::run(io, std::move(again)).error(), login::HandoffFailure::Expired);
  auto unknown = login::claim_handoff(cache, sessions, "tok-3");
  EXPECT_EQ(velk::fakes::run(io, std::move(unknown)).error(), login::HandoffFailure::Expired);
  auto vanished = login::claim_handoff(cache, sessions, "tok-2");
  EXPECT_EQ(velk::fakes::run(io, std::move(vanished)).error(), login::HandoffFailure::NoSession);
}

}  // namespace
