// The school hub's JSON answers: any sign-in answer gives a token without
// white space (a line break could end the header it is sent in) or none, and
// any results answer gives units with a code, finite credits, and no exam
// pseudo-unit, or an error.
#include <cmath>

#include "core/hub.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace hub = velk_core::hub;

namespace {

bool has_ascii_white_space(std::string_view text) {
  return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = velk::fuzz::text_of(data, size);
  if (const auto token = hub::parse_login_token(body)) {
    VELK_FUZZ_CHECK(!token->empty());
    VELK_FUZZ_CHECK(!has_ascii_white_space(*token));
  }
  const auto units = hub::parse_ue_results(body);
  if (!units) {
    (void)hub::debug_string(units.error());
    return 0;
  }
  for (const auto& unit : *units) {
    VELK_FUZZ_CHECK(!unit.code.empty() && !unit.full_code.empty());
    VELK_FUZZ_CHECK(!unit.full_code.starts_with("EVE-"));
    VELK_FUZZ_CHECK(std::isfinite(unit.ects));
  }
  for (const auto& [code, ects] : hub::ects_by_code(*units)) {
    VELK_FUZZ_CHECK(!code.empty() && std::isfinite(ects));
  }
  (void)velk_core::json::to_string(*units);
  return 0;
}
