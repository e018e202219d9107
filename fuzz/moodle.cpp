// Moodle's answers. As a page or a launch address, any text gives a token or
// none, and a token wrapped the way Moodle wraps it (base64 of
// "signature:::token:::key": the standard alphabet padded or not, or the
// URL-safe one padded) reads back whole. As a web-service answer, any JSON gives course files with a name
// and an address, distinct folder names and the student's names.
#include <sodium.h>

#include <algorithm>
#include <string>

#include "core/emargement/contents.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"
#include "src/modules/moodle.hpp"

namespace moodle = velk::modules::moodle;
namespace json = velk_core::json;

namespace {

std::string base64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void check_wrapped_token(std::string_view token) {
  if (token.empty() || token.find(':') != std::string_view::npos || !velk_core::unicode::is_valid_utf8(token)) return;
  const std::string launch = "sig:::" + std::string(token) + ":::key";
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                      sodium_base64_VARIANT_URLSAFE}) {
    const std::string wrapped = base64(launch, variant);
    VELK_FUZZ_CHECK(moodle::decode_moodle_token(wrapped) == token);
    VELK_FUZZ_CHECK(moodle::extract_token_from_launch_js("location='moodlemobile://token=" + wrapped + "';") == token);
  }
}

void check_contents(const json::Value& answer) {
  const auto files = velk_core::emargement::contents::parse_course_contents(answer);
  for (const auto& file : files) VELK_FUZZ_CHECK(!file.filename.empty() && !file.fileurl.empty());
  auto folders = velk_core::emargement::contents::folder_names(files);
  for (const auto& folder : folders) VELK_FUZZ_CHECK(!folder.empty());
  std::sort(folders.begin(), folders.end());
  VELK_FUZZ_CHECK(std::adjacent_find(folders.begin(), folders.end()) == folders.end());
  (void)velk_core::emargement::full_name_from_site_info(answer);
  if (const auto last = velk_core::emargement::last_name_from_site_info(answer)) VELK_FUZZ_CHECK(!last->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  (void)moodle::decode_moodle_token(text);
  (void)moodle::extract_token_from_body(text);
  (void)moodle::extract_token_from_launch_js(text);
  check_wrapped_token(text.substr(0, 64));
  if (const auto answer = json::parse(text)) check_contents(*answer);
  return 0;
}
