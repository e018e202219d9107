/*
 * Judges whether a request's content type counts as JSON and words the plain-text refusals that
 * json_body answers with.
 */
#include "src/web/json_body.hpp"

#include "core/unicode.hpp"

namespace velk::web {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool has_json_content_type(const Request& request) {
  const auto type = request.header("content-type");
  if (!type) return false;
  // Without a ';', find gives npos and substr keeps the whole value. "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json", which passes by its suffix.
  const std::string media = lowered(velk_core::unicode::trim(type->substr(0, type->find(';'))));
  if (media == "application/json") return true;
  return media.starts_with("application/") && media.ends_with("+json");
}

Response json_rejection(int status, std::string_view detail) {
  switch (status) {
    case 415:
      return text(415, "Expected request with `Content-Type: application/json`");
    case 400:
      return text(400, "Failed to parse the request body as JSON: " + std::string(detail));
    // Any status other than 415 and 400 is answered as 422.
    default:
      return text(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
  }
}

}  // namespace velk::web
