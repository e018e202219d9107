/*
 * Gives a failed intranet call its one-line text by testing the variant's alternatives in turn,
 * session loss last.
 */
#include "src/context/models.hpp"

namespace velk::context::models {

std::string ApiError::display() const {
  if (auto* h = std::get_if<Http>(&value_)) return "HTTP error: " + h->error.message;
  if (auto* s = std::get_if<ServiceError>(&value_)) return "Service error: " + s->reason;
  return "VAZU session lost";
}

}  // namespace velk::context::models
