/*
 * Supplies a nonce and the security headers around the inner handler. The policy text is composed
 * once, when SecurityHeaders is built, and cut at the nonce; each request then only joins the
 * pieces around its own value. What `before` prepares travels to `after` in Pending, and copies of
 * the layer share one constant Policy.
 */
#include "src/middleware/csp.hpp"

#include "core/ascii.hpp"
#include "src/middleware/around.hpp"
#include "src/context/request_helpers.hpp"
#include "src/support/random_id.hpp"

namespace velk::middleware::csp {

// The policy around its nonce, made once when the stack is built: each
// answer only joins the three.
struct Policy {
  std::string before_nonce;
  std::string after_nonce;
  bool formable = true;  // whether the text around any nonce is a header value

  explicit Policy(const Origins& origins) {
    // Builds the policy with a mark in place of the nonce and splits there: the first piece ends
    // in "'nonce-", the second starts with the closing quote. The mark is certain to be found, as
    // the builder writes the nonce it is given.
    const std::string whole = content_security_policy(kNonceMark, origins);
    const auto at = whole.find(kNonceMark);
    before_nonce = whole.substr(0, at);
    after_nonce = whole.substr(at + kNonceMark.size());
    formable = web::is_header_text(before_nonce) && web::is_header_text(after_nonce);
  }

  std::string with(std::string_view nonce) const {
    std::string out;
    out.reserve(before_nonce.size() + nonce.size() + after_nonce.size());
    out += before_nonce;
    out += nonce;
    out += after_nonce;
    return out;
  }

  // Stands for the nonce while the policy is cut. The nonce comes before
  // every origin, so the first mark found is the nonce's.
  static constexpr std::string_view kNonceMark{"\0", 1};
};

SecurityHeaders::SecurityHeaders(const Origins& origins) : policy_(std::make_shared<const Policy>(origins)) {}

SecurityHeaders::Pending SecurityHeaders::before(web::Request& request) const {
  // Stored before the handler runs, so that the page's scripts and the header carry the same
  // value.
  request.nonce = support::random_id::random_uuid_base64();
  Pending pending;
  if (policy_->formable) pending.policy = policy_->with(*request.nonce);
  pending.https = came_over_https(request);
  return pending;
}

void SecurityHeaders::after(Pending pending, web::Response& response) const {
  if (pending.policy) response.set_header("content-security-policy", std::move(*pending.policy));
  response.set_header("x-content-type-options", "nosniff");
  response.set_header("referrer-policy", "strict-origin-when-cross-origin");
  response.set_header("permissions-policy", "camera=(), microphone=(), geolocation=(), interest-cohort=()");
  if (pending.https) response.set_header("strict-transport-security", "max-age=31536000; includeSubDomains; preload");
}

std::string content_security_policy(std::string_view nonce, const Origins& origins) {
  // The leading blank belongs to the optional origin, so that its absence leaves no gap. It is
  // added to both script-src and connect-src.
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
  if (auto proto = context::readable_header(request.headers, "x-forwarded-proto")) return velk_core::ascii::iequals(*proto, "https");
  std::string_view target = request.target;
  return velk_core::ascii::istarts_with(target, "https://");
}

web::Middleware nonce_and_csp(Origins origins) { return around(SecurityHeaders(origins)); }

}  // namespace velk::middleware::csp
