// The JSON body of a request read into a record, with the framework's
// standard refusals: 415 without a JSON content type, 400 for text that is
// not JSON, 422 for JSON that does not fit the record (a repeated key
// included).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "src/web/message.hpp"

namespace velk::web {

// "application/json" or "application/<anything>+json", parameters aside.
bool has_json_content_type(const Request& request);

// The refusal for a body that the reader could not take, by kind.
Response json_rejection(int status, std::string_view detail);

template <class T>
velk_core::Result<T, Response> json_body(const Request& request) {
  if (!has_json_content_type(request)) return velk_core::err(json_rejection(415, {}));
  auto doc = velk_core::json::parse(request.body);
  if (!doc) {
    // The parser also refuses a repeated key, which is the record's fault,
    // not the text's.
    const std::string& message = doc.error().message;
    const int status = message.starts_with("duplicate field") ? 422 : 400;
    return velk_core::err(json_rejection(status, message));
  }
  auto record = velk_core::json::from_value<T>(*doc);
  if (!record) return velk_core::err(json_rejection(422, record.error().message));
  return std::move(*record);
}

}  // namespace velk::web
