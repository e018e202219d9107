#include "desktop/settings.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/unicode.hpp"
#include "desktop/build_settings.hpp"
#include "src/support/file_read.hpp"

namespace velk::desktop {

namespace {

std::optional<std::string> non_empty(std::string_view text) {
  std::string_view trimmed = velk_core::unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The value of one line for `key`, or none when the line does not give one.
std::optional<std::string> line_value(std::string_view line, std::string_view key) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (velk_core::unicode::trim(line.substr(0, eq)) != key) return std::nullopt;
  std::string_view value = velk_core::unicode::trim(line.substr(eq + 1));
  if (value.empty() || value.front() != '"') return std::nullopt;
  value.remove_prefix(1);
  const auto close = value.find('"');
  // Without a closing quote the value runs to the end of the line.
  value = value.substr(0, close);
  // No environment value can hold a zero byte: such a value is dropped.
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  return non_empty(value);
}

// Whether a line for `key` gives a value with a zero byte, which
// `line_value` drops.
bool drops_zero_byte(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos && velk_core::unicode::trim(line.substr(0, eq)) == key &&
        line.find('\0', eq) != std::string_view::npos && !line_value(line, key))
      return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> file_value(std::string_view text, std::string_view key) {
  while (true) {
    const auto end = text.find('\n');
    if (auto value = line_value(text.substr(0, end), key)) return value;
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> resolve_value(const context::config::EnvLookup& env, const std::optional<std::string>& file_text,
                                         const Setting& setting) {
  if (auto from_env = context::config::read_setting(env, setting.env)) {
    if (auto value = non_empty(*from_env)) return value;
  }
  if (file_text) {
    if (auto value = file_value(*file_text, setting.file_key)) return value;
  }
  return non_empty(setting.builtin);
}

std::optional<std::pair<std::string, std::string>> resolve_pair(const context::config::EnvLookup& env,
                                                                const std::optional<std::string>& file_text,
                                                                const Setting& address, const Setting& token) {
  auto a = resolve_value(env, file_text, address);
  auto t = resolve_value(env, file_text, token);
  if (!a || !t) return std::nullopt;
  return std::pair{std::move(*a), std::move(*t)};
}

CachePairs builtin_settings() {
  return {
      {"VELK_CACHE_API_URL", "cache_api_url", build::kCacheApiUrl},
      {"VELK_CACHE_TOKEN", "cache_token", build::kCacheToken},
      {"SHEET_ENGINE_URL", "sheet_engine_url", build::kSheetEngineUrl},
      {"SHEET_ENGINE_TOKEN", "sheet_engine_token", build::kSheetEngineToken},
  };
}

std::vector<std::pair<std::string, std::string>> resolve_cache_config(const context::config::EnvLookup& env,
                                                                      const std::optional<std::string>& file_text,
                                                                      const CachePairs& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const Setting& address, const Setting& token) {
    auto pair = resolve_pair(env, file_text, address, token);
    if (!pair) return;
    out.emplace_back(std::string(address.env), std::move(pair->first));
    out.emplace_back(std::string(token.env), std::move(pair->second));
  };
  add(settings.cache_url, settings.cache_token);
  add(settings.engine_url, settings.engine_token);
  return out;
}

std::optional<std::string> read_settings_file(const std::filesystem::path& config_dir) {
  auto text = support::file_read::read_capped(config_dir / kSettingsFile, kSettingsFileMaxBytes);
  if (!text) {
    // An absent file is the usual case; anything else in its place is said
    // once, and the program starts without it.
    if (text.error() != support::file_read::Failure::Missing) {
      std::fprintf(stderr, "velk: %s ignoré: %s\n", std::string(kSettingsFile).c_str(),
                   std::string(support::file_read::describe(text.error())).c_str());
    }
    return std::nullopt;
  }
  if (!velk_core::unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::pair<std::string, std::string>> resolve_campuses(const context::config::EnvLookup& env,
                                                                    const std::optional<std::string>& file_text) {
  auto value = resolve_value(env, file_text, kCampusesSetting);
  if (!value) return std::nullopt;
  return std::pair{std::string(kCampusesSetting.env), std::move(*value)};
}

void apply_cache_config(const std::filesystem::path& config_dir) {
  const auto file_text = read_settings_file(config_dir);
  if (file_text) {
    const CachePairs known = builtin_settings();
    for (const Setting* setting : {&known.cache_url, &known.cache_token, &known.engine_url, &known.engine_token,
                                   &kCampusesSetting}) {
      if (drops_zero_byte(*file_text, setting->file_key))
        std::fprintf(stderr, "velk: %s: valeur de %s ignorée (caractère nul)\n", std::string(kSettingsFile).c_str(),
                     std::string(setting->file_key).c_str());
    }
  }
  auto settings = resolve_cache_config(context::config::process_env(), file_text, builtin_settings());
  if (auto campuses = resolve_campuses(context::config::process_env(), file_text)) settings.push_back(std::move(*campuses));
  for (const auto& [name, value] : settings) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      std::fprintf(stderr, "invalid value for environment variable %s\n", name.c_str());
      std::exit(1);
    }
  }
}

}  // namespace velk::desktop
