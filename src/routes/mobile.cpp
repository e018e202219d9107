/*
 * Serves the phone routes. Each handler takes the pass cookie from the request, has phone_caller
 * prove it, and only then reads rooms, events, a directory or a photo. A refusal at any step is
 * already a finished answer and ends the handler. The statistics and directory routes share one
 * 202 body for data that is not there yet.
 */
#include "src/routes/mobile.hpp"

#include <utility>

#include "core/ascii.hpp"
#include "src/auth/phone_cookie.hpp"
#include "src/modules/phone_annuaire.hpp"
#include "src/routes/annuaire.hpp"
#include "src/routes/phone_refusal.hpp"
#include "src/modules/rooms.hpp"
#include "src/schedule/stats.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::mobile {

namespace asio = boost::asio;
namespace directory = velk::modules::annuaire;

namespace {

// Sent with 202 by the statistics and directory routes; the photo route has no such state and
// answers 404 or 502 instead.
constexpr std::string_view kScanning = R"({"scanning":true})";

// The quota, then the cookie: the phone's identity, or the answer refusing it.
asio::awaitable<velk_core::Result<auth::PassCheck, web::Response>> phone_caller(const modules::phone::PhoneServices& phone,
                                                                                const web::Request& request,
                                                                                const std::string& cookie) {
  auto identifying = auth::identify_phone(phone.check, request, cookie);
  auto identity = co_await std::move(identifying);
  // The refusal becomes a response here, so that a handler only has to pass caller.error() on.
  if (!identity) co_return velk_core::err(routes::phone_refusal(identity.error()));
  co_return std::move(*identity);
}

}  // namespace

asio::awaitable<web::Response> api_mobile_rooms_map(const modules::phone::PhoneServices& phone, web::Request request) {
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  // phone_caller takes its arguments by reference, so the cookie and the request must stay alive
  // across the await; both live in this coroutine's own frame.
  auto identifying = phone_caller(phone, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());
  auto reading = modules::rooms::placed_rooms(phone.check.cache);
  auto rooms = co_await std::move(reading);
  co_return web::json_answer(200, rooms);
}

asio::awaitable<web::Response> api_mobile_stats(const modules::phone::PhoneServices& phone, web::Request request) {
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  auto identifying = phone_caller(phone, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());
  // The year is looked up by user and group, so a caller without a group ends here, before any
  // read or scan.
  if (caller->group_id.empty()) co_return web::text(401, "group introuvable");

  auto reading = phone.year_events(caller->user_id, caller->group_id);
  auto events = co_await std::move(reading);
  // An empty list stands for a year not known yet: it falls through to the scan and the 202, and
  // no statistics are built from it. Otherwise the events are moved into the statistics, so they
  // cannot be used afterwards.
  if (!events.empty()) {
    co_return web::json_text(200, schedule::stats::to_json(schedule::stats::build_stats_response(std::move(events), {})));
  }
  auto starting = phone.start_year_scan(*cookie, caller->user_id, caller->group_id);
  co_await std::move(starting);
  co_return web::json_text(202, std::string(kScanning));
}

asio::awaitable<web::Response> api_mobile_annuaire(const modules::phone::PhoneServices& phone,
                                                   gates::Query<AnnuaireQuery> query, web::Request request) {
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  // Without a dir the student directory is taken. Any value other than the two known names gets
  // 400 before phone_caller spends its quota and cookie checks on the request.
  const std::string dir = query->dir.value_or(std::string(directory::kStudentDirectory));
  if (dir != directory::kStudentDirectory && dir != directory::kStaffDirectory) co_return web::text(400, "bad dir");
  auto identifying = phone_caller(phone, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());

  auto reading = directory::phone_directory(phone.check.cache, modules::phone::directory_reader(phone, *cookie), dir);
  auto list = co_await std::move(reading);
  if (list) co_return web::json_answer(200, *list);
  co_return web::json_text(202, std::string(kScanning));
}

asio::awaitable<web::Response> api_mobile_annuaire_photo(const modules::phone::PhoneServices& phone,
                                                         const directory::PhotoProxy& proxy, web::Request request) {
  const std::string id(request.param("id_objet"));
  // The id is tested before the cookie is even read, so "12a" gets 400 with or without a cookie,
  // and photo_address only sees ids that passed.
  if (!velk_core::ascii::is_digits(id)) co_return web::text(400, "Invalid ID");
  const auto cookie = auth::pass_cookie(request);
  if (!cookie) co_return routes::phone_refusal(auth::PhoneRefusal::MissingCookie);
  auto identifying = phone_caller(phone, request, *cookie);
  auto caller = co_await std::move(identifying);
  if (!caller) co_return std::move(caller.error());

  auto asking = directory::photo_address(phone.check.cache, modules::phone::directory_reader(phone, *cookie), id,
                                         directory::NoPhotoRule::IntranetSaysNone);
  auto address = co_await std::move(asking);
  // The lookup's answer has two layers: the outer one tells whether the lookup worked, the inner
  // one whether it found an address. This branch handles the outer failure: 401 when the intranet
  // session is lost, 502 for every other error.
  if (!address) {
    if (address.error().is_session_lost()) co_return web::text(401, std::string(auth::kInvalidPassSession));
    co_return web::text(502, std::string(auth::kPassUnreachable));
  }
  if (!*address) co_return web::status_only(404);
  // The double dereference takes off both layers, which is valid only because each was tested
  // above; the address is moved out, so it must not be read again.
  auto fetching = directory::fetch_photo(proxy, std::move(**address));
  auto photo = co_await std::move(fetching);
  co_return annuaire::photo_answer(std::move(photo));
}

}  // namespace velk::routes::mobile
