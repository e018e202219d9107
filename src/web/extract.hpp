// Decoding a request's query string, form body or JSON body into a record,
// refused before the handler runs when it does not decode: the handler only
// ever sees whole, well-typed input.
//
// Query strings and forms are pairs of texts; each pair becomes the record
// field of that name, read as the field's type (texts as they are, whole
// numbers and true/false by their strict readers). Unknown names are
// skipped, a repeated field is refused, and a missing field is refused unless
// the record marks it optional or defaulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/result.hpp"
#include <boost/asio/awaitable.hpp>

#include "src/web/message.hpp"

namespace velk::web::extract {

namespace json = velk_core::json;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The refusals, as plain text.
Response query_refusal(std::string_view reason);      // 400
Response form_type_refusal();                         // 415
Response form_refusal(std::string_view reason);       // 422
Response json_type_refusal();                         // 415
Response json_syntax_refusal(std::string_view reason);  // 400
Response json_data_refusal(std::string_view reason);  // 422

// True when the request says its body is an urlencoded form (media type
// compared without case, parameters ignored).
bool is_form(const Request& request);
// True for "application/json" and any "application/…+json".
bool is_json(const Request& request);

// The form's pairs in body order, or the 415 refusal.
velk_core::Result<Pairs, Response> form_pairs(const Request& request);

namespace detail {

template <class M>
struct Unwrapped {
  using type = M;
};
template <class M>
struct Unwrapped<std::optional<M>> {
  using type = M;
};

// One text read as the type of the field it fills.
template <class M>
json::Value value_for(std::string text) {
  using T = typename Unwrapped<M>::type;
  if constexpr (std::is_same_v<T, bool>) {
    if (text == "true") return true;
    if (text == "false") return false;
    return json::Value(std::move(text));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (auto n = velk_core::numbers::parse_i64(text)) return *n;
    return json::Value(std::move(text));
  } else if constexpr (std::is_integral_v<T>) {
    if (auto n = velk_core::numbers::parse_u64(text)) return *n;
    return json::Value(std::move(text));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto n = velk_core::numbers::parse_decimal(text)) return *n;
    return json::Value(std::move(text));
  } else {
    return json::Value(std::move(text));
  }
}

// The pairs as the object a record is read from: names the record does not
// have are skipped, even repeated; the error names a repeated field.
template <json::Record T>
velk_core::Result<json::Value, std::string> object_of(Pairs pairs) {
  json::Value object = json::Value::object();
  bool repeated = false;
  for (auto& pair : pairs) {
    // Named references, not a structured binding: the lambda below uses them.
    const std::string& name = pair.first;
    std::string& text = pair.second;
    bool known = false;
    auto fill = [&](const auto& f) {
      if (known || f.name != name) return;
      known = true;
      if (object.contains(name)) {
        repeated = true;
        return;
      }
      using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
      object[name] = value_for<Member>(std::move(text));
    };
    std::apply([&](const auto&... f) { (fill(f), ...); }, T::json_fields());
    if (repeated) return velk_core::err("duplicate field `" + name + "`");
  }
  return object;
}

// Whether every field of `T` is an optional text, which any text fills and
// none may lack: such a record is filled from the pairs themselves, with no
// JSON object between (the week route's query, read on every answer).
template <json::Record T>
constexpr bool only_optional_texts() {
  return std::apply(
      [](const auto&... f) {
        return (std::is_same_v<std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>,
                               std::optional<std::string>> &&
                ...);
      },
      T::json_fields());
}

// The same reading as through `object_of`: names the record does not have
// are skipped, and the first repeated field is refused.
template <json::Record T>
velk_core::Result<T, std::string> optional_texts_of(Pairs pairs) {
  T out{};
  for (auto& pair : pairs) {
    const std::string& name = pair.first;
    bool known = false;
    bool repeated = false;
    auto fill = [&](const auto& f) {
      if (known || f.name != name) return;
      known = true;
      auto& member = out.*(f.member);
      if (member) {
        repeated = true;
        return;
      }
      member = std::move(pair.second);
    };
    std::apply([&](const auto&... f) { (fill(f), ...); }, T::json_fields());
    if (repeated) return velk_core::err("duplicate field `" + name + "`");
  }
  return out;
}

template <json::Record T>
velk_core::Result<T, std::string> record_of(Pairs pairs) {
  if constexpr (only_optional_texts<T>()) {
    return optional_texts_of<T>(std::move(pairs));
  } else {
    auto object = object_of<T>(std::move(pairs));
    if (!object) return velk_core::err(std::move(object.error()));
    auto record = json::from_value<T>(*object);
    if (!record) return velk_core::err(std::move(record.error().message));
    return std::move(*record);
  }
}

}  // namespace detail

// The query string as `T`, or 400.
template <json::Record T>
velk_core::Result<T, Response> query(const Request& request) {
  auto record = detail::record_of<T>(request.query_pairs());
  if (!record) return velk_core::err(query_refusal(record.error()));
  return std::move(*record);
}

// The urlencoded body as `T`, or 415 (not a form) / 422 (does not decode).
template <json::Record T>
velk_core::Result<T, Response> form(const Request& request) {
  auto pairs = form_pairs(request);
  if (!pairs) return velk_core::err(std::move(pairs.error()));
  auto record = detail::record_of<T>(std::move(*pairs));
  if (!record) return velk_core::err(form_refusal(record.error()));
  return std::move(*record);
}

// The JSON body as `T` (a record, or a list of them), or 415 (not JSON),
// 400 (not well-formed) / 422 (not a `T`, a repeated key included).
template <class T>
velk_core::Result<T, Response> json_body_as(const Request& request) {
  if (!is_json(request)) return velk_core::err(json_type_refusal());
  auto value = json::parse(request.body);
  if (!value) {
    // The parser refuses a repeated key too: that is the record's fault, not
    // the text's.
    const std::string& message = value.error().message;
    if (message.starts_with("duplicate field")) return velk_core::err(json_data_refusal(message));
    return velk_core::err(json_syntax_refusal(message));
  }
  auto record = json::from_value<T>(*value);
  if (!record) return velk_core::err(json_data_refusal(record.error().message));
  return std::move(*record);
}

template <json::Record T>
velk_core::Result<T, Response> json_body(const Request& request) {
  return json_body_as<T>(request);
}

// The JSON body as a list of values, or 415 / 400 / 422 as above. Reading
// stops one item past `max_items`: the items after it are never built.
using JsonItems = velk_core::Result<std::vector<json::Value>, Response>;
JsonItems json_array(const Request& request, std::size_t max_items);

// The same; a body past `kInlineParseBytes` is parsed on the blocking-work
// pool, off the event loop. None when that task did not complete.
inline constexpr std::size_t kInlineParseBytes = 64 * 1024;
boost::asio::awaitable<std::optional<JsonItems>> json_array_off_loop(const Request& request, std::size_t max_items);

}  // namespace velk::web::extract
