// What the schedule route tests share: the agenda pages kept as fixtures, a
// configuration pointing at the fake intranet and Moodle, and a router served
// on a free loopback port.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/context/app_state.hpp"
#include "src/context/config.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/week.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"

namespace velk::testing {

inline std::string agenda_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/agenda/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline context::config::Config agenda_config() {
  auto config = context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); });
  config.pass_url = "https://vazu.test";
  config.addresses.moodle_base = "https://moodle.test";
  return config;
}

// The route table's row for `method` at `path` under its gate, with the
// handles of `*state` and the week services `*services`, bound afresh for
// every request so that a test's later changes to either reach it.
inline web::Handler schedule_row(context::AppState* state, schedule::WeekServices* services, std::string method,
                                 std::string path) {
  return [=](web::Request r) {
    app::Services given;
    given.add(state->sessions);
    given.add(state->cache);
    given.add(schedule::Handles::of(*state));
    given.add(*services);
    given.add(context::Mode{state->local});
    return app::router::bound_row(given, method, path)(std::move(r));
  };
}

// The base address ("http://127.0.0.1:port"), or empty when nothing could be bound.
inline std::string serve_router(boost::asio::io_context& io, std::shared_ptr<web::Router> router) {
  auto app = std::make_shared<web::App>();
  app->body_limit = [router](std::string_view m, std::string_view p) { return router->body_limit(m, p); };
  app->handle = [router](web::Request req) { return router->dispatch(std::move(req)); };
  auto bound = web::serve(io, "127.0.0.1", 0, app);
  if (!bound) return {};
  return "http://127.0.0.1:" + std::to_string(bound->port);
}

}  // namespace velk::testing
