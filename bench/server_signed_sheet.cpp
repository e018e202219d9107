#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/context/app_state.hpp"
#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/emargement/download.hpp"
#include "src/emargement/letterhead_part.hpp"
#include "src/http/client.hpp"
#include "src/emargement/signature/library.hpp"
#include "src/support/modules.hpp"
#include "src/web/server.hpp"
#include "tests/core/signature/gesture_maker.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/sheet_engine.hpp"

namespace {

namespace asio = boost::asio;
namespace em = velk::emargement;
namespace lib = velk::emargement::signature;
using em::signing::AgendaEvent;
using Clock = std::chrono::steady_clock;

// A student allowed to sign, one stored gesture, a week of 30 lines (six
// sessions a day) and the fake conversion engine.
struct SignedWeek {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::fakes::FakeSheetEngine engine{fake};
  std::optional<velk::context::AppState> app;
  std::optional<em::signing::SheetServices> services;
  velk::session::UserSession session;
  const std::string session_id;
  bool library_stored = false;

  SignedWeek() {
    auto none = [](std::string_view) { return std::optional<std::string>(); };
    auto config = velk::context::config::Config::from_env(none);
    config.signature_users = {"*"};
    config.sheet_engine_url = engine.base();
    config.signature_keys = velk_core::signature::vault::SignatureKeyring(
        std::move(*velk_core::signature::vault::SignatureKey::parse(std::string(64, 'a'))), {});
    app.emplace(velk::context::AppState::new_local(config, io, none));
    app->use_transport(fake.client_options());

    lib::SignatureLibrary library;
    const std::int64_t now = lib::unix_now();
    library.captures.push_back(lib::StoredCapture{
        velk_test::make_gesture({
            {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
            {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
        }),
        now, now + 86400});
    const auto stored = velk::fakes::run(io, lib::write(app->cache, "u1", library, app->config->signature_keys, now));
    library_stored = stored.ok();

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
    services.emplace(*velk::app::build_services(*app).get<em::signing::SheetServices>());
    services->sheet = [](velk::session::UserSession) -> asio::awaitable<em::SheetOrRefusal> {
      em::signing::StudentSheet sheet;
      sheet.header.last_name = "Dupont";
      co_return sheet;
    };
    services->week_events = [week](velk::session::UserSession, std::string,
                                   const std::string&) -> asio::awaitable<em::signing::WeekOrFailure> { co_return week; };
    session.user_id = "u1";
    session.group_id = "g1";
  }

  // The sheet's size in bytes; none when it could not be made.
  asio::awaitable<std::optional<std::size_t>> download(bool pdf) {
    auto key = em::sheet_key(pdf ? "20250915.pdf" : "20250915.xlsx");
    auto producing = em::sheet_download(*services, session, session_id, *key, true);
    auto file = co_await std::move(producing);
    if (!file) co_return std::nullopt;
    co_return file->body.size();
  }
};

// Whether the letterhead module loads from next to the benchmark, as the
// server library looks for it.
bool letterhead_beside() {
  namespace lh = velk::emargement::letterhead;
  return velk::support::modules::load_entry(lh::kPartFile, lh::kPartEntry, /*quiet=*/true) != nullptr;
}

// Goal: a signed week's sheet answered within this.
constexpr double kSignedWeekBudgetMs = 200;

// A signed sheet of 30 lines, the drawing on the blocking-work pool; with
// `pdf` the workbook goes to the fake engine too. Wall-clock time, since
// the drawing runs on another thread; "budget_ratio" at most 1 meets the
// goal. The first sheet of a fixture is timed apart ("first_ms"): it also
// pays for what is made once (the pool's threads, the workbook template,
// the connection to the engine), which would otherwise weigh on a run of
// one or two iterations as much as the sheets themselves.
void signed_week(benchmark::State& state, bool pdf) {
  SignedWeek w;
  if (!w.library_stored) {
    state.SkipWithError("cannot store the signature library");
    return;
  }
  // The PDF is timed with its letterhead, as the program stamps it: without
  // the module the sheet would come back unstamped, and faster.
  if (pdf && !letterhead_beside()) {
    state.SkipWithError("the letterhead module (velk_letterhead.so) is not next to the benchmark");
    return;
  }
  const auto first_start = Clock::now();
  const auto first = velk::fakes::run(w.io, w.download(pdf));
  state.counters["first_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();
  if (!first) {
    state.SkipWithError("the sheet could not be made");
    return;
  }
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto made = velk::fakes::run(w.io, w.download(pdf));
    total += Clock::now() - start;
    if (!made) state.SkipWithError("the sheet could not be made");
    benchmark::DoNotOptimize(made);
  }
  const double ms = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  state.counters["budget_ms"] = kSignedWeekBudgetMs;
  state.counters["budget_ratio"] = ms / kSignedWeekBudgetMs;
  state.SetLabel(pdf ? "reference: budget 200 ms; the PDF with its letterhead" : "reference: budget 200 ms");
}

void BM_SignedWeekXlsx(benchmark::State& state) { signed_week(state, false); }
void BM_SignedWeekPdf(benchmark::State& state) { signed_week(state, true); }

struct Pings {
  std::vector<double> ms;  // one per answered request
  int failures = 0;
  int sheet_status = 0;
};

asio::awaitable<void> produce(SignedWeek& w, bool pdf, std::shared_ptr<int> status) {
  auto producing = w.download(pdf);
  const auto made = co_await std::move(producing);
  // 200 for a sheet made, 500 for none, as the route would answer.
  *status = made ? 200 : 500;
}

// Asks the server for a cheap page, one request after the other, until the
// sheet is done (or `count` times when no sheet is being made).
asio::awaitable<Pings> ping(SignedWeek& w, const velk::http::Client& client, std::string url, bool signing, bool pdf,
                            int count) {
  Pings out;
  auto status = std::make_shared<int>(0);
  if (signing) asio::co_spawn(w.io, produce(w, pdf, status), asio::detached);
  for (int i = 0; signing ? *status == 0 : i < count; ++i) {
    velk::http::Request request;
    request.url = url;
    const auto start = Clock::now();
    auto sending = client.send(std::move(request));
    const auto answer = co_await std::move(sending);
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (answer && answer->status == 200) {
      out.ms.push_back(took.count());
    } else {
      ++out.failures;
    }
  }
  out.sheet_status = *status;
  co_return out;
}

// The latency of the server's service-worker script, answered by the whole
// route table on the event loop that also produces a signed 30-line sheet
// (argument 1: while the sheet is made; 0: idle, for comparison).
void pings_while_signing(benchmark::State& state, bool pdf) {
  SignedWeek w;
  if (!w.library_stored) {
    state.SkipWithError("cannot store the signature library");
    return;
  }
  velk::context::AppState served = *w.app;
  served.local = false;  // the hosted route table, which needs no desktop port
  auto bound = velk::web::serve(w.io, "127.0.0.1", 0, velk::app::build_router(served, nullptr));
  if (!bound) {
    state.SkipWithError("cannot serve");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(bound->port) + "/sw.js";
  const velk::http::Client client{w.io, {}};
  const bool signing = state.range(0) != 0;
  double worst_sum = 0, mean_sum = 0, pings = 0;
  int failures = 0;
  for (auto _ : state) {
    const Pings p = velk::fakes::run(w.io, ping(w, client, url, signing, pdf, 20));
    if (signing && p.sheet_status != 200) state.SkipWithError(("status " + std::to_string(p.sheet_status)).c_str());
    failures += p.failures;
    if (p.ms.empty()) continue;
    worst_sum += *std::max_element(p.ms.begin(), p.ms.end());
    double total = 0;
    for (double ms : p.ms) total += ms;
    mean_sum += total / static_cast<double>(p.ms.size());
    pings += static_cast<double>(p.ms.size());
  }
  state.counters["ping_worst_ms"] = benchmark::Counter(worst_sum, benchmark::Counter::kAvgIterations);
  state.counters["ping_mean_ms"] = benchmark::Counter(mean_sum, benchmark::Counter::kAvgIterations);
  state.counters["pings"] = benchmark::Counter(pings, benchmark::Counter::kAvgIterations);
  state.counters["ping_failures"] = failures;
}

void BM_PingWhileSigningXlsx(benchmark::State& state) { pings_while_signing(state, false); }
void BM_PingWhileSigningPdf(benchmark::State& state) { pings_while_signing(state, true); }

}  // namespace

BENCHMARK(BM_SignedWeekXlsx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignedWeekPdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PingWhileSigningXlsx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingWhileSigningPdf)->Arg(1)->Unit(benchmark::kMillisecond);
