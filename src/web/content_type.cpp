/*
 * Finds a file's content type by cutting its name down to the lower-cased text after the last dot
 * and scanning a fixed table for it, with a generic binary type as the fallback.
 */
#include "src/web/content_type.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/ascii.hpp"

namespace velk::web {

namespace {

// Keys must be in lower case, since the lookup lowers the extension before it compares.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"html", "text/html; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"pdf", "application/pdf"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
}};

constexpr std::string_view kUnknownType = "application/octet-stream";

}  // namespace

std::string_view content_type(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  // Directories go first, so that a dot in one is not taken for the extension's: "v1.2/readme" has
  // no extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  // A name that only begins with a dot has no extension either: ".css" gets the unknown type.
  if (dot == std::string_view::npos || dot == 0) return kUnknownType;
  const std::string ext = velk_core::ascii::to_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return kUnknownType;
}

}  // namespace velk::web
