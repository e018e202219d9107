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

#include "src/context/config.hpp"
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
