/*
 * Checks how a grades page becomes a GradesReport and how that report survives being written to
 * JSON and read back. Small builders assemble pages from header rows and evaluation rows, and
 * parse() wraps them and calls the parser, so each test shows only the rows that matter to it. The
 * tests follow the data: records, the stored report, letters, resits, sections and rows, the
 * student's name, then the helpers for labels, decimals and credits. Several expected values
 * depend on credits, which are 3 for each unit when parse() gets no map. The last test covers
 * pages nested very deeply.
 */
#include "core/grades.hpp"
#include "core/html.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace {

using namespace velk_core;
using grades::EctsMap;
using models::GradeEntry;
using models::GradesReport;
using models::UeGrades;

// The em dash stands for the letter of a unit without an average. Spelling out its UTF-8 bytes
// keeps it independent of how the source is encoded.
const std::string kDash = "\xE2\x80\x94";

// Stream buffer iterators copy each byte, blanks included, where formatted reading would skip
// them. A missing file gives an empty page.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/grades/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The class a136c is what makes this row a section header; the label then decides which unit is
// opened.
std::string header_row(const std::string& label) { return "<tr><td class=\"a136c\">" + label + "</td></tr>"; }

// The empty second cell matters: an evaluation row with fewer than four cells is dropped, as
// RowsThatDoNotFitAreDropped shows. The parser finds coefficient and grade by their class.
std::string eval_row(const std::string& subject, const std::string& grade, const std::string& coefficient = "1") {
  return "<tr><td class=\"a145c\">" + subject + "</td><td></td><td class=\"a153c\">" + coefficient +
         "</td><td class=\"a157c\">" + grade + "</td></tr>";
}

std::string page(const std::string& rows) { return "<html><body><table>" + rows + "</table></body></html>"; }

GradesReport parse(const std::string& rows, const EctsMap& ects = {}) { return grades::parse_grades(page(rows), ects); }

// --- records ---------------------------------------------------------------

GradesReport sample_report() {
  // The two units cover both sides of the optional fields: a grade that is set and one that is
  // not, an average and none. The totals agree with them: 6 + 3 credits make 9, and the unit
  // without an average leaves the GPA at 3.5.
  UeGrades graded{"INF110", true, {{"Projet", 2.0, 12.5}, {"Oral", 1.0, std::nullopt}}, 12.5, "C", 3.5, "B+", 3.33, 6.0};
  UeGrades ungraded{"ENT120", false, {}, std::nullopt, kDash, 0.0, kDash, 0.0, 3.0};
  return {{graded, ungraded}, 3.5, 3.33, 9.0, "Zoé KARVOSE"};
}

TEST(GradesRecords, WriteEveryKeyInOrderAndReadBackEqual) {
  const GradesReport report = sample_report();
  const std::string text = json::to_string(report);
  // Whole numbers keep their ".0", missing values are written as null instead of being left out,
  // and the dash is written as itself rather than as an escape.
  EXPECT_EQ(text,
            R"({"ues":[{"ue_code":"INF110","is_rattrapage":true,"evaluations":[{"subject":"Projet","coefficient":2.0,)"
            R"("grade":12.5},{"subject":"Oral","coefficient":1.0,"grade":null}],"weighted_average":12.5,)"
            R"("letter_grade":"C","gpa_coeff":3.5,"std_letter_grade":"B+","std_gpa_coeff":3.33,"ects":6.0},)"
            R"({"ue_code":"ENT120","is_rattrapage":false,"evaluations":[],"weighted_average":null,)"
            R"("letter_grade":"—","gpa_coeff":0.0,"std_letter_grade":"—","std_gpa_coeff":0.0,"ects":3.0}],)"
            R"("gpa":3.5,"std_gpa":3.33,"total_ects":9.0,"student_name":"Zoé KARVOSE"})");
  auto back = json::from_string<GradesReport>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, report);
  EXPECT_EQ(back->ues[1].letter_grade, "\xE2\x80\x94");

  const GradesReport empty;
  EXPECT_EQ(json::to_string(empty), R"({"ues":[],"gpa":0.0,"std_gpa":0.0,"total_ects":0.0,"student_name":""})");
  auto empty_back = json::from_string<GradesReport>(json::to_string(empty));
  ASSERT_TRUE(empty_back);
  EXPECT_EQ(*empty_back, empty);
}

// Each key of each record removed in turn: only the optional ones may go.
TEST(GradesRecords, OnlyNameAverageAndGradeMayBeMissing) {
  const json::Value full = json::to_value(sample_report());
  struct Case {
    std::vector<std::string> path;  // object holding the key: "ues" -> ues[0], "evaluations" -> its first entry
    std::string key;
    bool readable;
  };
  const Case cases[] = {
      {{}, "ues", false},
      {{}, "gpa", false},
      {{}, "std_gpa", false},
      {{}, "total_ects", false},
      {{}, "student_name", true},
      {{"ues"}, "ue_code", false},
      {{"ues"}, "is_rattrapage", false},
      {{"ues"}, "evaluations", false},
      {{"ues"}, "weighted_average", true},
      {{"ues"}, "letter_grade", false},
      {{"ues"}, "gpa_coeff", false},
      {{"ues"}, "std_letter_grade", false},
      {{"ues"}, "std_gpa_coeff", false},
      {{"ues"}, "ects", false},
      {{"ues", "evaluations"}, "subject", false},
      {{"ues", "evaluations"}, "coefficient", false},
      {{"ues", "evaluations"}, "grade", true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so the keys removed by earlier cases are back.
    json::Value doc = full;
    json::Value* holder = &doc;
    // Each step goes into the first element of a list: {"ues", "evaluations"} ends at the first
    // evaluation of the first unit. Those first elements have an average and a grade set, so
    // finding them empty afterwards proves that the removal took effect.
    for (const std::string& step : c.path) holder = &(*holder)[step][0];
    holder->erase(c.key);
    auto read = json::from_value<GradesReport>(doc);
    ASSERT_EQ(read.ok(), c.readable) << c.key;
    if (!c.readable) {
      // The message has to name the missing key, which also shows that the read failed for the
      // intended reason.
      EXPECT_EQ(read.error().message, "missing field `" + c.key + "`");
      continue;
    }
    if (c.key == "student_name") {
      EXPECT_EQ(read->student_name, "");
    } else if (c.key == "weighted_average") {
      EXPECT_FALSE(read->ues[0].weighted_average);
    } else {
      EXPECT_FALSE(read->ues[0].evaluations[0].grade);
    }
  }
}

TEST(GradesRecords, UnknownKeysAreSkippedAndNotWrittenBack) {
  // There is an unknown key at each of the three levels, and the name and the average are left
  // out. Whole numbers without a decimal point are accepted for the float fields.
  auto read = json::from_string<GradesReport>(
      R"({"extra":1,"ues":[{"ue_code":"X1","is_rattrapage":false,"evaluations":[{"subject":"S","coefficient":1,)"
      R"("grade":null,"note":"?"}],"letter_grade":"—","gpa_coeff":0,"std_letter_grade":"—","std_gpa_coeff":0,)"
      R"("ects":3,"old":[]}],"gpa":0,"std_gpa":0,"total_ects":3})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->ues[0].evaluations[0].grade);
  const std::string again = json::to_string(*read);
  EXPECT_EQ(again.find("extra"), std::string::npos);
  EXPECT_EQ(again.find("note"), std::string::npos);
  EXPECT_EQ(again.find("old"), std::string::npos);
}

TEST(GradesRecords, NonFiniteRequiredFloatIsWrittenNullAndRefused) {
  GradesReport report = sample_report();
  // JSON has no infinity, so the value is written as null. In an optional field that reads back as
  // no average.
  report.ues[0].weighted_average = std::numeric_limits<double>::infinity();
  auto optional_null = json::from_string<GradesReport>(json::to_string(report));
  ASSERT_TRUE(optional_null);
  EXPECT_FALSE(optional_null->ues[0].weighted_average);

  // The infinite average is still in the report, but it was just shown to be readable, so the
  // refusal below comes from the GPA alone.
  report.gpa = std::nan("");
  const std::string text = json::to_string(report);
  EXPECT_NE(text.find(R"("gpa":null)"), std::string::npos);
  EXPECT_FALSE(json::from_string<GradesReport>(text));
}

// --- the report fixture ----------------------------------------------------

TEST(GradesReportParser, FixtureGivesUnitsLettersCreditsAndName) {
  // The average of INF110 is (2 * 12.5 + 10 + 14) / 4 = 12.25. For MTS110 only the 8 counts; the
  // passed resit lifts its school letter to E and leaves the standard scale at D.
  const GradesReport r = grades::parse_grades(read_fixture("report.html"), grades::known_ects_map());
  const std::vector<UeGrades> expected = {
      // The evaluation before any section is dropped; the row under the label
      // written with a no-break space joins the unit above it.
      {"INF110", false, {{"Projet", 2.0, 12.5}, {"Examen", 1.0, 10.0}, {"TP réseau", 1.0, 14.0}},
       12.25, "C", 3.5, "B+", 3.33, 6.0},
      // Colspan header; the resit grade passes the unit without joining it.
      {"MTS110", true, {{"Partiel", 1.5, 8.0}, {"Devoir", 1.0, std::nullopt}}, 8.0, "E", 2.5, "D", 1.0, 6.0},
      // Named only in a failed resit: listed last, no average, credits counted.
      {"ENT120", false, {}, std::nullopt, kDash, 0.0, kDash, 0.0, 6.0},
  };
  ASSERT_EQ(r.ues.size(), expected.size());
  // Comparing the units as JSON puts the whole record in the failure message.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(json::to_string(r.ues[i]), json::to_string(expected[i]));

  EXPECT_EQ(r.total_ects, 18.0);
  // The divisor is 12 and not the total of 18, because the credits of ENT120 count in the total
  // but not in an average it has no grade for.
  EXPECT_DOUBLE_EQ(r.gpa, (3.5 * 6 + 2.5 * 6) / 12);
  EXPECT_DOUBLE_EQ(r.std_gpa, (3.33 * 6 + 1.0 * 6) / 12);
  EXPECT_EQ(r.student_name, "Zoé KARVOSE");

  auto back = json::from_string<GradesReport>(json::to_string(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(GradesReportParser, CodesMissingFromTheMapGetThreeCredits) {
  const GradesReport r = grades::parse_grades(read_fixture("report.html"), {{"MTS110", 6.0}});
  ASSERT_EQ(r.ues.size(), 3u);
  EXPECT_EQ(r.ues[0].ects, 3.0);
  EXPECT_EQ(r.ues[1].ects, 6.0);
  EXPECT_EQ(r.ues[2].ects, 3.0);
  // Here 3 + 6 + 3 credits make 12, and the GPA divides by the 9 of the two graded units: (10.5 +
  // 15) / 9.
  EXPECT_EQ(r.total_ects, 12.0);
  EXPECT_DOUBLE_EQ(r.gpa, (3.5 * 3 + 2.5 * 6) / 9);
}

TEST(GradesReportParser, FixtureCodesIncludeTheNbspLabelAndResitsComeLast) {
  // RES110 is found here although parse_grades opens no unit for it, because this search accepts a
  // no-break space after the prefix. MTS110 has both an evaluation and a resit and is listed once.
  EXPECT_EQ(grades::extract_ue_codes(read_fixture("report.html")),
            (std::vector<std::string>{"INF110", "RES110", "MTS110", "ENT120"}));
}

// --- letters ----------------------------------------------------------------

TEST(GradesReportParser, BandBoundariesOfBothScales) {
  struct Case {
    std::string grade;
    bool resit_passed;
    std::string school;
    double points;
    std::string standard;
    double std_points;
  };
  // Grades sit on both sides of the limits, and a limit belongs to the band above it: "14" is a B
  // where "13,99" is a C. The scales do not share their limits: from 10 up to 12 the school gives
  // one D, while the standard scale goes from C to B.
  const Case cases[] = {
      {"20", false, "A", 4.0, "A", 4.0},     {"17", false, "A", 4.0, "A", 4.0},
      {"16,99", false, "B", 3.8, "A", 4.0},  {"14", false, "B", 3.8, "A", 4.0},
      {"13,99", false, "C", 3.5, "B+", 3.33}, {"12", false, "C", 3.5, "B+", 3.33},
      {"11,99", false, "D", 3.0, "B", 3.0},  {"11", false, "D", 3.0, "B", 3.0},
      {"10,5", false, "D", 3.0, "B-", 2.7},  {"10,1", false, "D", 3.0, "C+", 2.33},
      {"10,05", false, "D", 3.0, "C", 2.0},  {"10", false, "D", 3.0, "C", 2.0},
      {"9,99", false, "Fx", 0.0, "C-", 1.7}, {"9", false, "Fx", 0.0, "C-", 1.7},
      {"8", false, "Fx", 0.0, "D", 1.0},     {"7,99", false, "Fx", 0.0, "F", 0.0},
      {"5", false, "Fx", 0.0, "F", 0.0},     {"4,99", false, "F", 0.0, "F", 0.0},
      {"0", false, "F", 0.0, "F", 0.0},      {"-3", false, "F", 0.0, "F", 0.0},
      // A passed resit only lifts a failed unit, on the school's scale.
      {"9,99", true, "E", 2.5, "C-", 1.7},   {"8", true, "E", 2.5, "D", 1.0},
      {"0", true, "E", 2.5, "F", 0.0},       {"10", true, "D", 3.0, "C", 2.0},
      {"17", true, "A", 4.0, "A", 4.0},
  };
  for (const Case& c : cases) {
    // A single evaluation with coefficient 1 makes the average equal to the grade under test.
    std::string rows = header_row("Evaluation X1") + eval_row("Examen", c.grade);
    if (c.resit_passed) rows += header_row("Rattrapage X1") + eval_row("Seconde session", "12");
    const GradesReport r = parse(rows);
    ASSERT_EQ(r.ues.size(), 1u) << c.grade;
    const UeGrades& ue = r.ues[0];
    EXPECT_EQ(ue.is_rattrapage, c.resit_passed) << c.grade;
    EXPECT_EQ(ue.letter_grade, c.school) << c.grade;
    EXPECT_EQ(ue.gpa_coeff, c.points) << c.grade;
    EXPECT_EQ(ue.std_letter_grade, c.standard) << c.grade;
    EXPECT_EQ(ue.std_gpa_coeff, c.std_points) << c.grade;
    // With one unit the GPA must equal its points. An F still counts as graded, so it gives 0
    // through its points and not by being left out.
    EXPECT_DOUBLE_EQ(r.gpa, c.points) << c.grade;
    EXPECT_DOUBLE_EQ(r.std_gpa, c.std_points) << c.grade;
  }
}

TEST(GradesReportParser, ResitPassesFromTenAndItsGradesStayOut) {
  // Exactly 10 passes. An empty or unreadable resit grade does not.
  const std::pair<std::string, bool> cases[] = {{"9,99", false}, {"10", true}, {"", false}, {"ABS", false}};
  for (const auto& [resit_grade, passed] : cases) {
    // The 9 in the second resit row does not undo a pass: one grade of at least 10 is enough.
    const GradesReport r = parse(header_row("Evaluation X1") + eval_row("Examen", "8") +
                                 header_row("Rattrapage X1 - Session 2") + eval_row("Seconde session", resit_grade) +
                                 eval_row("Oral", "9"));
    ASSERT_EQ(r.ues.size(), 1u) << resit_grade;
    EXPECT_EQ(r.ues[0].is_rattrapage, passed) << resit_grade;
    EXPECT_EQ(r.ues[0].evaluations, (std::vector<GradeEntry>{{"Examen", 1.0, 8.0}})) << resit_grade;
    // The average stays at 8 even after a passed resit; only the flag and the school letter
    // change, from Fx to E.
    EXPECT_EQ(r.ues[0].weighted_average, 8.0) << resit_grade;
    EXPECT_EQ(r.ues[0].letter_grade, passed ? "E" : "Fx") << resit_grade;
  }
}

// --- rows and sections ----------------------------------------------------

TEST(GradesReportParser, SectionsOfOneCodeMergeInPageOrder) {
  // The second part of INF110 comes after another unit and still joins the first. The unit keeps
  // the place of its first section, and its evaluations follow page order.
  const GradesReport r = parse(header_row("Evaluation INF110 - Partie 1") + eval_row("A", "10") +
                               header_row("Evaluation MTS110") + eval_row("B", "11") +
                               header_row("Evaluation INF110 - Partie 2") + eval_row("C", "12"));
  ASSERT_EQ(r.ues.size(), 2u);
  EXPECT_EQ(r.ues[0].ue_code, "INF110");
  ASSERT_EQ(r.ues[0].evaluations.size(), 2u);
  EXPECT_EQ(r.ues[0].evaluations[0].subject, "A");
  EXPECT_EQ(r.ues[0].evaluations[1].subject, "C");
  EXPECT_EQ(r.ues[1].ue_code, "MTS110");
}

TEST(GradesReportParser, AverageWeighsCoefficientsAndSkipsUngraded) {
  // This row has four cells but none with the coefficient class, so the coefficient falls back to
  // 1.
  const std::string no_coefficient_cell =
      R"(<tr><td class="a145c">Examen</td><td>ET</td><td></td><td class="a157c">10</td></tr>)";
  GradesReport r = parse(header_row("Evaluation X1") + eval_row("Projet", "12,5", "2") + no_coefficient_cell +
                         eval_row("Absent", "ABS", "5") + eval_row("Bad coefficient", "20", "deux"));
  ASSERT_EQ(r.ues.size(), 1u);
  EXPECT_EQ(r.ues[0].evaluations[1].coefficient, 1.0);
  EXPECT_EQ(r.ues[0].evaluations[3].coefficient, 1.0);
  // The sum is 12.5 * 2 + 10 + 20 = 55 over the weights 2 + 1 + 1, so 13.75. The absent row adds
  // neither a grade nor its coefficient of 5, and the unreadable "deux" counts as 1.
  EXPECT_DOUBLE_EQ(*r.ues[0].weighted_average, (25.0 + 10.0 + 20.0) / 4);

  // Graded or not, no usable weight means no average.
  for (const std::string& rows : {eval_row("Oral", "") + eval_row("Écrit", "-"),
                                  eval_row("Oral", "15", "0"), eval_row("Oral", "15", "-1")}) {
    r = parse(header_row("Evaluation X1") + rows);
    ASSERT_EQ(r.ues.size(), 1u) << rows;
    EXPECT_FALSE(r.ues[0].weighted_average) << rows;
    EXPECT_EQ(r.ues[0].letter_grade, kDash) << rows;
    EXPECT_EQ(r.ues[0].gpa_coeff, 0.0) << rows;
    EXPECT_EQ(r.gpa, 0.0) << rows;
    EXPECT_EQ(r.total_ects, 3.0) << rows;
  }
}

TEST(GradesReportParser, LaterCoefficientOrGradeCellWins) {
  const GradesReport r = parse(header_row("Evaluation X1") +
                               R"(<tr><td class="a145c">Examen</td><td class="a153c">3</td><td class="a157c">4</td>)"
                               R"(<td class="a153c">1</td><td class="a157c">16</td></tr>)");
  ASSERT_EQ(r.ues.size(), 1u);
  // The second pair of cells replaces the first one: coefficient 3 becomes 1 and grade 4 becomes
  // 16.
  EXPECT_EQ(r.ues[0].evaluations, (std::vector<GradeEntry>{{"Examen", 1.0, 16.0}}));
}

TEST(GradesReportParser, RowsThatDoNotFitAreDropped) {
  const std::string subject99(99, 's');
  const std::string subject100(100, 's');
  // The rows fail in turn for standing before any section, for a subject of 100 characters, for an
  // empty subject, for one made of blanks and a no-break space, for having three cells, for a
  // different subject class and for having no cells. Only the subject of 99 characters is left.
  const GradesReport r = parse(eval_row("Avant", "10") + header_row("Evaluation X1") + eval_row(subject99, "10") +
                               eval_row(subject100, "10") + eval_row("", "10") + eval_row(" \u00a0 ", "10") +
                               R"(<tr><td class="a145c">Court</td><td class="a153c">1</td><td class="a157c">2</td></tr>)"
                               R"(<tr><td class="a146c">Autre</td><td></td><td></td><td class="a157c">3</td></tr>)"
                               "<tr></tr>");
  ASSERT_EQ(r.ues.size(), 1u);
  ASSERT_EQ(r.ues[0].evaluations.size(), 1u);
  EXPECT_EQ(r.ues[0].evaluations[0].subject, subject99);
}

TEST(GradesReportParser, HeaderRowsByClassOrByColspanWithTheWord) {
  struct Case {
    std::string row;
    std::vector<std::string> codes;  // units found when an evaluation follows
  };
  // The class may be one of several on the cell. Without it, a header needs both a colspan of 4
  // and a label that starts with one of the two words once trimmed.
  const Case cases[] = {
      {R"(<tr><td class="x a136c">Evaluation A1</td></tr>)", {"A1"}},
      {R"(<tr><td colspan="4">Evaluation B2 - Titre</td></tr>)", {"B2"}},
      {R"(<tr><td colspan="4">  Rattrapage C3</td></tr>)", {"C3"}},
      // Colspan alone, another span, or the word alone make no header.
      {R"(<tr><td colspan="4">Bilan D4</td></tr>)", {}},
      {R"(<tr><td colspan="3">Evaluation E5</td></tr>)", {}},
      {R"(<tr><td>Evaluation F6</td></tr>)", {}},
      // A header whose label gives no code opens no section.
      {R"(<tr><td class="a136c">Evaluation - G7</td></tr>)", {}},
      {"<tr><td class=\"a136c\">Evaluation\u00a0H8</td></tr>", {}},
  };
  for (const Case& c : cases) {
    // The evaluation row makes an opened section visible: without a section it is dropped and the
    // report has no unit.
    const GradesReport r = parse(c.row + eval_row("Examen", "12"));
    std::vector<std::string> codes;
    for (const UeGrades& ue : r.ues) codes.push_back(ue.ue_code);
    EXPECT_EQ(codes, c.codes) << c.row;
  }
}

TEST(GradesReportParser, RowsUnderALabelWithoutCodeJoinThePreviousSection) {
  // The entity decodes to a no-break space, which does not match the prefix with its plain space.
  // A header without a code does not close the current section, so the 14 goes to X1 and the
  // average is (10 + 14) / 2 = 12.
  const GradesReport r = parse(header_row("Evaluation X1") + eval_row("A", "10") +
                               header_row("Evaluation&nbsp;Y2") + eval_row("B", "14"));
  ASSERT_EQ(r.ues.size(), 1u);
  EXPECT_EQ(r.ues[0].ue_code, "X1");
  EXPECT_EQ(r.ues[0].evaluations.size(), 2u);
  EXPECT_EQ(r.ues[0].weighted_average, 12.0);
}

TEST(GradesReportParser, PageWithoutSectionsStillGivesTheName) {
  const GradesReport r = grades::parse_grades("<p>DEFINITIF</p><p>Léa DUPONT</p><p>Etudiant</p>", {});
  EXPECT_TRUE(r.ues.empty());
  // With no graded unit the GPA is 0 and not the result of dividing by zero credits.
  EXPECT_EQ(r.gpa, 0.0);
  EXPECT_EQ(r.total_ects, 0.0);
  EXPECT_EQ(r.student_name, "Léa DUPONT");
  EXPECT_TRUE(grades::parse_grades("", {}).ues.empty());
}

// A grade that overflows to infinity would be written as null and the cached
// report would never read back.
TEST(GradesReportParser, NonFiniteValuesNeverReachTheReport) {
  // The three pages overflow at different steps. In the first the grades themselves are not finite
  // and count as missing. In the second each grade is finite, but 1e308 * 10 is past the largest
  // double. In the third the sum of the two weights overflows.
  for (const std::string& rows :
       {eval_row("Examen", "1e999") + eval_row("Oral", "nan") + eval_row("Projet", "inf", "infinity"),
        eval_row("Examen", "1e308", "10") + eval_row("Oral", "1e308", "10"),
        eval_row("Examen", "1", "1e308") + eval_row("Oral", "1", "1e308")}) {
    const GradesReport r = parse(header_row("Evaluation X1") + rows);
    ASSERT_EQ(r.ues.size(), 1u) << rows;
    EXPECT_FALSE(r.ues[0].weighted_average) << rows;
    EXPECT_EQ(r.ues[0].letter_grade, kDash) << rows;
    auto back = json::from_string<GradesReport>(json::to_string(r));
    ASSERT_TRUE(back) << rows;
    EXPECT_EQ(*back, r) << rows;
  }
}

// --- the student's name ---------------------------------------------------

TEST(GradesReportParser, StudentNameFollowsAMarkerBeforeEtudiant) {
  // These two lengths surround the limit: 59 characters are accepted as a name and 60 are not.
  const std::string long_name(60, 'N');
  const std::string name59(59, 'N');
  struct Case {
    std::string body;
    std::string name;
  };
  // The name runs from a marker to "Etudiant", or to the end of the page without that word, with
  // runs of blanks made into one space. Of two "PROVISOIRE" the last one before "Etudiant" counts.
  // In the "RELEVE DE NOTES" case nothing follows "PROVISOIRE", so the text is taken after the
  // title instead and still contains the marker word.
  const Case cases[] = {
      {"<p>RELEVE DE NOTES</p><p>PROVISOIRE</p><p>Léa</p><p>DUPONT</p><p>Etudiant</p><p>42</p>", "Léa DUPONT"},
      {"<p>PROVISOIRE   Léa \n DUPONT</p><p>Etudiant</p>", "Léa DUPONT"},
      {"<p>DEFINITIF Léa DUPONT</p>", "Léa DUPONT"},
      {"<p>PROVISOIRE Avant PROVISOIRE Léa</p><p>Etudiant PROVISOIRE Après</p>", "Léa"},
      {"<p>PROVISOIRE " + long_name + " DEFINITIF Léa</p><p>Etudiant</p>", "Léa"},
      {"<p>PROVISOIRE " + name59 + "</p><p>Etudiant</p>", name59},
      {"<p>PROVISOIRE " + long_name + "</p><p>Etudiant</p>", ""},
      {"<p>RELEVE DE NOTES Léa DUPONT PROVISOIRE</p><p>Etudiant</p>", "Léa DUPONT PROVISOIRE"},
      {"<p>Etudiant</p><p>PROVISOIRE Léa</p>", ""},
      {"<p>Léa DUPONT</p>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grades::parse_grades("<html><body>" + c.body + "</body></html>", {}).student_name, c.name) << c.body;
  }
}

// --- labels and codes -----------------------------------------------------

TEST(GradesLabels, UnitCodeFollowsThePrefix) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Evaluation INF110 - Informatique", "INF110"},
      {"Rattrapage ENT120", "ENT120"},
      {"  Evaluation INF110  ", "INF110"},
      {"Evaluation \u00a0 INF110", "INF110"},
      {"Evaluation INF110é", "INF110"},
      {"Evaluation - INF110", std::nullopt},
      {"Evaluation\u00a0INF110", std::nullopt},
      {"evaluation INF110", std::nullopt},
      {"Evaluation ", std::nullopt},
      {"Evaluation", std::nullopt},
      {"Examen INF110", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [label, code] : cases) EXPECT_EQ(grades::extract_ue_code(label), code) << label;
}

TEST(GradesLabels, RawPageCodesAreDistinctEvaluationsFirst) {
  // ENT120 comes first on the page but last in the list, because codes from evaluations go before
  // those found only in resits. The resit of INF110 adds nothing, since the code is already there.
  EXPECT_EQ(grades::extract_ue_codes("<td>Rattrapage ENT120</td><td>Evaluation&nbsp;INF110 - Info</td>"
                                     "<td>Rattrapage INF110</td><td>Evaluation INF110</td><td>Evaluation MTS110</td>"),
            (std::vector<std::string>{"INF110", "MTS110", "ENT120"}));
  EXPECT_TRUE(grades::extract_ue_codes("").empty());
  EXPECT_TRUE(grades::extract_ue_codes("Evaluation - rien").empty());
}

TEST(GradesLabels, RawPageWindowIsFortyOneBytesOnACharacterBoundary) {
  // The window counts from the start of the word. "Evaluation " takes 11 bytes and the 29 blanks
  // bring that to 40, so one byte is left for the code.
  const std::string blanks(29, ' ');
  // The window ends after the code's first letter.
  EXPECT_EQ(grades::extract_ue_codes("Evaluation " + blanks + "INF110"), (std::vector<std::string>{"I"}));
  // Byte 41 falls inside "é": the window stops before it.
  EXPECT_TRUE(grades::extract_ue_codes("Evaluation " + blanks + "éA").empty());
  // One blank fewer leaves two bytes, so both letters fit.
  EXPECT_EQ(grades::extract_ue_codes("Evaluation " + std::string(28, ' ') + "AB"), (std::vector<std::string>{"AB"}));
}

TEST(GradesLabels, FrenchDecimals) {
  // The comma is the decimal sign and either side of it may be empty, but not both. Blanks are
  // trimmed at the ends only, so "1 000" is refused, and text after the number, as in "12,5/20",
  // refuses the whole value instead of being cut off.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"12,5", 12.5},   {"15", 15.0},      {" 7,25\u00a0", 7.25}, {"+3", 3.0},        {"-1,5", -1.5},
      {"1e2", 100.0},   {"1,5E1", 15.0},   {",5", 0.5},           {"5,", 5.0},        {"0", 0.0},
      {"", std::nullopt}, {"  ", std::nullopt}, {"ABS", std::nullopt}, {"12,5,3", std::nullopt},
      {"1 000", std::nullopt}, {"12,5/20", std::nullopt}, {",", std::nullopt}, {"1e", std::nullopt},
      {"0x10", std::nullopt},
      // Non-finite values are refused.
      {"1e999", std::nullopt}, {"-1e999", std::nullopt}, {"nan", std::nullopt}, {"NaN", std::nullopt},
      {"inf", std::nullopt}, {"-inf", std::nullopt}, {"infinity", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(grades::parse_french_decimal(text), value) << text;
}

// --- credits ----------------------------------------------------------------

TEST(GradesCredits, KnownTableIsExactAndCaseSensitive) {
  EXPECT_EQ(grades::known_ects("INF110"), 6.0);
  EXPECT_EQ(grades::known_ects("ENT210"), 8.0);
  EXPECT_EQ(grades::known_ects("ENT130"), 5.0);
  EXPECT_EQ(grades::known_ects("INNOV220"), 2.0);
  EXPECT_EQ(grades::known_ects("APSA110"), 1.0);
  EXPECT_EQ(grades::known_ects("inf110"), std::nullopt);
  EXPECT_EQ(grades::known_ects("INF110 "), std::nullopt);
  EXPECT_EQ(grades::known_ects(""), std::nullopt);

  // The map, the set of codes and the single lookup must describe the same units, so the loop
  // checks each map entry against the other two.
  const EctsMap map = grades::known_ects_map();
  const std::set<std::string> codes = grades::known_ue_codes();
  EXPECT_EQ(map.size(), 32u);
  EXPECT_EQ(codes.size(), 32u);
  double total = 0.0;
  for (const auto& [code, ects] : map) {
    EXPECT_EQ(grades::known_ects(code), ects) << code;
    EXPECT_TRUE(codes.contains(code)) << code;
    total += ects;
  }
  // The loop only compares the lookups with one another; the fixed total also catches a credit
  // value that changed in all of them at once.
  EXPECT_EQ(total, 113.0);
}

TEST(GradesCredits, MissingKeepsOrderAndRepetitionsAndRefersToTheCallersTexts) {
  const std::vector<std::string> codes = {"INF110", "XYZ1", "XYZ1"};
  const auto missing = grades::missing_ects(codes, {{"INF110", 6.0}});
  ASSERT_EQ(missing, (std::vector<std::string_view>{"XYZ1", "XYZ1"}));
  // Equal addresses show that the views point into the strings of codes, which must therefore
  // outlive the result. Checking the second and third strings separately also shows that each
  // repetition keeps its own source.
  EXPECT_EQ(missing[0].data(), codes[1].data());
  EXPECT_EQ(missing[1].data(), codes[2].data());
  // Only the map passed in counts: with an empty one even INF110 is missing, although the known
  // table has it.
  EXPECT_EQ(grades::missing_ects(codes, {}).size(), 3u);
}

}  // namespace

// Pages anyone can send to the hosted ingest: nested without end, they must
// cost no more per byte than a report, and a real report's depth still
// reads whole.
TEST(GradesParse, PagesNestedDeeperThanAnyReportGiveNoUnitAndTheReportStillReads) {
  // Each pattern leaves elements open every time it is repeated. In the last one, HTML's scope
  // rules keep the closing tag inside the open object from reaching the outer div.
  for (const std::string open : {"<div>", "<table><tr><td class=\"a145c\">x", "<b a=1><i a=2>", "<div><object></div>"}) {
    SCOPED_TRACE(open);
    std::string deep = "<html><body>";
    for (int i = 0; i < 2000; ++i) deep += open;
    // A valid report follows the nesting, so an empty result means that the parser gave up on the
    // depth and not that there was nothing to find.
    deep += page(header_row("Evaluation INF110") + eval_row("Projet", "12"));
    EXPECT_TRUE(grades::parse_grades(deep, {}).ues.empty());
  }
  // Tables inside cells a few levels down are still read.
  std::string nested = page(header_row("Evaluation INF110") + eval_row("Projet", "12"));
  // Each round adds at least a table, a row and a cell, so the report ends up some sixty levels
  // down and must still be read. A depth limit has to stay above that.
  for (int i = 0; i < 20; ++i) nested = page("<tr><td>" + nested + "</td></tr>");
  const GradesReport r = grades::parse_grades(nested, {});
  ASSERT_EQ(r.ues.size(), 1u);
  EXPECT_EQ(r.ues[0].ue_code, "INF110");
  // This records how shallow a real report is, which shows the room left below a limit.
  EXPECT_LT(html::nesting_depth(read_fixture("report.html")), 16u);
}
