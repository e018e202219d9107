// The one router of the server: every route of the system in the order of
// the route table, the hosted configuration's routes left out in local mode,
// the client files under "/static/", all of it inside the middleware stack.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/app/services.hpp"
#include "src/middleware/local.hpp"
#include "src/routes/gates.hpp"
#include "src/routes/static_files.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"

namespace velk::context {
struct AppState;
}  // namespace velk::context

namespace velk::app {

namespace router {

// Rows up to this one lie inside the router-wide body limit; the later ones
// take no body.
inline constexpr int kLastLimitedRow = 63;
inline constexpr std::size_t kRouterBodyLimitBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kSignatureBodyLimitBytes = 1024 * 1024;
inline constexpr std::size_t kUePairingBodyLimitBytes = 4096;
// The sign-in form: a login and a password, form-encoded.
inline constexpr std::size_t kLoginFormBodyLimitBytes = 8 * 1024;
// A grades report as the bookmarklet posts it, inside its JSON: in the
// report viewer's markup a year runs to about 100 KiB and three years to
// about 330 KiB, so this allows six times a whole course.
inline constexpr std::size_t kSyncIngestBodyLimitBytes = 2 * 1024 * 1024;
// The profile page forgets the calendar feed's address with a POST whose
// body is an empty JSON object, which the handler does not read.
inline constexpr std::size_t kFeedForgetBodyLimitBytes = 1024;

inline constexpr std::string_view kStaticPrefix = "/static/";

// One registration of the route table. Two rows with one number are one
// registration carrying two methods.
template <class Deps>
struct Row {
  int number;
  std::string_view method;  // "GET", "POST", "DELETE", or "*" for any method
  std::string_view path;    // "{name}" captures one segment
  // Served by the desktop program: in local mode the gate registers only
  // the rows that say so.
  bool local;
  // What is checked before the handler runs (routes/gates.hpp): nothing,
  // the session of a visitor, a live session (then the body, or after the
  // query), or a signed-in page.
  routes::gates::Gate gate;
  // Makes the row's handler with its services, under the row's gate. Null
  // while the handler does not exist: the row stays unregistered and its
  // path answers 404.
  web::Handler (*bind)(const Deps&, routes::gates::Gate);
  std::optional<std::size_t> body_limit = std::nullopt;  // the row's own, nearer than the router-wide one
  // A row takes no body unless it says who reads it: the router, or the
  // handler itself after the checks that need only the head (the session).
  // A request that declares a body to a row that takes none is refused from
  // its head, before a byte of it is read.
  web::BodyRead body_read = web::BodyRead::none;
};

using RouteRow = Row<Services>;

// The route table, in registration order.
std::span<const RouteRow> route_table();

// The handler of the table's row for `method` at `path`, under the row's
// gate, bound to `services` (tests serve one route this way). Stops the
// program when no row has them.
web::Handler bound_row(const Services& services, std::string_view method, std::string_view path);

// Registers `handler` for `method` at `path`, unless `local` is set and the
// path is not `served_locally`. A second method at a known path joins it.
web::Router& gated(web::Router& router, bool served_locally, bool local, std::string_view path,
                   std::string_view method, web::Handler handler,
                   std::optional<std::size_t> body_limit = std::nullopt,
                   web::BodyRead body_read = web::BodyRead::by_router);

// The routes of `rows` in order through the gate (a row's own `local`
// column decides), the router-wide limit after row `kLastLimitedRow`, then
// the compiled-in client files. Written over the services' type so that
// tests can run the table with services of their own.
template <class Deps>
web::Router table_router(std::span<const Row<Deps>> rows, const Deps& deps, bool local) {
  web::Router router;
  bool limited = false;
  for (const auto& row : rows) {
    if (!limited && row.number > kLastLimitedRow) {
      router.limit_registered(kRouterBodyLimitBytes);
      limited = true;
    }
    if (row.bind == nullptr) continue;
    gated(router, row.local, local, row.path, row.method, row.bind(deps, row.gate), row.body_limit, row.body_read);
  }
  if (!limited) router.limit_registered(kRouterBodyLimitBytes);
  router.mount(std::string(kStaticPrefix), routes::static_files::serve_files(routes::static_files::embedded(), std::string(kStaticPrefix)));
  return router;
}

// The router as the server's application, inside `layers` given outermost
// first; the body limit is the router's, chosen per request.
std::shared_ptr<const web::App> wrap(web::Router router, std::vector<web::Middleware> layers);

}  // namespace router

// The server's application: the route table bound to the services built
// from `state`, gated by its local flag, under the middleware stack. In local
// mode the outermost check refuses any Host but the loopback server's own,
// at `port`.
std::shared_ptr<const web::App> build_router(const context::AppState& state, middleware::local::BoundPort port);

// Adds routes of its own to the table's, under the same stack. Only test
// builds of the desktop program have any.
using ExtraRoutes = std::function<void(web::Router&, const context::AppState&)>;
std::shared_ptr<const web::App> build_router(const context::AppState& state, middleware::local::BoundPort port,
                                             const ExtraRoutes& extra);

}  // namespace velk::app
