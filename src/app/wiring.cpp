/*
 * Turns one AppState into the bundles of services that route handlers work with, and collects them
 * in a single Services container. The small coroutines of the unnamed namespace adapt module calls
 * to the signatures the bundles expect; the factories wrap them in lambdas that capture copies of
 * handles, settings or the cache, not the state itself. build_services runs the factories in turn
 * and makes the objects that several services must share before the first service that takes them.
 * The io_context travels as a raw pointer, so it must outlive the lambdas and coroutines that use
 * it.
 */
#include "src/app/wiring.hpp"

#include "src/app/services.hpp"
#include "src/auth/pairing.hpp"
#include "src/auth/phone_cookie.hpp"
#include "src/context/page_services.hpp"
#include "src/emargement/known.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/signature/store.hpp"
#include "src/emargement/signing.hpp"
#include "src/emargement/ue_pairing.hpp"
#include "src/emargement/weeks.hpp"
#include "src/modules/push.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/phone_year.hpp"
#include "src/schedule/stats_year.hpp"
#include "src/schedule/teacher_backfill.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/week.hpp"
#include "src/schedule/year_scan.hpp"

#include "src/modules/annuaire.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/modules/assos.hpp"
#include "src/modules/bridge.hpp"
#include "src/modules/grades.hpp"
#include "src/modules/hub.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/modules/ical_settings.hpp"
#include "src/modules/moodle.hpp"
#include "src/modules/phone.hpp"
#include "src/modules/profile.hpp"
#include "src/modules/rooms.hpp"
#include "src/support/secret.hpp"

namespace velk::app::wiring {

namespace asio = boost::asio;

namespace {

// The password is copied into the credentials, which wipe it when done, and
// this frame's own copy is wiped at once.
velk::auth::CasCredentials credentials_of(std::string username, std::string& password) {
  // `assign` copies instead of moving, so `password` still holds its characters when the wipe
  // overwrites them. The parameter is a non-const reference so that the wipe reaches the calling
  // coroutine's own string, which no longer holds the password afterwards.
  velk::auth::CasCredentials credentials;
  credentials.username = std::move(username);
  credentials.password.assign(password);
  support::secret::wipe(password);
  return credentials;
}

// The strings are taken by value because a coroutine may resume after its caller's arguments are
// gone; these copies live in its own frame. A failed fetch is turned into an empty string, so the
// login sees no error from here, only the lack of a token.
asio::awaitable<std::string> moodle_token(asio::io_context* io, modules::moodle::Settings settings,
                                          std::string username, std::string password) {
  auto credentials = credentials_of(std::move(username), password);
  // `credentials` is passed as a named local and stays in this frame until the await has finished,
  // so a callee that keeps a reference to it can still read it.
  auto task = modules::moodle::get_token(*io, std::move(settings), credentials);
  auto token = co_await std::move(task);
  co_return token.value_or("");
}

// Owns its arguments for the same reason as moodle_token, and hands the refresh's map back
// unchanged.
asio::awaitable<std::map<std::string, double>> hub_refresh(asio::io_context* io, modules::hub::Settings settings,
                                                            cache::Cache cache, std::string username,
                                                            std::string password, std::string user_id) {
  auto credentials = credentials_of(std::move(username), password);
  auto task = modules::hub::refresh_at_login(*io, std::move(settings), std::move(cache), std::move(user_id), credentials);
  co_return co_await std::move(task);
}

// `client` is held by value and passed as a named object, which keeps it alive for the whole
// fetch. An empty optional passes through to the sign-in step as it is.
asio::awaitable<std::optional<std::string>> calendar_address(http::Client client, std::string hub_base,
                                                             std::string pass_base, std::string login) {
  auto task = modules::ical::fetch_ical_url(client, std::move(hub_base), std::move(pass_base), std::move(login));
  co_return co_await std::move(task);
}

// The page shell's reads: the traits come from the calendar-feed and push
// modules.
context::PageServices page_services(const context::AppState& state) {
  // Each lookup carries its own copy of the cache handle, so the page services do not depend on
  // the lifetime of the `state` reference.
  context::telemetry::TraitSources traits;
  traits.remembered_feed = [cache = state.cache](std::string user_id) {
    return modules::ical::remembered_feed(cache, std::move(user_id));
  };
  traits.has_subscription = [cache = state.cache](std::string user_id) {
    return modules::push::has_subscription(cache, std::move(user_id));
  };
  return context::PageServices{state.cache, state.sessions, state.config, std::move(traits)};
}

// The attendance floor's reads of the schedule: the student's personal feed
// for the cached year, the week loader of the sheets and the year's fills.
emargement::YearServices attendance_year(const context::AppState& state) {
  // The handles are taken once, when the service is built. Captures are const inside the lambda,
  // so a call cannot move them out and the next one finds them intact.
  auto feed = [handles = schedule::Handles::of(state)](std::string user_id, std::string calendar_address) {
    return schedule::user_ical_events(handles, std::move(user_id), std::move(calendar_address));
  };
  return emargement::YearServices{state.cache, std::move(feed)};
}

// Loads one week and narrows the outcome to what a sheet needs: the events, or the failure answer.
// `session_id` is the one parameter held by reference, so the caller's string must stay alive
// until this coroutine has finished.
asio::awaitable<emargement::signing::WeekOrFailure> sheet_week(schedule::Handles handles, schedule::WeekServices week,
                                                              velk::session::UserSession session,
                                                              std::string monday_key, const std::string& session_id) {
  auto loading = schedule::load_week_events(std::move(handles), std::move(week), std::move(session),
                                            std::move(monday_key), session_id);
  schedule::WeekOutcome outcome = co_await std::move(loading);
  // The failure alternative is tested first because the `std::get` below throws if the variant
  // does not hold WeekEvents. Only the events are moved out; the rest of the loaded week is
  // dropped.
  if (auto* failure = std::get_if<velk::auth::pass_health::PassAnswer>(&outcome)) co_return *failure;
  co_return std::move(std::get<schedule::WeekEvents>(outcome).events);
}

// `recorded` must be the object that the other week loader also gets in build_services, or the two
// would not see each other's marks. The returned loader passes `session_id` on by reference, so
// the caller's string has to outlive the loading.
emargement::signing::WeekLoader sheet_weeks(const context::AppState& state,
                                            std::shared_ptr<schedule::RecordedGroups> recorded) {
  // The week loader's services are built once, here, not for every sheet.
  return [handles = schedule::Handles::of(state), week = schedule::WeekServices::of(state, std::move(recorded))](
             velk::session::UserSession session, std::string monday_key, const std::string& session_id) {
    return sheet_week(handles, week, std::move(session), std::move(monday_key), session_id);
  };
}

// One of the schedule's fills as the attendance overview starts it (the year
// scan, the teacher backfill): the task owns its copies of the handles and
// of the fill's services, being detached.
template <class FillServices, auto Fill>
emargement::YearFill attendance_fill(const context::AppState& state) {
  // The fill function is a template argument, so only the handles and services are stored in the
  // lambda. With YearScanServices and `&schedule::seed_group_codes_from_planning`, for example, a
  // call runs that function with the handles, the session and the services, in this order; another
  // fill must accept the same order.
  return [handles = schedule::Handles::of(state), services = FillServices::of(state)](velk::session::UserSession session) {
    return Fill(handles, std::move(session), services);
  };
}

}  // namespace

// A given `transport` changes the bridge set-up alone: the calendar address goes through the
// state's shared client, and the last two steps are given only the cache. The argument of
// `value_or` is evaluated in either case, so `state.transport` must not be null even when a
// transport is given.
velk::auth::login::Steps sign_in_steps(const context::AppState& state, std::optional<http::ClientOptions> transport) {
  velk::auth::login::Steps steps;
  steps.open_bridge = modules::agenda::bridge_setup(*state.io, state.config->addresses.pass_base,
                                                    transport.value_or(*state.transport));
  steps.calendar_address = [client = state.http, hub = state.config->addresses.hub_base,
                            pass = state.config->addresses.pass_base](std::string login) {
    return calendar_address(client, hub, pass, std::move(login));
  };
  steps.remembered_feed = [cache = state.cache](std::string user_id) {
    return modules::ical::remembered_feed(cache, std::move(user_id));
  };
  steps.refresh_calendar_token = [cache = state.cache](velk::session::UserSession record) {
    return modules::ical::refresh_ical_snapshot(cache, std::move(record));
  };
  return steps;
}

// `chosen` replaces the state's transport for the hub settings, the Moodle settings and the
// `transport` field together, while `http` stays the state's shared client.
routes::sign_in::LoginServices login_services(const context::AppState& state, std::optional<http::ClientOptions> chosen) {
  http::ClientOptions transport = chosen.value_or(*state.transport);
  // The two functions start empty and are assigned below, once the settings they capture have been
  // built from the same transport.
  routes::sign_in::LoginServices services{.sessions = state.sessions,
                                       .cache = state.cache,
                                       .http = state.http,
                                       .config = state.config,
                                       .io = state.io,
                                       .sso_hosts = modules::hub::sso_hosts_of(state.config->addresses),
                                       .transport = transport,
                                       .moodle_token = {},
                                       .hub_refresh = {}};
  auto hub_settings = modules::hub::Settings::from(state.config->addresses, transport);
  asio::io_context* io = state.io;
  auto moodle_settings = modules::moodle::Settings::from(state.config->addresses, transport);
  // The cookie header is part of the expected signature but is not used: the token is fetched with
  // the name and password alone. The arguments arrive by reference and are copied into the
  // coroutine's parameters by this call.
  services.moodle_token = [io, moodle_settings](const std::string& username, const std::string& password,
                                                const std::string& /*cookie_header*/) {
    return moodle_token(io, moodle_settings, username, password);
  };
  cache::Cache cache = state.cache;
  services.hub_refresh = [io, hub_settings, cache](const std::string& username, const std::string& password,
                                                   const std::string& user_id) {
    return hub_refresh(io, hub_settings, cache, username, password, user_id);
  };
  return services;
}

velk::auth::SignOut sign_out(const context::AppState& state) {
  // What the cache keeps for the student alone goes with the session.
  auto student_keys = [](std::string_view user_id) {
    // This list decides which cache keys go at sign-out. A new key that belongs to one student
    // alone has to be added here to go with the session; a key shared between students must stay
    // out.
    return std::vector<std::string>{modules::grades::report_key(user_id)};
  };
  return {state.sessions, state.cache, std::move(student_keys)};
}

// The two empty members are filled in below. Both functions copy the same handles, and `scan` is
// moved into the second, which passes it on as a const capture so that one service can start many
// scans.
modules::phone::PhoneServices phone_services(const context::AppState& state, schedule::PhoneScanServices scan) {
  modules::phone::PhoneServices phone{velk::auth::PhoneCheck::of(state), {}, {}};
  const schedule::Handles handles = schedule::Handles::of(state);
  phone.year_events = [handles](std::string user_id, std::string group_id) {
    return schedule::phone_year_events(handles, std::move(user_id), std::move(group_id));
  };
  phone.start_year_scan = [handles, scan = std::move(scan)](std::string cookie, std::string user_id,
                                                            std::string group_id) {
    return schedule::start_phone_year_scan(handles, scan, std::move(cookie), std::move(user_id), std::move(group_id));
  };
  return phone;
}

}  // namespace velk::app::wiring

namespace velk::app {

// The order matters where objects are shared: `bridge` comes before the reviver and the phone
// scan, `recorded` before both week loaders, and `year` before the attendance services.
Services build_services(const context::AppState& state) {
  Services services;
  services.add(state.sessions);
  services.add(state.cache);
  services.add(state.config);
  services.add(context::Mode{state.local});
  services.add(wiring::page_services(state));
  const auto bridge = modules::agenda::bridge_setup(state);
  services.add(bridge);
  // The last member keeps the default timing: a wait of 45 s with a look every 250 ms, so at most
  // about 180 looks.
  services.add(velk::auth::bridge::Reviver{state.sessions, state.cache, bridge, {}});
  services.add(wiring::login_services(state));
  services.add(wiring::sign_in_steps(state));
  services.add(wiring::sign_out(state));
  services.add(velk::auth::pairing::Services::of(state));
  services.add(schedule::Handles::of(state));
  // One mark of the recording locks this process holds, for every loader
  // of weeks.
  const auto recorded = std::make_shared<schedule::RecordedGroups>(state.cache.clock());
  auto week = schedule::WeekServices::of(state, recorded);
  // Set on this copy only; the loader made by sheet_weeks builds its own WeekServices and does not
  // share these answers.
  week.answers = std::make_shared<schedule::WeekAnswers>();
  services.add(std::move(week));
  services.add(modules::ical_settings::FeedServices::of(state));
  services.add(wiring::phone_services(state, schedule::PhoneScanServices::of(state, bridge)));
  const emargement::YearServices year = wiring::attendance_year(state);
  // The year scan is passed before the teacher backfill. Both are of type YearFill, so the
  // compiler would not notice if they were swapped.
  services.add(emargement::WeeksServices::of(
      state, year,
      wiring::attendance_fill<schedule::YearScanServices, &schedule::seed_group_codes_from_planning>(state),
      wiring::attendance_fill<schedule::BackfillServices, &schedule::backfill_year_teachers>(state)));
  services.add(emargement::signing::SheetServices::of(state, year, wiring::sheet_weeks(state, recorded)));
  services.add(emargement::signature::SignatureStore::of(state));
  services.add(emargement::ue_pairing::PairingServices::of(state, year));
  services.add(modules::rooms::RoomService::of(state));
  services.add(modules::annuaire::DirectoryServices::of(state));
  services.add(modules::annuaire::PhotoProxy::of(state));
  auto grades = modules::grades::GradesServices::of(state);
  // The push client needs an io_context to run on; without one, `push` stays as `of` left it.
  if (state.io) grades.push = modules::push::push_client(*state.io, *state.transport);
  services.add(std::move(grades));
  auto stats = schedule::stats_year::StatsServices::of(state);
  // The statistics reach the attendance sheets through this function and the `pairings` pointer
  // below. The lookup services are built once and kept in the lambda.
  stats.student_sheet = [search = emargement::LookupServices::of(state)](velk::session::UserSession session) {
    return emargement::student_sheet(search, std::move(session));
  };
  stats.pairings = &emargement::sheet_pairings;
  services.add(std::move(stats));
  services.add(modules::profile::ProfileService::of(state, {.sheet_header = &emargement::known_sheet_header}));
  services.add(modules::moodle::CourseServices::of(state));
  services.add(modules::push::PushClient{modules::push::push_client(*state.io, *state.transport)});
  services.add(modules::assos::FeedReader(*state.io, context::with_seams(context::general_client_options(), *state.transport)));
  return services;
}

}  // namespace velk::app
