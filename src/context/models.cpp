#include "src/context/models.hpp"

namespace velk::context::models {

std::string ApiError::display() const {
  if (auto* h = std::get_if<Http>(&value_)) return "HTTP error: " + h->error.message;
  if (auto* s = std::get_if<ServiceError>(&value_)) return "Service error: " + s->reason;
  return "VAZU session lost";
}

std::string_view ApiError::variant_name() const {
  switch (value_.index()) {
    case 0: return "Http";
    case 1: return "ServiceError";
    default: return "SessionLost";
  }
}

}  // namespace velk::context::models
