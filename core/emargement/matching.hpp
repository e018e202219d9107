// Choosing the student's sheet among the course files by name, and the
// campus a folder names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/emargement/records.hpp"

namespace velk_core::emargement::matching {

// Comparison form of names: decomposed, marks dropped, lower case, '-' and
// '_' as word breaks, words joined by single blanks. Unlike the shared
// accent folding, it splits hyphenated names into words.
std::string fold(std::string_view text);

// The words in capitals of a display name ("Lou RUVORAV-PETIT" gives
// "RUVORAV-PETIT"), else its first word; empty for a blank name.
std::string last_name_of(std::string_view display_name);

// The files whose sheet title matches the name exactly or starts with it,
// best first: exact before prefix, PDF before other files, then course order.
std::vector<const CourseFile*> rank_candidates(const std::vector<CourseFile>& files, std::string_view name);

// The best file for the whole name; failing that, the best file for the one
// word of the name that matches anything (none when two words do).
const CourseFile* pick_sheet(const std::vector<CourseFile>& files, std::string_view name);

// The words of the full name that the last name does not take, folded: the
// first name ("Lou RUVORAV", "RUVORAV" gives "lou"); empty when none is left.
std::string first_name_of(std::string_view full_name, std::string_view last_name);

// `pick_sheet` for the student whose first name is `first_name`, kept from
// choosing another student's file:
// - a candidate whose name part goes on past the searched words counts only
//   when the rest is exactly the first name (MARTIN_Claire is not Paul
//   MARTIN's), and such a confirmed candidate is preferred to one named by
//   the searched words alone;
// - the word-by-word fallback never tries a word of the first name, and
//   chooses nothing when two words, or two different names, remain.
const CourseFile* pick_own_sheet(const std::vector<CourseFile>& files, std::string_view name,
                                 std::string_view first_name);

// The first campus of the table (in table order, not the folder's) that is
// one of the folder's words, written as the table writes it.
std::optional<std::string> campus_from_folder(std::string_view folder, const header::CampusTable& campuses = {});

}  // namespace velk_core::emargement::matching
