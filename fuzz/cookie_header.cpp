// The Cookie header of requests to us: the session id and the cookie map
// read from any header text.
#include "fuzz/check.hpp"
#include "src/context/request_helpers.hpp"
#include "src/session/pass_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(velk::fuzz::text_of(data, size));
  for (const auto& [name, value] : velk::session::parse_cookie_header(header)) {
    VELK_FUZZ_CHECK(name.find(';') == std::string::npos && value.find(';') == std::string::npos);
  }
  const auto id = velk::context::get_session_id(velk::web::Headers{{"Cookie", header}});
  if (id) {
    VELK_FUZZ_CHECK(id->find(';') == std::string::npos);
    VELK_FUZZ_CHECK(velk::web::is_header_text(*id));
  }
  return 0;
}
