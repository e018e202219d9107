// The phone API of the hosted server: the campus map's placed rooms, the
// year statistics, the two directories and their photos. Phones hold no
// portal session; every call carries the phone's intranet cookie in
// "x-pass-cookie", which the intranet's context script proves afresh each
// time. Checks come in a fixed order: the request's own fields (400), the
// caller's quota (429), then the cookie (401, or 502 when the intranet
// cannot be reached).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/modules/annuaire.hpp"
#include "src/modules/phone.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::mobile {

// The query of a directory search: which directory, and the search text.
struct AnnuaireQuery {
  std::optional<std::string> dir;
  std::optional<std::string> q;

  static constexpr std::string_view json_name = "AnnuaireQuery";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("dir", &AnnuaireQuery::dir), field("q", &AnnuaireQuery::q)};
  }
};

// Every route's gate is none: phones hold no portal session.

// GET /api/mobile/rooms/map: the placed rooms, as GET /api/rooms/map.
boost::asio::awaitable<web::Response> api_mobile_rooms_map(const modules::phone::PhoneServices& phone,
                                                           web::Request request);
// GET /api/mobile/stats: 200 with the year's statistics, or 202
// {"scanning":true} while the year is not known (a scan is started).
boost::asio::awaitable<web::Response> api_mobile_stats(const modules::phone::PhoneServices& phone,
                                                       web::Request request);
// GET /api/mobile/annuaire?dir=: the whole directory, or 202 while it is
// scanned.
boost::asio::awaitable<web::Response> api_mobile_annuaire(const modules::phone::PhoneServices& phone,
                                                          gates::Query<AnnuaireQuery> query, web::Request request);
// GET /api/mobile/annuaire/photo/{id_objet}: one person's photo.
boost::asio::awaitable<web::Response> api_mobile_annuaire_photo(const modules::phone::PhoneServices& phone,
                                                                const modules::annuaire::PhotoProxy& proxy,
                                                                web::Request request);

}  // namespace velk::routes::mobile
