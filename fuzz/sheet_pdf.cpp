// The sheet text of a PDF's first page, as the extraction child reads it:
// any bytes give a text of whole UTF-8 with a line for each row, or none;
// that text is what the header reader then reads.
#include "core/emargement/header.hpp"
#include "core/emargement/pdf.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velk_core::emargement::pdf::extract_sheet_text(velk::fuzz::text_of(data, size));
  if (!text) return 0;
  VELK_FUZZ_CHECK(velk_core::unicode::is_valid_utf8(*text));
  (void)velk_core::emargement::header::parse_header(*text);
  return 0;
}
