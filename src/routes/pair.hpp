// Phone pairing's routes (`auth::pairing` holds the pairing itself).
//
// Routes: GET "/pair" (every configuration), GET "/api/pair/poll" and
// POST "/api/mobile/pair" (hosted configuration only; the local router does
// not register them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/auth/login.hpp"
#include "src/auth/pairing.hpp"
#include "src/cache/cache.hpp"
#include "src/context/app_state.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pair {

// The query of GET "/api/pair/poll".
struct PollQuery {
  std::string token;
  static constexpr std::string_view json_name = "PollQuery";
  static constexpr auto json_fields() { return std::tuple{velk_core::json::field("token", &PollQuery::token)}; }
};

// GET "/pair": the French page with a fresh token, and the browser binding
// cookie that the poll asks for. Gate: none.
boost::asio::awaitable<web::Response> pair_page(const cache::Cache& cache, const context::Mode& mode,
                                                web::Request request);
// GET "/api/pair/poll?token=": pending, expired, or the session cookie once.
// Gate: none; the binding cookie is the credential.
boost::asio::awaitable<web::Response> api_pair_poll(const auth::pairing::Services& services,
                                                    const context::Mode& mode, gates::Query<PollQuery> query,
                                                    web::Request request);
// POST "/api/mobile/pair": the phone's form and its "x-pass-cookie" header;
// `steps` are the sign-in's (bridge, calendar address, feed token). Gate:
// none; the phone holds no portal session.
boost::asio::awaitable<web::Response> api_mobile_pair(const auth::pairing::Services& services,
                                                      const auth::login::Steps& steps, web::Request request);

// The page's values (templates/pair.html).
struct PairTemplate {
  std::optional<std::string> nonce;  // none: the style and script carry no nonce
  std::string svg;                   // trusted: built here from the token alone
  std::string token;
};

}  // namespace velk::routes::pair
