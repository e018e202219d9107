#include "src/routes/mobile.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/auth/phone_cookie.hpp"
#include "src/routes/phone_refusal.hpp"
#include "src/modules/bridge.hpp"
#include "src/modules/phone_annuaire.hpp"
#include "src/modules/rooms.hpp"
#include "src/schedule/stats.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::mobile {

namespace asio = boost::asio;
namespace directory = velk::modules::annuaire;
using velk::modules::annuaire::AnnuaireEntry;

namespace {

constexpr std::string_view kScanning = R"({"scanning":true})";

// The quota, then the cookie: the phone's identity, or the answer refusing it.
asio::awaitable<velk_core::Result<auth::PassCheck, web::Response>> phone_caller(const context::AppState& state,
                                                                          const web::Request& request,
                                                                          const std::string& cookie) {
  auto counting = auth::phone_quota(state, request);
  auto over = co_await std::move(counting);
  if (over) co_return velk_core::err(routes::phone_refusal(*over));
  auto checking = auth::validate_pass_cookie(state.http, state.config->addresses.pass_base, cookie);
  auth::PassCheck check = co_await std::move(checking);
  if (!check.signed_in()) co_return velk_core::err(routes::phone_refusal(check.refusal()));
  co_return check;
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

directory::Reader phone_reader(const context::AppState& state, std::string cookie) {
  return {state.http, state.config->addresses.pass_base, std::move(cookie)};
}

}  // namespace

asio::awaitable<web::Response> api_mobile_rooms_map(context::AppState state, web::Request request) {
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  auto identifying = phone_caller(state, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());
  auto reading = modules::rooms::placed_rooms(state.cache);
  auto rooms = co_await std::move(reading);
  co_return web::json_text(200, modules::rooms::placed_rooms_json(rooms));
}

asio::awaitable<web::Response> api_mobile_stats(context::AppState state, web::Request request, schedule::PhoneScanServices services) {
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  auto identifying = phone_caller(state, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());
  if (caller->group_id.empty()) co_return web::text(401, "group introuvable");

  auto reading = schedule::phone_year_events(state, caller->user_id, caller->group_id);
  auto events = co_await std::move(reading);
  if (!events.empty()) {
    co_return web::json_text(200, schedule::stats::to_json(schedule::stats::build_stats_response(std::move(events), {})));
  }
  auto starting = schedule::start_phone_year_scan(state, std::move(services), *cookie, caller->user_id, caller->group_id);
  co_await std::move(starting);
  co_return web::json_text(202, std::string(kScanning));
}

asio::awaitable<web::Response> api_mobile_annuaire(context::AppState state, web::Request request) {
  auto query = web::extract::query<AnnuaireQuery>(request);
  if (!query) co_return std::move(query.error());
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  const std::string dir = query->dir.value_or(std::string(directory::kStudentDirectory));
  if (dir != directory::kStudentDirectory && dir != directory::kStaffDirectory) co_return web::text(400, "bad dir");
  auto identifying = phone_caller(state, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());

  auto reading = state.cache.get<std::vector<AnnuaireEntry>>(directory::phone_list_key(dir));
  auto list = co_await std::move(reading);
  if (list) co_return web::json_answer(200, *list);
  auto claiming = state.cache.try_lock(directory::phone_scan_claim_key(dir), directory::kPhoneScanClaimSeconds);
  if (co_await std::move(claiming)) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, directory::scan_for_phones(state.cache, phone_reader(state, *cookie), dir),
                   asio::detached);
  }
  co_return web::json_text(202, std::string(kScanning));
}

asio::awaitable<web::Response> api_mobile_annuaire_photo(context::AppState state, web::Request request,
                                                         annuaire::PhotoProxy proxy) {
  const std::string id(request.param("id_objet"));
  if (!is_ascii_digits(id)) co_return web::text(400, "Invalid ID");
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  auto identifying = phone_caller(state, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());

  auto reading = state.cache.get<std::string>(annuaire::photo_key(id));
  auto address = co_await std::move(reading);
  if (address && address->empty()) co_return web::status_only(404);
  if (!address) {
    auto asking = directory::fetch_photo_url(phone_reader(state, *cookie), id);
    auto found = co_await std::move(asking);
    if (!found) {
      const auto& error = found.error();
      if (error.is_session_lost()) co_return web::text(401, std::string(auth::kInvalidPassSession));
      // Only the intranet's own word that there is no photo is remembered;
      // a failed lookup is asked again next time.
      const auto* said = std::get_if<context::models::ApiError::ServiceError>(&error.value());
      if (!said || said->reason != directory::kNoPhotoReason) {
        co_return web::text(502, std::string(auth::kPassUnreachable));
      }
      auto remembering = state.cache.set(annuaire::photo_key(id), std::string(), annuaire::kNoPhotoSeconds);
      co_await std::move(remembering);
      co_return web::status_only(404);
    }
    auto remembering = state.cache.set(annuaire::photo_key(id), *found, annuaire::kPhotoSeconds);
    co_await std::move(remembering);
    address = std::move(*found);
  }
  auto proxying = annuaire::proxy_photo(proxy, std::move(*address));
  co_return co_await std::move(proxying);
}

}  // namespace velk::routes::mobile
