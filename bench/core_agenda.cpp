// The week parser must stay linear in the number of session images: a busy
// group's week, with every session in a nested table as the intranet draws
// it, is parsed at each week load.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio.hpp"
#include "core/agenda.hpp"

namespace {

std::string week_page(int rows) {
  std::string page = "<html><body><table>";
  for (int r = 0; r < rows; ++r) {
    page += "<tr><td bgcolor=\"#DDDDDD\">" + std::to_string(8 + r % 12) + "h" + (r % 2 ? "30" : "00") + "</td>";
    for (int day = 0; day < 5; ++day) {
      const std::string id = std::to_string(r * 5 + day);
      page += "<td bgcolor=\"#FFCC99\"><table><tr><td bgcolor=\"#FF9966\"><img alt=\"Détail : TD\" onclick=\"DetEve('" +
              id + "','1','2024091" + std::to_string(6 + day) + "')\"><b>Matière " + id +
              " - TD groupe B</b></td></tr></table></td>";
    }
    page += "</tr>";
  }
  return page + "</table></body></html>";
}

void BM_ParseWeekPage(benchmark::State& state) {
  const auto page = week_page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::agenda::parse_agenda_events(page));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseWeekPage)->RangeMultiplier(4)->Range(8, 512)->Complexity();

// `sessions` sessions in one cell, each image with its bold title beside
// it, the way a busy information cell lists them.
std::string one_crowded_cell(int sessions) {
  std::string page = "<html><body><table><tr><td bgcolor=\"#DDDDDD\">08h00</td><td bgcolor=\"#FFCC99\">";
  for (int i = 0; i < sessions; ++i) {
    page += "<img alt=\"Détail : TD\" onclick=\"DetEve('" + std::to_string(i) + "','1','20240916')\"> <b>Matière " +
            std::to_string(i) + " - TD</b><br>";
  }
  return page + "</td></tr></table></body></html>";
}

// The same sessions, one per cell.
std::string one_per_cell(int sessions) {
  std::string page = "<html><body><table>";
  for (int i = 0; i < sessions; ++i) {
    page += "<tr><td bgcolor=\"#DDDDDD\">08h00</td><td bgcolor=\"#FFCC99\"><img alt=\"Détail : TD\" onclick=\"DetEve('" +
            std::to_string(i) + "','1','20240916')\"> <b>Matière " + std::to_string(i) + " - TD</b></td></tr>";
  }
  return page + "</table></body></html>";
}

// Goal: 4,000 sessions in one cell within 2× of 4,000 cells of one.
void BM_CrowdedCellAgainstOnePerCell(benchmark::State& state) {
  const auto crowded = one_crowded_cell(4000);
  const auto spread = one_per_cell(4000);
  velk::bench::time_ratio(
      state, 2.0, [&] { benchmark::DoNotOptimize(velk_core::agenda::parse_agenda_events(crowded)); },
      [&] { benchmark::DoNotOptimize(velk_core::agenda::parse_agenda_events(spread)); });
}
BENCHMARK(BM_CrowdedCellAgainstOnePerCell)->Unit(benchmark::kMillisecond);

// One page of `weeks` weeks against as many pages of one week.
void weeks_against_one(benchmark::State& state, int weeks, double goal) {
  const auto one = week_page(8);
  const auto many = week_page(8 * weeks);
  velk::bench::time_ratio(
      state, goal, [&] { benchmark::DoNotOptimize(velk_core::agenda::parse_agenda_events(many)); },
      [&] {
        for (int i = 0; i < weeks; ++i) benchmark::DoNotOptimize(velk_core::agenda::parse_agenda_events(one));
      });
}

// Goal: linear growth from 1× to 100× the week: the time per week at 10×
// and at 100× within 1.5× of the time of one week (the work per week is
// the same; a page of many weeks outgrows the processor's caches).
void BM_TenWeeksAgainstOne(benchmark::State& state) { weeks_against_one(state, 10, 1.5); }
BENCHMARK(BM_TenWeeksAgainstOne)->Unit(benchmark::kMillisecond);

void BM_HundredWeeksAgainstOne(benchmark::State& state) { weeks_against_one(state, 100, 1.5); }
BENCHMARK(BM_HundredWeeksAgainstOne)->Unit(benchmark::kMillisecond);

void BM_ParseEventDetail(benchmark::State& state) {
  std::string body = "<script>parent.MajDet('<table><tr><td>Salle</td><td><a onclick=\\\"VisRes(\\'123\\');\\\">B02<\\/a>"
                     "<\\/td><\\/tr><tr><td>Début : 08:00<\\/td><td>Fin : 09:30<\\/td><\\/tr><tr><td>Formateur<\\/td><td>";
  for (int i = 0; i < 3; ++i) body += "<a>Enseignant " + std::to_string(i) + "<\\/a>";
  body += "<\\/td><\\/tr><tr><td>Apprenant<\\/td><td>";
  for (int i = 0; i < 40; ++i) body += "Étudiant " + std::to_string(i) + "\\n";
  body += "<\\/td><\\/tr><\\/table>');</script>";
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::agenda::parse_event_detail_checked(body));
}
BENCHMARK(BM_ParseEventDetail);

}  // namespace
