/*
 * Runs the signature store over an application state with an in-memory cache, one allowed user and
 * one key. Each call builds a new store from the state, so a configuration edit between two calls
 * applies to the next. The tests follow who is admitted, how saves and removals change the
 * library, and in which order a save is refused. Every save is counted per user, refused or not,
 * and that count outlives the gestures.
 */
#include "src/emargement/signature/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "src/cache/mem/clock.hpp"
#include "src/support/blocking.hpp"
#include "tests/core/signature/gesture_maker.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace asio = boost::asio;
namespace lib = velk::emargement::signature;
namespace vault = velk_core::signature::vault;
using velk::fakes::run;
using velk_core::signature::capture::SignatureCapture;

// `shift` alters one number in each of the two groups, enough for gesture(0) and gesture(0.4) to
// be kept as two signatures instead of one duplicate.
SignatureCapture gesture(double shift) {
  return velk_test::make_gesture({
      {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2 + shift, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
      {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3 + shift}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
  });
}

struct SignatureStoreTest : ::testing::Test {
  // Declared before `state`, whose initializer calls make_state and uses it.
  asio::io_context io;
  // The destructor body runs before any member is destroyed, so blocking work is drained while
  // `io` and `state` still exist.
  ~SignatureStoreTest() override { velk::support::blocking::drain(); }
  velk::context::AppState state = make_state();

  velk::context::AppState make_state() {
    auto s = velk::context::AppState::new_local(velk::context::config::Config{}, io,
                                                [](std::string_view) { return std::optional<std::string>(); });
    s.cache = velk::cache::Cache::in_memory(std::make_shared<velk::cache::mem::ManualClock>());
    auto& config = velk::testing::edit_config(s);
    config.signature_users = {"u1"};
    config.signature_keys = vault::SignatureKeyring(std::move(*vault::SignatureKey::parse(std::string(64, 'a'))), {});
    return s;
  }
  lib::SignatureStore store() const { return lib::SignatureStore::of(state); }
};

TEST_F(SignatureStoreTest, AdmitsTheSignatureUsersOnly) {
  EXPECT_TRUE(store().admits("u1"));
  EXPECT_FALSE(store().admits("u2"));
  // User names are compared with their case; only the entry "*" opens the list to everyone.
  EXPECT_FALSE(store().admits("U1"));
  velk::testing::edit_config(state).signature_users = {"*"};
  EXPECT_TRUE(store().admits("anyone"));
}

TEST_F(SignatureStoreTest, SavesForgetsAndHoldsAnEndlessLifetimeAtTheEndOfTime) {
  velk::testing::edit_config(state).signature_ttl = std::numeric_limits<std::uint64_t>::max();
  const auto saved = run(io, store().save("u1", gesture(0)));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->captures.size(), 1u);
  // Adding the largest unsigned lifetime to the present time would wrap round to one second ago,
  // so the expiry is held at the largest signed value instead.
  EXPECT_EQ(saved->captures[0].expires_at, std::numeric_limits<std::int64_t>::max());
  const auto second = run(io, store().save("u1", gesture(0.4)));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(run(io, store().library("u1")).captures.size(), 2u);

  // Two saves in the same second are ordered by id, so index 1 may be either gesture; the test
  // only needs one valid id to remove.
  const std::string id = second->captures[1].id();
  EXPECT_EQ(run(io, store().forget_one("u1", id)).captures.size(), 1u);
  EXPECT_TRUE(run(io, store().forget_all("u1")).captures.empty());
  EXPECT_TRUE(run(io, store().library("u1")).captures.empty());
  // The saves stay counted after forgetting everything.
  EXPECT_EQ(run(io, state.cache.get_raw("signature:writes:u1")), "2");
}

TEST_F(SignatureStoreTest, RefusesPastTheQuotaAndWithoutAKey) {
  velk::testing::edit_config(state).signature_keys.reset();
  const auto no_key = run(io, store().save("u1", gesture(0)));
  ASSERT_FALSE(no_key.ok());
  ASSERT_TRUE(std::holds_alternative<lib::StoreError>(no_key.error()));
  EXPECT_EQ(std::get<lib::StoreError>(no_key.error()).kind, lib::StoreError::NoKey);

  // Refused captures count too (they fail before the costly gesture check).
  const SignatureCapture too_short{1, 500, 300, "pen", false, {{{{1, 2, 0, 0.5}, {3, 4, 10, 0.5}}}}};
  // Starts at 1 because the save without a key above was already counted; the loop brings the
  // total to exactly kSaveQuota.
  for (std::uint64_t i = 1; i < lib::kSaveQuota; ++i) {
    const auto refused = run(io, store().save("u1", too_short));
    ASSERT_FALSE(refused.ok());
    // Still a StoreError at the last turn, so a save that just reaches the quota is not refused
    // for it.
    ASSERT_TRUE(std::holds_alternative<lib::StoreError>(refused.error()));
  }
  const auto over = run(io, store().save("u1", gesture(0)));
  ASSERT_FALSE(over.ok());
  // The key is still missing, yet the error is now TooManySaves: the quota is judged before the
  // key.
  EXPECT_TRUE(std::holds_alternative<lib::TooManySaves>(over.error()));
}

}  // namespace
