// The file name a server suggests for a download, made the name of a file in
// the download folder: a single path component that is neither hidden nor a
// way up, without control characters or surrounding blanks, and never
// empty.
#include <algorithm>
#include <filesystem>
#include <string>

#include "core/unicode.hpp"
#include "desktop/downloads.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view suggested = velk::fuzz::text_of(data, size);
  const std::string name = velk::desktop::safe_file_name(suggested);
  VELK_FUZZ_CHECK(!name.empty());
  VELK_FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
  VELK_FUZZ_CHECK(name.front() != '.');
  VELK_FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  }));
  VELK_FUZZ_CHECK(velk_core::unicode::trim(name).size() == name.size());
  const std::filesystem::path folder = "/downloads";
  const std::filesystem::path file = folder / name;
  VELK_FUZZ_CHECK(file.parent_path() == folder && file.filename() == name);
  return 0;
}
