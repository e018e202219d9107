// The application state of a route test whose intranet is the fake one at
// https://vazu.test: every request through the test's fake server, an
// in-memory cache on a manual clock, sessions kept ten days.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "src/context/app_state.hpp"
#include "src/cache/mem/clock.hpp"
#include "tests/fakes/fake_server.hpp"

namespace velk::testing {

inline context::AppState vazu_state(boost::asio::io_context& io, const fakes::FakeServer& fake,
                           std::shared_ptr<cache::mem::ManualClock> clock) {
  auto env = [](std::string_view name) {
    return name == "VELK_PASS_BASE" ? std::optional<std::string>("https://vazu.test") : std::nullopt;
  };
  auto s = context::AppState::new_local(context::config::Config::from_env(env), io, env);
  s.use_transport(fake.client_options({}));
  s.cache = cache::Cache::in_memory(std::move(clock));
  s.sessions = session::SessionStore(s.cache, session::Lifetime{864000, 864000});
  return s;
}

}  // namespace velk::testing
