/*
 * Works out the remote cache, sheet engine and campus table variables and puts them in the process
 * environment. apply_cache_config reads the settings file, hands its text and the environment to
 * resolve_settings, prints the lines about ignored values, then unsets and sets variables.
 * Addresses and tokens go through choose_pair, which takes both halves from one source, while the
 * campus table goes through resolve_value on its own. Both read the file through file_setting, and
 * the environment is changed only after resolution has finished.
 */
#include "desktop/settings.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "core/campus.hpp"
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

// What one line gives `key`: nothing (not a line for it, or a malformed
// one), a value, or a value that is dropped and why.
struct LineValue {
  std::optional<std::string> value;
  std::string_view dropped;  // empty unless a value was dropped
};

// With the key cache_token, the line cache_token = "abc" # note gives abc, since what follows the
// closing quote is not looked at. A line starting with # does not match, because the # becomes
// part of the text compared with the key.
LineValue read_line(std::string_view line, std::string_view key) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  if (velk_core::unicode::trim(line.substr(0, eq)) != key) return {};
  std::string_view value = velk_core::unicode::trim(line.substr(eq + 1));
  if (value.empty() || value.front() != '"') return {};
  value.remove_prefix(1);
  const auto close = value.find('"');
  // Without a closing quote the value runs to the end of the line.
  value = value.substr(0, close);
  // No environment value can hold a zero byte: such a value is dropped.
  if (value.find('\0') != std::string_view::npos) return {std::nullopt, "caractère nul"};
  // An empty or blank quoted value gives neither a value nor a reason, so callers treat it like a
  // line that is not there.
  return {non_empty(value), {}};
}

// Visible ASCII only: what a token or an address in a request can hold as
// it stands.
bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second. A space, 0x20, is refused too.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool https_address(std::string_view text) {
  if (!visible_ascii(text)) return false;
  auto url = boost::urls::parse_absolute_uri(text);
  return url && url->scheme() == "https" && url->has_authority() && !url->host().empty() && !url->has_userinfo();
}

}  // namespace

// The test is chosen by file_key, and a key without a branch here is accepted as it is.
// resolve_value and choose_pair apply it, through file_setting, to file values only.
bool usable_value(const Setting& setting, std::string_view value) {
  const std::string_view key = setting.file_key;
  if (key == "cache_api_url" || key == "sheet_engine_url") return https_address(value);
  if (key == "cache_token" || key == "sheet_engine_token") return visible_ascii(value);
  if (key == kCampusesSetting.file_key) return velk_core::campus::parse(value).ok();
  return true;
}

// A drop reason can come back together with a value. If cache_token is "a b" on one line and "ab"
// on a later one, the first fails on its space, so value is ab and dropped is "inutilisable".
FileValue file_setting(std::string_view text, const Setting& setting) {
  FileValue out;
  while (true) {
    const auto end = text.find('\n');
    // When no newline is left, end is npos and substr gives the rest of the text, so a last line
    // without a newline is still read.
    LineValue line = read_line(text.substr(0, end), setting.file_key);
    if (line.value && !usable_value(setting, *line.value)) {
      line.value.reset();
      line.dropped = "inutilisable";
    }
    if (line.value) {
      out.value = std::move(line.value);
      return out;
    }
    // The first reason is kept, even if later lines are dropped for another one. It points at a
    // string literal, so it outlives the text.
    if (!line.dropped.empty() && out.dropped.empty()) out.dropped = line.dropped;
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

namespace {

// The environment's value, trimmed, when set, valid Unicode and not blank.
std::optional<std::string> env_value(const context::config::EnvLookup& env, const Setting& setting) {
  auto from_env = context::config::read_setting(env, setting.env);
  if (!from_env) return std::nullopt;
  // A blank variable counts as unset, so the next source gets its turn.
  return non_empty(*from_env);
}

}  // namespace

// Unlike file_setting, this does not apply usable_value, so it can return a value that
// file_setting would skip.
std::optional<std::string> file_value(std::string_view text, std::string_view key) {
  while (true) {
    const auto end = text.find('\n');
    if (auto value = read_line(text.substr(0, end), key).value) return value;
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> resolve_value(const context::config::EnvLookup& env, const std::optional<std::string>& file_text,
                                         const Setting& setting) {
  if (auto from_env = env_value(env, setting)) return from_env;
  if (file_text) {
    if (auto value = file_setting(*file_text, setting).value) return value;
  }
  return non_empty(setting.builtin);
}

// Sources are offered to take in order of priority, and the lines about them are gathered on the
// way. With only the address in the environment and both halves in the file, lone reports the
// address and the file's pair is chosen whole.
PairChoice choose_pair(const context::config::EnvLookup& env, const std::optional<std::string>& file_text,
                       const Setting& address, const Setting& token) {
  PairChoice out;
  auto take = [&out](std::optional<std::string> a, std::optional<std::string> t) {
    // The first complete pair stays: once out.pair is set, later sources are offered without
    // effect.
    if (out.pair || !a || !t) return;
    out.pair = std::pair{std::move(*a), std::move(*t)};
  };
  // A source that gives one half only is passed over whole, said once: its
  // half would otherwise go with the other source's partner.
  auto lone = [&out](std::string_view where, std::string_view given, std::string_view missing) {
    out.said.push_back("velk: " + std::string(where) + std::string(given) + " ignorée sans " + std::string(missing));
  };

  auto env_address = env_value(env, address);
  auto env_token = env_value(env, token);
  if (env_address.has_value() != env_token.has_value())
    lone("", env_address ? address.env : token.env, env_address ? token.env : address.env);
  take(std::move(env_address), std::move(env_token));

  if (file_text) {
    FileValue a = file_setting(*file_text, address);
    FileValue t = file_setting(*file_text, token);
    const std::string where = std::string(kSettingsFile) + ": ";
    // A dropped value takes its partner with it, in the same line.
    auto dropped = [&](const Setting& setting, const FileValue& own, const Setting& partner, const FileValue& other) {
      if (own.dropped.empty()) return;
      std::string line = "velk: " + where + "valeur de " + std::string(setting.file_key) + " ignorée (" +
                         std::string(own.dropped) + ")";
      // A key with a later usable line still has its value, so its partner is not lost on its
      // account and is not mentioned.
      if (!own.value && other.value) line += ", " + std::string(partner.file_key) + " ignorée avec elle";
      out.said.push_back(std::move(line));
    };
    dropped(address, a, token, t);
    dropped(token, t, address, a);
    if (a.value.has_value() != t.value.has_value()) {
      // The half without a value is the one looked at. If it was dropped, the line built above
      // already names both keys, and lone would say the same thing twice.
      const bool partner_dropped = !(a.value ? t : a).dropped.empty();
      if (!partner_dropped)
        lone(where, a.value ? address.file_key : token.file_key, a.value ? token.file_key : address.file_key);
    }
    take(std::move(a.value), std::move(t.value));
  }

  take(non_empty(address.builtin), non_empty(token.builtin));
  return out;
}

std::optional<std::pair<std::string, std::string>> resolve_pair(const context::config::EnvLookup& env,
                                                                const std::optional<std::string>& file_text,
                                                                const Setting& address, const Setting& token) {
  return choose_pair(env, file_text, address, token).pair;
}

CachePairs builtin_settings() {
  // The initialisers are positional and must follow the field order of CachePairs, address before
  // token for each service.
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

Resolved resolve_settings(const context::config::EnvLookup& env, const std::optional<std::string>& file_text,
                          const CachePairs& settings) {
  Resolved out;
  auto add = [&](const Setting& address, const Setting& token) {
    PairChoice choice = choose_pair(env, file_text, address, token);
    for (auto& line : choice.said) out.dropped.push_back(std::move(line));
    if (!choice.pair) {
      // Neither half reaches the configuration, not even the environment's.
      out.unset.emplace_back(address.env);
      out.unset.emplace_back(token.env);
      return;
    }
    out.vars.emplace_back(std::string(address.env), std::move(choice.pair->first));
    out.vars.emplace_back(std::string(token.env), std::move(choice.pair->second));
  };
  add(settings.cache_url, settings.cache_token);
  add(settings.engine_url, settings.engine_token);
  if (file_text) {
    // Read once more for its drop reason, which resolve_campuses does not return. The line is said
    // even when the environment supplies the table.
    const FileValue found = file_setting(*file_text, kCampusesSetting);
    if (!found.dropped.empty())
      out.dropped.push_back("velk: " + std::string(kSettingsFile) + ": valeur de " +
                            std::string(kCampusesSetting.file_key) + " ignorée (" + std::string(found.dropped) + ")");
  }
  // Without a value, the campus variable is left as it is: only the variables of a pair go into
  // unset.
  if (auto campuses = resolve_campuses(env, file_text)) out.vars.push_back(std::move(*campuses));
  return out;
}

void apply_cache_config(const std::filesystem::path& config_dir) { apply_cache_config(config_dir, builtin_settings()); }

void apply_cache_config(const std::filesystem::path& config_dir, const CachePairs& settings) {
  const auto file_text = read_settings_file(config_dir);
  const Resolved resolved = resolve_settings(context::config::process_env(), file_text, settings);
  for (const auto& line : resolved.dropped) std::fprintf(stderr, "%s\n", line.c_str());
  for (const auto& name : resolved.unset) ::unsetenv(name.c_str());
  for (const auto& [name, value] : resolved.vars) {
    // The last argument replaces a value already there. If the environment held only
    // VELK_CACHE_TOKEN and the file gave both halves, the file's token must take its place, or the
    // file's address would go with the wrong token. A failure ends the program with status 1,
    // before the remaining variables are set.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
      std::fprintf(stderr, "invalid value for environment variable %s\n", name.c_str());
      std::exit(1);
    }
  }
}

}  // namespace velk::desktop
