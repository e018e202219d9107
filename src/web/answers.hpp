// Answers many handlers build alike: a JSON body, an answer no cache keeps.
#pragma once

#include "core/json.hpp"
#include "src/web/message.hpp"

namespace velk::web {

// The exact JSON text of an object built on the spot, "application/json".
Response json_answer(int status, const velk_core::json::Object& body);
// The same for a record, a parsed value or a list of them.
template <class T>
Response json_answer(int status, const T& value) {
  return json_text(status, velk_core::json::to_string(value));
}

// With "Cache-Control: no-store, must-revalidate": for answers that carry
// one person's data or a one-time token, which neither the browser's cache
// nor a shared one may keep or serve again.
Response no_store(Response response);

}  // namespace velk::web
