// The program's settings, one "NAME=value" a line: any set of values gives a
// configuration or the one refusal a setting may cause (the campus table),
// never another failure. Each value of valid UTF-8 (the only kind a setting
// is read with) is also read on its own as a trusted proxy network (which
// then holds its own address), a Redis address (with a host, a port and a
// database number in range) and a campus table (three rows, whose map
// column is JSON).
#include <map>
#include <string>

#include "core/campus.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"
#include "src/cache/redis.hpp"
#include "src/context/config.hpp"

namespace config = velk::context::config;

namespace {

void check_value(std::string_view value) {
  if (!velk_core::unicode::is_valid_utf8(value)) return;
  if (const auto network = config::IpNetwork::parse(value)) {
    VELK_FUZZ_CHECK(network->prefix <= (network->address.is_v4() ? 32u : 128u));
    VELK_FUZZ_CHECK(network->contains(network->address));
  }
  if (const auto redis = velk::cache::redis::parse_url(value)) {
    VELK_FUZZ_CHECK(!redis->host.empty());
    VELK_FUZZ_CHECK(redis->port > 0 && redis->port <= 65535);
    VELK_FUZZ_CHECK(redis->db >= 0);
  }
  if (const auto table = velk_core::campus::parse(value)) {
    VELK_FUZZ_CHECK(table->rows.size() == velk_core::campus::kCampusCount);
    VELK_FUZZ_CHECK(velk_core::json::parse(velk_core::campus::campus_map_json(*table)).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::string, std::less<>> settings;
  for (std::string_view rest = velk::fuzz::text_of(data, size); !rest.empty();) {
    const auto [line, after] = velk::fuzz::head_and_body(rest);
    rest = line.size() == rest.size() ? std::string_view() : after;
    const auto equals = line.find('=');
    const std::string_view value = equals == std::string_view::npos ? line : line.substr(equals + 1);
    check_value(value);
    if (equals != std::string_view::npos) settings.emplace(line.substr(0, equals), value);
  }
  const config::EnvLookup env = [&settings](std::string_view name) -> std::optional<std::string> {
    const auto found = settings.find(name);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
  try {
    (void)config::Config::from_env(env);
  } catch (const config::SettingError&) {
  }
  return 0;
}
