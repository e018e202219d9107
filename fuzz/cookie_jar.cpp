// The outgoing requests' cookie jar: the first line is the address a
// response came from, every later line one Set-Cookie header of it. Whatever
// the jar keeps, the Cookie header it sends back holds no line break or NUL
// (nothing a server sends can add a header to our requests), and no cookie
// holds a control character.
#include <algorithm>

#include "fuzz/check.hpp"
#include "src/http/cookies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [url, rest] = velk::fuzz::head_and_body(velk::fuzz::text_of(data, size));
  velk::http::CookieJar jar;
  while (!rest.empty()) {
    auto [line, next] = velk::fuzz::head_and_body(rest);
    jar.store(url, line);
    rest = next;
  }
  for (const std::string_view target : {url, std::string_view("https://intranet.example.fr/dir/page")}) {
    const std::string header = jar.header_for(target);
    VELK_FUZZ_CHECK(header.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  auto control = [](char ch) { return (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f; };
  for (const auto& cookie : jar.all()) {
    VELK_FUZZ_CHECK(std::none_of(cookie.name.begin(), cookie.name.end(), control));
    VELK_FUZZ_CHECK(std::none_of(cookie.value.begin(), cookie.value.end(), control));
    VELK_FUZZ_CHECK(!cookie.path.empty() && cookie.path.front() == '/');
    VELK_FUZZ_CHECK(!cookie.domain.starts_with('.'));
  }
  return 0;
}
