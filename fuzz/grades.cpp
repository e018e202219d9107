// The intranet's grades report: any page gives a report and its unit codes.
#include "core/grades.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace grades = velk_core::grades;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const grades::EctsMap ects = grades::known_ects_map();
  const std::string_view page = velk::fuzz::text_of(data, size);
  const auto report = grades::parse_grades(page, ects);
  (void)velk_core::json::to_string(report);
  for (const auto& code : grades::extract_ue_codes(page)) VELK_FUZZ_CHECK(!code.empty());
  return 0;
}
