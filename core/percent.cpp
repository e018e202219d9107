/*
 * Encodes and decodes percent escapes for addresses and form bodies. Both encoders run through
 * append_encoded, differing in the bytes they leave plain and in how they write a space;
 * form_decode splits the pairs and hands each half to percent_decode. Decoding has no failure
 * result: a malformed escape is kept as text.
 */
#include "core/percent.hpp"

#include "core/ascii.hpp"

namespace velk_core::percent {

namespace {

template <class Plain>
void append_encoded(std::string& out, std::string_view text, Plain plain, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (plain(c)) {
      out.push_back(c);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      // char may be signed, and a byte above 0x7F would then give a negative index into kHex. "é"
      // in UTF-8 is C3 A9 and comes out as "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

void append_form_encoded(std::string& out, std::string_view text) {
  append_encoded(
      out, text, [](char c) { return ascii::is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  // The runs between escapes go over whole: most texts have none.
  for (;;) {
    const std::size_t at = plus_is_space ? text.find_first_of("%+") : text.find('%');
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    const char c = text[at];
    // Both digits must lie inside the text, so a final "%4" is not read as an escape.
    const int high = c == '%' && at + 2 < text.size() ? ascii::hex_value(text[at + 1]) : -1;
    const int low = high >= 0 ? ascii::hex_value(text[at + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      // Decoded output is never scanned again: "%2541" gives "%41", not "A".
      text.remove_prefix(at + 3);
    } else {
      out.push_back(c == '+' ? ' ' : c);
      // Only the one character is consumed, so an escape right after a stray "%" still counts:
      // "%%41" gives "%A".
      text.remove_prefix(at + 1);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  append_encoded(
      out, text,
      [keep](char c) {
        return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
               keep.find(c) != std::string_view::npos;
      },
      false);
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The "=" is written even for an empty name and value, so out is empty only before the first
    // pair.
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

FormPairs form_decode(std::string_view encoded) {
  FormPairs out;
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    // Items are split before decoding, so an escaped "%26" or "%3D" stays part of its name or
    // value. Only the first "=" divides an item: "a=b=c" gives "a" and "b=c".
    const std::string_view item = encoded.substr(0, amp);
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(percent_decode(item, true), "");
      } else {
        out.emplace_back(percent_decode(item.substr(0, eq), true), percent_decode(item.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    encoded.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace velk_core::percent
