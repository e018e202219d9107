#include "core/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/header_params.hpp"
#include "core/unicode.hpp"

namespace velk_core::charset {

namespace {

struct CloseConverter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

// Converters ICU has but browsers refuse to read pages in (the HTML
// standard forbids them): a page declaring one is read as undeclared.
constexpr std::array<std::string_view, 5> kRefusedConverters = {"UTF-7", "IMAP-mailbox-name", "SCSU", "BOCU-1", "CESU-8"};

// ICU's converter names of the charsets a browser reads otherwise than
// their name says. ISO-8859-1 and US-ASCII pages are windows-1252 text: its
// quotes, "œ" and "€" sit at 0x80-0x9F, where ISO-8859-1 has controls and
// US-ASCII nothing. "UTF-16" without a byte-order mark is little-endian.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kBrowserReadings = {{
    {"ISO-8859-1", "windows-1252"},
    {"US-ASCII", "windows-1252"},
    {"UTF-16", "UTF-16LE"},
}};

// Every byte sequence that does not decode, unassigned or malformed, gives
// one U+FFFD: ICU's own substitution would give U+001A for some of them.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static constexpr UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

Converter open(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// ICU's name of the converter a declared name is read with, after the
// browser's readings; none for a name unknown or refused.
std::optional<std::string> reading_of(std::string_view declared) {
  // A NUL would end the name early for ICU: "utf-8\0…" is no charset's name.
  if (declared.find('\0') != std::string_view::npos) return std::nullopt;
  const Converter converter = open(std::string(declared).c_str());
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const std::string name = ucnv_getName(converter.get(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  if (std::find(kRefusedConverters.begin(), kRefusedConverters.end(), name) != kRefusedConverters.end()) {
    return std::nullopt;
  }
  for (const auto& [icu_name, reading] : kBrowserReadings) {
    if (name == icu_name) return std::string(reading);
  }
  return name;
}

std::string utf8_with_replacement(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) unicode::append_utf8(out, unicode::next(bytes, i));
  return out;
}

std::string decoded(std::string_view bytes, const std::string& converter_name) {
  if (converter_name == "UTF-8") return utf8_with_replacement(bytes);
  const Converter source = open(converter_name.c_str());
  const Converter utf8 = open("UTF-8");
  if (!source || !utf8) return utf8_with_replacement(bytes);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source.get(), replace_with_fffd, nullptr, nullptr, nullptr, &status);
  // Streamed through a small pivot, so that no text is ever held in UTF-16
  // whole and no length has to fit ICU's 32-bit counts.
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  char* target = out.data();
  const char* next = bytes.data();
  std::array<UChar, 1024> pivot{};
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  for (bool reset = true;; reset = false) {
    status = U_ZERO_ERROR;
    ucnv_convertEx(utf8.get(), source.get(), &target, out.data() + out.size(), &next, bytes.data() + bytes.size(),
                   pivot.data(), &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset, true, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    const auto written = static_cast<std::size_t>(target - out.data());
    out.resize(out.size() * 2);
    target = out.data() + written;
  }
  // Only an allocation failure inside ICU gets here.
  if (U_FAILURE(status)) return utf8_with_replacement(bytes);
  out.resize(static_cast<std::size_t>(target - out.data()));
  return out;
}

// --- the <meta> prescan ----------------------------------------------------

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - std::min(at, text.size()) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii::lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

struct Attribute {
  std::string name;   // lower-cased
  std::string value;  // lower-cased
};

// The HTML standard's "get an attribute" over `text` from `pos`; none at a
// '>' or at the end.
std::optional<Attribute> next_attribute(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (is_blank(text[pos]) || text[pos] == '/')) ++pos;
  if (pos >= text.size() || text[pos] == '>') return std::nullopt;
  Attribute a;
  for (;; ++pos) {
    if (pos >= text.size()) return std::nullopt;
    const char c = text[pos];
    if (c == '=' && !a.name.empty()) {
      ++pos;
      break;
    }
    if (is_blank(c)) {
      while (pos < text.size() && is_blank(text[pos])) ++pos;
      if (pos >= text.size() || text[pos] != '=') return a;
      ++pos;
      break;
    }
    if (c == '/' || c == '>') return a;
    a.name.push_back(ascii::lower(c));
  }
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  if (pos >= text.size()) return std::nullopt;
  if (const char quote = text[pos]; quote == '"' || quote == '\'') {
    for (++pos;; ++pos) {
      if (pos >= text.size()) return std::nullopt;
      if (text[pos] == quote) {
        ++pos;
        return a;
      }
      a.value.push_back(ascii::lower(text[pos]));
    }
  }
  if (text[pos] == '>') return a;
  for (; pos < text.size(); ++pos) {
    if (is_blank(text[pos]) || text[pos] == '>') return a;
    a.value.push_back(ascii::lower(text[pos]));
  }
  return std::nullopt;
}

// The charset named in a <meta> content value ("text/html; charset=..."),
// as the HTML standard extracts it; "" for none.
std::string charset_in_content(std::string_view content) {
  for (std::size_t pos = 0; (pos = content.find("charset", pos)) != std::string_view::npos;) {
    pos += 7;
    std::size_t at = pos;
    while (at < content.size() && is_blank(content[at])) ++at;
    if (at >= content.size() || content[at] != '=') continue;
    ++at;
    while (at < content.size() && is_blank(content[at])) ++at;
    if (at >= content.size()) return "";
    if (const char quote = content[at]; quote == '"' || quote == '\'') {
      const std::size_t close = content.find(quote, at + 1);
      if (close == std::string_view::npos) return "";
      return std::string(content.substr(at + 1, close - at - 1));
    }
    std::size_t stop = at;
    while (stop < content.size() && !is_blank(content[stop]) && content[stop] != ';') ++stop;
    return std::string(content.substr(at, stop - at));
  }
  return "";
}

// The charset a <meta> declares, once its attributes are read from `pos`
// (just past "<meta"); "" when it declares none a browser would take.
std::string meta_declaration(std::string_view text, std::size_t& pos) {
  std::vector<std::string> seen;
  bool got_pragma = false;
  std::optional<bool> need_pragma;
  std::string charset;
  while (auto a = next_attribute(text, pos)) {
    if (std::find(seen.begin(), seen.end(), a->name) != seen.end()) continue;
    seen.push_back(a->name);
    if (a->name == "http-equiv") {
      if (a->value == "content-type") got_pragma = true;
    } else if (a->name == "content") {
      if (charset.empty()) {
        std::string found = charset_in_content(a->value);
        if (!found.empty()) {
          charset = std::move(found);
          need_pragma = true;
        }
      }
    } else if (a->name == "charset") {
      charset = a->value;
      need_pragma = false;
    }
  }
  if (!need_pragma || (*need_pragma && !got_pragma)) return "";
  const std::string_view trimmed = unicode::trim(charset);
  const auto reading = reading_of(trimmed);
  if (!reading) return "";
  if (reading->starts_with("UTF-16")) return "utf-8";
  return ascii::to_lower(trimmed);
}

bool is_json(std::string_view media_type) {
  const std::string type = ascii::to_lower(media_type);
  return type == "application/json" || type.ends_with("+json");
}

bool is_html_or_untyped(std::string_view media_type) {
  const std::string type = ascii::to_lower(media_type);
  return type.empty() || type == "text/html" || type == "application/xhtml+xml";
}

}  // namespace

std::string prescan_meta_charset(std::string_view bytes) {
  const std::string_view text = bytes.substr(0, std::min(bytes.size(), kPrescanBytes));
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, 4, "<!--") == 0) {
      const std::size_t close = text.find("-->", pos + 2);
      if (close == std::string_view::npos) return "";
      pos = close + 3;
      continue;
    } else if (starts_with_nocase(text, pos, "<meta") && pos + 5 < text.size() &&
               (is_blank(text[pos + 5]) || text[pos + 5] == '/')) {
      pos += 5;
      std::string found = meta_declaration(text, pos);
      if (!found.empty()) return found;
    } else if (text[pos] == '<' && pos + 1 < text.size() &&
               (ascii::is_alpha(text[pos + 1]) ||
                (text[pos + 1] == '/' && pos + 2 < text.size() && ascii::is_alpha(text[pos + 2])))) {
      while (pos < text.size() && !is_blank(text[pos]) && text[pos] != '>') ++pos;
      while (next_attribute(text, pos)) {
      }
    } else if (text[pos] == '<' && pos + 1 < text.size() &&
               (text[pos + 1] == '!' || text[pos + 1] == '/' || text[pos + 1] == '?')) {
      const std::size_t close = text.find('>', pos + 1);
      if (close == std::string_view::npos) return "";
      pos = close;
    }
    ++pos;
  }
  return "";
}

Decoded to_utf8_as_browser(std::string_view bytes, std::string_view content_type) {
  const auto parsed = header_params::parse(content_type);
  const std::string media_type = parsed ? parsed->head : std::string();
  const std::string declared = of_content_type(content_type);
  bool known = true;
  if (!declared.empty()) {
    if (reading_of(declared)) return to_utf8(bytes, declared);
    known = false;
  }
  Decoded out = [&]() -> Decoded {
    if (is_html_or_untyped(media_type)) {
      const std::string meta = prescan_meta_charset(bytes);
      if (!meta.empty()) return to_utf8(bytes, meta);
    }
    if (is_json(media_type) || unicode::is_valid_utf8(bytes)) return to_utf8(bytes, "");
    return to_utf8(bytes, "windows-1252");
  }();
  out.charset_known = known;
  return out;
}

std::string of_content_type(std::string_view content_type) {
  const auto parsed = header_params::parse(content_type);
  if (!parsed) return "";
  return ascii::to_lower(parsed->param("charset").value_or(""));
}

Decoded to_utf8(std::string_view bytes, std::string_view charset) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 3> kByteOrderMarks = {{
      {"\xEF\xBB\xBF", "UTF-8"},
      {"\xFF\xFE", "UTF-16LE"},
      {"\xFE\xFF", "UTF-16BE"},
  }};
  for (const auto& [mark, name] : kByteOrderMarks) {
    if (bytes.starts_with(mark)) return {decoded(bytes.substr(mark.size()), name)};
  }
  if (charset.empty()) return {utf8_with_replacement(bytes)};
  const auto reading = reading_of(charset);
  if (!reading) return {utf8_with_replacement(bytes), false};
  return {decoded(bytes, *reading)};
}

}  // namespace velk_core::charset
