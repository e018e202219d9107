// The desktop settings file "velk.toml" and the variables it fills before the
// configuration is read: the four remote-cache and sheet-engine ones and the
// campus table. The campus table comes from the environment, else the file;
// an address and its token come together from one of the environment, the
// file or the values the program was built with, never half from one and
// half from another (a token would go to an address it is not meant for).
// A value of the file that cannot be used is dropped with one line on
// standard error naming its key, and its partner with it: no content of the
// file stops the program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/context/config.hpp"

namespace velk::desktop {

inline constexpr std::string_view kSettingsFile = "velk.toml";
// Four short lines; anything much larger is not this file.
inline constexpr std::size_t kSettingsFileMaxBytes = 64 * 1024;

// One setting: its variable, its key in the file and its built-in value.
struct Setting {
  std::string_view env;
  std::string_view file_key;
  std::string_view builtin;
};

// The value of `key` in the settings text: the first line whose text before
// its first '=' is exactly `key` once trimmed, and whose value part starts
// with '"'; the value runs to the next '"' and is trimmed. Lines that fail a
// test (a value holding a zero byte among them) are skipped, so a later good
// line still counts. None when no line gives a non-empty value.
std::optional<std::string> file_value(std::string_view text, std::string_view key);

// Whether a file value can be used for `setting`: the two addresses are
// https addresses (visible ASCII, a host, no user part), the two tokens
// visible ASCII, the campus table a table the configuration reads.
bool usable_value(const Setting& setting, std::string_view value);

// The first usable value the file gives `setting` (as `file_value` reads
// lines, a line whose value cannot be used being skipped like a malformed
// one), and why a value was dropped, if one was.
struct FileValue {
  std::optional<std::string> value;
  std::string_view dropped;  // "caractère nul", "inutilisable", or empty
};
FileValue file_setting(std::string_view text, const Setting& setting);

// One value on its own (the campus table): the trimmed environment value
// when not blank (and valid UTF-8), else the file's first usable one, else
// the trimmed built-in; none when all are empty.
std::optional<std::string> resolve_value(const context::config::EnvLookup& env, const std::optional<std::string>& file_text,
                                         const Setting& setting);

// An address and its token from the first source that gives both: the
// environment (trimmed, not blank), else the file (its first usable value
// of each key), else the built-in values; none when no source gives both.
// A source that gives one half, or whose half is dropped as unusable, is
// passed over whole; what was passed over is said in `said`, one line each.
struct PairChoice {
  std::optional<std::pair<std::string, std::string>> pair;
  std::vector<std::string> said;
};
PairChoice choose_pair(const context::config::EnvLookup& env, const std::optional<std::string>& file_text,
                       const Setting& address, const Setting& token);
std::optional<std::pair<std::string, std::string>> resolve_pair(const context::config::EnvLookup& env,
                                                                const std::optional<std::string>& file_text,
                                                                const Setting& address, const Setting& token);

// The remote shared cache's pair, then the sheet engine's, with the values
// this program was built with.
struct CachePairs {
  Setting cache_url, cache_token, engine_url, engine_token;
};
CachePairs builtin_settings();

// The variables to set, in order (VELK_CACHE_API_URL, VELK_CACHE_TOKEN,
// SHEET_ENGINE_URL, SHEET_ENGINE_TOKEN), for each pair that resolved.
std::vector<std::pair<std::string, std::string>> resolve_cache_config(const context::config::EnvLookup& env,
                                                                      const std::optional<std::string>& file_text,
                                                                      const CachePairs& settings);

// The campus table, "campuses" in the file: one line whose value holds the
// rows in the form of VELK_CAMPUSES. Nothing is built in: an unset table is
// the configuration's default.
inline constexpr Setting kCampusesSetting{"VELK_CAMPUSES", "campuses", ""};

// {"VELK_CAMPUSES", value} from the environment, else the file; none when
// neither gives one.
std::optional<std::pair<std::string, std::string>> resolve_campuses(const context::config::EnvLookup& env,
                                                                    const std::optional<std::string>& file_text);

// The file's text; none when missing, unreadable, not a regular file, over
// its cap or not valid UTF-8.
std::optional<std::string> read_settings_file(const std::filesystem::path& config_dir);

// Every variable to set, in order (the pairs, then the campus table), the
// variables of a pair that resolved to nothing, to unset (so that a half
// the environment gave does not reach the configuration), and one line for
// each value dropped or passed over.
struct Resolved {
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::string> unset;
  std::vector<std::string> dropped;
};
Resolved resolve_settings(const context::config::EnvLookup& env, const std::optional<std::string>& file_text,
                          const CachePairs& settings);

// Reads "velk.toml" in `config_dir` and sets the resolved variables in the
// process environment. Runs before any other thread exists (setenv is not
// thread-safe). A file value that cannot be used (one holding a zero byte
// among them) is dropped with one line on standard error, as a malformed
// line is skipped, and the start goes on. The variables of a pair that
// resolved to nothing are unset.
void apply_cache_config(const std::filesystem::path& config_dir);
// The same with other built-in values than this program's.
void apply_cache_config(const std::filesystem::path& config_dir, const CachePairs& settings);

}  // namespace velk::desktop
