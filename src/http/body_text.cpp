/*
 * Turns received bytes into UTF-8 text, either by the charset a content type names or, for a whole
 * HTTP answer, by a browser-style reading of body and header together. Both ways log an unknown
 * charset and still return text.
 */
#include "src/http/body_text.hpp"

#include <utility>

#include "core/charset.hpp"
#include "src/support/log.hpp"

namespace velk::http {

namespace {

constexpr std::string_view kLog = "velk::http::body_text";
// A charset name comes from outside: the log gets a short printable prefix.
constexpr std::size_t kMaxLoggedCharsetBytes = 40;

std::string loggable(std::string_view name) {
  std::string out(name.substr(0, kMaxLoggedCharsetBytes));
  for (char& c : out) {
    // Spaces are replaced too. Bytes from 0x80 up are caught whether char is signed (negative,
    // below 0x21) or unsigned (above 0x7e).
    if (c < 0x21 || c > 0x7e) c = '?';
  }
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  const std::string charset = velk_core::charset::of_content_type(content_type);
  auto decoded = velk_core::charset::to_utf8(bytes, charset);
  if (!decoded.charset_known) {
    support::log::warn(kLog, "unknown charset, read as UTF-8", {{"charset", loggable(charset)}});
  }
  return std::move(decoded.text);
}

std::string body_text(const Response& response) {
  const std::string content_type(response.header("content-type").value_or(""));
  auto decoded = velk_core::charset::to_utf8_as_browser(response.body, content_type);
  if (!decoded.charset_known) {
    support::log::warn(kLog, "unknown charset, read as undeclared",
                       {{"charset", loggable(velk_core::charset::of_content_type(content_type))}});
  }
  return std::move(decoded.text);
}

}  // namespace velk::http
