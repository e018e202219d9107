#include "src/middleware/middleware.hpp"
#include "src/app/router.hpp"

#include <array>
#include <deque>
#include <string>
#include <utility>

#include "src/context/app_state.hpp"
#include "src/modules/bridge.hpp"
#include "src/routes/annuaire.hpp"
#include "src/routes/account.hpp"
#include "src/routes/campus.hpp"
#include "src/routes/catalog.hpp"
#include "src/routes/event_batch.hpp"
#include "src/routes/events.hpp"
#include "src/routes/mobile.hpp"
#include "src/routes/outbox.hpp"
#include "src/routes/rooms.hpp"
#include "src/routes/rooms_map.hpp"
#include "src/routes/scan.hpp"
#include "src/routes/assos.hpp"
#include "src/routes/auth.hpp"
#include "src/routes/bind.hpp"
#include "src/routes/emargement.hpp"
#include "src/routes/emargement_pairing.hpp"
#include "src/routes/fiches.hpp"
#include "src/routes/grades.hpp"
#include "src/routes/ical_settings.hpp"
#include "src/routes/ical_public.hpp"
#include "src/routes/ical_token.hpp"
#include "src/routes/pages/carte.hpp"
#include "src/routes/pages/login.hpp"
#include "src/routes/pages/planning.hpp"
#include "src/routes/pages/emargement.hpp"
#include "src/routes/pages/signature.hpp"
#include "src/routes/pair.hpp"
#include "src/routes/ping.hpp"
#include "src/routes/profile.hpp"
#include "src/routes/stats.hpp"
#include "src/routes/pages/stats.hpp"
#include "src/routes/pages/admin.hpp"
#include "src/routes/pages/profil.hpp"
#include "src/routes/pages/grades.hpp"
#include "src/routes/pages/annuaire.hpp"
#include "src/routes/push.hpp"
#include "src/routes/signature.hpp"
#include "src/routes/sync.hpp"
#include "src/routes/pages/sync.hpp"
#include "src/routes/service_worker.hpp"
// Last: the routes::auth it brings in would hide velk::auth from the route
// headers above that write `auth::`.
#include "src/app/wiring.hpp"

namespace velk::app::router {

namespace {

web::Handler bind_service_worker(const context::AppState&) { return &routes::service_worker::serve; }

// Handlers that take the state get their own copy of it, bound here.
web::Handler bind_login_stream(const context::AppState& state) {
  auto services = app::wiring::login_services(state);
  return [state, services](web::Request r) { return routes::auth::login_stream(state, services, std::move(r)); };
}
web::Handler bind_handoff(const context::AppState& state) {
  return [state](web::Request r) { return routes::auth::handoff(state, std::move(r)); };
}
web::Handler bind_logout(const context::AppState& state) {
  return [state](web::Request r) { return routes::auth::logout(state, std::move(r)); };
}
web::Handler bind_ping(const context::AppState& state) {
  return routes::ping::handler(state, modules::agenda::bridge_setup(state));
}

web::Handler bind_pair_page(const context::AppState& state) {
  return [state](web::Request r) { return routes::pair::pair_page(state, std::move(r)); };
}
web::Handler bind_pair_poll(const context::AppState& state) {
  return [state](web::Request r) { return routes::pair::api_pair_poll(state, std::move(r)); };
}
web::Handler bind_mobile_pair(const context::AppState& state) {
  auto steps = app::wiring::phone_steps(state);
  return [state, steps](web::Request r) { return routes::pair::api_mobile_pair(state, std::move(r), steps); };
}

// Each handler's module sets its `bind` (the comment names the handler, below
// `velk::routes`). Order matters: it is the registration order, and the
// router-wide body limit falls after row 63 (`kLastLimitedRow`).
constexpr std::array<RouteRow, 72> kRouteTable = {{
    {1, "GET", "/", true, std::nullopt, &routes::pages::bind_index},  // pages::index
    {2, "POST", "/auth/login-stream", true, kLoginFormBodyLimitBytes, &bind_login_stream},  // auth::login_stream
    {3, "GET", "/auth/handoff", true, std::nullopt, &bind_handoff},  // auth::handoff
    {4, "GET", "/auth/logout", true, std::nullopt, &bind_logout},  // auth::logout
    {5, "GET", "/planning", true, std::nullopt, &routes::pages::bind_planning_page},  // pages::planning_page
    {6, "GET", "/grades", true, std::nullopt, &routes::pages::bind_grades_page},  // pages::grades_page
    {7, "GET", "/emargement", true, std::nullopt, &routes::emargement::bind_emargement_page},  // emargement::emargement_page
    {8, "*", "/signature", true, std::nullopt, &routes::signature::bind_signature_page},  // signature::signature_page_route
    {9, "*", "/api/signature", false, kSignatureBodyLimitBytes, &routes::signature::bind_api_signature, web::BodyRead::by_handler},  // signature::api_signature_route
    {10, "*", "/api/signature/{id}", false, std::nullopt, &routes::signature::bind_api_signature_one},  // signature::api_signature_one_route
    {11, "GET", "/annuaire", true, std::nullopt, &routes::pages::bind_annuaire_page},  // pages::annuaire_page
    {12, "GET", "/stats", true, std::nullopt, &routes::pages::bind_stats_page},  // pages::stats_page
    {13, "GET", "/carte", true, std::nullopt, &routes::pages::bind_carte_page},  // pages::carte_page
    {14, "GET", "/admin", true, std::nullopt, &routes::pages::bind_admin_page},  // pages::admin_page
    {15, "GET", "/sync", true, std::nullopt, &routes::sync::bind_sync_page},  // sync::sync_page
    {16, "GET", "/pair", true, std::nullopt, &bind_pair_page},  // pair::pair_page
    {17, "GET", "/api/pair/poll", false, std::nullopt, &bind_pair_poll},  // pair::api_pair_poll
    {18, "POST", "/api/mobile/pair", false, std::nullopt, &bind_mobile_pair},  // pair::api_mobile_pair
    {19, "POST", "/api/sync/ingest", false, kSyncIngestBodyLimitBytes, &routes::sync::bind_sync_ingest},  // sync::api_sync_ingest
    {20, "GET", "/api/sync/grades", false, std::nullopt, &routes::sync::bind_sync_grades},  // sync::api_sync_grades
    {21, "GET", "/api/planning/events", true, std::nullopt, &routes::api::bind_planning_events},  // api::api_planning_events
    {22, "GET", "/api/event/detail", true, std::nullopt, &routes::api::bind_event_detail},  // api::api_event_detail
    {23, "GET", "/api/event/roster", true, std::nullopt, &routes::api::bind_event_roster},  // api::api_event_roster
    {24, "POST", "/api/events/batch", true, std::nullopt, &routes::api::bind_events_batch, web::BodyRead::by_handler},  // api::api_events_batch
    {25, "GET", "/api/ical/token", true, std::nullopt, &routes::api::bind_ical_token},  // api::api_ical_token
    {26, "GET", "/api/ical/feed", true, std::nullopt, &routes::api::bind_ical_feed_get},  // api::api_ical_feed_get
    {27, "POST", "/api/ical/feed", true, std::nullopt, &routes::api::bind_ical_feed_set, web::BodyRead::by_handler},  // api::api_ical_feed_set
    {28, "POST", "/api/ical/feed/forget", true, std::nullopt, &routes::api::bind_ical_feed_forget},  // api::api_ical_feed_forget
    {29, "POST", "/api/ical/discover", true, std::nullopt, &routes::api::bind_ical_discover},  // api::api_ical_discover
    {30, "POST", "/api/ical/revoke", true, std::nullopt, &routes::api::bind_ical_revoke},  // api::api_ical_revoke
    {31, "GET", "/ical/{token}", false, std::nullopt, &routes::api::bind_ical_public_feed},  // api::api_ical_feed
    {32, "GET", "/api/moodle/courses", true, std::nullopt, &routes::api::bind_moodle_courses},  // api::api_moodle_courses
    {33, "GET", "/api/grades", true, std::nullopt, &routes::bind_state<&routes::grades::api_grades>},  // grades::api_grades
    {34, "GET", "/api/emargement/weeks", true, std::nullopt, &routes::emargement::bind_weeks},  // emargement::api_weeks
    {35, "POST", "/api/emargement/ue-pairing", true, kUePairingBodyLimitBytes, &routes::emargement::pairing::bind_ue_pairing, web::BodyRead::by_handler},  // emargement::pairing::api_ue_pairing
    {36, "GET", "/api/emargement/{key}", true, std::nullopt, &routes::emargement::bind_sheet},  // emargement::api_sheet
    {37, "GET", "/api/emargement/{key}/signature", true, std::nullopt, &routes::emargement::signing::bind_sheet_signature},  // emargement::signing::api_sheet_signature
    {38, "GET", "/api/rooms/list", true, std::nullopt, &routes::api::bind_rooms_list},  // api::api_rooms_list
    {39, "GET", "/api/rooms/free", true, std::nullopt, &routes::api::bind_rooms_free},  // api::api_rooms_free
    {40, "GET", "/api/rooms/schedule", true, std::nullopt, &routes::api::bind_room_schedule},  // api::api_room_schedule
    {41, "GET", "/api/user/campus", true, std::nullopt, &routes::api::bind_user_campus},  // api::api_user_campus
    {42, "GET", "/api/rooms/map", true, std::nullopt, &routes::api::bind_rooms_map},  // api::api_rooms_map
    {43, "POST", "/api/admin/rooms/map", false, std::nullopt, &routes::api::bind_admin_rooms_map, web::BodyRead::by_handler},  // api::api_admin_rooms_map
    {44, "POST", "/api/admin/catalog", false, std::nullopt, &routes::api::bind_admin_catalog, web::BodyRead::by_handler},  // api::api_admin_catalog
    {45, "POST", "/api/internal/signal-outbox", true, std::nullopt, &routes::api::bind_signal_outbox},  // api::api_signal_outbox
    {46, "GET", "/api/push/vapid-public-key", false, std::nullopt, &routes::bind_state<&routes::api::api_push_vapid_public_key>},  // api::api_push_vapid_public_key
    {47, "POST", "/api/push/subscribe", false, std::nullopt, &routes::bind_state<&routes::api::api_push_subscribe>, web::BodyRead::by_handler},  // api::api_push_subscribe
    {48, "POST", "/api/push/unsubscribe", false, std::nullopt, &routes::bind_state<&routes::api::api_push_unsubscribe>, web::BodyRead::by_handler},  // api::api_push_unsubscribe
    {49, "POST", "/api/admin/push/test", false, std::nullopt, &routes::api::bind_admin_push_test},  // api::api_admin_push_test
    {50, "GET", "/api/whoami", true, std::nullopt, &routes::api::bind_whoami},  // api::api_whoami
    {51, "POST", "/api/session/ping", true, std::nullopt, &bind_ping},  // ping::api_session_ping
    {52, "GET", "/profil", true, std::nullopt, &routes::profile::bind_profil_page},  // profile::profil_page
    {53, "GET", "/api/profile", true, std::nullopt, &routes::profile::bind_profile},  // profile::api_profile
    {54, "POST", "/api/profile/refresh", true, std::nullopt, &routes::profile::bind_profile_refresh},  // profile::api_profile_refresh
    {55, "GET", "/api/stats", true, std::nullopt, &routes::stats::bind_stats},  // stats::api_stats
    {56, "GET", "/api/scan/status", true, std::nullopt, &routes::api::bind_scan_status},  // api::api_scan_status
    {57, "GET", "/api/assos", false, std::nullopt, &routes::api::bind_assos_list},  // api::api_assos_list
    {58, "GET", "/api/assos/events", false, std::nullopt, &routes::api::bind_assos_events},  // api::api_assos_events
    {59, "POST", "/api/admin/assos", false, std::nullopt, &routes::api::bind_admin_assos_upsert, web::BodyRead::by_handler},  // api::api_admin_assos_upsert
    {60, "DELETE", "/api/admin/assos/{slug}", false, std::nullopt, &routes::api::bind_admin_assos_delete},  // api::api_admin_assos_delete
    {61, "GET", "/api/fiches/ue/{code}", false, std::nullopt, &routes::bind_state<&routes::api::api_fiches_list>},  // api::api_fiches_list
    {61, "POST", "/api/fiches/ue/{code}", false, std::nullopt, &routes::bind_state<&routes::api::api_fiches_upload>, web::BodyRead::by_handler},  // api::api_fiches_upload
    {62, "GET", "/api/fiches/{id}", false, std::nullopt, &routes::bind_state<&routes::api::api_fiches_download>},  // api::api_fiches_download
    {62, "DELETE", "/api/fiches/{id}", false, std::nullopt, &routes::bind_state<&routes::api::api_fiches_delete>},  // api::api_fiches_delete
    {63, "POST", "/api/fiches/{id}/flag", false, std::nullopt, &routes::bind_state<&routes::api::api_fiches_flag>},  // api::api_fiches_flag
    {64, "GET", "/api/annuaire/search", true, std::nullopt, &routes::annuaire::bind_annuaire_search},  // annuaire::api_annuaire_search
    {65, "GET", "/api/annuaire/photo/{id_objet}", true, std::nullopt, &routes::annuaire::bind_annuaire_photo},  // annuaire::api_annuaire_photo
    {66, "GET", "/api/mobile/annuaire", false, std::nullopt, &routes::api::bind_mobile_annuaire},  // api::api_mobile_annuaire
    {67, "GET", "/api/mobile/stats", false, std::nullopt, &routes::api::bind_mobile_stats},  // api::api_mobile_stats
    {68, "GET", "/api/mobile/rooms/map", false, std::nullopt, &routes::api::bind_mobile_rooms_map},  // api::api_mobile_rooms_map
    {69, "GET", "/api/mobile/annuaire/photo/{id_objet}", false, std::nullopt, &routes::api::bind_mobile_annuaire_photo},  // api::api_mobile_annuaire_photo
    {70, "GET", "/sw.js", true, std::nullopt, &bind_service_worker},
}};

}  // namespace

std::span<const RouteRow> route_table() { return kRouteTable; }

web::Router& gated(web::Router& router, bool (*keep)(std::string_view path), bool local, std::string_view path,
                   std::string_view method, web::Handler handler, std::optional<std::size_t> body_limit,
                   web::BodyRead body_read) {
  if (local && !keep(path)) return router;
  return router.route(path, method, std::move(handler), body_limit, body_read);
}

namespace {

struct Layered {
  web::Middleware layer;
  web::Next inner;
};

// The router and the layers around it, owned together by the outermost
// handler. Each inner handler points at its step rather than sharing it,
// so that handing a layer its `next` copies no more than a pointer.
struct Chain {
  explicit Chain(web::Router r) : routes(std::move(r)) {}
  const web::Router routes;
  std::deque<Layered> steps;  // innermost first; never moved once placed
};

}  // namespace

std::shared_ptr<const web::App> wrap(web::Router router, std::vector<web::Middleware> layers) {
  auto chain = std::make_shared<Chain>(std::move(router));
  const web::Router* routes = &chain->routes;
  web::Next handler = [routes](web::Request& request) { return routes->dispatch(request); };
  const Layered* outermost = nullptr;
  for (auto& layer : layers) {
    outermost = &chain->steps.emplace_back(Layered{std::move(layer), std::move(handler)});
    handler = [outermost](web::Request& request) { return outermost->layer(request, outermost->inner); };
  }
  auto app = std::make_shared<web::App>();
  app->body_limit = [routes, chain](std::string_view method, std::string_view path) {
    return routes->body_limit(method, path);
  };
  if (outermost == nullptr) {
    app->handle = [routes, chain](web::Request& request) { return routes->dispatch(request); };
  } else {
    app->handle = [outermost, chain](web::Request& request) { return outermost->layer(request, outermost->inner); };
  }
  return app;
}

}  // namespace velk::app::router

namespace velk::app {

std::shared_ptr<const web::App> build_router(context::AppState state, middleware::local::BoundPort port) {
  return build_router(std::move(state), std::move(port), {});
}

std::shared_ptr<const web::App> build_router(context::AppState state, middleware::local::BoundPort port, const ExtraRoutes& extra) {
  const bool local = state.local;
  web::Router routes = router::table_router<context::AppState>(router::route_table(), state, local);
  if (extra) extra(routes, state);
  // The middleware stack, innermost first: the API response policy (state),
  // the cross-site guard (state), the nonce and security headers (the
  // analytics origin of the configuration), server timing, compression and,
  // in local mode only, the local token guard (the state's local token).
  auto outermost_first = middleware::layers(middleware::settings_for(state, state.sessions));
  std::vector<web::Middleware> layers(std::make_move_iterator(outermost_first.rbegin()),
                                      std::make_move_iterator(outermost_first.rend()));
  // Outside everything: a page of another site that resolves its own host
  // name to 127.0.0.1 is refused before any layer runs.
  if (local) layers.push_back(middleware::local::host_guard(std::move(port)));
  return router::wrap(std::move(routes), std::move(layers));
}

}  // namespace velk::app
