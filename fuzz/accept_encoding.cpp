// A request's Accept-Encoding, one value a line: any text chooses one of our
// codings, only one the client named (by its name or by "*"), and a HEAD
// request is always answered in identity.
#include "core/ascii.hpp"
#include "fuzz/check.hpp"
#include "src/web/coding.hpp"

namespace coding = velk::web::coding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velk::fuzz::text_of(data, size);
  const coding::Coding chosen = coding::choose(input);
  if (chosen != coding::Coding::Identity) {
    const std::string lowered = velk_core::ascii::to_lower(input);
    VELK_FUZZ_CHECK(lowered.find(coding::name(chosen)) != std::string::npos || lowered.find('*') != std::string::npos);
  }
  // Each request is new: the negotiated coding is kept on the request it was
  // read for, so one request asked again answers what it first answered.
  const auto request_of = [input](const char* method) {
    velk::web::Request request;
    request.method = method;
    for (std::string_view rest = input; !rest.empty();) {
      const auto [line, after] = velk::fuzz::head_and_body(rest);
      request.headers.emplace_back("Accept-Encoding", std::string(line));
      if (line.size() == rest.size()) break;
      rest = after;
    }
    return request;
  };
  velk::web::Request get = request_of("GET");
  const coding::Coding for_get = coding::negotiate(get);
  VELK_FUZZ_CHECK(coding::negotiate(get) == for_get);
  if (input.find('\n') == std::string_view::npos) VELK_FUZZ_CHECK(for_get == chosen);
  velk::web::Request head = request_of("HEAD");
  VELK_FUZZ_CHECK(coding::negotiate(head) == coding::Coding::Identity);
  return 0;
}
