/*
 * Turns a directory into a request handler. A request path loses its prefix, is checked as text
 * while still encoded and again once decoded, then is resolved on disk with symbolic links
 * followed; only a regular file still below the root is read whole into the response. Every
 * refusal gives the same 404, whatever its cause. Copies of the handler share one read-only
 * directory record.
 */
#include "src/static_files.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "src/file_read.hpp"

namespace velk::static_files {

namespace fs = std::filesystem;

namespace {

struct Directory {
  fs::path root;
  std::string prefix;
};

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
// The largest client file (a bundled script library is a few hundred KiB);
// anything larger under the directory is not served.
constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs before decoding, because afterwards an escaped slash can't be told from a separator:
// "a%2Fb" would become the two segments "a" and "b".
bool has_escaped_slash(std::string_view encoded) {
  for (std::size_t i = 0; i + 2 < encoded.size(); ++i) {
    if (encoded[i] == '%' && encoded[i + 1] == '2' && ascii_lower(encoded[i + 2]) == 'f') return true;
  }
  return false;
}

// The relative file name the request asks for, or none when it is not a
// plain downward path.
std::optional<fs::path> relative_name(std::string_view encoded) {
  if (has_escaped_slash(encoded)) return std::nullopt;
  const std::string decoded = web::percent_decode(encoded);
  // The length 2 is given because the literal's NUL would otherwise end it. A NUL left in the name
  // would cut the path short in system calls.
  if (decoded.empty() || decoded.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;
  std::string_view rest = decoded;
  // An empty segment covers a leading, doubled or trailing slash. The leading one matters most:
  // joining an absolute path to the root would drop the root.
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return fs::path(decoded);
}

// Compares whole components, so "/srv/app2/x" is not under "/srv/app"; the root itself isn't
// either. Both paths must already be canonical, as links and ".." aren't resolved here.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// A FIFO or device swapped in after the checks is never read from.
std::optional<std::string> read_file(const fs::path& path) {
  auto read = file_read::read_capped(path, kMaxFileBytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

web::Response not_found() {
  web::Response res = web::status_only(404);
  res.set_header("cache-control", std::string(kCacheControl));
  return res;
}

web::Response answer(const Directory& dir, const web::Request& request) {
  if (!std::string_view(request.path).starts_with(dir.prefix)) return not_found();
  const auto name = relative_name(std::string_view(request.path).substr(dir.prefix.size()));
  if (!name) return not_found();
  std::error_code ec;
  const fs::path root = fs::canonical(dir.root, ec);
  if (ec) return not_found();
  // The textual checks can't see symbolic links, so the containment test needs the resolved path;
  // a missing file fails here through ec.
  const fs::path file = fs::canonical(root / *name, ec);
  if (ec || !lies_under(file, root) || !fs::is_regular_file(file, ec)) return not_found();
  auto body = read_file(file);
  if (!body) return not_found();
  web::Response res;
  res.status = 200;
  res.set_header("content-type", std::string(content_type(file.filename().string())));
  res.set_header("cache-control", std::string(kCacheControl));
  res.body = std::move(*body);
  return res;
}

// Both parameters are taken by value so that the coroutine frame owns them until it has run.
boost::asio::awaitable<web::Response> serve_one(std::shared_ptr<const Directory> dir, web::Request request) {
  co_return answer(*dir, request);
}

}  // namespace

std::string_view content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".css" is of unknown type, while
  // "app.min.js" gives "js".
  if (dot == std::string_view::npos || dot == 0) return kUnknownType;
  std::string ext;
  for (char c : file_name.substr(dot + 1)) ext.push_back(ascii_lower(c));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return kUnknownType;
}

web::Handler serve_directory(fs::path root, std::string prefix) {
  auto dir = std::make_shared<const Directory>(Directory{std::move(root), std::move(prefix)});
  return [dir](web::Request request) { return serve_one(dir, std::move(request)); };
}

}  // namespace velk::static_files
