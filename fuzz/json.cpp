// The strict JSON reader: never crashes, and what it accepts the exact writer
// writes back as a text the reader accepts again and writes identically.
// A record read straight from the parser's events is the one the document
// path reads, and every text reads to the same value or the same error
// both ways.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace json = velk_core::json;

namespace {

struct Item {
  std::string name;
  std::optional<std::int32_t> count;
  std::vector<double> marks;
  static constexpr std::string_view json_name = "Item";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("name", &Item::name), field("count", &Item::count),
                      field("marks", &Item::marks).or_default()};
  }
};

struct Sample {
  std::uint8_t small = 0;
  std::string text;
  std::optional<Item> item;
  std::vector<Item> items;
  std::map<std::string, bool> flags;
  float ratio = 1;
  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("small", &Sample::small), field("text", &Sample::text),   field("item", &Sample::item),
                      field("items", &Sample::items), field("flags", &Sample::flags).or_default(),
                      field("ratio", &Sample::ratio).or_default()};
  }
};

void check_record_paths(std::string_view text, const velk_core::Result<json::Value, json::Error>& doc) {
  velk_core::Result<Sample, json::Error> reference = velk_core::err(json::Error{});
  if (doc) {
    reference = json::from_value<Sample>(*doc);
  } else {
    reference = velk_core::err(doc.error());
  }
  Sample filled{};
  if (json::events::fill(text, filled)) {
    VELK_FUZZ_CHECK(reference.ok());
    VELK_FUZZ_CHECK(json::to_string(filled) == json::to_string(*reference));
  }
  const auto read = json::from_string<Sample>(text);
  VELK_FUZZ_CHECK(read.ok() == reference.ok());
  if (read) {
    VELK_FUZZ_CHECK(json::to_string(*read) == json::to_string(*reference));
  } else {
    VELK_FUZZ_CHECK(read.error().message == reference.error().message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  const auto first = json::parse(text);
  check_record_paths(text, first);
  if (!first) return 0;
  const std::string written = json::dump(*first);
  const auto again = json::parse(written);
  VELK_FUZZ_CHECK(again.ok());
  VELK_FUZZ_CHECK(json::dump(*again) == written);
  return 0;
}
