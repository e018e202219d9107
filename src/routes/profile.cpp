#include "src/routes/profile.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <date/date.h>

#include "core/emargement/records.hpp"
#include "core/ical.hpp"
#include "core/json.hpp"
#include "core/profile.hpp"
#include "src/emargement/lookup.hpp"
#include "src/support/log.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/modules/profile.hpp"
#include "src/context/request_helpers.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::profile {

namespace asio = boost::asio;
using ::velk::session::UserSession;
using velk_core::emargement::header::SheetHeader;
using velk_core::profile::StudentProfile;

namespace {

constexpr std::string_view kLog = "velk::routes::profile";
constexpr std::string_view kBuilding = R"({"status":"building"})";
constexpr std::string_view kUnavailable = "Impossible de lire le profil pour le moment.";

std::string keyed(std::string_view prefix, std::string_view user_id) {
  std::string key(prefix);
  key += user_id;
  return key;
}

// Reads the record and stores what it gave; false when it gave nothing.
asio::awaitable<bool> build_and_store(context::AppState state, UserSession session, BuildServices services) {
  const std::string& user_id = session.user_id;
  auto lane = state.priority.background_for(user_id);
  auto checking = modules::annuaire::session_scan_running(state.cache, user_id);
  const bool directory_busy = co_await std::move(checking);
  std::string domain = velk_core::ical::feed_domain(state.config->addresses.pass_base);
  const std::string started = services.now ? services.now() : rfc3339_utc_now();

  modules::profile::Reader reader{state.http, session.auth, state.config->addresses.pass_base};
  auto reading = modules::profile::fetch_profile(std::move(reader), user_id, session.username, std::move(domain), lane,
                                                 !directory_busy, [started] { return started; });
  std::optional<StudentProfile> built = co_await std::move(reading);
  if (!built) co_return false;

  if (built->ics_address) {
    auto remembering = modules::ical::remember_feed(state.cache, user_id, *built->ics_address);
    co_await std::move(remembering);
  }
  std::optional<SheetHeader> header;
  if (services.sheet_header) {
    auto looking = services.sheet_header(state.cache, user_id);
    header = co_await std::move(looking);
  }
  built->apply_sheet(header, built->built_at);

  auto storing = state.cache.set(profile_key(user_id), *built, kProfileSeconds);
  co_await std::move(storing);
  support::log::info(kLog, "profile: built and stored", {{"group_id", session.group_id}, {"user_id", user_id}});
  co_return true;
}

asio::awaitable<web::Response> answer_stored_or_build(context::AppState state, UserSession session, BuildServices services) {
  auto reading = state.cache.get<StudentProfile>(profile_key(session.user_id));
  std::optional<StudentProfile> stored = co_await std::move(reading);
  if (stored) co_return web::json_answer(200, *stored);

  auto checking = state.cache.exists(failed_key(session.user_id));
  if (co_await std::move(checking)) co_return web::text(502, std::string(kUnavailable));

  auto executor = co_await asio::this_coro::executor;
  spawn_build(state, session, executor, std::move(services));
  co_return web::json_text(202, std::string(kBuilding));
}

}  // namespace

std::string profile_key(std::string_view user_id) { return keyed("profile:v5:", user_id); }
std::string lock_key(std::string_view user_id) { return keyed("profilelock:", user_id); }
std::string failed_key(std::string_view user_id) { return keyed("profile:failed:", user_id); }
std::string sheet_key(std::string_view user_id) { return keyed("emarg:header:", user_id); }

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(at);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ns);
  const long long fraction = (ns - seconds).count();
  std::string out = date::format("%FT%T", seconds);
  if (fraction != 0) {
    char digits[32];
    if (fraction % 1'000'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%03lld", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%06lld", fraction / 1'000);
    } else {
      std::snprintf(digits, sizeof digits, ".%09lld", fraction);
    }
    out += digits;
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

asio::awaitable<std::optional<SheetHeader>> sheet_header(cache::Cache cache, std::string user_id) {
  auto reading = emargement::cached_lookup(std::move(cache), std::move(user_id));
  const std::optional<velk_core::emargement::SheetLookup> lookup = co_await std::move(reading);
  if (!lookup || !lookup->sheet()) co_return std::nullopt;
  co_return lookup->sheet()->header;
}

asio::awaitable<void> run_build(context::AppState state, UserSession session, BuildServices services) {
  const std::string user_id = session.user_id;
  const std::string group_id = session.group_id;
  auto locking = state.cache.try_lock(lock_key(user_id), kLockSeconds);
  if (!co_await std::move(locking)) co_return;

  bool stored = false;
  try {
    auto building = build_and_store(state, std::move(session), std::move(services));
    stored = co_await std::move(building);
  } catch (const std::exception&) {
    // Only resource exhaustion gets here; the lock must still go.
    support::log::warn(kLog, "profile: build interrupted", {{"group_id", group_id}, {"user_id", user_id}});
  }
  if (!stored) {
    support::log::warn(kLog, "profile: nothing could be read from the student record",
              {{"group_id", group_id}, {"user_id", user_id}});
    auto marking = state.cache.set_local(failed_key(user_id), "1", kFailedSeconds);
    co_await std::move(marking);
  }
  auto unlocking = state.cache.del(lock_key(user_id));
  co_await std::move(unlocking);
}

void spawn_build(const context::AppState& state, const UserSession& session, asio::any_io_executor executor,
                 BuildServices services) {
  asio::co_spawn(executor, run_build(state, session, std::move(services)), asio::detached);
}

asio::awaitable<web::Response> api_profile(context::AppState state, web::Request request, BuildServices services) {
  auto load = context::get_user_session(request.headers, state.sessions);
  std::optional<UserSession> session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto answering = answer_stored_or_build(std::move(state), std::move(*session), std::move(services));
  co_return co_await std::move(answering);
}

asio::awaitable<web::Response> api_profile_refresh(context::AppState state, web::Request request, BuildServices services) {
  auto load = context::get_user_session(request.headers, state.sessions);
  std::optional<UserSession> session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto dropping = state.cache.del(profile_key(session->user_id));
  co_await std::move(dropping);
  // Asking again is the student's way out of a failed read.
  auto unmarking = state.cache.del(failed_key(session->user_id));
  co_await std::move(unmarking);
  auto executor = co_await asio::this_coro::executor;
  spawn_build(state, *session, executor, std::move(services));
  co_return web::json_text(202, std::string(kBuilding));
}

}  // namespace velk::routes::profile
