// Uploads: the first line is the request's content type, the rest its body.
// The reader ends on any body, every part it gives lies inside the body, and
// text parts turn into well-formed UTF-8 whatever their charset says.
#include "core/unicode.hpp"
#include "fuzz/check.hpp"
#include "src/http/body_text.hpp"
#include "src/web/multipart.hpp"

namespace multipart = velk::web::multipart;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = velk::fuzz::head_and_body(velk::fuzz::text_of(data, size));
  const auto boundary = multipart::boundary_of(content_type);
  if (boundary) VELK_FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
  multipart::Reader reader(body, boundary.value_or("b"));
  // Every part takes at least its delimiter's bytes.
  for (std::size_t parts = 0;; ++parts) {
    VELK_FUZZ_CHECK(parts <= body.size());
    const auto status = reader.next();
    if (status == multipart::Reader::Status::BadData) VELK_FUZZ_CHECK(reader.unterminated_length() <= body.size());
    if (status != multipart::Reader::Status::Part) break;
    const auto& part = reader.part();
    VELK_FUZZ_CHECK(part.data.empty() ||
                    (part.data.data() >= body.data() && part.data.data() + part.data.size() <= body.data() + body.size()));
    const std::string text = velk::http::decode_text(part.data, part.content_type);
    VELK_FUZZ_CHECK(velk_core::unicode::is_valid_utf8(text));
  }
  return 0;
}
