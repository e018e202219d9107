#include "src/routes/static_files.hpp"

#include "core/ascii.hpp"
#include "core/percent.hpp"

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velk::routes::static_files {

namespace {

struct Mount {
  std::span<const File> files;
  std::string prefix;
  std::deque<Prepared> prepared;  // one per file, in the same order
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

bool has_escaped_slash(std::string_view encoded) {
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
  mount.prepared[static_cast<std::size_t>(file - mount.files.data())].answer(res, request, keeper);
  return res;
}

boost::asio::awaitable<web::Response> serve_one(std::shared_ptr<const Mount> mount, web::Request request) {
  co_return answer(*mount, request, mount);
}

}  // namespace

const std::string* CodedCopies::get(web::coding::Coding coding, std::string_view body) {
  const auto slot = static_cast<std::size_t>(coding) - 1;
  if (slot >= kCodings) return nullptr;
  std::call_once(once_[slot], [&] { coded_[slot] = web::coding::encode(coding, body); });
  return coded_[slot] ? &*coded_[slot] : nullptr;
}

Prepared::Prepared(std::string_view body, web::Headers base) : body_(body) {
  web::Response plain;
  plain.headers = std::move(base);
  plain.share_body(body);
  worth_coding_ = web::coding::compressible(plain);
  for (std::size_t slot = 1; worth_coding_ && slot < kCodings; ++slot) {
    web::Response coded = plain;
    web::coding::mark_coded(coded, static_cast<web::coding::Coding>(slot));
    heads_[slot] = std::move(coded.headers);
  }
  heads_[0] = std::move(plain.headers);
}

void Prepared::answer(web::Response& response, web::Request& request, std::shared_ptr<const void> keeper) const {
  std::size_t slot = 0;
  const std::string* coded = nullptr;
  if (worth_coding_) {
    const web::coding::Coding coding = web::coding::negotiate(request);
    if (coding != web::coding::Coding::Identity) coded = copies_.get(coding, body_);
    if (coded != nullptr) slot = static_cast<std::size_t>(coding);
  }
  const web::Headers& head = heads_[slot];
  response.headers.reserve(kAnswerHeaders);
  response.headers.assign(head.begin(), head.end());
  response.share_body(coded != nullptr ? std::string_view(*coded) : body_, std::move(keeper));
}

std::optional<std::string> relative_name(std::string_view encoded) {
  if (has_escaped_slash(encoded)) return std::nullopt;
  std::string decoded = velk_core::percent::percent_decode(encoded);
  if (decoded.empty() || decoded.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;
  std::string_view rest = decoded;
  for (;;) {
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

std::string_view content_type(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kUnknownType;
  const std::string ext = velk_core::ascii::to_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return kUnknownType;
}

web::Handler serve_files(std::span<const File> files, std::string prefix) {
  // The heads of every file's answers, made now rather than per request.
  auto mount = std::make_shared<Mount>();
  mount->files = files;
  mount->prefix = std::move(prefix);
  for (const File& file : files) {
    mount->prepared.emplace_back(
        file.body, web::Headers{{"content-type", std::string(content_type(file.name))},
                                {"cache-control", std::string(kCacheControl)}});
  }
  std::shared_ptr<const Mount> files_of = std::move(mount);
  return [files_of](web::Request request) { return serve_one(files_of, std::move(request)); };
}

}  // namespace velk::routes::static_files
