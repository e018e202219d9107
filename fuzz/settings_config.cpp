// The whole way from the desktop settings file's text to the configuration,
// as the start takes it: whatever the file holds (valid UTF-8 under its cap),
// the variables it leaves read as a configuration without a refusal, every
// value taken from the file is one the setting can use, an address and its
// token come both from the file or both from the built-in values, and each
// dropped value is said in one line naming its key.
#include <map>
#include <string>

#include "core/campus.hpp"
#include "core/unicode.hpp"
#include "desktop/settings.hpp"
#include "fuzz/check.hpp"
#include "src/context/config.hpp"

namespace desktop = velk::desktop;
namespace config = velk::context::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  if (size > desktop::kSettingsFileMaxBytes || !velk_core::unicode::is_valid_utf8(text)) return 0;
  const config::EnvLookup no_env = [](std::string_view) { return std::optional<std::string>(); };
  const desktop::CachePairs builtin = desktop::builtin_settings();
  const desktop::Resolved resolved = desktop::resolve_settings(no_env, std::string(text), builtin);

  std::map<std::string, std::string, std::less<>> vars(resolved.vars.begin(), resolved.vars.end());
  VELK_FUZZ_CHECK(vars.size() == resolved.vars.size());
  for (const auto* setting : {&builtin.cache_url, &builtin.cache_token, &builtin.engine_url, &builtin.engine_token,
                              &desktop::kCampusesSetting}) {
    const desktop::FileValue found = desktop::file_setting(text, *setting);
    if (found.value) VELK_FUZZ_CHECK(desktop::usable_value(*setting, *found.value));
    const std::string said = "valeur de " + std::string(setting->file_key) + " ignorée";
    int lines = 0;
    for (const auto& line : resolved.dropped) lines += line.find(said) != std::string::npos ? 1 : 0;
    VELK_FUZZ_CHECK(lines == (found.dropped.empty() ? 0 : 1));
  }
  for (const auto& [address, token] : {std::pair{&builtin.cache_url, &builtin.cache_token},
                                       std::pair{&builtin.engine_url, &builtin.engine_token}}) {
    const auto a = desktop::file_setting(text, *address).value;
    const auto t = desktop::file_setting(text, *token).value;
    const auto set_a = vars.find(address->env);
    const auto set_t = vars.find(token->env);
    VELK_FUZZ_CHECK((set_a == vars.end()) == (set_t == vars.end()));
    if (set_a == vars.end()) continue;
    if (a && t) {
      VELK_FUZZ_CHECK(set_a->second == *a && set_t->second == *t);
    } else {
      VELK_FUZZ_CHECK(set_a->second == velk_core::unicode::trim(address->builtin) &&
                      set_t->second == velk_core::unicode::trim(token->builtin));
    }
  }
  const config::EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
  try {
    const config::Config read = config::Config::from_env(env);
    if (const auto table = vars.find(desktop::kCampusesSetting.env); table != vars.end())
      VELK_FUZZ_CHECK(read.campuses == *velk_core::campus::parse(table->second));
  } catch (const config::SettingError&) {
    VELK_FUZZ_CHECK(!"the file's values stopped the configuration");
  }
  return 0;
}
