// The answers of the phone routes' refusals (the phone's cookie, its
// identity, its quota), one text each, shared by the phone API and pairing.
#pragma once

#include <string>

#include "src/auth/phone_cookie.hpp"
#include "src/web/message.hpp"

namespace velk::routes {

inline web::Response phone_refusal(auth::PhoneRefusal refusal) {
  switch (refusal) {
    case auth::PhoneRefusal::MissingCookie:
      return web::text(400, std::string(auth::kMissingPassCookie));
    case auth::PhoneRefusal::Unreachable:
      return web::text(502, std::string(auth::kPassUnreachable));
    case auth::PhoneRefusal::TooManyCalls:
      return web::text(429, std::string(auth::kPhoneTooManyCalls));
    case auth::PhoneRefusal::InvalidSession:
      break;
  }
  return web::text(401, std::string(auth::kInvalidPassSession));
}

}  // namespace velk::routes
