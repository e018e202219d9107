/*
 * Takes a pairing between a page and a phone through its states. Opening yields a token and a
 * secret, polling with both reports Pending until a session is attached, and the next poll hands
 * that session over. The fixture holds the application state and runs each task to its end, so the
 * tests read as plain sequential calls.
 */
#include "src/auth/pairing.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace pairing = velk::auth::pairing;
using State = pairing::Poll::State;

struct PairingTest : ::testing::Test {
  // Declared before state, whose initialiser uses it: members are built in declaration order.
  asio::io_context io;
  velk::context::AppState state = [this] {
    auto s = velk::context::AppState::new_local(velk::context::config::Config{}, io,
                                                [](std::string_view) { return std::optional<std::string>(); });
    s.cache = velk::cache::Cache::in_memory();
    // Must follow the cache assignment, so that sessions and pairing entries share the same cache.
    s.sessions = velk::session::SessionStore(s.cache, velk::session::Lifetime{});
    return s;
  }();

  pairing::Poll poll(const std::string& token, std::optional<std::string> secret) {
    return velk::fakes::run(io, pairing::poll(pairing::Services::of(state), token, std::move(secret)));
  }
  std::optional<pairing::PhoneFailure> phone(pairing::PhoneHandOver hand_over) {
    return velk::fakes::run(io, pairing::pair_phone(pairing::Services::of(state), velk::auth::login::Steps{}, std::move(hand_over)));
  }
};

// Only the binding's secret learns anything; the session is collected once.
TEST_F(PairingTest, ThePageCollectsItsSessionOnce) {
  const pairing::Opened opened = velk::fakes::run(io, pairing::open(state.cache));
  // A missing secret, a wrong one and an unknown token all look alike to the caller. The failed
  // polls do not use up the pairing, as the right secret still gets Pending.
  EXPECT_EQ(poll(opened.token, std::nullopt).state, State::Expired);
  EXPECT_EQ(poll(opened.token, "not-the-secret").state, State::Expired);
  EXPECT_EQ(poll(opened.token, opened.binding.secret).state, State::Pending);
  EXPECT_EQ(poll("unknown", opened.binding.secret).state, State::Expired);

  velk::session::UserSession record;
  record.user_id = "4711";
  record.created_at = velk::session::unix_now();
  velk::fakes::run(io, state.sessions.set("sid-1", record));
  // Pairs the entry by hand, without a phone. It keeps the digest from opening, against which the
  // page's secret is matched.
  const pairing::Entry paired{.session_id = "sid-1", .binding = opened.binding.digest};
  velk::fakes::run(io, state.cache.set(pairing::entry_key(opened.token), paired, pairing::kPairedTtlSeconds));

  const pairing::Poll ready = poll(opened.token, opened.binding.secret);
  EXPECT_EQ(ready.state, State::Ready);
  EXPECT_EQ(ready.session_id, "sid-1");
  EXPECT_GT(ready.max_age, 0u);
  EXPECT_EQ(poll(opened.token, opened.binding.secret).state, State::Expired);
}

// The phone's refusals that need no intranet, in the order they are checked.
TEST_F(PairingTest, PhoneRefusalsBeforeTheIntranet) {
  const pairing::Opened opened = velk::fakes::run(io, pairing::open(state.cache));
  // Both hand-overs are empty apart from the token, so the differing answers show that the token
  // is checked before the cookie.
  EXPECT_EQ(phone({"unknown", std::nullopt, "", ""}), pairing::PhoneFailure::Expired);
  EXPECT_EQ(phone({opened.token, std::nullopt, "", ""}), pairing::PhoneFailure::MissingCookie);
  // A refused phone leaves the entry in place and still pending.
  const auto entry = velk::fakes::run(io, state.cache.get<pairing::Entry>(pairing::entry_key(opened.token)));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->pending());
}

}  // namespace
