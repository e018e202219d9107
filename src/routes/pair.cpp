/*
 * Runs phone pairing over HTTP, from the QR code to the browser's session. The page opens a
 * pairing, shows its token and gives the browser a binding cookie. The phone posts that token with
 * its own sign-in values, and the browser's poll, carrying token and cookie, then collects the
 * session. The routes hold no state themselves: they meet through what auth::pairing keeps.
 */
#include "src/routes/pair.hpp"

#include <utility>

#include "core/json.hpp"
#include "src/auth/pairing.hpp"
#include "src/auth/phone_cookie.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/routes/phone_refusal.hpp"
#include "src/support/qr_code.hpp"
#include "src/support/random_id.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pair {

namespace asio = boost::asio;
namespace pairing = auth::pairing;

namespace {

constexpr std::string_view kBadToken = "bad token";
constexpr std::string_view kExpired = "code expiré ou déjà utilisé";

struct MobilePairForm {
  std::string token;
  std::optional<std::string> username;
  std::optional<std::string> moodle_token;
  static constexpr std::string_view json_name = "MobilePairForm";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("token", &MobilePairForm::token), field("username", &MobilePairForm::username),
                      field("moodle_token", &MobilePairForm::moodle_token)};
  }
};

// Gives nullopt both when there is no readable cookie header and when the header lacks the name,
// so callers cannot tell the two apart. A cookie present with an empty value still comes back as
// an empty string.
std::optional<std::string> request_cookie(const web::Request& request, const std::string& name) {
  auto header = context::readable_header(request.headers, "cookie");
  if (!header) return std::nullopt;
  auto cookies = velk::session::parse_cookie_header(*header);
  auto it = cookies.find(name);
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

// The binding cookie goes back only to the poll, never cross-site.
std::string binding_cookie(const std::string& token, std::string_view secret, std::uint64_t max_age, bool local) {
  // The name is computed from the token and the path is fixed. A browser replaces a cookie only
  // when name and path match, so setting and clearing must both come through here with the same
  // token.
  return context::server_cookie(pairing::binding_cookie_name(token), secret, "/api/pair", "Strict", max_age, local);
}

web::Response poll_answer(const pairing::Poll& poll, const std::string& token, bool local) {
  switch (poll.state) {
    case pairing::Poll::State::Pending:
      return web::json_answer(200, {{"ready", false}});
    case pairing::Poll::State::Ready: {
      web::Response res = web::json_answer(200, {{"ready", true}});
      // Two cookies leave in one answer, hence add_header for each. The second has an empty value
      // and a max age of 0, which makes the browser drop it.
      res.add_header("set-cookie", context::session_cookie(poll.session_id, poll.max_age, local));
      // The binding has done its work.
      res.add_header("set-cookie", binding_cookie(token, "", 0, local));
      return res;
    }
    // Expiry is answered with 200 like the other states, so the page must read the body: "expired"
    // is present only here, while a pending pairing has "ready" false alone.
    case pairing::Poll::State::Expired:
      break;
  }
  return web::json_answer(200, {{"expired", true}, {"ready", false}});
}

// The first two failures reuse the texts shared with the phone API. Expiry belongs to pairing
// itself and becomes a 410.
web::Response phone_failure(pairing::PhoneFailure failure) {
  switch (failure) {
    case pairing::PhoneFailure::MissingCookie:
      return phone_refusal(auth::PhoneRefusal::MissingCookie);
    case pairing::PhoneFailure::InvalidSession:
      return phone_refusal(auth::PhoneRefusal::InvalidSession);
    case pairing::PhoneFailure::Expired:
      break;
  }
  return web::text(410, std::string(kExpired));
}

}  // namespace

asio::awaitable<web::Response> pair_page(const cache::Cache& cache, const context::Mode& mode, web::Request request) {
  auto opening = pairing::open(cache);
  const pairing::Opened opened = co_await std::move(opening);
  // The QR code holds the prefix followed by the token; the page also gets the bare token as a
  // separate value.
  const PairTemplate page{request.nonce, support::qr_code::svg(std::string(pairing::kQrPrefix) + opened.token),
                          opened.token};
  web::Response res = pages::render_or_500(&context::templates::render_pair, page);
  // The page's token is one-time: no cache may keep it.
  res.set_header("cache-control", "no-store");
  res.add_header("set-cookie",
                 binding_cookie(opened.token, opened.binding.secret, pairing::kPendingTtlSeconds, mode.local));
  co_return res;
}

asio::awaitable<web::Response> api_pair_poll(const pairing::Services& services, const context::Mode& mode,
                                             gates::Query<PollQuery> query, web::Request request) {
  const std::string& token = query->token;
  // The shape is checked before the token is used to name a cookie or look up a pairing.
  if (!support::random_id::is_uuid_shape(token)) co_return web::text(400, std::string(kBadToken));
  // A missing cookie is passed on as nullopt rather than refused here, so the pairing decides what
  // the poll may learn.
  auto polling = pairing::poll(services, token, request_cookie(request, pairing::binding_cookie_name(token)));
  const pairing::Poll poll = co_await std::move(polling);
  co_return poll_answer(poll, token, mode.local);
}

asio::awaitable<web::Response> api_mobile_pair(const pairing::Services& services,
                                               const auth::login::Steps& steps, web::Request request) {
  auto form = web::extract::form<MobilePairForm>(request);
  if (!form) co_return std::move(form.error());
  if (!support::random_id::is_uuid_shape(form->token)) co_return web::text(400, std::string(kBadToken));
  // An absent username or Moodle token becomes an empty string, so the pairing sees absent and
  // empty fields alike.
  pairing::PhoneHandOver hand_over{std::move(form->token), auth::pass_cookie(request),
                                   form->username.value_or(""), form->moodle_token.value_or("")};
  auto pairing_phone = pairing::pair_phone(services, steps, std::move(hand_over));
  const auto failure = co_await std::move(pairing_phone);
  // A value here is the failure; an empty result means the phone was paired.
  if (failure) co_return phone_failure(*failure);
  co_return web::json_answer(200, {{"paired", true}});
}

}  // namespace velk::routes::pair
