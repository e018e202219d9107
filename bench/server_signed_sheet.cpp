#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "src/app/app_state.hpp"
#include "src/emargement/download.hpp"
#include "src/modules/signature/library.hpp"
#include "tests/core/signature/gesture_maker.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/sheet_engine.hpp"

namespace {

namespace asio = boost::asio;
namespace em = velk::routes::emargement;
namespace lib = velk::modules::signature;
using em::signing::AgendaEvent;

// A signed sheet of 30 lines (six sessions a day), the drawing on the
// blocking-work pool; with `pdf` the workbook goes to the fake engine too.
void signed_week(benchmark::State& state, bool pdf) {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::fakes::FakeSheetEngine engine(fake);
  auto none = [](std::string_view) { return std::optional<std::string>(); };
  auto config = velk::config::Config::from_env(none);
  config.signature_users = {"*"};
  config.sheet_engine_url = engine.base();
  config.signature_keys = velk_core::signature::vault::SignatureKeyring(
      std::move(*velk_core::signature::vault::SignatureKey::parse(std::string(64, 'a'))), {});
  auto app = velk::AppState::new_local(config, io, none);
  app.use_transport(fake.client_options());

  lib::SignatureLibrary library;
  const std::int64_t now = lib::unix_now();
  library.captures.push_back(lib::StoredCapture{
      velk_test::make_gesture({
          {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
          {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
      }),
      now, now + 86400});
  velk::fakes::run(io, lib::write(app.cache, "u1", library, app.config.signature_keys, now));

  std::vector<AgendaEvent> week;
  for (int day = 0; day < 5; ++day)
    for (int slot = 0; slot < 6; ++slot) {
      AgendaEvent e;
      e.id = std::to_string(day * 10 + slot);
      e.title = "Cours " + std::to_string(slot);
      e.date = "2025091" + std::to_string(5 + day);
      e.start = (slot < 1 ? "0" : "") + std::to_string(8 + slot) + ":00:00";
      e.end = (slot < 1 ? "0" : "") + std::to_string(8 + slot) + ":50:00";
      e.ue_code = "UE" + std::to_string(slot);
      e.teachers = {"M. Prof"};
      week.push_back(e);
    }
  em::signing::SheetServices services;
  services.sheet = [](velk::AppState, velk::auth::session::UserSession)
      -> asio::awaitable<std::variant<em::signing::StudentSheet, velk::web::Response>> {
    em::signing::StudentSheet sheet;
    sheet.header.last_name = "Dupont";
    co_return sheet;
  };
  services.week_events = [week](velk::AppState, velk::auth::session::UserSession, std::string, std::string)
      -> asio::awaitable<std::variant<std::vector<AgendaEvent>, velk::web::Response>> { co_return week; };
  velk::auth::session::UserSession session;
  session.user_id = "u1";
  session.group_id = "g1";

  for (auto _ : state) {
    auto key = em::sheet_key(pdf ? "20250915.pdf" : "20250915.xlsx");
    const velk::web::Response r =
        velk::fakes::run(io, em::sheet_download(app, services, session, "", *key, true));
    if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status)).c_str());
    benchmark::DoNotOptimize(r.body.size());
  }
}

void BM_SignedWeekXlsx(benchmark::State& state) { signed_week(state, false); }
void BM_SignedWeekPdf(benchmark::State& state) { signed_week(state, true); }

}  // namespace

BENCHMARK(BM_SignedWeekXlsx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignedWeekPdf)->Unit(benchmark::kMillisecond);
