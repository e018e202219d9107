#include "src/web/multipart.hpp"

#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "core/ascii.hpp"

namespace velk::web::multipart {

namespace {

using velk_core::ascii::iequals;
using velk_core::ascii::to_lower;
using velk_core::ascii::trim_blanks;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

struct Param {
  std::string name;  // lower case
  std::string value;
};

// "type/sub; a=1; b="x;y"": the value before the first ';' and the
// parameters; none when a quoted value is left open.
std::optional<std::pair<std::string, std::vector<Param>>> split_params(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        current.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        current.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      items.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (quoted) return std::nullopt;
  items.push_back(std::move(current));
  std::pair<std::string, std::vector<Param>> out;
  out.first = std::string(trim_blanks(items.front()));
  for (std::size_t i = 1; i < items.size(); ++i) {
    std::string_view item = items[i];
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    out.second.push_back({to_lower(trim_blanks(item.substr(0, eq))), std::string(trim_blanks(item.substr(eq + 1)))});
  }
  return out;
}

std::optional<std::string> param(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.name == name) return p.value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
  auto split = split_params(content_type);
  if (!split || !iequals(split->first, "multipart/form-data")) return std::nullopt;
  auto boundary = param(split->second, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

std::string charset_of(std::string_view content_type) {
  auto split = split_params(content_type);
  if (!split) return "";
  return to_lower(param(split->second, "charset").value_or(""));
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  std::string name = charset.empty() ? "utf-8" : std::string(charset);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    name = "utf-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    name = "utf-16le";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    name = "utf-16be";
    bytes.remove_prefix(2);
  }
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), name.c_str());
  if (text.isBogus()) text = icu::UnicodeString(bytes.data(), static_cast<int32_t>(bytes.size()), "utf-8");
  std::string out;
  text.toUTF8String(out);
  return out;
}

Reader::Reader(std::string_view body, std::string boundary) : body_(body), delimiter_("\r\n--" + boundary) {}

Reader::Status Reader::next() {
  if (done_) return Status::End;
  part_ = Part{};
  if (!started_) {
    // Anything before the first boundary is a preamble, ignored.
    const std::string_view first = std::string_view(delimiter_).substr(2);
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
    if (eol == std::string_view::npos || eol - pos_ > kMaxHeaderBytes) return Status::BadHeader;
    const std::string_view line = body_.substr(pos_, eol - pos_);
    pos_ = eol + 2;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Status::BadHeader;
    const std::string_view name = trim_blanks(line.substr(0, colon));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      auto split = split_params(value);
      if (!split) return Status::BadHeader;
      if (iequals(split->first, "form-data")) {
        part_.name = param(split->second, "name");
        part_.filename = param(split->second, "filename");
      }
    } else if (iequals(name, "content-type")) {
      part_.content_type = std::string(value);
    }
  }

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
