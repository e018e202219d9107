// The failure of an outgoing call to the intranet or one of its services.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "src/http/client.hpp"

namespace velk::context::models {

class ApiError {
 public:
  // A transport failure: connection, time-out, redirect, body.
  struct Http {
    http::Error error;
  };
  // An answer that arrived but cannot be used, with a readable reason.
  struct ServiceError {
    std::string reason;
  };
  // The intranet no longer accepts the student's intranet session.
  struct SessionLost {};

  using Variant = std::variant<Http, ServiceError, SessionLost>;

  ApiError(Http e) : value_(std::move(e)) {}
  ApiError(ServiceError e) : value_(std::move(e)) {}
  ApiError(SessionLost e) : value_(e) {}
  ApiError(http::Error e) : value_(Http{std::move(e)}) {}

  static ApiError service(std::string reason) { return ServiceError{std::move(reason)}; }
  static ApiError session_lost() { return SessionLost{}; }

  const Variant& value() const { return value_; }
  bool is_session_lost() const { return std::holds_alternative<SessionLost>(value_); }

  // "HTTP error: …", "Service error: …" or "VAZU session lost".
  std::string display() const;

 private:
  Variant value_;
};

}  // namespace velk::context::models
