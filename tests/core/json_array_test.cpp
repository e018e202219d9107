/*
 * Checks values that JSON holds as arrays with one item per member: pairs, tuples, and a record
 * whose codec is chosen by specialisation. One test compares the written text and reads a list of
 * records back; the other gives texts of the wrong shape, length or type and expects an error.
 */
#include "core/json_array.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace velk_core;

struct Slice {
  std::string label;
  double hours = 0;
  std::vector<std::string> types;
  static constexpr std::string_view json_name = "Slice";
  static constexpr auto json_fields() {
    using json::field;
    // This order is the order of the array's items, so moving a field changes the text.
    return std::tuple{field("label", &Slice::label), field("hours", &Slice::hours), field("types", &Slice::types)};
  }
  friend bool operator==(const Slice&, const Slice&) = default;
};

}  // namespace

// Must stand outside the unnamed namespace and before the first use of Slice's codec.
template <>
struct velk_core::json::Codec<Slice> : velk_core::json::FieldArrayCodec<Slice> {};

namespace {

TEST(JsonArrays, PairsTuplesAndArrayRecordsWriteTheirItemsInOrder) {
  EXPECT_EQ(json::to_string(std::pair<std::string, double>{"a\"b\\\n", 1.5}), R"(["a\"b\\\n",1.5])");
  EXPECT_EQ(json::to_string(std::tuple<int, bool, std::string>{3, false, "é"}), R"([3,false,"é"])");
  const Slice slice{"TD\t1", 2.0, {"x", "</script>"}};
  EXPECT_EQ(json::to_string(slice), R"(["TD\t1",2.0,["x","</script>"]])");
  // The two ways of writing, to a tree and to text, must agree.
  EXPECT_EQ(json::to_value(slice), json::Value::parse(json::to_string(slice)));
  EXPECT_EQ(json::to_string(std::vector<Slice>{}), "[]");

  const auto back = json::from_string<std::vector<Slice>>(json::to_string(std::vector<Slice>{slice, {}}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<Slice>{slice, {}}));
}

TEST(JsonArrays, ReadingWantsAnArrayOfExactlyThatLength) {
  using Pair = std::pair<std::string, int>;
  const std::vector<std::pair<std::string, bool>> pairs = {
      {R"(["a",1])", true}, {R"(["a"])", false}, {R"(["a",1,2])", false},
      {R"({"first":"a","second":1})", false}, {R"([1,"a"])", false}, {R"(null)", false},
  };
  for (const auto& [text, ok] : pairs) EXPECT_EQ(json::from_string<Pair>(text).ok(), ok) << text;

  EXPECT_FALSE(json::from_string<Slice>(R"(["a",1.0])").ok());
  EXPECT_FALSE(json::from_string<Slice>(R"({"label":"a","hours":1.0,"types":[]})").ok());
  // The length is right but hours is a text; the message has to name the type wanted.
  const auto wrong = json::from_string<Slice>(R"(["a","1",[]])");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message.find("f64"), std::string::npos) << wrong.error().message;
}

}  // namespace
