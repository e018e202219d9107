/*
 * Holds the server's routes as a compile-time table and turns it into the running application. At
 * start, build_router builds the services from the application state, binds the rows' handlers to
 * them, registers the rows and lets a caller add routes before the router is wrapped in the
 * middleware layers. From then on a request passes through those layers to the router's dispatch,
 * while the body limit is asked of the same router directly. A single row can also be looked up,
 * which yields its handler without router or layers.
 */
#include "src/app/router.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "src/app/services.hpp"
#include "src/context/app_state.hpp"
#include "src/middleware/middleware.hpp"
#include "src/routes/account.hpp"
#include "src/routes/annuaire.hpp"
#include "src/routes/assos.hpp"
#include "src/routes/sign_in.hpp"
#include "src/routes/campus.hpp"
#include "src/routes/catalog.hpp"
#include "src/routes/sheets.hpp"
#include "src/routes/emargement_pairing.hpp"
#include "src/routes/event_batch.hpp"
#include "src/routes/events.hpp"
#include "src/routes/fiches.hpp"
#include "src/routes/grades.hpp"
#include "src/routes/ical_public.hpp"
#include "src/routes/ical_settings.hpp"
#include "src/routes/ical_token.hpp"
#include "src/routes/mobile.hpp"
#include "src/routes/outbox.hpp"
#include "src/routes/pages/admin.hpp"
#include "src/routes/pages/annuaire.hpp"
#include "src/routes/pages/carte.hpp"
#include "src/routes/pages/emargement.hpp"
#include "src/routes/pages/grades.hpp"
#include "src/routes/pages/login.hpp"
#include "src/routes/pages/planning.hpp"
#include "src/routes/pages/profil.hpp"
#include "src/routes/pages/signature.hpp"
#include "src/routes/pages/stats.hpp"
#include "src/routes/pages/sync.hpp"
#include "src/routes/pair.hpp"
#include "src/routes/ping.hpp"
#include "src/routes/profile.hpp"
#include "src/routes/push.hpp"
#include "src/routes/rooms.hpp"
#include "src/routes/rooms_map.hpp"
#include "src/routes/scan.hpp"
#include "src/routes/service_worker.hpp"
#include "src/routes/signature.hpp"
#include "src/routes/stats.hpp"
#include "src/routes/sync.hpp"

namespace velk::app::router {

namespace {

using routes::gates::Gate;

// Order matters: it is the registration order, and the router-wide body
// limit falls after row 63 (`kLastLimitedRow`).
constexpr std::array<RouteRow, 72> kRouteTable = {{
    {.number = 1, .method = "GET", .path = "/", .local = true, .gate = Gate::visitor, .bind = &bind<&routes::pages::index>},
    {.number = 2, .method = "POST", .path = "/auth/login-stream", .local = true, .gate = Gate::none, .bind = &bind<&routes::sign_in::login_stream>, .body_limit = kLoginFormBodyLimitBytes, .body_read = web::BodyRead::by_router},
    {.number = 3, .method = "GET", .path = "/auth/handoff", .local = true, .gate = Gate::none, .bind = &bind<&routes::sign_in::handoff>},
    {.number = 4, .method = "GET", .path = "/auth/logout", .local = true, .gate = Gate::none, .bind = &bind<&routes::sign_in::logout>},
    {.number = 5, .method = "GET", .path = "/planning", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::planning_page>},
    {.number = 6, .method = "GET", .path = "/grades", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::grades_page>},
    {.number = 7, .method = "GET", .path = "/emargement", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::emargement_page>},
    {.number = 8, .method = "*", .path = "/signature", .local = true, .gate = Gate::visitor, .bind = &bind<&routes::pages::signature_page_route>},
    {.number = 9, .method = "*", .path = "/api/signature", .local = false, .gate = Gate::visitor, .bind = &bind<&routes::signature::api_signature_route>, .body_limit = kSignatureBodyLimitBytes, .body_read = web::BodyRead::by_handler},
    {.number = 10, .method = "*", .path = "/api/signature/{id}", .local = false, .gate = Gate::visitor, .bind = &bind<&routes::signature::api_signature_one_route>},
    {.number = 11, .method = "GET", .path = "/annuaire", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::annuaire_page>},
    {.number = 12, .method = "GET", .path = "/stats", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::stats_page>},
    {.number = 13, .method = "GET", .path = "/carte", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::carte_page>},
    {.number = 14, .method = "GET", .path = "/admin", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::admin_page>},
    {.number = 15, .method = "GET", .path = "/sync", .local = true, .gate = Gate::none, .bind = &bind<&routes::pages::sync_page>},
    {.number = 16, .method = "GET", .path = "/pair", .local = true, .gate = Gate::none, .bind = &bind<&routes::pair::pair_page>},
    {.number = 17, .method = "GET", .path = "/api/pair/poll", .local = false, .gate = Gate::none, .bind = &bind<&routes::pair::api_pair_poll>},
    {.number = 18, .method = "POST", .path = "/api/mobile/pair", .local = false, .gate = Gate::none, .bind = &bind<&routes::pair::api_mobile_pair>, .body_read = web::BodyRead::by_router},
    {.number = 19, .method = "POST", .path = "/api/sync/ingest", .local = false, .gate = Gate::none, .bind = &bind<&routes::sync::api_sync_ingest>, .body_limit = kSyncIngestBodyLimitBytes, .body_read = web::BodyRead::by_router},
    {.number = 20, .method = "GET", .path = "/api/sync/grades", .local = false, .gate = Gate::none, .bind = &bind<&routes::sync::api_sync_grades>},
    {.number = 21, .method = "GET", .path = "/api/planning/events", .local = true, .gate = Gate::query_then_session, .bind = &bind<&routes::events::api_planning_events>},
    {.number = 22, .method = "GET", .path = "/api/event/detail", .local = true, .gate = Gate::session, .bind = &bind<&routes::events::api_event_detail>},
    {.number = 23, .method = "GET", .path = "/api/event/roster", .local = true, .gate = Gate::session, .bind = &bind<&routes::event_batch::api_event_roster>},
    {.number = 24, .method = "POST", .path = "/api/events/batch", .local = true, .gate = Gate::session_then_body, .bind = &bind<&routes::event_batch::api_events_batch>, .body_read = web::BodyRead::by_handler},
    {.number = 25, .method = "GET", .path = "/api/ical/token", .local = true, .gate = Gate::session, .bind = &bind<&routes::ical_token::api_ical_token>},
    {.number = 26, .method = "GET", .path = "/api/ical/feed", .local = true, .gate = Gate::session, .bind = &bind<&routes::ical_settings::api_ical_feed_get>},
    {.number = 27, .method = "POST", .path = "/api/ical/feed", .local = true, .gate = Gate::session_then_body, .bind = &bind<&routes::ical_settings::api_ical_feed_set>, .body_read = web::BodyRead::by_handler},
    {.number = 28, .method = "POST", .path = "/api/ical/feed/forget", .local = true, .gate = Gate::session, .bind = &bind<&routes::ical_settings::api_ical_feed_forget>, .body_limit = kFeedForgetBodyLimitBytes, .body_read = web::BodyRead::by_router},
    {.number = 29, .method = "POST", .path = "/api/ical/discover", .local = true, .gate = Gate::session, .bind = &bind<&routes::ical_settings::api_ical_discover>},
    {.number = 30, .method = "POST", .path = "/api/ical/revoke", .local = true, .gate = Gate::session, .bind = &bind<&routes::ical_token::api_ical_revoke>},
    {.number = 31, .method = "GET", .path = "/ical/{token}", .local = false, .gate = Gate::none, .bind = &bind<&routes::ical_public::api_ical_feed>},
    {.number = 32, .method = "GET", .path = "/api/moodle/courses", .local = true, .gate = Gate::session, .bind = &bind<&routes::account::api_moodle_courses>},
    {.number = 33, .method = "GET", .path = "/api/grades", .local = true, .gate = Gate::session, .bind = &bind<&routes::grades::api_grades>},
    {.number = 34, .method = "GET", .path = "/api/emargement/weeks", .local = true, .gate = Gate::session, .bind = &bind<&routes::sheets::api_weeks>},
    {.number = 35, .method = "POST", .path = "/api/emargement/ue-pairing", .local = true, .gate = Gate::session_then_body, .bind = &bind<&routes::emargement_pairing::api_ue_pairing>, .body_limit = kUePairingBodyLimitBytes, .body_read = web::BodyRead::by_handler},
    {.number = 36, .method = "GET", .path = "/api/emargement/{key}", .local = true, .gate = Gate::query_then_session, .bind = &bind<&routes::sheets::api_sheet>},
    {.number = 37, .method = "GET", .path = "/api/emargement/{key}/signature", .local = true, .gate = Gate::visitor, .bind = &bind<&routes::sheets::api_sheet_signature>},
    {.number = 38, .method = "GET", .path = "/api/rooms/list", .local = true, .gate = Gate::session, .bind = &bind<&routes::rooms_map::api_rooms_list>},
    {.number = 39, .method = "GET", .path = "/api/rooms/free", .local = true, .gate = Gate::query_then_session, .bind = &bind<&routes::rooms::api_rooms_free>},
    {.number = 40, .method = "GET", .path = "/api/rooms/schedule", .local = true, .gate = Gate::query_then_session, .bind = &bind<&routes::rooms::api_room_schedule>},
    {.number = 41, .method = "GET", .path = "/api/user/campus", .local = true, .gate = Gate::session, .bind = &bind<&routes::campus::api_user_campus>},
    {.number = 42, .method = "GET", .path = "/api/rooms/map", .local = true, .gate = Gate::session, .bind = &bind<&routes::rooms_map::api_rooms_map>},
    {.number = 43, .method = "POST", .path = "/api/admin/rooms/map", .local = false, .gate = Gate::session_then_body, .bind = &bind<&routes::rooms_map::api_admin_rooms_map>, .body_read = web::BodyRead::by_handler},
    {.number = 44, .method = "POST", .path = "/api/admin/catalog", .local = false, .gate = Gate::visitor, .bind = &bind<&routes::catalog::api_admin_catalog>, .body_read = web::BodyRead::by_handler},
    {.number = 45, .method = "POST", .path = "/api/internal/signal-outbox", .local = true, .gate = Gate::none, .bind = &bind<&routes::outbox::api_signal_outbox>},
    {.number = 46, .method = "GET", .path = "/api/push/vapid-public-key", .local = false, .gate = Gate::session, .bind = &bind<&routes::push::api_push_vapid_public_key>},
    {.number = 47, .method = "POST", .path = "/api/push/subscribe", .local = false, .gate = Gate::session_then_body, .bind = &bind<&routes::push::api_push_subscribe>, .body_read = web::BodyRead::by_handler},
    {.number = 48, .method = "POST", .path = "/api/push/unsubscribe", .local = false, .gate = Gate::session_then_body, .bind = &bind<&routes::push::api_push_unsubscribe>, .body_read = web::BodyRead::by_handler},
    {.number = 49, .method = "POST", .path = "/api/admin/push/test", .local = false, .gate = Gate::session, .bind = &bind<&routes::push::api_admin_push_test>},
    {.number = 50, .method = "GET", .path = "/api/whoami", .local = true, .gate = Gate::session, .bind = &bind<&routes::account::api_whoami>},
    {.number = 51, .method = "POST", .path = "/api/session/ping", .local = true, .gate = Gate::session, .bind = &bind<&routes::ping::api_session_ping>},
    {.number = 52, .method = "GET", .path = "/profil", .local = true, .gate = Gate::page, .bind = &bind<&routes::pages::profil_page>},
    {.number = 53, .method = "GET", .path = "/api/profile", .local = true, .gate = Gate::session, .bind = &bind<&routes::profile::api_profile>},
    {.number = 54, .method = "POST", .path = "/api/profile/refresh", .local = true, .gate = Gate::session, .bind = &bind<&routes::profile::api_profile_refresh>},
    {.number = 55, .method = "GET", .path = "/api/stats", .local = true, .gate = Gate::session, .bind = &bind<&routes::stats::api_stats>},
    {.number = 56, .method = "GET", .path = "/api/scan/status", .local = true, .gate = Gate::session, .bind = &bind<&routes::scan::api_scan_status>},
    {.number = 57, .method = "GET", .path = "/api/assos", .local = false, .gate = Gate::session, .bind = &bind<&routes::assos::api_assos_list>},
    {.number = 58, .method = "GET", .path = "/api/assos/events", .local = false, .gate = Gate::session, .bind = &bind<&routes::assos::api_assos_events>},
    {.number = 59, .method = "POST", .path = "/api/admin/assos", .local = false, .gate = Gate::session_then_body, .bind = &bind<&routes::assos::api_admin_assos_upsert>, .body_read = web::BodyRead::by_handler},
    {.number = 60, .method = "DELETE", .path = "/api/admin/assos/{slug}", .local = false, .gate = Gate::session, .bind = &bind<&routes::assos::api_admin_assos_delete>},
    {.number = 61, .method = "GET", .path = "/api/fiches/ue/{code}", .local = false, .gate = Gate::session, .bind = &bind<&routes::fiches::api_fiches_list>},
    {.number = 61, .method = "POST", .path = "/api/fiches/ue/{code}", .local = false, .gate = Gate::none, .bind = &bind<&routes::fiches::api_fiches_upload>, .body_read = web::BodyRead::by_handler},
    {.number = 62, .method = "GET", .path = "/api/fiches/{id}", .local = false, .gate = Gate::session, .bind = &bind<&routes::fiches::api_fiches_download>},
    {.number = 62, .method = "DELETE", .path = "/api/fiches/{id}", .local = false, .gate = Gate::session, .bind = &bind<&routes::fiches::api_fiches_delete>},
    {.number = 63, .method = "POST", .path = "/api/fiches/{id}/flag", .local = false, .gate = Gate::session, .bind = &bind<&routes::fiches::api_fiches_flag>},
    {.number = 64, .method = "GET", .path = "/api/annuaire/search", .local = true, .gate = Gate::session, .bind = &bind<&routes::annuaire::api_annuaire_search>},
    {.number = 65, .method = "GET", .path = "/api/annuaire/photo/{id_objet}", .local = true, .gate = Gate::none, .bind = &bind<&routes::annuaire::api_annuaire_photo>},
    {.number = 66, .method = "GET", .path = "/api/mobile/annuaire", .local = false, .gate = Gate::none, .bind = &bind<&routes::mobile::api_mobile_annuaire>},
    {.number = 67, .method = "GET", .path = "/api/mobile/stats", .local = false, .gate = Gate::none, .bind = &bind<&routes::mobile::api_mobile_stats>},
    {.number = 68, .method = "GET", .path = "/api/mobile/rooms/map", .local = false, .gate = Gate::none, .bind = &bind<&routes::mobile::api_mobile_rooms_map>},
    {.number = 69, .method = "GET", .path = "/api/mobile/annuaire/photo/{id_objet}", .local = false, .gate = Gate::none, .bind = &bind<&routes::mobile::api_mobile_annuaire_photo>},
    {.number = 70, .method = "GET", .path = "/sw.js", .local = true, .gate = Gate::none, .bind = &bind<&routes::service_worker::serve>},
}};

// The desktop program serves a row exactly when the local-route rule says
// so: the table's column and the rule cannot drift apart.
constexpr bool local_column_follows_the_rule() {
  for (const auto& row : kRouteTable) {
    // Tests the pattern text, not a request's path: row 36 is checked as "/api/emargement/{key}",
    // braces included. The method plays no part, so rows that share a path, such as the two for
    // "/api/ical/feed", must carry the same value.
    if (row.local != middleware::local::is_local_route(row.path)) return false;
  }
  return true;
}
// The compiler evaluates this, so a new row needs the value is_local_route gives for its path, and
// a change to that rule needs the matching rows changed with it. The message does not say which
// row differs.
static_assert(local_column_follows_the_rule(), "a row's local column differs from is_local_route");

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run. It
// covers 72 rows although the numbers end at 70, because 61 and 62 each appear twice, once per
// method.
std::span<const RouteRow> route_table() { return kRouteTable; }

// Compares both strings literally and does none of the router's matching: "/api/emargement/{key}"
// finds row 36 while a filled-in path finds nothing, and row 8 answers to the method "*", not to
// "GET". Only the handler comes back; the row's body limit, body_read and local flag take effect
// through registration.
web::Handler bound_row(const Services& services, std::string_view method, std::string_view path) {
  for (const auto& row : kRouteTable) {
    // A matching row without a bind function ends in the abort below, whereas table_router merely
    // leaves it unregistered. Binding copies the shared service handles into the handler, so the
    // result does not need `services` to live on; a service missing from `services` stops the
    // program inside bind.
    if (row.method == method && row.path == path && row.bind != nullptr) return row.bind(services, row.gate);
  }
  // A string_view need not end in a null byte, so each is printed with an explicit length; the `*`
  // in the format reads an int, hence the casts.
  std::fprintf(stderr, "no route row for %.*s %.*s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(path.size()), path.data());
  // Ending here keeps a mistyped method or path from surfacing only when a request arrives.
  std::abort();
}

// `path` comes before `method`, the reverse of bound_row, and both are string_views, so swapped
// arguments still compile. The default for `body_read` differs from a table row's, which is none;
// table_router passes the row's own value explicitly.
web::Router& gated(web::Router& router, bool served_locally, bool local, std::string_view path, std::string_view method,
                   web::Handler handler, std::optional<std::size_t> body_limit, web::BodyRead body_read) {
  // Hosted mode registers whatever the row's flag says. The handler is an argument of this call,
  // so table_router has already run the row's bind: local mode still needs the services of the
  // rows it drops. Row 57, "/api/assos", is bound first and then discarded here.
  if (local && !served_locally) return router;
  // An unset limit is handed on as it is: row 9 brings 1024 * 1024 = 1,048,576 bytes, while row 24
  // brings none and falls under the router-wide 33,554,432.
  return router.route(path, method, std::move(handler), body_limit, body_read);
}

// The router must be complete on entry: it moves into a shared const object, through which nothing
// more can be registered. Both closures below own a handle to it, so the routes live as long as
// the application without the caller keeping anything.
std::shared_ptr<const web::App> wrap(web::Router router, std::vector<web::Middleware> layers) {
  auto routes = std::make_shared<const web::Router>(std::move(router));
  auto app = std::make_shared<web::App>();
  // Stands apart from `handle`, so the layers have no say in it: the limit follows from method and
  // path alone, which are known from a request's head before its body is read.
  app->body_limit = [routes](std::string_view method, std::string_view path) { return routes->body_limit(method, path); };
  // Dispatch is the innermost step, so a layer that answers without calling the next one keeps the
  // request from reaching any route.
  app->handle = middleware::chain([routes](web::Request& request) { return routes->dispatch(request); }, std::move(layers));
  return app;
}

}  // namespace velk::app::router

namespace velk::app {

std::shared_ptr<const web::App> build_router(const context::AppState& state, middleware::local::BoundPort port) {
  // The braces make an empty std::function, which tests as false, so the longer overload skips its
  // extra step.
  return build_router(state, std::move(port), {});
}

std::shared_ptr<const web::App> build_router(const context::AppState& state, middleware::local::BoundPort port,
                                             const ExtraRoutes& extra) {
  // Needed only during this call, since binding puts the handles each handler takes into the
  // handler itself. It must be filled before the table is bound: a service missing then aborts the
  // program at start, not at the first request.
  const Services services = build_services(state);
  // The set of routes is fixed here: a later change of state.local adds or removes none. Rows up
  // to 63 go in first, the router-wide limit is applied on meeting row 64, then come rows 64 to 70
  // and last the client files.
  web::Router routes = router::table_router<Services>(router::route_table(), services, state.local);
  // Calling an empty std::function would throw, hence the test. The extra routes arrive after the
  // router-wide limit was applied, so like rows 64 to 70 they lie outside it. The local flag does
  // not filter them unless `extra` registers them through gated. `extra` must not keep the
  // reference it gets, because the router is moved away next.
  if (extra) extra(routes, state);
  // The layers are given the session store of the same state the services were built from, so
  // middleware and handlers work on the same sessions. `routes` is moved from here, so any further
  // registration has to come before this line.
  return router::wrap(std::move(routes), middleware::layers(middleware::settings_for(state, state.sessions, std::move(port))));
}

}  // namespace velk::app
