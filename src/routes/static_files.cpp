/*
 * Serves a fixed table of in-memory files from answers prepared when the handler is made. A
 * request path loses its prefix, is decoded and checked by `relative_name`, then looked up by
 * exact name; failure at any of these steps gives the same cacheable 404. The position of the file
 * found in the table selects its prepared answer. The mount is shared between the handler and the
 * requests in progress, so it lives until the last of them lets go.
 */
#include "src/routes/static_files.hpp"

#include "core/ascii.hpp"
#include "core/percent.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/web/content_type.hpp"
#include "src/web/static_body.hpp"

namespace velk::routes::static_files {

namespace {

// `prepared` is indexed by a file's position in `files`, so the two must stay in step. A deque
// grows at its end without relocating the elements already there.
struct Mount {
  std::span<const File> files;
  std::string prefix;
  std::deque<web::static_body::Prepared> prepared;  // one per file, in the same order
};

bool has_escaped_slash(std::string_view encoded) {
  // Writing the bound as i + 2 < size avoids the unsigned wrap that size - 2 would give on very
  // short input. "%2F" has size 3, so i = 0 is still tested.
  for (std::size_t i = 0; i + 2 < encoded.size(); ++i) {
    if (encoded[i] == '%' && encoded[i + 1] == '2' && velk_core::ascii::lower(encoded[i + 2]) == 'f') return true;
  }
  return false;
}

web::Response not_found() {
  web::Response res = web::status_only(404);
  res.set_header("cache-control", std::string(kCacheControl));
  return res;
}

web::Response answer(const Mount& mount, web::Request& request, const std::shared_ptr<const void>& keeper) {
  const std::string_view path = request.path;
  if (!path.starts_with(mount.prefix)) return not_found();
  const auto name = relative_name(path.substr(mount.prefix.size()));
  if (!name) return not_found();
  const File* file = find(mount.files, *name);
  if (file == nullptr) return not_found();
  web::Response res;
  // `find` returns a pointer into this same span, so the subtraction gives the file's index: the
  // third file gives 2. The keeper goes along to hold the mount for as long as the answer needs
  // it.
  mount.prepared[static_cast<std::size_t>(file - mount.files.data())].answer(res, request, keeper);
  return res;
}

boost::asio::awaitable<web::Response> serve_one(std::shared_ptr<const Mount> mount, web::Request request) {
  co_return answer(*mount, request, mount);
}

}  // namespace

std::optional<std::string> relative_name(std::string_view encoded) {
  // Has to run before decoding, after which an escaped slash looks like a real one. "a%252Fb"
  // passes, because it decodes once to the literal name "a%2Fb".
  if (has_escaped_slash(encoded)) return std::nullopt;
  std::string decoded = velk_core::percent::percent_decode(encoded);
  // The explicit length 2 keeps the NUL in the set; a plain C string would end before it.
  if (decoded.empty() || decoded.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;
  std::string_view rest = decoded;
  for (;;) {
    // "icons/a.png" yields "icons", then "a.png", where no slash is left and the loop ends.
    // "icons/" leaves an empty last segment and is refused.
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return decoded;
}

const File* find(std::span<const File> files, std::string_view name) {
  for (const File& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

web::Handler serve_files(std::span<const File> files, std::string prefix) {
  // The heads of every file's answers, made now rather than per request.
  auto mount = std::make_shared<Mount>();
  mount->files = files;
  mount->prefix = std::move(prefix);
  for (const File& file : files) {
    mount->prepared.emplace_back(
        file.body, web::Headers{{"content-type", std::string(web::content_type(file.name))},
                                {"cache-control", std::string(kCacheControl)}});
  }
  std::shared_ptr<const Mount> files_of = std::move(mount);
  return [files_of](web::Request request) { return serve_one(files_of, std::move(request)); };
}

}  // namespace velk::routes::static_files
