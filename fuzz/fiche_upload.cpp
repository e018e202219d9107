// The course-sheet upload form: the first line is the request's content
// type, the rest its body. A form that reads gives a clean title and a file
// that is a piece of the body; the file's type comes from its first bytes
// only, so the same bytes sent under a PDF's name and content type are
// judged the same, and what is stored is served under that type alone.
#include <algorithm>
#include <string>

#include "core/unicode.hpp"
#include "fuzz/check.hpp"
#include "src/modules/fiches.hpp"
#include "src/web/multipart.hpp"

namespace fiches = velk::modules::fiches;
namespace unicode = velk_core::unicode;

namespace {

// The first bytes each accepted type starts with, written out here apart
// from the sniffing.
bool starts_as(std::string_view file, std::string_view mime) {
  if (mime == "application/pdf") return file.starts_with("%PDF-");
  if (mime == "image/png") return file.starts_with("\x89PNG");
  if (mime == "image/jpeg") return file.starts_with("\xFF\xD8\xFF");
  if (mime == "image/webp") return file.size() >= 12 && file.starts_with("RIFF") && file.substr(8, 4) == "WEBP";
  return false;
}

// The title and the file again, the file under a PDF's name and type.
std::string as_a_pdf(std::string_view title, std::string_view file, const std::string& boundary) {
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n";
  body += title;
  body += "\r\n--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fiche.pdf\"\r\n"
          "Content-Type: application/pdf\r\n\r\n";
  body += file;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = velk::fuzz::head_and_body(velk::fuzz::text_of(data, size));
  const auto boundary = velk::web::multipart::boundary_of(content_type);
  if (!boundary) return 0;
  const auto form = fiches::read_upload_form(body, *boundary);
  if (!form) {
    VELK_FUZZ_CHECK(form.error().kind != fiches::FormRefusal::Kind::TooLarge);
    VELK_FUZZ_CHECK(!form.error().text.empty());
    return 0;
  }
  const std::string& title = form->title;
  const std::string_view file = form->file;
  VELK_FUZZ_CHECK(!title.empty() && unicode::is_valid_utf8(title));
  VELK_FUZZ_CHECK(unicode::scalar_count(title) <= fiches::kMaxTitleChars);
  VELK_FUZZ_CHECK(!unicode::has_control(title, unicode::Controls::c0_c1_and_del));
  VELK_FUZZ_CHECK(file.data() >= body.data() && file.data() + file.size() <= body.data() + body.size());

  const auto mime = fiches::detect_mime(file);
  if (mime) VELK_FUZZ_CHECK(starts_as(file, *mime));

  std::string other = "fiche-" + std::to_string(file.size());
  while (file.find(other) != std::string_view::npos || title.find(other) != std::string::npos) other += "x";
  const std::string again = as_a_pdf(title, file, other);
  const auto reread = fiches::read_upload_form(again, other);
  VELK_FUZZ_CHECK(reread.ok());
  VELK_FUZZ_CHECK(reread->file == file);
  VELK_FUZZ_CHECK(fiches::detect_mime(reread->file) == mime);

  fiches::FicheMeta record;
  record.title = title;
  record.mime = std::string(mime.value_or(""));
  const auto served = fiches::download_of(record);
  VELK_FUZZ_CHECK(served.content_type == mime.value_or("application/octet-stream"));
  VELK_FUZZ_CHECK(std::all_of(served.file_name.begin(), served.file_name.end(), is_name_char));
  return 0;
}
