/*
 * Serialises JSON objects into responses, and sets the caching header on a response passed through
 * by value.
 */
#include "src/web/answers.hpp"

#include <utility>

namespace velk::web {

Response json_answer(int status, const velk_core::json::Object& body) {
  return json_text(status, velk_core::json::dump(body));
}

Response no_store(Response response) {
  response.set_header("cache-control", "no-store, must-revalidate");
  return response;
}

}  // namespace velk::web
