// ASCII-only case rules, for protocol text (header names, schemes, hosts,
// attribute names) where Unicode case mapping would be wrong.
#pragma once

#include <string>
#include <string_view>

namespace velk_core::ascii {

namespace detail {
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
}  // namespace detail

std::string to_lower(std::string_view text);

// Inline: header names are compared on every request, and most pairs differ
// in length, which this answers without a call.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::lower(a[i]) != detail::lower(b[i])) return false;
  }
  return true;
}

}  // namespace velk_core::ascii
