// Where a file that the web view downloads is saved.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::desktop {

// A file name from the name the server suggests: its last path component,
// without control characters, surrounding blanks or leading dots (no hidden
// file, no way out of the directory); "fichier" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// `dir` / the safe name, or "name (1).ext", "name (2).ext", ... when taken.
std::filesystem::path free_destination(const std::filesystem::path& dir, std::string_view suggested);

}  // namespace velk::desktop
