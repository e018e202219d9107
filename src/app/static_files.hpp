// The client files: every file under a directory, served read-only at a
// path prefix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/web/message.hpp"

namespace velk::static_files {

// Browsers may keep every answer of the static service for seven days.
inline constexpr std::string_view kCacheControl = "public, max-age=604800";

// The content type of a file, from its name's extension.
std::string_view content_type(std::string_view file_name);

// Serves the file at the request path's remainder after `prefix` (which
// ends with "/"), read under `root`. Every answer, 404 included, carries
// `kCacheControl`. Percent-escapes are decoded once; "." and ".." segments,
// empty segments, backslashes, NUL and an escaped "/" are refused, and so is
// anything whose real location (links followed) lies outside `root`.
// Directories are never listed.
web::Handler serve_directory(std::filesystem::path root, std::string prefix);

}  // namespace velk::static_files
