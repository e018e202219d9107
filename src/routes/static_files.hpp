// The client files under "/static/": every file of static/ and the two
// browser libraries (the map's and the charts'), compiled into the program
// at build time and served from memory, whatever the working directory.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/web/coding.hpp"
#include "src/web/message.hpp"

namespace velk::routes::static_files {

// Browsers may keep every answer of the static service for seven days.
inline constexpr std::string_view kCacheControl = "public, max-age=604800";

// Room for the headers of a file's answer, the layers' on the way out
// included, made once.
inline constexpr std::size_t kAnswerHeaders = 12;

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

// The content type of a file, from its name's extension.
std::string_view content_type(std::string_view file_name);

// The coded copies of one body, one per coding the compression layer
// offers, each made on first demand and kept. Safe from any thread.
class CodedCopies {
 public:
  // The body in `coding` (not identity), as the layer would code it; null
  // when the codec failed. `body` must be the same on every call.
  const std::string* get(web::coding::Coding coding, std::string_view body);

 private:
  static constexpr std::size_t kCodings = 4;
  std::array<std::once_flag, kCodings> once_;
  std::array<std::optional<std::string>, kCodings> coded_;
};

// One body that lasts as long as the program, with the heads of its
// answers made once, one per coding: its own headers (`base`: type,
// caching) and, for a coded answer, the very headers the compression layer
// would add. Safe from any thread.
class Prepared {
 public:
  Prepared(std::string_view body, web::Headers base);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // Gives `response` (fresh) the body coded as `request` negotiates (the
  // negotiation the compression layer kept in it, when it ran), from
  // coded copies made on first demand, when the answer is worth coding,
  // with its prepared head; identity answers are left to the layer, which
  // adds their "vary". No answer codes the body anew, nor copies it: the
  // answer shares the body or its coded copy, which `keeper` (null when
  // they last as long as the program) holds alive.
  void answer(web::Response& response, web::Request& request, std::shared_ptr<const void> keeper = nullptr) const;

 private:
  static constexpr std::size_t kCodings = 5;  // identity first
  std::string_view body_;
  bool worth_coding_ = false;
  std::array<web::Headers, kCodings> heads_;
  mutable CodedCopies copies_;  // guards itself
};

// Serves the file of `files` named by the request path's remainder after
// `prefix` (which ends with "/"). Every answer, 404 included, carries
// `kCacheControl`. The body is sent coded from copies kept per file, with
// heads made when the handler is (see `Prepared`). Percent-escapes are decoded once; "." and ".." segments,
// empty segments, backslashes, NUL and an escaped "/" are refused. `files`
// must outlive the handler (the compiled-in table does).
web::Handler serve_files(std::span<const File> files, std::string prefix);

}  // namespace velk::routes::static_files
