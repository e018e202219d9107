// The desktop program's settings file, as read from disk (valid UTF-8 under
// its size cap): each key's value is trimmed, non-empty and free of quotes
// and line breaks, and any such value written as a line of its own reads
// back unchanged; the campus table it gives is read as the configuration
// reads it.
#include <string>

#include "core/campus.hpp"
#include "core/unicode.hpp"
#include "desktop/settings.hpp"
#include "fuzz/check.hpp"

namespace desktop = velk::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  if (size > desktop::kSettingsFileMaxBytes || !velk_core::unicode::is_valid_utf8(text)) return 0;
  const desktop::CachePairs builtin = desktop::builtin_settings();
  for (const auto* setting : {&builtin.cache_url, &builtin.cache_token, &builtin.engine_url, &builtin.engine_token,
                              &desktop::kCampusesSetting}) {
    const auto value = desktop::file_value(text, setting->file_key);
    if (!value) continue;
    VELK_FUZZ_CHECK(!value->empty() && value->find_first_of("\"\n") == std::string::npos);
    VELK_FUZZ_CHECK(velk_core::unicode::trim(*value) == *value);
    const std::string line = std::string(setting->file_key) + " = \"" + *value + "\"";
    VELK_FUZZ_CHECK(desktop::file_value(line, setting->file_key) == value);
  }
  const velk::context::config::EnvLookup no_env = [](std::string_view) { return std::optional<std::string>(); };
  const std::optional<std::string> file(text);
  (void)desktop::resolve_cache_config(no_env, file, builtin);
  if (const auto campuses = desktop::resolve_campuses(no_env, file)) (void)velk_core::campus::parse(campuses->second);
  return 0;
}
