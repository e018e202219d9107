// A student's grades report: the grades route's answer and the value kept in
// the cache, so the JSON form must read back exactly what it wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace velk_core::models {

// One graded evaluation of a unit.
struct GradeEntry {
  std::string subject;
  double coefficient = 1.0;
  // None when the report leaves the cell empty or writes no number (not yet
  // graded, absence).
  std::optional<double> grade;

  static constexpr std::string_view json_name = "GradeEntry";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("subject", &GradeEntry::subject), field("coefficient", &GradeEntry::coefficient),
                      field("grade", &GradeEntry::grade)};
  }
  friend bool operator==(const GradeEntry&, const GradeEntry&) = default;
};

// One teaching unit. Without an average both letters are "—" and both grade
// points 0.0.
struct UeGrades {
  std::string ue_code;
  bool is_rattrapage = false;
  std::vector<GradeEntry> evaluations;  // regular sections only, never resits
  std::optional<double> weighted_average;
  std::string letter_grade;
  double gpa_coeff = 0.0;
  std::string std_letter_grade;
  double std_gpa_coeff = 0.0;
  double ects = 3.0;

  static constexpr std::string_view json_name = "UeGrades";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("ue_code", &UeGrades::ue_code),
                      field("is_rattrapage", &UeGrades::is_rattrapage),
                      field("evaluations", &UeGrades::evaluations),
                      field("weighted_average", &UeGrades::weighted_average),
                      field("letter_grade", &UeGrades::letter_grade),
                      field("gpa_coeff", &UeGrades::gpa_coeff),
                      field("std_letter_grade", &UeGrades::std_letter_grade),
                      field("std_gpa_coeff", &UeGrades::std_gpa_coeff),
                      field("ects", &UeGrades::ects)};
  }
  friend bool operator==(const UeGrades&, const UeGrades&) = default;
};

struct GradesReport {
  std::vector<UeGrades> ues;
  double gpa = 0.0;
  double std_gpa = 0.0;
  double total_ects = 0.0;
  std::string student_name;  // empty when the report does not show it

  static constexpr std::string_view json_name = "GradesReport";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("ues", &GradesReport::ues), field("gpa", &GradesReport::gpa),
                      field("std_gpa", &GradesReport::std_gpa), field("total_ects", &GradesReport::total_ects),
                      field("student_name", &GradesReport::student_name).or_default()};
  }
  friend bool operator==(const GradesReport&, const GradesReport&) = default;
};

}  // namespace velk_core::models
