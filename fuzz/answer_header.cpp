// Header lines of an outside server's answer, as curl hands them to the
// engine one by one (each with its line end): every header kept has a name
// without a colon and a value without surrounding blanks, and a
// status line forgets the headers of the interim answer before it.
#include <string>

#include "core/ascii.hpp"
#include "fuzz/check.hpp"
#include "src/http/engine.hpp"

namespace http = velk::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = velk::fuzz::text_of(data, size);
  http::HopAnswer answer;
  std::size_t since_status = 0;  // header lines since the last status line
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    const std::size_t before = answer.headers.size();
    http::take_header_line(answer, line);
    if (line.starts_with("HTTP/")) {
      VELK_FUZZ_CHECK(answer.headers.empty());
      since_status = 0;
      continue;
    }
    ++since_status;
    VELK_FUZZ_CHECK(answer.headers.size() <= before + 1);
    VELK_FUZZ_CHECK(answer.headers.size() <= since_status);
  }
  for (const auto& [name, value] : answer.headers) {
    VELK_FUZZ_CHECK(name.find(':') == std::string::npos);
    VELK_FUZZ_CHECK(velk_core::ascii::trim_blanks(value).size() == value.size());
  }
  return 0;
}
