// Moodle's web-service answers as the attendance sheet's lookup reads them,
// whatever the body: the site information gives the student's names (a last
// name that is not empty, or none) and the names the sheet is composed with
// (trimmed), and the course's contents give files that each have a name and
// an address and that the files' cache entry gives back whole; any other
// answer is an error.
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"
#include "src/emargement/composed.hpp"
#include "src/emargement/lookup.hpp"

namespace emargement = velk::emargement;
namespace json = velk_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = velk::fuzz::text_of(data, size);
  if (const auto names = emargement::read_site_names(body)) VELK_FUZZ_CHECK(!names->last.empty());
  if (const auto value = json::parse(body)) {
    const auto [first, last] = emargement::composed::split_name(*value);
    VELK_FUZZ_CHECK(velk_core::unicode::trim(first) == first && velk_core::unicode::trim(last) == last);
  }
  const auto files = emargement::read_course_contents(body, 4242);
  if (!files) return 0;
  for (const auto& file : *files) VELK_FUZZ_CHECK(!file.filename.empty() && !file.fileurl.empty());
  const auto kept = json::from_string<std::vector<velk_core::emargement::CourseFile>>(json::to_string(*files));
  VELK_FUZZ_CHECK(kept && *kept == *files);
  return 0;
}
