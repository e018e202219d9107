// The catalogue as the credits lookup reads it: a unit sheet gives its
// credits (none, or a number from 0 to 30), and a search result page gives
// the element id of a unit (its code on the input's first line), which
// stays one query value of the sheet's address.
#include <cmath>
#include <string>

#include <boost/url/parse.hpp>

#include "fuzz/check.hpp"
#include "src/modules/fpc.hpp"
#include "src/modules/grades.hpp"

namespace grades = velk::modules::grades;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velk::fuzz::text_of(data, size);
  if (const auto credits = grades::parse_ects_from_fiche(input)) {
    VELK_FUZZ_CHECK(std::isfinite(*credits) && *credits >= 0 && *credits <= 30);
  }
  const auto [code, page] = velk::fuzz::head_and_body(input);
  const auto element = grades::extract_element_id_from_search(page, code);
  if (!element) return 0;
  VELK_FUZZ_CHECK(element->find('\'') == std::string::npos);
  const std::string address = velk::modules::fpc::fiche_url("https://pass.example", *element);
  const auto parsed = boost::urls::parse_absolute_uri(address);
  VELK_FUZZ_CHECK(parsed.has_value());
  VELK_FUZZ_CHECK(parsed->encoded_host() == "pass.example" && !parsed->has_fragment());
  const auto params = parsed->params();
  const auto id = params.find("intIdElement");
  VELK_FUZZ_CHECK(id != params.end() && (*id).value == *element);
  VELK_FUZZ_CHECK(params.count("intIdElement") == 1 && params.count("strMode") == 1);
  return 0;
}
