// A browser's web-push subscription, as the page hands it over and as it is kept.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace velk_core::push {

// Both keys are kept as the browser wrote them (base64url); nothing here
// decodes them, so whoever encrypts with them must expect bad values.
struct PushKeys {
  std::string p256dh;
  std::string auth;

  static constexpr std::string_view json_name = "PushKeys";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("p256dh", &PushKeys::p256dh), field("auth", &PushKeys::auth)};
  }
  friend bool operator==(const PushKeys&, const PushKeys&) = default;
};

// The push services of the common browsers: exact host names, and suffixes
// beginning with "." that admit any sub-domain (not the bare domain).
const std::vector<std::string>& default_allowed_hosts();

struct PushSubscription {
  std::string endpoint;
  PushKeys keys;

  // Both keys present and the endpoint an https address on an allowed push
  // service. Hosts compare byte for byte: no lower-casing, no trailing-dot
  // removal, and a host with anything but ASCII letters, digits, "." and "-"
  // is refused, since clients disagree on where such a host ends.
  bool is_valid(const std::vector<std::string>& allowed_hosts = default_allowed_hosts()) const;

  static constexpr std::string_view json_name = "PushSubscription";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("endpoint", &PushSubscription::endpoint), field("keys", &PushSubscription::keys)};
  }
  friend bool operator==(const PushSubscription&, const PushSubscription&) = default;
};

// A request body that does not read, with the place of the fault: the dotted
// path of the value in hand ("keys.auth"), or of the object missing or
// repeating a field ("keys"); empty for the body itself.
struct BodyError {
  std::string path;
  json::Error error;

  // "keys.auth: invalid type: ...", or the bare error for the body itself.
  std::string message() const;
};

Result<PushSubscription, BodyError> parse_body(std::string_view body);

}  // namespace velk_core::push
