/*
 * Checks how the application state is assembled from a configuration and an environment lookup.
 * The shared cache settings are decided first, and new_local then builds the cache, the HTTP
 * clients, the priority lanes and the local token around them. Copies of the state are expected to
 * point at the same underlying objects. The environment is a plain map, so no test depends on the
 * variables of the process.
 */
#include "src/context/app_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <type_traits>

#include "src/support/log.hpp"

namespace {

using ::testing::ElementsAre;
using Env = std::map<std::string, std::string, std::less<>>;

// The closure owns its map, so the lookup outlives the argument. A variable set to "" comes back
// as an empty string, not nullopt, which lets the cases below tell empty from unset. The
// transparent std::less<> allows a search by string_view.
velk::context::config::EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppState, SharedCacheNeedsBothAddressAndToken) {
  // A token that is empty or only blanks counts as missing, and an address with the stray byte FF,
  // which is not valid UTF-8, turns the cache off as well.
  const struct {
    Env env;
    bool remote;
  } cases[] = {
      {{}, false},
      {{{"VELK_CACHE_API_URL", "https://cache.test"}}, false},
      {{{"VELK_CACHE_API_URL", "https://cache.test"}, {"VELK_CACHE_TOKEN", ""}}, false},
      {{{"VELK_CACHE_API_URL", "https://cache.test"}, {"VELK_CACHE_TOKEN", " \t "}}, false},
      {{{"VELK_CACHE_TOKEN", "t0k"}}, false},
      {{{"VELK_CACHE_API_URL", "https://cache.test\xff"}, {"VELK_CACHE_TOKEN", "t0k"}}, false},
      {{{"VELK_CACHE_API_URL", "https://cache.test"}, {"VELK_CACHE_TOKEN", "t0k"}}, true},
  };
  for (const auto& c : cases) {
    velk::support::log::Capture capture;
    const auto shared = velk::context::AppState::shared_cache_settings(lookup(c.env));
    EXPECT_EQ(shared.has_value(), c.remote);
    // The capture is new for each case, so exactly one line is required: INFO when on, DEBUG when
    // off, with no setting attached as a field.
    EXPECT_THAT(capture.lines(), ElementsAre(c.remote ? "INFO cache partagé activé" : "DEBUG cache partagé désactivé"));
    EXPECT_TRUE(capture.events().front().fields.empty());
  }
}

TEST(AppState, SharedCacheSettingsAreUsedUnchanged) {
  const auto shared = velk::context::AppState::shared_cache_settings(
      lookup({{"VELK_CACHE_API_URL", "  https://cache.test/api "}, {"VELK_CACHE_TOKEN", " t0k"}}));
  ASSERT_TRUE(shared);
  // Blanks matter only when deciding whether a value is present; the text itself is handed on
  // untrimmed.
  EXPECT_EQ(shared->base_url, "  https://cache.test/api ");
  EXPECT_EQ(shared->token, " t0k");
}

TEST(AppState, NewLocalBuildsTheDesktopState) {
  boost::asio::io_context io;
  auto config = velk::context::config::Config::from_env(lookup({{"VELK_ADMINS", "a"}}));
  // Starts after the configuration is read, so the single line expected below comes from
  // new_local.
  velk::support::log::Capture capture;
  const auto state = velk::context::AppState::new_local(
      std::move(config), io, lookup({{"VELK_CACHE_API_URL", "https://cache.test"}, {"VELK_CACHE_TOKEN", "t"}}));
  EXPECT_TRUE(state.local);
  // The scope of the key decides: "detail:v2:" is shared and gets the remote, while "session:" is
  // local and gets a null pointer even with a remote configured.
  EXPECT_NE(state.cache.shared_remote("detail:v2:1:20240101"), nullptr);
  EXPECT_EQ(state.cache.shared_remote("session:1"), nullptr);
  EXPECT_THAT(state.config->admins, ElementsAre("a"));
  EXPECT_THAT(capture.lines(), ElementsAre("INFO cache partagé activé"));

  const auto& general = state.http.options();
  EXPECT_EQ(general.user_agent, velk::http::kBrowserUserAgent);
  EXPECT_EQ(general.redirects.kind, velk::http::RedirectPolicy::Kind::Limited);
  EXPECT_EQ(general.redirects.max, 10);
  EXPECT_EQ(general.max_idle_per_host, 5);
  EXPECT_EQ(general.connect_timeout, std::chrono::seconds(8));
  EXPECT_EQ(general.total_timeout, std::chrono::seconds(20));
  const auto& feed = state.ical_client.options();
  // Unlike the general client, which follows up to ten redirects, the calendar client follows none
  // and takes only https addresses.
  EXPECT_EQ(feed.redirects.kind, velk::http::RedirectPolicy::Kind::None);
  EXPECT_TRUE(feed.https_only);

  // Copies share the lanes' table.
  const velk::context::AppState copy = state;
  // Work announced through the copy must show as busy through the original, which fails if copying
  // the state duplicates the table.
  auto call = copy.priority.foreground("u1");
  EXPECT_TRUE(state.priority.busy("u1", state.priority.clock().now()));
  // ... and the configuration (the push key with it) and the local token:
  // a copy of the state duplicates no setting and no secret.
  static_assert(std::is_same_v<decltype(velk::context::AppState::config),
                               std::shared_ptr<const velk::context::config::Config>>);
  static_assert(std::is_same_v<decltype(velk::context::AppState::local_token), velk::context::LocalToken>);
  EXPECT_EQ(copy.config.get(), state.config.get());
  ASSERT_NE(state.local_token, nullptr);
  EXPECT_EQ(copy.local_token.get(), state.local_token.get());

  const auto local_only = velk::context::AppState::new_local(velk::context::config::Config{}, io, lookup({}));
  // Even a key of shared scope has no remote when the environment names none.
  EXPECT_EQ(local_only.cache.shared_remote("detail:v2:1:20240101"), nullptr);
}

TEST(AppState, LocalTokenIsAFreshVersion4UuidInHex) {
  boost::asio::io_context io;
  const auto a = velk::context::AppState::new_local(velk::context::config::Config{}, io, lookup({})).local_token;
  const auto b = velk::context::AppState::new_local(velk::context::config::Config{}, io, lookup({})).local_token;
  EXPECT_NE(*a, *b);
  for (int i = 0; i < 64; ++i) {
    // Round 0 checks the token taken from a state, the other 63 fresh ones, so the fixed digits
    // are not there by luck.
    const std::string t = i == 0 ? *a : velk::context::new_local_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // Without hyphens the version digit of a UUID sits at index 12 and the variant at index 16.
    // The variant's top bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(t[12], '4') << t;
    EXPECT_NE(std::string_view("89ab").find(t[16]), std::string_view::npos) << t;
  }
}

}  // namespace
