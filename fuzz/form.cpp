// Urlencoded forms: any body decodes to pairs that encode and decode back to
// themselves, and reads as a record of every field type a form can fill, or
// is refused.
#include <optional>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "core/percent.hpp"
#include "src/http/client.hpp"
#include "src/web/extract.hpp"

namespace {

struct EveryType {
  std::string text;
  std::optional<std::string> maybe;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  double weight = 0.0;
  bool flag = false;

  static constexpr std::string_view json_name = "EveryType";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("text", &EveryType::text),         field("maybe", &EveryType::maybe),
                      field("count", &EveryType::count).or_default(), field("offset", &EveryType::offset).or_default(),
                      field("weight", &EveryType::weight).or_default(), field("flag", &EveryType::flag).or_default()};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::web::Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::string(velk::fuzz::text_of(data, size));
  auto pairs = velk::web::extract::form_pairs(request);
  VELK_FUZZ_CHECK(pairs.ok());
  VELK_FUZZ_CHECK(velk_core::percent::form_decode(velk_core::percent::form_encode(*pairs)) == *pairs);
  (void)velk::web::extract::form<EveryType>(request);
  return 0;
}
