/*
 * Splits a header value at its semicolons into a head and a list of name and value pairs. parse()
 * reads the text once, dropping quote marks and escapes as it goes, and only then looks for '=' in
 * the pieces; param() searches the finished list.
 */
#include "core/header_params.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::header_params {

std::optional<std::string> Value::param(std::string_view name) const {
  for (const auto& [n, value] : params) {
    if (n == name) return value;
  }
  return std::nullopt;
}

std::optional<Value> parse(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A quoted semicolon stays in its piece: a="x;y"; b=1 splits into two pieces, not three.
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        current.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        current.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      items.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (quoted) return std::nullopt;
  // The last piece has no ';' after it; pushing it also makes front() valid for empty text.
  items.push_back(std::move(current));
  Value out;
  out.head = std::string(unicode::trim(items.front()));
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = items[i];
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    out.params.emplace_back(ascii::to_lower(unicode::trim(item.substr(0, eq))),
                            std::string(unicode::trim(item.substr(eq + 1))));
  }
  return out;
}

}  // namespace velk_core::header_params
