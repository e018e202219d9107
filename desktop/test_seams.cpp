/*
 * Builds the hooks through which a test run points the program at fake services. start_seams turns
 * two environment variables into transport options and stores a callback that adds two fixed
 * routes, one answering a small attachment and one a refusal, both behind the session gate. The
 * callback does its work later, when it is given the router and the application state.
 */
#include "desktop/test_seams.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/support/log.hpp"
#include "src/context/request_helpers.hpp"
#include "src/app/services.hpp"
#include "src/context/app_state.hpp"
#include "src/emargement/download.hpp"
#include "src/web/message.hpp"

namespace velk::desktop::test_seams {

namespace {

// Items without an equals sign are skipped, and emplace keeps the first of two items with the same
// key: "a=x,b,a=y" gives only a with x.
std::map<std::string, std::string> connect_to(std::string_view list) {
  std::map<std::string, std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) out.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Served to a signed-in window only, as the real sheet downloads are.
boost::asio::awaitable<web::Response> sheet(web::Request /*request*/) {
  web::Response res;
  res.headers.emplace_back("content-type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  res.headers.emplace_back("content-disposition", std::string("attachment; filename=\"") + kSheetFileName + "\"");
  res.body = kSheetBody;
  co_return res;
}

// The answer of a sheet the engine could not convert.
boost::asio::awaitable<web::Response> refused_sheet(web::Request /*request*/) {
  co_return web::text(503, std::string(emargement::kNoConversion));
}

}  // namespace

app::StartSeams start_seams(const context::config::EnvLookup& env) {
  app::StartSeams seams;
  if (auto ca = env("VELK_TEST_CA_FILE")) seams.transport.extra_ca_file = *ca;
  if (auto hosts = env("VELK_TEST_CONNECT_TO")) seams.transport.connect_to = connect_to(*hosts);
  seams.routes = [](web::Router& routes, const context::AppState& state) {
    routes.route(kSheetPath, "GET", app::bind_to<&sheet>(routes::gates::Gate::session, state.sessions));
    routes.route(kRefusedSheetPath, "GET", app::bind_to<&refused_sheet>(routes::gates::Gate::session, state.sessions));
  };
  return seams;
}

void log_to_stderr() {
  // The static is initialised on the first call only, so calling again adds no second sink; the
  // handle is held until the program ends.
  static std::shared_ptr<void> sink = support::log::add_stderr_sink(support::log::Level::Info);
}

}  // namespace velk::desktop::test_seams
