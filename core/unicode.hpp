// Unicode rules on UTF-8 text: white space, normalisation, marks, case
// mappings and character properties. Invalid UTF-8 reads as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk_core::unicode {

// Decodes the scalar at byte `i` and moves `i` past it.
char32_t next(std::string_view text, std::size_t& i);
// Well-formed UTF-8 only: no stray or overlong bytes, no surrogates.
bool is_valid_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);  // White_Space, the no-break space included
bool is_mark(char32_t c);         // general categories Mn, Mc, Me
bool is_alphabetic(char32_t c);   // Alphabetic
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c); // Alphabetic or numeric

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The non-empty runs between White_Space characters.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Canonical decomposition (NFD).
std::string nfd(std::string_view text);

// Full case mappings, character by character and without context or locale
// rules: U+0130 lowers to "i\u0307", ß uppers to "SS", a capital sigma always
// lowers to the ordinary small sigma.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
void append_lower(std::string& out, char32_t c);
void append_upper(std::string& out, char32_t c);

std::size_t scalar_count(std::string_view text);

// Which characters a check counts as controls. The callers differ on
// purpose: header text keeps its tabs, a login name refuses C1 too.
enum class Controls {
  c0_and_del,          // U+0000 to U+001F, and U+007F
  c0_and_del_but_tab,  // the same, a tab allowed
  c0_c1_and_del,       // U+0000 to U+001F, and U+007F to U+009F
};
// Whether `text` holds a character of `rule`. The C0 and DEL rules look at
// bytes (no byte of a multi-byte sequence is below 0x80, so they hold on
// text that is not UTF-8 too); the C1 rule decodes UTF-8.
bool has_control(std::string_view text, Controls rule);

// `text` with every C0 control (tab and line breaks included) and DEL made
// one space, so that what outside text separated stays apart in what we
// write for others. Bytes, as the C0 rules above: a multi-byte sequence is
// never touched.
std::string controls_to_spaces(std::string_view text);

// The largest index <= i that starts a character (or the text's size).
std::size_t floor_char_boundary(std::string_view text, std::size_t i);
bool is_char_boundary(std::string_view text, std::size_t i);

}  // namespace velk_core::unicode
