// The remote shared cache's answers, from a loopback server that answers
// every connection with the input's bytes after its first line; that line
// is the key, and the input's first byte picks the request (a read, a
// lock, a write, or the cache's own read of a shared key, which keeps a
// value it reads). The key stays one path segment below the configured
// base; a redirect is never followed, wherever it points; the bearer token
// goes with each request; a read gives the body of a 200 answer (as the
// client reads that answer too) and nothing else, a lock is taken exactly
// on a 204, and the cache keeps what it read only when that reads as the
// value's type.
#include <algorithm>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "core/models.hpp"
#include "fuzz/check.hpp"
#include "fuzz/loopback.hpp"
#include "fuzz/run.hpp"
#include "src/cache/cache.hpp"
#include "src/cache/remote.hpp"
#include "src/http/body_text.hpp"
#include "src/http/client.hpp"

namespace asio = boost::asio;
namespace remote = velk::cache::remote;
using velk_core::models::EventDetail;

namespace {

constexpr std::string_view kToken = "t0ken";
constexpr std::string_view kBasePath = "/base";
// A key the cache shares with other installations.
constexpr std::string_view kSharedKey = "detail:v2:e1:20240916";

struct World {
  asio::io_context io;
  velk::fuzz::LoopbackServer server{io};
  std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + std::string(kBasePath);
};

// The address of a key is the base, the segment, then the key as one
// segment, unless the key is a dot segment.
void check_address(const remote::RemoteCache& cache, std::string_view segment, std::string_view key) {
  const auto address = cache.url_for(segment, key);
  VELK_FUZZ_CHECK(address.has_value());
  const auto parsed = boost::urls::parse_uri(*address);
  VELK_FUZZ_CHECK(parsed.has_value() && !parsed->has_query() && !parsed->has_fragment());
  const std::string path(parsed->encoded_path());
  const std::string below = std::string(kBasePath) + "/" + std::string(segment);
  if (key == "." || key == "..") {
    VELK_FUZZ_CHECK(path == below);
    return;
  }
  VELK_FUZZ_CHECK(path.starts_with(below + "/"));
  const std::string last = path.substr(below.size() + 1);
  VELK_FUZZ_CHECK(last.find('/') == std::string::npos && last != "." && last != "..");
  VELK_FUZZ_CHECK(!key.empty() || last.empty());
}

// What the client itself makes of the same answer.
velk_core::Result<velk::http::Response, velk::http::Error> plain_read(World& world, const std::string& url) {
  velk::http::Client client(world.io, remote::client_options());
  velk::http::Request request;
  request.url = url;
  request.body_cap = remote::kMaxBodyBytes;
  return velk::fuzz::run(world.io, client.send(std::move(request)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const int kind = data[0] % 4;
  const auto [key_line, answer] = velk::fuzz::head_and_body(velk::fuzz::text_of(data + 1, size - 1));
  const std::string key(key_line);
  world.server.script({std::string(answer)}, true);

  const remote::RemoteCache cache(world.io, world.base, std::string(kToken));
  check_address(cache, "c", key);
  check_address(cache, "lock", key);
  const std::string key_url = *cache.url(key);

  switch (kind) {
    case 0: {
      const auto value = velk::fuzz::run(world.io, cache.get(key));
      const auto plain = plain_read(world, key_url);
      VELK_FUZZ_CHECK(value.has_value() == (plain && plain->status == 200));
      if (value) VELK_FUZZ_CHECK(*value == velk::http::body_text(*plain));
      break;
    }
    case 1: {
      const auto outcome = velk::fuzz::run(world.io, cache.lock(key, 30));
      const auto plain = plain_read(world, *cache.url_for("lock", key));
      VELK_FUZZ_CHECK((outcome == remote::LockOutcome::Taken) == (plain && plain->status == 204));
      VELK_FUZZ_CHECK((outcome == remote::LockOutcome::Unavailable) == !plain);
      break;
    }
    case 2:
      velk::fuzz::run(world.io, cache.set(key, "{\"v\":1}", 60));
      break;
    default: {
      const auto shared = velk::cache::Cache::in_memory_with_remote(cache);
      const auto value = velk::fuzz::run(world.io, shared.get<EventDetail>(std::string(kSharedKey)));
      const auto kept = velk::fuzz::run(world.io, shared.get_raw(std::string(kSharedKey)));
      const auto plain = plain_read(world, *cache.url(kSharedKey));
      const bool readable = plain && plain->status == 200 &&
                            velk_core::json::from_string<EventDetail>(velk::http::body_text(*plain)).ok();
      VELK_FUZZ_CHECK(value.has_value() == readable);
      VELK_FUZZ_CHECK(kept.has_value() == readable);
      break;
    }
  }
  // Every request went to the cache's own address (the plain reads' too):
  // none followed a Location.
  const std::string asked = kind == 1 ? *cache.url_for("lock", key) : kind == 3 ? *cache.url(kSharedKey) : key_url;
  const std::string expected_target = asked.substr(asked.find(kBasePath));
  for (const auto& request : world.server.received()) {
    VELK_FUZZ_CHECK(request.target == expected_target);
  }
  const auto& first = world.server.received();
  if (!first.empty()) {
    const std::string* authorization = first.front().header("authorization");
    VELK_FUZZ_CHECK(authorization && *authorization == "Bearer " + std::string(kToken));
  }
  return 0;
}
