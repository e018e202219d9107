#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "src/context/app_state.hpp"
#include "src/schedule/year_scan.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kAgendaDelay{5};

// A whole year scan of 40 weeks (today 2 April 2025: 26 August 2024 to 26
// May 2025) against the fake intranet, each week page holding 20 sessions
// and answered after 5 ms. The time is the scan's, code recording and
// backfill left out; "peak_in_flight" is the most agenda reads the fake saw
// at once (the scan allows two).
void BM_YearScanFortyWeeks(benchmark::State& state) {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::fakes::FakeAgenda agenda(fake);
  auto config = velk::context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); });
  config.pass_url = agenda.pass_base();
  auto app = velk::context::AppState::new_local(config, io, [](std::string_view) { return std::optional<std::string>(); });
  app.use_transport(fake.client_options({}));

  std::vector<velk::fakes::FakeAgenda::WeekEvent> sessions;
  for (int i = 0; i < 20; ++i) {
    sessions.push_back({std::to_string(1000 + i), "2025010" + std::to_string(6 + i % 4), "08h00", "Cours - CM"});
  }
  agenda.knobs()->week_page = velk::fakes::FakeAgenda::week_page_of(sessions);
  agenda.knobs()->agenda_delay = kAgendaDelay;

  velk::schedule::YearScanServices services;
  services.today = [] { return std::string("20250402"); };
  velk::session::UserSession session;
  session.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", agenda.pass_base()});
  session.asp_token = "tok";
  session.user_id = "12345";
  session.group_id = "678";

  using Clock = std::chrono::steady_clock;
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    velk::fakes::run(io, velk::schedule::seed_group_codes_from_planning(velk::schedule::Handles::of(app), session, services));
    total += Clock::now() - start;
  }
  const auto weeks = velk::schedule::academic_year_weeks("20250402")->size();
  // The fake's floor: its delay for every round of reads the scan may have
  // in flight at once. Goal: "floor_ratio" at most 1.5.
  const double floor_ms_per_week = static_cast<double>(kAgendaDelay.count()) /
                                   static_cast<double>(velk::schedule::kWeeksReadAtOnce);
  const double ms_per_week = std::chrono::duration<double, std::milli>(total).count() /
                             static_cast<double>(state.iterations()) / static_cast<double>(weeks);
  state.counters["weeks"] = static_cast<double>(weeks);
  state.counters["peak_in_flight"] = static_cast<double>(fake.max_in_flight());
  state.counters["ms_per_week"] = ms_per_week;
  state.counters["floor_ms_per_week"] = floor_ms_per_week;
  state.counters["floor_ratio"] = ms_per_week / floor_ms_per_week;
}
BENCHMARK(BM_YearScanFortyWeeks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
