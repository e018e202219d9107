// The attendance course's files and the student's names, read from the
// answers of Moodle's web services. Unexpected shapes give empty results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/emargement/records.hpp"
#include "core/json.hpp"

namespace velk_core::emargement {

// "firstname lastname" when both are given, else "fullname", trimmed; may be
// empty.
std::string full_name_from_site_info(const json::Value& site_info);
// "lastname", else the last name read from "fullname"; none when neither
// gives one.
std::optional<std::string> last_name_from_site_info(const json::Value& site_info);

}  // namespace velk_core::emargement

namespace velk_core::emargement::contents {

// Files of a `core_course_get_contents` answer, in document order (section,
// module, entry); an entry needs a non-empty "filename" and "fileurl".
std::vector<CourseFile> parse_course_contents(const json::Value& answer);

// The distinct non-empty folders, in order of first appearance.
std::vector<std::string> folder_names(const std::vector<CourseFile>& files);

}  // namespace velk_core::emargement::contents
