/*
 * Decodes UTF-8 one scalar at a time through `next`, on which trimming, splitting, case mapping
 * and the C1 control check are built. Each such loop hands `next` a byte index and lets it move
 * on, so the index lies on the start of a sequence at each step. ASCII is answered by short tests
 * of its own, and ICU is asked only for the rest. The functions share no state, and those that
 * return a string_view point into the caller's text.
 */
#include "core/unicode.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "core/ascii.hpp"

namespace velk_core::unicode {

// `i` must be below the text's size, since U8_NEXT reads the first byte without a check. An
// ill-formed sequence gives a negative value, turned into U+FFFD here, and still moves `i` by at
// least one byte, so loops over bad input end.
char32_t next(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// By the table of well-formed byte sequences, on byte offsets of any size:
// ICU's decoding macros index with 32-bit integers.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, most of most texts, eight bytes at a time.
    if (std::uint64_t word = 0; n - i >= sizeof word) {
      // Copied rather than read through a cast pointer, as `p + i` may not be aligned for a 64-bit
      // read.
      std::memcpy(&word, p + i, sizeof word);
      // The mask keeps the top bit of each of the eight bytes: zero means that all are ASCII,
      // whatever the machine's byte order.
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned char low = 0x80;   // bounds of the second byte: they exclude
    unsigned char high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
    // C0 and C1 are left out because they could only start overlong forms; they end in the final
    // `return false`, as does a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the
      // surrogate U+D800.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length is tested first, so a cut sequence is never read past its end: E2 82 at the end
    // leaves n - i = 2 with extra = 2, and is refused.
    if (n - i <= extra || p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// `c` must be a scalar value, as it is not checked here. U+20AC takes the third branch: 0xE0 | 2,
// 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_mark(char32_t c) {
  // No combining mark comes before U+0300, so the ICU lookup is spared for Latin letters.
  if (c < 0x300) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return ascii::is_alpha(static_cast<char>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return ascii::is_digit(static_cast<char>(c));
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // `i` moves only once the scalar is known to be white space, so the first other character is
    // kept whole.
    std::size_t j = i;
    if (!is_white_space(next(text, j))) break;
    i = j;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over continuation bytes to the lead byte before decoding. With 61 C2 A0, `start`
    // goes from 2 to 1, U+00A0 is read as white space, and `end` becomes 1.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(next(text, j))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // npos means that no run is open; otherwise `start` is the first byte of the current run.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t j = i;
    bool space = is_white_space(next(text, j));
    if (space) {
      if (start != std::string_view::npos) {
        parts.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = j;
  }
  // A run that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

// ICU counts in 32-bit lengths, and a decomposition is a few times longer
// than its text: a text past this (nfd folds names and titles) is returned
// as it is.
constexpr std::size_t kMostNfdBytes = std::size_t{1} << 26;

std::string nfd(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII is already its own decomposition. The size test also keeps the casts to int32_t below in
  // range.
  if (ascii || text.size() > kMostNfdBytes) return std::string(text);
  // ICU's C interface only (the library is loaded at its first use, which
  // its C++ classes' vtables would forbid): UTF-8 to UTF-16, ill-formed
  // sequences read as U+FFFD, normalised, and back.
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit per byte is always enough: sequences of one to three bytes give one unit,
  // those of four give two.
  std::u16string src(text.size(), u'\0');
  int32_t src_length = 0;
  u_strFromUTF8WithSub(src.data(), static_cast<int32_t>(src.size()), &src_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // A decomposition is at most a few times longer; asked again at the size
  // ICU gives when it is longer still.
  std::u16string dst(static_cast<std::size_t>(src_length) * 3 + 8, u'\0');
  int32_t dst_length = unorm2_normalize(norm, src.data(), src_length, dst.data(), static_cast<int32_t>(dst.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU functions return at once when handed a failed status, so it must be cleared before the
    // second attempt.
    status = U_ZERO_ERROR;
    dst.assign(static_cast<std::size_t>(dst_length), u'\0');
    dst_length = unorm2_normalize(norm, src.data(), src_length, dst.data(), dst_length, &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  // A UTF-16 unit needs at most three bytes of UTF-8; a surrogate pair needs four for its two
  // units.
  std::string out(static_cast<std::size_t>(dst_length) * 3, '\0');
  int32_t out_length = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, dst.data(), dst_length, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

namespace {

// Maps one scalar on its own, so that no context rule can apply.
template <class Mapper>
void append_mapped(std::string& out, char32_t c, Mapper mapper) {
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules, so the result does not depend on the process's
  // locale.
  int32_t m = mapper(dst, 8, src, n, "", &status);
  // A mapping that fails or does not fit leaves the character unchanged instead of dropping it.
  if (U_FAILURE(status) || m > 8) {
    append_utf8(out, c);
    return;
  }
  // The result may hold several scalars: ß uppers to two units, so m is 2 and "SS" is appended.
  for (int32_t k = 0; k < m;) {
    UChar32 d;
    U16_NEXT(dst, k, m, d);
    append_utf8(out, static_cast<char32_t>(d));
  }
}

}  // namespace

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(ascii::lower(static_cast<char>(c)));
    return;
  }
  // The one context rule of the root locale (final sigma) is avoided by
  // mapping each character alone.
  append_mapped(out, c, u_strToLower);
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(ascii::is_lower(static_cast<char>(c)) ? c - 32 : c));
    return;
  }
  append_mapped(out, c, u_strToUpper);
}

std::string to_lower(std::string_view text) {
  std::string out;
  // Only a first guess, since a mapping can change the byte length: U+0130 takes two bytes and its
  // lower case three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_lower(out, next(text, i));
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_upper(out, next(text, i));
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Counts the bytes that are not continuation bytes, without decoding: C3 A9 counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_char_boundary(std::string_view text, std::size_t i) {
  // Both ends of the text are boundaries, an empty text's included; an index past the end is not.
  if (i == 0 || i >= text.size()) return i <= text.size();
  return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// Suits cutting a text to a byte limit: for C3 A9 and i = 1 it gives 0, so the character is left
// out whole.
std::size_t floor_char_boundary(std::string_view text, std::size_t i) {
  if (i >= text.size()) return text.size();
  while (i > 0 && !is_char_boundary(text, i)) --i;
  return i;
}

bool has_control(std::string_view text, Controls rule) {
  // C1 controls must be decoded: U+0085 is written C2 85, and the byte 85 alone may also belong to
  // an ordinary character.
  if (rule == Controls::c0_c1_and_del) {
    for (std::size_t i = 0; i < text.size();) {
      const char32_t c = next(text, i);
      if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
  }
  const bool tab_allowed = rule == Controls::c0_and_del_but_tab;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte < 0x20 && !(tab_allowed && byte == '\t')) || byte == 0x7f) return true;
  }
  return false;
}

std::string controls_to_spaces(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // One byte replaces one byte, so the length and all offsets stay the same.
    if (ascii::is_control(ch)) ch = ' ';
  }
  return out;
}

}  // namespace velk_core::unicode
