/*
 * Turns a suggested name into a path directly inside `dir`: the name is cleaned first, then
 * numbered while it is taken. The file itself is not created here.
 */
#include "desktop/downloads.hpp"

#include "core/unicode.hpp"

namespace velk::desktop {

namespace fs = std::filesystem;

std::string safe_file_name(std::string_view suggested) {
  // Both separators count, on any platform: "a\b/c.txt" gives "c.txt".
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string kept;
  for (char c : suggested) {
    // Where char is signed, bytes of accented letters would be negative and dropped as controls.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    kept.push_back(c);
  }
  // Blanks and dots alike until neither leads: ". .profile" is no hidden
  // file either.
  std::string_view name = velk_core::unicode::trim(kept);
  while (!name.empty() && name.front() == '.') {
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    name = velk_core::unicode::trim(name);
  }
  return name.empty() ? std::string("fichier") : std::string(name);
}

fs::path free_destination(const fs::path& dir, std::string_view suggested) {
  const fs::path name = safe_file_name(suggested);
  fs::path candidate = dir / name;
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar (1).gz".
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  std::error_code ec;
  for (int n = 1; fs::exists(candidate, ec) && n < 10'000; ++n)
    candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate;
}

}  // namespace velk::desktop
