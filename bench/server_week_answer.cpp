// A signed-in student's cached week, asked of the whole application (its
// layers, the route table, the week route) in this process, without
// sockets: what one GET /api/planning/events costs once the week is in the
// cache. The student has a personal feed, so the answer is the student's
// view of the group's week. Run on one processor (taskset) for figures that
// do not move with the machine's load; under callgrind
// (--benchmark_filter=BM_CachedWeekAnswer) the calls of the record reader
// show what each answer reads.
//
// Notes (one x86-64 machine, every core busy with other builds, the
// benchmark on one pinned core; callgrind with BM_CachedWeekAnswers/1000 and
// /3000, five rounds of the ratio below):
// - when every answer copied the week for its group's recording (which then
//   found its lock taken) and the memory store copied the week's text out to
//   find its decoded value: 163.8k instructions an answer, 0.159 of the
//   script's answers a second (0.153-0.168);
// - the recording started only when this process does not hold the group's
//   lock, with the week shared, and the text looked at where it is stored:
//   75.6k instructions (2.17x fewer), 0.292 of the script's (0.262-0.315),
//   1.83x; the goal asks for 2x.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/models.hpp"
#include "bench/records.hpp"
#include "bench/run_here.hpp"
#include "src/app/router.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/ical_events.hpp"
#include "src/schedule/week.hpp"
#include "src/web/message.hpp"

namespace {

namespace asio = boost::asio;
using velk_core::models::AgendaEvent;

constexpr std::uint16_t kPort = 41234;

std::vector<AgendaEvent> group_week() { return velk::bench::week_of_events(0); }

// The student's feed: half of the group's events, with times of its own.
velk::modules::ical::FeedMap feed_of(const std::vector<AgendaEvent>& week) {
  velk::modules::ical::FeedMap feed;
  for (std::size_t i = 0; i < week.size(); i += 2) {
    auto& e = feed[week[i].id];
    e.dtstart = week[i].date + "T081500";
    e.dtend = week[i].date + "T094500";
    e.location = "KE-20" + std::to_string(i % 10);
  }
  return feed;
}

using velk::bench::run_here;

// The intranet on a closed loopback port: the follow-ups a cached answer
// starts (the group's unit codes, once a minute) fail at once.
velk::context::config::Config config() {
  auto c = velk::context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); });
  c.pass_url = "https://127.0.0.1:9";
  return c;
}

struct Setting {
  asio::io_context io;
  velk::context::AppState state = velk::context::AppState::new_local(config(), io, [](std::string_view) {
    return std::optional<std::string>();
  });
  std::shared_ptr<const velk::web::App> app;

  Setting() {
    velk::session::UserSession session;
    session.auth = velk::session::AuthSession(
        velk::session::AuthSessionInner{{{"ASP.NET_SessionId", "abcdefghijklmnopqrstuvwx"}, {"OPSESSION", "x=y"}},
                                        "ASP.NET_SessionId=abcdefghijklmnopqrstuvwx; OPSESSION=x=y", "https://vazu.test"});
    session.asp_token = "0123456789abcdef0123456789abcdef";
    session.user_id = "12345";
    session.group_id = "678";
    session.username = "jdupont";
    session.ical_url = "https://hub.test/ical/12345.ics";
    session.moodle_token = "fedcba9876543210fedcba9876543210";
    session.display_name = "Jean Dupont";
    session.csrf_token = "csrf-token-0123456789";
    session.created_at = velk::session::unix_now();
    run_here(io, state.sessions.set("sid", session));
    const auto week = group_week();
    run_here(io, state.cache.set("ical:12345", feed_of(week), 3600));
    run_here(io, state.cache.set("events:678:2024-09-16", week, 3600));
    auto port = std::make_shared<std::atomic<std::uint16_t>>(kPort);
    app = velk::app::build_router(state, port);
  }

  velk::web::Request request(std::string path = "/api/planning/events", std::string query = "start=2024-09-16") const {
    velk::web::Request r;
    r.method = "GET";
    r.target = query.empty() ? path : path + "?" + query;
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = {{"Host", "127.0.0.1:" + std::to_string(kPort)},
                 {"Cookie", "velk_session=sid"},
                 {"x-velk-local", *state.local_token},
                 {"Accept-Encoding", "identity"}};
    r.peer_ip = "127.0.0.1";
    return r;
  }

  velk::web::Response answer() { return answer_to(request()); }
  // The service worker's script: a fixed text behind no session, the
  // cheapest answer the same table gives.
  velk::web::Response service_worker() { return answer_to(request("/sw.js", "")); }

  velk::web::Response answer_to(velk::web::Request request) {
    auto handling = [](std::shared_ptr<const velk::web::App> app,
                       velk::web::Request r) -> asio::awaitable<velk::web::Response> {
      auto task = app->handle(r);
      co_return co_await std::move(task);
    }(app, std::move(request));
    return run_here(io, std::move(handling));
  }
};

// Goal: the cached week's answers per second, reported with what each one
// read; the same bytes as the answer written from the records.
void BM_CachedWeekAnswer(benchmark::State& state) {
  Setting s;
  const auto first = s.answer();
  if (first.status != 200) {
    state.SkipWithError("the cached week was not answered");
    return;
  }
  const std::string bytes(first.payload());
  for (auto _ : state) {
    auto r = s.answer();
    benchmark::DoNotOptimize(r);
  }
  const auto last = s.answer();
  state.counters["same_bytes"] = last.payload() == bytes ? 1 : 0;
  if (last.status != 200) state.SkipWithError("a cached week's answer was refused");
  state.counters["answers_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
  state.counters["answer_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_CachedWeekAnswer)->Unit(benchmark::kMicrosecond);

// Goal: the cached week's answers at least kWeekAgainstScriptGoal times as
// many a second as the service worker's script answered by the same table,
// both timed here in turn, on this processor: twice the ratio answers had
// when each copied the week for its group's recording (see the notes).
constexpr double kWeekAgainstScriptGoal = 0.33;
void BM_CachedWeekAnswerAgainstServiceWorker(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Setting s;
  if (s.answer().status != 200 || s.service_worker().status != 200) {
    state.SkipWithError("the week or the script was not answered");
    return;
  }
  constexpr int kAnswers = 2000;
  auto rate = [](auto&& one) {
    const auto start = Clock::now();
    for (int i = 0; i < kAnswers; ++i) {
      auto r = one();
      benchmark::DoNotOptimize(r);
    }
    return kAnswers / std::chrono::duration<double>(Clock::now() - start).count();
  };
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours += rate([&] { return s.answer(); });
    theirs += rate([&] { return s.service_worker(); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["answers_per_second"] = ours / n;
  state.counters["script_per_second"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.counters["goal"] = kWeekAgainstScriptGoal;
}
BENCHMARK(BM_CachedWeekAnswerAgainstServiceWorker)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixed number of answers in one pass, for instruction counts: under
// callgrind, the difference between /3000 and /1000 over 2000 is what one
// answer costs, the setting's own cost taken out.
void BM_CachedWeekAnswers(benchmark::State& state) {
  Setting s;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto r = s.answer();
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_CachedWeekAnswers)->Arg(1000)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
