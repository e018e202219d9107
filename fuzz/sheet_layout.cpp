// The layout of a sheet's first page: glyphs as the PDF reader records them,
// one a line, "scale x y advance size text" (numbers as strtod reads them,
// NaN and infinities included), laid out into the sheet text, which the
// header reader then reads. Text made of whole UTF-8 characters stays whole
// UTF-8.
#include <cstdlib>
#include <string>

#include "core/emargement/header.hpp"
#include "core/emargement/pdf.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"

namespace pdf = velk_core::emargement::pdf;

namespace {

// The next space-separated number of `line`, 0 when it does not read.
double next_number(std::string_view& line) {
  const auto space = line.find(' ');
  const std::string word(line.substr(0, space));
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return std::strtod(word.c_str(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pdf::Glyphs recorded;
  bool whole_utf8 = true;
  for (std::string_view rest = velk::fuzz::text_of(data, size); !rest.empty();) {
    auto [line, after] = velk::fuzz::head_and_body(rest);
    rest = line.size() == rest.size() ? std::string_view() : after;
    pdf::Matrix trm;
    trm.a = next_number(line);
    trm.e = next_number(line);
    trm.f = next_number(line);
    const double advance = next_number(line);
    const double font_size = next_number(line);
    whole_utf8 = whole_utf8 && velk_core::unicode::is_valid_utf8(line);
    recorded.output_character(trm, advance, 0, font_size, line);
  }
  const auto sheet = pdf::lay_out(recorded.glyphs);
  if (!sheet) return 0;
  if (whole_utf8) VELK_FUZZ_CHECK(velk_core::unicode::is_valid_utf8(*sheet));
  (void)velk_core::emargement::header::parse_header(*sheet);
  return 0;
}
