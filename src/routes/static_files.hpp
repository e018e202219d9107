// The client files under "/static/": every file of static/ and the two
// browser libraries (the map's and the charts'), compiled into the program
// at build time and served from memory, whatever the working directory.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/web/message.hpp"

namespace velk::routes::static_files {

// Browsers may keep every answer of the static service for seven days.
inline constexpr std::string_view kCacheControl = "public, max-age=604800";

// One client file. Both views point into storage that lives as long as the
// program, so any number of answers may share a body.
struct File {
  std::string_view name;  // its path below "/static/", e.g. "icons/icon-192.png"
  std::string_view body;
};

// The files compiled into the program, sorted by name.
std::span<const File> embedded();

// The file name a request path's remainder (still percent-encoded) asks
// for, decoded, or none when it is not a plain downward path (see
// `serve_files`).
std::optional<std::string> relative_name(std::string_view encoded);

// The file of that exact name, or null.
const File* find(std::span<const File> files, std::string_view name);

// Serves the file of `files` named by the request path's remainder after
// `prefix` (which ends with "/"). Every answer, 404 included, carries
// `kCacheControl`. The body is sent coded from copies kept per file, with
// heads made when the handler is (see `web::static_body::Prepared`).
// Percent-escapes are decoded once; "." and ".." segments, empty segments,
// backslashes, NUL and an escaped "/" are refused. `files` must outlive the
// handler (the compiled-in table does).
web::Handler serve_files(std::span<const File> files, std::string prefix);

}  // namespace velk::routes::static_files
