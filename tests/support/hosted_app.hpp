// The route table of the hosted configuration bound to a real application
// state on an in-memory cache, called without a network: tests sign users in
// and dispatch requests to the router.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/support/blocking.hpp"
#include "src/context/app_state.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/app/router.hpp"
#include "tests/fakes/run.hpp"

namespace velk::testing {

struct HostedApp {
  boost::asio::io_context io;
  // Work the handlers sent to the blocking pool lets go of `io` before it goes.
  ~HostedApp() { velk::support::blocking::drain(); }
  std::shared_ptr<cache::mem::ManualClock> clock = std::make_shared<cache::mem::ManualClock>();
  context::AppState state = make_state();
  std::optional<web::Router> router;

  context::AppState make_state() {
    auto s = context::AppState::new_local(context::config::Config{}, io, [](std::string_view) { return std::optional<std::string>(); });
    s.local = false;
    s.cache = cache::Cache::in_memory(clock);
    s.sessions = session::SessionStore(s.cache, session::Lifetime{});
    return s;
  }

  // A stored session for `user_id`; the Cookie header that names it.
  std::string sign_in(const std::string& user_id) {
    session::UserSession session;
    session.user_id = user_id;
    session.group_id = "g1";
    const std::string id = "session-" + user_id;
    run(fakes::finish(state.sessions.set(id, session)));
    return "velk_session=" + id;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run(io, std::move(task));
  }

  web::Response call(std::string method, std::string target, web::Headers headers = {}, std::string body = {}) {
    auto task = dispatch(std::move(method), std::move(target), std::move(headers), std::move(body));
    return run(std::move(task));
  }

  // The request as a task, for a test that drives `io` itself. The router
  // is bound on first use, so tests may adjust the state first.
  boost::asio::awaitable<web::Response> dispatch(std::string method, std::string target, web::Headers headers = {},
                                                 std::string body = {}) {
    if (!router) {
      router.emplace(app::router::table_router<app::Services>(app::router::route_table(), app::build_services(state), false));
    }
    web::Request request;
    request.method = std::move(method);
    request.target = target;
    const auto query = target.find('?');
    request.path = target.substr(0, query);
    if (query != std::string::npos) request.query = target.substr(query + 1);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return router->dispatch(std::move(request));
  }
};

}  // namespace velk::testing
