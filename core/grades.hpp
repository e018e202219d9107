// The intranet's grades report page turned into a `GradesReport`: units,
// weighted averages, letters on the school's and the standard scale, ECTS
// credits and grade point averages, and the student's name.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grades_models.hpp"

namespace velk_core::grades {

// Credits by unit code, exact and case-sensitive keys.
using EctsMap = std::map<std::string, double>;

// Credits given to a unit whose code is not in the map.
inline constexpr double kDefaultEcts = 3.0;

// Never fails: a page without a recognised section gives a report with no
// unit (the name is still searched).
models::GradesReport parse_grades(std::string_view page, const EctsMap& ects);

// The distinct codes of the page's section labels, "Evaluation " labels
// first, read from the raw text so that labels written with "&nbsp;" count.
std::vector<std::string> extract_ue_codes(std::string_view page);

// "Evaluation INF110 - Informatique" -> INF110; "Rattrapage ENT120" -> ENT120.
std::optional<std::string> extract_ue_code(std::string_view label);

// A number written with a decimal comma or point ("12,5", "15", "-1.5e1").
// Non-finite values are refused: a report holding one would be written with
// nulls where numbers are required and never read back from the cache.
std::optional<double> parse_french_decimal(std::string_view text);

// The school's fixed credits table.
std::optional<double> known_ects(std::string_view code);
EctsMap known_ects_map();
std::set<std::string> known_ue_codes();

// The codes of `codes`, in order and with repetitions, that `ects` lacks.
std::vector<std::string_view> missing_ects(std::span<const std::string> codes, const EctsMap& ects);

}  // namespace velk_core::grades
