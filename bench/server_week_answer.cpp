// A signed-in student's cached week, asked of the whole application (its
// layers, the route table, the week route) in this process, without
// sockets: what one GET /api/planning/events costs once the week is in the
// cache. The student has a personal feed, so the answer is the student's
// view of the group's week. Run on pinned processors (taskset) for figures
// that move less with the machine's load; under callgrind
// (--benchmark_filter=BM_CachedWeekAnswers) the calls of the record reader
// show what each answer reads.
//
// Notes (one x86-64 machine, every core busy with other builds, the
// benchmark on one pinned core; callgrind with BM_CachedWeekAnswers/1000 and
// /3000, the difference over 2000 answers):
// - when every answer copied the week for its group's recording (which then
//   found its lock taken) and the memory store copied the week's text out to
//   find its decoded value: 163.8k instructions an answer, 0.264 to 0.279 of
//   the reference's answers a second (BM_CachedWeekAnswer);
// - the recording started only when this process does not hold the group's
//   lock, with the week shared, and the text looked at where it is stored:
//   75.6k instructions (2.17x fewer), 0.364 to 0.391 of the reference's
//   (median 0.376 of five runs, 1.39x today's; the goal asks for 2x). What
//   is left is mostly allocation (about 10k), the session record moved
//   through the layers (about 9k) and the decoded week's text compared
//   (3.5k).
// - measured again before the next steps: 72.0k instructions an answer
//   (0.365 to 0.383 of the reference's, median 0.377, pinned). Then: the
//   session record read in the binder's frame by the handler and the loader
//   (no move through them), no store frame around the session read once the
//   restore has ended, no feed failure message built per answer: 65.4k; the
//   session copied from the record decoded from its stored text instead of
//   read from JSON on every request (the reading was 11.6k of an answer):
//   55.8k; the week's query filled from its pairs without a JSON object
//   (3.3k down to 1.4k), the gate admitting into the binder's frame, and
//   the memory store's write marks matched in place of the decoded texts
//   (2.5k of comparisons): 50.9k; the kept answer's owned ids shared and the
//   week key built in one allocation: 50.1k (0.505 to 0.512, median 0.509);
//   the owned ids added again as the same batch renewing the set's lifetime
//   only (the 20 ids were hashed and compared on every answer, 3k): 46.8k
//   (0.535 to 0.542, median 0.539); the session moved once fewer in the
//   gate's reading and in the signed-in request: 46.2k instructions (1.56x
//   fewer than 72.0k, 3.55x fewer than 163.8k), 0.523 to 0.546 of the
//   reference's in three rounds of five pinned runs (medians 0.524, 0.536
//   and 0.538: 1.94x to 1.99x today's). That is the goal's edge, goal_ratio
//   0.99 to 1.03, not below 1 on every run. Left on a cached answer: the
//   session record copied out of the decoded one and moved about eight
//   times (about 3k), the owned ids' recording and the group lock's look-up
//   (about 1k), the coroutine frames the route's layers nest (memalign,
//   about 3k).
// - with the layers every answer goes through made cheaper as well (the
//   request moved once into its handler, the nonce's and the timing's texts
//   written without the slow paths): 46.5k instructions (3.52x fewer than
//   163.8k). The service worker's answer gained more from those layers than
//   the week's, so the ratio to it (0.456 to 0.477) no longer shows the
//   week's gain; the reference is now a fixed work outside this program's
//   code. This benchmark built on today's program (5509a20) and on this one,
//   run in turn five times each on cores 7,8: today 1.76 to 2.49 of the
//   fixed work's rate (median 1.97, kTodayAgainstFixedWork), 33.0k to 37.8k
//   answers a second (median 34.1k), 0.251 to 0.270 of the service worker's;
//   now 4.67 to 5.31 (median 4.75: 2.41x today's; goal_ratio 0.74 to 0.84),
//   99.6k to 106.2k answers a second (median 102.2k: 3.0x today's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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
constexpr std::string_view kWeekTarget = "/api/planning/events?start=2024-09-16";
// The reference: the cheapest answer of the same stack, the service
// worker's script, asked with the same session and headers.
constexpr std::string_view kReferenceTarget = "/sw.js";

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

  // GET `target` ("/path?query") as the signed-in student's browser sends it.
  velk::web::Request request(std::string_view target) const {
    velk::web::Request r;
    r.method = "GET";
    r.target = std::string(target);
    const auto question = target.find('?');
    r.path = std::string(target.substr(0, question));
    r.query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
    r.headers = {{"Host", "127.0.0.1:" + std::to_string(kPort)},
                 {"Cookie", "velk_session=sid"},
                 {"x-velk-local", *state.local_token},
                 {"Accept-Encoding", "identity"}};
    r.peer_ip = "127.0.0.1";
    return r;
  }

  velk::web::Response answer(std::string_view target = kWeekTarget) {
    auto handling = [](std::shared_ptr<const velk::web::App> app,
                       velk::web::Request r) -> asio::awaitable<velk::web::Response> {
      auto task = app->handle(r);
      co_return co_await std::move(task);
    }(app, request(target));
    return run_here(io, std::move(handling));
  }
};

// A fixed piece of work that none of this program's code does, timed in
// turn with the answers: copying and sorting 4,000 numbers drawn the same
// way every time. Its rate moves with the machine and its load only, not
// with any change of the layers, so today's program and this one can be
// compared through it (the service worker's answer goes through the same
// layers as the week's, and grew cheaper with them).
constexpr std::size_t kFixedWorkNumbers = 4000;
const std::vector<std::uint32_t>& fixed_numbers() {
  static const std::vector<std::uint32_t> numbers = [] {
    std::vector<std::uint32_t> v(kFixedWorkNumbers);
    std::uint32_t x = 2463534242U;
    for (auto& n : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      n = x;
    }
    return v;
  }();
  return numbers;
}
std::uint32_t fixed_work() {
  std::vector<std::uint32_t> v = fixed_numbers();
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The cached week's answers per second against the fixed work's rate, each
// in turn, and the same bytes as the answer written from the records; the
// service worker's script through the same layers is timed in turn too.
//
// Goal: at least twice today's answers per second. Today's program (before
// the week stopped being copied per answer; this benchmark built on it and
// run in turn with this one, five runs each on two pinned cores) answers
// the week at kTodayAgainstFixedWork times the fixed work's rate; the goal
// is twice that ("goal_ratio" at most 1 meets it). Against the service
// worker, today's figure was 0.264 to 0.279 (kTodayAgainstServiceWorker),
// but the layers both answers share have grown cheaper since, the script's
// the most, so that ratio understates the week's gain. Under callgrind
// (--benchmark_filter=BM_CachedWeekAnswers), see below.
constexpr double kTodayAgainstFixedWork = 1.97;
constexpr double kTodayAgainstServiceWorker = 0.27;
constexpr double kGoalTimesToday = 2;

void BM_CachedWeekAnswer(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Setting s;
  const auto first = s.answer();
  const auto reference = s.answer(kReferenceTarget);
  if (first.status != 200 || reference.status != 200) {
    state.SkipWithError(first.status != 200 ? "the cached week was not answered" : "the service worker was not answered");
    return;
  }
  const std::string bytes(first.payload());
  Clock::duration week_time{};
  Clock::duration script_time{};
  Clock::duration fixed_time{};
  for (auto _ : state) {
    const auto a = Clock::now();
    auto week = s.answer();
    benchmark::DoNotOptimize(week);
    const auto b = Clock::now();
    auto script = s.answer(kReferenceTarget);
    benchmark::DoNotOptimize(script);
    const auto c = Clock::now();
    benchmark::DoNotOptimize(fixed_work());
    fixed_time += Clock::now() - c;
    script_time += c - b;
    week_time += b - a;
  }
  const auto last = s.answer();
  state.counters["same_bytes"] = last.payload() == bytes ? 1 : 0;
  if (last.status != 200) state.SkipWithError("a cached week's answer was refused");
  const double n = static_cast<double>(state.iterations());
  const auto rate = [n](Clock::duration d) { return n / std::chrono::duration<double>(d).count(); };
  const double week_rate = rate(week_time);
  const double against_fixed = week_rate / rate(fixed_time);
  state.counters["answers_per_second"] = week_rate;
  state.counters["fixed_work_per_second"] = rate(fixed_time);
  state.counters["against_fixed_work"] = against_fixed;
  state.counters["goal_against_fixed_work"] = kGoalTimesToday * kTodayAgainstFixedWork;
  state.counters["goal_ratio"] = kGoalTimesToday * kTodayAgainstFixedWork / against_fixed;
  state.counters["times_today"] = against_fixed / kTodayAgainstFixedWork;
  state.counters["service_worker_answers_per_second"] = rate(script_time);
  state.counters["against_service_worker"] = week_rate / rate(script_time);
  state.counters["today_against_service_worker"] = kTodayAgainstServiceWorker;
  state.counters["answer_bytes"] = static_cast<double>(bytes.size());
  state.SetLabel("reference: a fixed sort of 4000 numbers, in turn; goal: 2x today's rate against it");
}
BENCHMARK(BM_CachedWeekAnswer)->Unit(benchmark::kMicrosecond);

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
