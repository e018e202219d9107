// Writes the attendance workbook of a week whose header and units are as
// long as the school's real ones get (tests/support/long_sheet.hpp), its
// lines made from the week's sessions (one across midnight, one teacher's
// name with a control character in it), for scripts/check-sheet-render to
// convert and measure. Prints, one a line, each value the check looks for
// as "cell<TAB>text".
//   build/bench/sheet_workbook OUT.xlsx
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/emargement/lines.hpp"
#include "core/models.hpp"
#include "core/unicode.hpp"
#include "src/emargement/xlsx.hpp"
#include "tests/support/long_sheet.hpp"

namespace {

namespace em = velk_core::emargement;
using velk_core::models::AgendaEvent;

AgendaEvent session(std::string date, std::string start, std::string end, std::string code, std::string teacher) {
  AgendaEvent e;
  e.date = std::move(date);
  e.start = std::move(start);
  e.end = std::move(end);
  e.ue_code = std::move(code);
  e.teachers = {std::move(teacher)};
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sheet_workbook OUT.xlsx\n";
    return 2;
  }
  const auto header = velk::testing::long_sheet_header();
  const auto units = velk::testing::long_sheet_units();
  const std::vector<AgendaEvent> events = {
      session("20260907", "08:00:00", "10:00:00", "RES110", "M. Éric\vDUPONT"),
      session("20260907", "10:15:00", "12:00:00", "RES110", "M. Éric\vDUPONT"),
      session("20260908", "13:30:00", "17:00:00", "MTS110", "Mme Anne-Sophie MARTIN-LEFEBVRE"),
      session("20260909", "22:00:00", "02:00:00", "LV1", "M. John SMITH"),
  };
  const auto lines = em::group_sessions(events);
  const auto total = em::total_hours(lines).first;
  auto filled = velk::emargement::xlsx::fill({header, units, "07/09/2026", "11/09/2026", 37, lines, total, nullptr});
  if (!filled) {
    std::cerr << "sheet_workbook: " << filled.error().display_text() << "\n";
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << filled->bytes;
  if (!out.flush()) {
    std::cerr << "sheet_workbook: cannot write " << argv[1] << "\n";
    return 1;
  }
  // Every value the sheet shows, as written: controls made spaces.
  std::vector<std::pair<std::string, std::string>> values = {
      {"C3", header.last_name}, {"C4", header.first_name}, {"C5", header.formation},
      {"C6", header.taf},       {"C7", header.campus},     {"E4", header.contract},
      {"C9", "07/09/2026"},     {"E9", "11/09/2026"},      {"G9", "37"},
      {"J9", em::format_duration(total)}};
  for (std::size_t j = 0; j < units.size(); ++j) {
    values.emplace_back("B" + std::to_string(12 + j), units[j].label);
    values.emplace_back("G" + std::to_string(12 + j), units[j].code);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string row = std::to_string(24 + i);
    const auto& l = lines[i];
    for (const auto& [column, text] : {std::pair{"B", l.date}, {"C", l.code}, {"D", l.start}, {"E", l.end},
                                       {"G", l.duration ? em::format_duration(*l.duration) : std::string()},
                                       {"H", l.teacher}})
      if (!text.empty()) values.emplace_back(column + row, text);
  }
  for (const auto& [cell, text] : values)
    std::cout << cell << '\t' << velk_core::unicode::controls_to_spaces(text) << '\n';
  return 0;
}
