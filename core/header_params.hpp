// Header values made of a leading value and parameters, as media types
// ("text/html; charset=windows-1252") and content dispositions ("form-data;
// name="title"") write them. The one reader of such parameters: the charset
// of a text, a multipart body's boundary and its parts' names all come
// from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_core::header_params {

struct Value {
  std::string head;  // the part before the first ';', trimmed, case as written
  // Names lower-cased, values unquoted (a backslash keeps the next character)
  // and trimmed; parameters without '=' are left out.
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that (lower-case) name.
  std::optional<std::string> param(std::string_view name) const;
};

// None when a quoted value is left open.
std::optional<Value> parse(std::string_view text);

}  // namespace velk_core::header_params
