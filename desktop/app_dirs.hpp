// The application's own directories and the bundle layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/context/config.hpp"

namespace velk::desktop {

// $XDG_DATA_HOME/<app id>, else ~/.local/share/<app id>: the sealed session
// file, the web view's cookies and, without a keyring, the sealing key.
// None when neither an absolute XDG_DATA_HOME nor an absolute HOME is set.
std::optional<std::filesystem::path> data_dir(const context::config::EnvLookup& env, std::string_view app_id);
// $XDG_CONFIG_HOME/<app id>, else ~/.config/<app id>: "velk.toml".
std::optional<std::filesystem::path> config_dir(const context::config::EnvLookup& env, std::string_view app_id);

// For an executable inside an application bundle (two levels above it a
// "Resources" directory holding "static"), that "Resources" directory.
std::optional<std::filesystem::path> bundle_resources(const std::filesystem::path& executable);

}  // namespace velk::desktop
