// ASCII-only rules for protocol text (header names and values, schemes,
// hosts, attribute names, media types), where Unicode case mapping or
// Unicode white space would be wrong.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace velk_core::ascii {

// The character classes of protocol text, ASCII only: a byte of a UTF-8
// sequence is never a letter or a digit here, and no locale is consulted.
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// Only A-Z change; every other byte, UTF-8 included, stays as it is.
std::string to_lower(std::string_view text);

// Inline: header names are compared on every request, and most pairs differ
// in length, which this answers without a call.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}
inline bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The offset of the first occurrence of `needle` in any case, or npos.
std::size_t ifind(std::string_view text, std::string_view needle);

// The value of a hex digit in either case, or -1.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// A hex digit in either case.
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }
// The C0 controls, tab and line breaks included, and DEL: what calendar
// values and workbook cells must not carry. Each is one byte in UTF-8,
// never part of another character.
constexpr bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7F'; }
// A hex digit as this system writes them (random ids, temporary names).
constexpr bool is_lower_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A non-empty run of ASCII digits: room numbers, directory ids. Callers for
// whom the empty text is acceptable say so themselves.
constexpr bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Blanks as C's isblank has them: space and tab, HTTP's optional white
// space. Texts read by people are trimmed on Unicode's White_Space instead
// (`unicode::trim`).
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
std::string_view trim_blanks(std::string_view text);

}  // namespace velk_core::ascii
