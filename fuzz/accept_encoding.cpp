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
  velk::web::Request request;
  request.method = "GET";
  for (std::string_view rest = input; !rest.empty();) {
    const auto [line, after] = velk::fuzz::head_and_body(rest);
    request.headers.emplace_back("Accept-Encoding", std::string(line));
    if (line.size() == rest.size()) break;
    rest = after;
  }
  (void)coding::negotiate(request);
  request.method = "HEAD";
  VELK_FUZZ_CHECK(coding::negotiate(request) == coding::Coding::Identity);
  return 0;
}
