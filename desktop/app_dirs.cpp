/*
 * Works out the user's data and settings directories from the environment it is handed, and a
 * bundle's resources from the executable's path. Both user directories go through `user_dir`, and
 * nothing is created here.
 */
#include "desktop/app_dirs.hpp"

namespace velk::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_setting(const context::config::EnvLookup& env, std::string_view name) {
  auto value = context::config::read_setting(env, name);
  // An empty value counts as unset.
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;  // relative XDG paths are to be ignored
  return path;
}

std::optional<fs::path> user_dir(const context::config::EnvLookup& env, std::string_view xdg, const fs::path& under_home,
                                 std::string_view app_id) {
  // A relative XDG value is treated as missing, so HOME is tried next.
  if (auto base = absolute_setting(env, xdg)) return *base / app_id;
  if (auto home = absolute_setting(env, "HOME")) return *home / under_home / app_id;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> data_dir(const context::config::EnvLookup& env, std::string_view app_id) {
  return user_dir(env, "XDG_DATA_HOME", fs::path(".local") / "share", app_id);
}

std::optional<fs::path> config_dir(const context::config::EnvLookup& env, std::string_view app_id) {
  return user_dir(env, "XDG_CONFIG_HOME", ".config", app_id);
}

std::optional<fs::path> bundle_resources(const fs::path& executable) {
  // "/opt/app/bin/velk" gives "/opt/app/Resources".
  const fs::path resources = executable.parent_path().parent_path() / "Resources";
  std::error_code ec;
  // With `ec`, a missing or unreadable path gives false instead of an exception.
  if (!fs::is_directory(resources / "static", ec)) return std::nullopt;
  return resources;
}

}  // namespace velk::desktop
