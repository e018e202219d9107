// The per-request content-security nonce and the security headers of every
// answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/context/config.hpp"
#include "src/support/random_id.hpp"
#include "src/web/message.hpp"

namespace velk::middleware::csp {

// The OpenStreetMap tile servers of the campus map.
inline constexpr std::string_view kDefaultTileOrigin = "https://*.tile.openstreetmap.org";

// The request's nonce, which page handlers put on every script element. The
// security-header layer stores it in `Request::nonce` before any handler.
struct Nonce {
  std::string value;

  static Nonce fresh() { return Nonce{support::random_id::random_uuid_base64()}; }
  // The nonce of a request that went through the layer; empty otherwise.
  static Nonce of(const web::Request& request) { return Nonce{request.nonce.value_or(std::string())}; }
};

// The origins the policy names besides our own. Fixed when the stack is built.
struct Origins {
  // The school hub, which the pages call from the browser.
  std::string hub = context::config::Addresses::defaults().hub_base;
  std::string tiles = std::string(kDefaultTileOrigin);
  std::optional<std::string> analytics;
};

std::string content_security_policy(std::string_view nonce, const Origins& origins);

// Over HTTPS according to "x-forwarded-proto" when it is readable, else the
// scheme of an absolute request target.
bool came_over_https(const web::Request& request);

struct Policy;

// Gives the request a fresh nonce, runs the rest, then sets the policy,
// nosniff, the referrer and permissions policies and, over HTTPS only,
// transport security, replacing whatever the handler set. The form the
// stack runs without a frame of its own (see middleware/around).
class SecurityHeaders {
 public:
  explicit SecurityHeaders(const Origins& origins);

  struct Pending {
    std::optional<std::string> policy;
    bool https = false;
  };
  Pending before(web::Request& request) const;
  void after(Pending pending, web::Response& response) const;

 private:
  std::shared_ptr<const Policy> policy_;
};

// The layer alone, as a middleware.
web::Middleware nonce_and_csp(Origins origins);

}  // namespace velk::middleware::csp
