// The week parser must stay linear in the number of session images: a busy
// group's week, with every session in a nested table as the intranet draws
// it, is parsed at each week load.
#include <benchmark/benchmark.h>

#include <string>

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
