#include "core/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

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

}  // namespace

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
