// Moodle's enrolled-courses answer. Any text gives courses whose page is the
// one of their id, no more of them than the answer's elements, and none when
// the text is not a JSON array; the list written back as JSON reads again as
// the same list.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/moodle.hpp"
#include "fuzz/check.hpp"

namespace json = velk_core::json;
namespace moodle = velk_core::moodle;

namespace {

constexpr std::string_view kBase = "https://moodle.test";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  const std::vector<moodle::MoodleCourse> courses = moodle::parse_courses(text, kBase);
  if (courses.empty()) return 0;
  const auto doc = json::parse(text);
  VELK_FUZZ_CHECK(doc && doc->is_array() && courses.size() <= doc->size());
  for (const auto& course : courses)
    VELK_FUZZ_CHECK(course.viewurl == std::string(kBase) + "/course/view.php?id=" + std::to_string(course.id));
  VELK_FUZZ_CHECK(moodle::parse_courses(json::to_string(courses), kBase) == courses);
  return 0;
}
