/*
 * Walks a multipart body in one forward pass: each call to next starts just after a boundary,
 * reads the part's header lines, finds the following boundary and leaves pos_ behind it for the
 * next call. The caller reads part() between calls, since a call that goes on resets it. End and
 * BadData set done_, after which next returns End; BadHeader does not, so the caller has to end
 * its loop there.
 */
#include "src/web/multipart.hpp"

#include <utility>

#include "core/ascii.hpp"
#include "core/header_params.hpp"

namespace velk::web::multipart {

namespace {

using velk_core::ascii::iequals;
using velk_core::ascii::trim_blanks;
namespace header_params = velk_core::header_params;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
  auto parsed = header_params::parse(content_type);
  if (!parsed || !iequals(parsed->head, "multipart/form-data")) return std::nullopt;
  auto boundary = parsed->param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

Reader::Reader(std::string_view body, std::string boundary) : body_(body), delimiter_("\r\n--" + boundary) {}

Reader::Status Reader::next() {
  if (done_) return Status::End;
  part_ = Part{};
  if (!started_) {
    // Anything before the first boundary is a preamble, ignored.
    const std::string_view first = std::string_view(delimiter_).substr(2);
    // A body may open with its boundary and no line break before it, so the delimiter is tried
    // without its first two characters. With boundary "XY" that is "--XY" at the start, else
    // "\r\n--XY" anywhere.
    if (body_.starts_with(first)) {
      pos_ = first.size();
    } else {
      const auto at = body_.find(delimiter_);
      if (at == std::string_view::npos) return Status::BadHeader;
      pos_ = at + delimiter_.size();
    }
    started_ = true;
  }
  // After a boundary: "--" closes the body, otherwise a line break.
  std::string_view rest = body_.substr(pos_);
  if (rest.starts_with("--")) {
    done_ = true;
    return Status::End;
  }
  std::size_t skip = 0;
  while (skip < rest.size() && (rest[skip] == ' ' || rest[skip] == '\t')) ++skip;
  if (rest.substr(skip, 2) != "\r\n") return Status::BadHeader;
  pos_ += skip + 2;

  for (;;) {
    const auto eol = body_.find("\r\n", pos_);
    // The limit applies to one line: 16384 bytes pass, 16385 do not.
    if (eol == std::string_view::npos || eol - pos_ > kMaxHeaderBytes) return Status::BadHeader;
    const std::string_view line = body_.substr(pos_, eol - pos_);
    pos_ = eol + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Status::BadHeader;
    const std::string_view name = trim_blanks(line.substr(0, colon));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      auto parsed = header_params::parse(value);
      if (!parsed) return Status::BadHeader;
      if (iequals(parsed->head, "form-data")) {
        part_.name = parsed->param("name");
        part_.filename = parsed->param("filename");
      }
    } else if (iequals(name, "content-type")) {
      part_.content_type = std::string(value);
    }
  }

  // The line break before a boundary belongs to the delimiter, not to the data: "abc\r\n--XY"
  // gives "abc".
  const auto end = body_.find(delimiter_, pos_);
  if (end == std::string_view::npos) {
    unterminated_ = body_.size() - pos_;
    done_ = true;
    return Status::BadData;
  }
  part_.data = body_.substr(pos_, end - pos_);
  pos_ = end + delimiter_.size();
  return Status::Part;
}

}  // namespace velk::web::multipart
