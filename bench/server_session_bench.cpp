/*
 * Times reading a stored user session at two levels: a full store lookup over an in-memory cache,
 * and the JSON parse alone. Both use the record built by typical(), so the gap between them
 * approximates what the store adds.
 */
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "tests/fakes/run.hpp"

namespace {

using velk::session::UserSession;

UserSession typical() {
  velk::session::AuthSessionInner inner;
  inner.cookies = {{"ASP.NET_SessionId", std::string(24, 'a')},
                   {".ASPXAUTH", std::string(320, 'B')},
                   {"OpSession", std::string(64, 'c')},
                   {"ASPSESSIONIDQQTRBDSA", std::string(24, 'D')}};
  inner.update_cookie_header();
  inner.base_url = "https://vazu.test";
  return UserSession{velk::session::AuthSession(std::move(inner)), std::string(40, 't'), "123456", "7890", "jdupont",
                     "https://hub.test/ics/" + std::string(32, 'f') + ".ics", std::string(32, 'm'), "",
                     "AbCdEfGhIjKlMnOpQrStUv", 1'700'000'000, {}};
}

// The lookup every request with a session cookie makes: one read of the
// local store and one parse of the record.
void BM_SessionGet(benchmark::State& state) {
  auto cache = velk::cache::Cache::in_memory();
  // The callback returns a fixed 1,700,000,100, just 100 above the timestamp in typical(), so
  // results do not depend on the day of the run.
  velk::session::SessionStore store(cache, {}, [] { return std::uint64_t{1'700'000'100}; });
  boost::asio::io_context io;
  // Written once before the loop, so only lookups are timed; get must use the same id.
  velk::fakes::run(io, store.set("8f14e45f-ceea-467f-a0e6-2b1b2f1c1a2b", typical()));
  for (auto _ : state) {
    auto found = velk::fakes::run(io, store.get("8f14e45f-ceea-467f-a0e6-2b1b2f1c1a2b"));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SessionGet);

void BM_SessionRecordParse(benchmark::State& state) {
  // Serialized outside the loop, which leaves only parsing in the measurement.
  const std::string text = velk_core::json::to_string(typical());
  for (auto _ : state) {
    auto parsed = velk_core::json::from_string<UserSession>(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_SessionRecordParse);

}  // namespace
