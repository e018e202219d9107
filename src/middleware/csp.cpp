#include "src/middleware/csp.hpp"

#include <array>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <sodium.h>

#include "src/app/request_helpers.hpp"

namespace velk::csp {

namespace {

namespace asio = boost::asio;

void set_if_formable(web::Response& response, std::string_view name, std::string value) {
  if (is_header_text(value)) response.set_header(name, std::move(value));
}

asio::awaitable<web::Response> secure(std::shared_ptr<const Origins> origins, web::Request request,
                                      web::Next next) {
  request.nonce = random_uuid_base64();
  std::string nonce = *request.nonce;
  const bool https = came_over_https(request);
  auto task = next(std::move(request));
  web::Response response = co_await std::move(task);
  set_if_formable(response, "content-security-policy", content_security_policy(nonce, *origins));
  response.set_header("x-content-type-options", "nosniff");
  response.set_header("referrer-policy", "strict-origin-when-cross-origin");
  response.set_header("permissions-policy", "camera=(), microphone=(), geolocation=(), interest-cohort=()");
  if (https) response.set_header("strict-transport-security", "max-age=31536000; includeSubDomains; preload");
  co_return response;
}

}  // namespace

std::string random_uuid_base64() {
  // One generator per thread: it is not safe to share, and each draws on
  // the operating system's random source.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  std::array<char, 32> text{};  // 22 characters and the terminator
  sodium_bin2base64(text.data(), text.size(), id.data, id.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return std::string(text.data());
}

std::string content_security_policy(std::string_view nonce, const Origins& origins) {
  std::string analytics = origins.analytics ? " " + *origins.analytics : std::string();
  std::string out = "default-src 'self'; script-src 'self' 'nonce-";
  out += nonce;
  out += "'";
  out += analytics;
  out += "; style-src 'self' 'unsafe-inline'; img-src 'self' data: ";
  out += origins.tiles;
  out += "; font-src 'self' data:; connect-src 'self' ";
  out += origins.hub;
  out += analytics;
  out += "; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; object-src 'none'";
  return out;
}

bool came_over_https(const web::Request& request) {
  if (auto proto = readable_header(request.headers, "x-forwarded-proto")) return web::iequals(*proto, "https");
  std::string_view target = request.target;
  return target.size() >= 8 && web::iequals(target.substr(0, 8), "https://");
}

web::Middleware nonce_and_csp(Origins origins) {
  auto shared = std::make_shared<const Origins>(std::move(origins));
  return [shared](web::Request request, web::Next next) { return secure(shared, std::move(request), std::move(next)); };
}

}  // namespace velk::csp
