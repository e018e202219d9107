/*
 * Checks the JSON layer in both directions and the value container between them: records are
 * written to exact text, text is read back into records or values, and objects are edited in code.
 * Point, Event and Kind are local types whose field lists and text table drive both reading and
 * writing. Reading returns either a value or an error, so tests assert which one they hold before
 * they dereference it. wide_object supplies inputs with many keys, and no test leaves state behind
 * for another.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace velk_core;

struct Point {
  double x = 0;
  double y = 0;
  // This initializer is the fallback for a missing p: the array [1,2] reads as x 1, y 2, p 0.5,
  // not p 0.
  double p = 0.5;
  static constexpr std::string_view json_name = "Point";
  // The order here sets both the order of written keys and the positions of the array form, so
  // [3,4,0.9] fills x, y and p. Reordering the entries changes both.
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("x", &Point::x), field("y", &Point::y), field("p", &Point::p).or_default()};
  }
};

enum class Kind { Cours, Td };

}  // namespace

// A specialization has to sit in a namespace that encloses velk_core::json, so the unnamed
// namespace is closed before it and reopened after it.
template <>
struct velk_core::json::EnumText<Kind> {
  // Serves both directions: Kind::Td is written as "td", and a text not listed, such as "tp", is
  // refused with an error that lists these texts in this order.
  static constexpr std::pair<Kind, std::string_view> items[] = {{Kind::Cours, "cours"}, {Kind::Td, "td"}};
};

namespace {

struct Event {
  std::string code;
  std::uint32_t week = 0;
  std::optional<std::string> room;
  std::vector<Point> trace;
  Kind kind = Kind::Cours;
  std::optional<std::string> note;
  static constexpr std::string_view json_name = "Event";
  static constexpr auto json_fields() {
    using json::field;
    // The two optional fields differ when empty: room is written as null, while note loses its key
    // altogether through skip_if.
    return std::tuple{field("code", &Event::code), field("week", &Event::week), field("room", &Event::room),
                      field("trace", &Event::trace), field("kind", &Event::kind),
                      field("note", &Event::note).skip_if(&json::is_none<std::optional<std::string>>)};
  }
};

TEST(JsonNumbers, ShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // Pins where plain digits give way to an exponent: 1e15 is still written out and 1e16 is not,
  // 0.00001 is written out and 1e-6 is not. Whole values keep ".0", which the reader needs to tell
  // a float from an integer, and negative zero keeps its sign. 0.30000000000000004 needs all 17
  // digits to read back as the same double.
  const Case cases[] = {
      {3.0, "3.0"},        {48.0, "48.0"},     {12.0, "12.0"},   {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},  {0.1, "0.1"},       {-2.5, "-2.5"},   {0.0, "0.0"},
      {-0.0, "-0.0"},      {1e15, "1000000000000000.0"},         {1e-5, "0.00001"},
      {1e-6, "1e-6"},      {123456.789, "123456.789"},           {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, because write_double appends to what is already there.
    std::string out;
    json::write_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
  std::string out;
  // JSON has no text for NaN or infinity, so each becomes null. Both calls append to one string,
  // hence "nullnull".
  json::write_double(out, std::numeric_limits<double>::quiet_NaN());
  json::write_double(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "nullnull");
}

TEST(JsonRecords, WritesKeysInDeclarationOrderWithNulls) {
  Event e{"MATH-101", 3, std::nullopt, {{1.0, 2.5, 0.5}}, Kind::Td, std::nullopt};
  EXPECT_EQ(json::to_string(e),
            R"({"code":"MATH-101","week":3,"room":null,"trace":[{"x":1.0,"y":2.5,"p":0.5}],"kind":"td"})");
  // With a value set, note appears as the last key, and the NaN inside the nested Point turns into
  // null without disturbing its neighbours.
  e.note = "ok";
  e.trace[0].x = std::nan("");
  EXPECT_EQ(json::to_string(e),
            R"({"code":"MATH-101","week":3,"room":null,"trace":[{"x":null,"y":2.5,"p":0.5}],"kind":"td","note":"ok"})");
  // The value form keeps the same order and the same number text.
  EXPECT_EQ(json::dump(json::to_value(e)), json::to_string(e));
}

TEST(JsonRecords, ReadsAnyKeyOrderAndSkipsUnknownKeys) {
  // Covers several liberties at once: keys out of field order, points given as arrays, integers
  // read into double fields, and an unknown key whose nested value is skipped whole.
  auto e = json::from_string<Event>(
      R"({"kind":"cours","trace":[[1,2],[3,4,0.9]],"extra":{"a":[1]},"week":7,"code":"X","room":"B12"})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->code, "X");
  EXPECT_EQ(e->week, 7u);
  EXPECT_EQ(e->room, "B12");
  ASSERT_EQ(e->trace.size(), 2u);
  EXPECT_EQ(e->trace[0].p, 0.5);  // defaulted when the array form leaves it out
  EXPECT_EQ(e->trace[1].p, 0.9);
  EXPECT_FALSE(e->note);
}

TEST(JsonRecords, RefusesBadDocumentsNamingTheProblem) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each document breaks one rule, and the exact message is expected. For week, -1 is an integer
  // outside the range and gives "invalid value", while 2.0 is refused as "invalid type" although
  // it is whole. Duplicates and wrong types inside a nested Point are reported just like those at
  // the top level.
  const Case cases[] = {
      {R"({"code":"X","week":1,"trace":[],"kind":"td","code":"Y"})", "duplicate field `code`"},
      {R"({"code":"X","trace":[],"kind":"td"})", "missing field `week`"},
      {R"({"code":"X","week":1,"trace":[{"x":1,"x":2,"y":3}],"kind":"td"})", "duplicate field `x`"},
      {R"({"code":"X","week":-1,"trace":[],"kind":"td"})", "invalid value: integer `-1`, expected u32"},
      {R"({"code":"X","week":2.0,"trace":[],"kind":"td"})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"code":7,"week":1,"trace":[],"kind":"td"})", "invalid type: integer `7`, expected a string"},
      {R"({"code":"X","week":1,"trace":["a"],"kind":"td"})", "invalid type: string \"a\", expected struct Point"},
      {R"({"code":"X","week":1,"trace":[],"kind":"tp"})", "unknown variant `tp`, expected one of `cours`, `td`"},
      {R"({"code":"X","week":1,"trace":[[1]],"kind":"td"})", "invalid length 1, expected struct Point with 3 elements"},
  };
  for (const auto& c : cases) {
    auto e = json::from_string<Event>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message, c.message) << c.text;
  }
  // Text after a complete value makes the whole document fail, even though the object before it is
  // valid.
  auto garbage = json::parse(R"({"a":1} x)");
  EXPECT_FALSE(garbage);
}

TEST(JsonObjects, BuiltOnTheSpotSortKeysAtEveryLevel) {
  json::Object o;
  o["zeta"] = 1;
  // The nested list of pairs becomes an object rather than an array, and its keys are sorted as
  // well, so "a" comes out before "b". The letter é is written as is; the quote and newline are
  // escaped.
  o["alpha"] = {{"b", 2.0}, {"a", "é\"\n"}};
  EXPECT_EQ(json::dump(o), R"({"alpha":{"a":"é\"\n","b":2.0},"zeta":1})");
}

TEST(JsonStrings, EscapesControlCharacters) {
  std::string out;
  json::write_string(out, std::string("a\x01\x1f/\\\t", 6));
  EXPECT_EQ(out, R"("a\u0001\u001f/\\\t")");
}

TEST(JsonReader, RefusesNulBytesAndNestingPastTheLimit) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes. Built from a plain literal, the first text would
  // end at its NUL and become the valid document 123.
  for (const std::string& text : {"123\0garbage"s, "{\"a\":1}\0{\"a\":2}"s, "\0"s, "[1,\0 2]"s, "\"a\0\""s}) {
    auto doc = json::parse(text);
    ASSERT_FALSE(doc) << text.size();
    EXPECT_NE(doc.error().message.find("parse error at line 1"), std::string::npos) << doc.error().message;
  }
  auto late = json::parse("[1,\n 2]\0"s);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message.find("line 2, column 4"), std::string::npos) << late.error().message;

  // Wraps the number 1 in the given count of levels: depth 2 gives [[1]], or {"k":{"k":1}} with
  // objects.
  auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    // The limit is inclusive: kMaxDepth levels parse and one more fails, for arrays and objects
    // alike. The message spells out 512, so changing the constant means changing this text too.
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth, objects)));
    auto deep = json::parse(nested(json::kMaxDepth + 1, objects));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "parse error: nesting deeper than 512 levels");
  }
  // A long run of brackets is refused without building it.
  EXPECT_FALSE(json::parse(std::string(4'000'000, '[')));
}

// The value is built in code because the reader would refuse this depth. It is also destroyed at
// this depth when the test ends, so destruction is exercised along with dump.
TEST(JsonWriter, WritesValuesNestedDeeperThanTheStackAllows) {
  constexpr std::size_t kDepth = 300'000;
  json::Value v = 1;
  for (std::size_t i = 0; i < kDepth; ++i) {
    json::Value outer = i % 2 ? json::Value::array() : json::Value::object();
    // Even steps wrap in an object and odd steps in an array, so two steps give [{"k":1}]. Moving
    // the inner value avoids copying the whole chain at every level.
    if (i % 2) {
      outer.push_back(std::move(v));
    } else {
      outer["k"] = std::move(v);
    }
    v = std::move(outer);
  }
  // kDepth is even, so the last wrapper is an array and the text is 150,000 pairs of "[{" levels
  // around the 1.
  std::string expected;
  for (std::size_t i = 0; i < kDepth / 2; ++i) expected += "[{\"k\":";
  expected += "1";
  for (std::size_t i = 0; i < kDepth / 2; ++i) expected += "}]";
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 1,200,001
  // characters.
  EXPECT_TRUE(json::dump(v) == expected);
}

}  // namespace

namespace {

// An object of `keys` keys "k0", "k1"..., then `tail` (without its brace).
std::string wide_object(int keys, const std::string& tail = "") {
  std::string text = "{";
  // The comma goes before every key but the first, so a tail has to bring its own: two keys and
  // the tail ,"x":1 give {"k0":0,"k1":1,"x":1}.
  for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return text + tail + "}";
}

TEST(JsonReader, WideObjectsKeepDocumentOrderAndFindEveryKey) {
  for (int keys : {3, 15, 16, 17, 40, 2000}) {
    auto doc = json::parse(wide_object(keys));
    ASSERT_TRUE(doc) << keys;
    ASSERT_EQ(doc->size(), static_cast<std::size_t>(keys));
    int i = 0;
    // Document order differs from sorted order once k10 exists, since sorting would put it before
    // k2. The counter moves on only after both key and value are compared.
    for (const auto& [key, value] : doc->items()) {
      EXPECT_EQ(key, "k" + std::to_string(i));
      EXPECT_EQ(value, i++);
    }
    for (int k = 0; k < keys; ++k) EXPECT_EQ(doc->at("k" + std::to_string(k)), k) << keys;
    // The keys run from k0 to one below the count, so this name is the first one absent.
    EXPECT_FALSE(doc->contains("k" + std::to_string(keys)));
    EXPECT_EQ(json::dump(*doc), wide_object(keys)) << keys;
  }
}

TEST(JsonReader, RepeatedKeysOfWideObjectsAreNamedAsBefore) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {wide_object(15, ",\"k3\":0"), "duplicate field `k3`"},
      {wide_object(16, ",\"k0\":0"), "duplicate field `k0`"},
      {wide_object(500, ",\"k499\":0"), "duplicate field `k499`"},
      {wide_object(500, ",\"x\":1,\"x\":2"), "duplicate field `x`"},
      // The first repeat in document order is named, whatever the depth.
      {"{\"o\":" + wide_object(40, ",\"k7\":1") + ",\"o\":2}", "duplicate field `k7`"},
      {"[" + wide_object(30) + "," + wide_object(30) + "," + wide_object(30, ",\"k29\":1") + "]",
       "duplicate field `k29`"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    ASSERT_FALSE(doc) << c.message;
    EXPECT_EQ(doc.error().message, c.message);
  }
  // Sibling objects each start with no keys, even after a wide one.
  EXPECT_TRUE(json::parse("[" + wide_object(300) + "," + wide_object(300) + "]"));
}

// Syntax errors keep the library's own text, its "[json.exception...]"
// prefix left out, wherever they fall.
TEST(JsonReader, SyntaxErrorsKeepTheLibrarysText) {
  // One entry, {"a":1,"a":2 without its brace, has both a repeated key and a syntax error; the
  // syntax error is the one expected.
  for (const std::string text : {"", "{", "{\"a\":}", "{\"a\" 1}", "[1,2", "[1,]", "{\"a\":1,}", "tru",
                                 "\"\\x\"", "{\"a\":1} x", "[1]\n  ]", "{\"a\":1,\"a\":2", "01", "1e", "\"\x01\""}) {
    auto ours = json::parse(text);
    ASSERT_FALSE(ours) << text;
    std::string theirs;
    try {
      // The expected text comes from the library at run time. If it accepted the input, theirs
      // would stay empty and the prefix assertion below would fail.
      const auto parsed = nlohmann::ordered_json::parse(text);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      theirs = e.what();
    }
    ASSERT_TRUE(theirs.starts_with("[json.exception.parse_error.101] ")) << theirs;
    EXPECT_EQ(ours.error().message, theirs.substr(theirs.find("] ") + 2)) << text;
  }
}

// Objects changed in code keep their entries in the order each key was
// first set and find every key, through growth well past the size where
// lookups go through the key table, erasures back below it, copies and
// moves.
TEST(JsonValues, ObjectsChangedInCodeKeepOrderAndFindEveryKey) {
  using Model = std::vector<std::pair<std::string, int>>;
  // A failed ASSERT leaves only this lambda, not the calling test. The size check comes first
  // because the loop indexes model by position.
  const auto matches = [](const json::Value& got, const Model& model, const std::string& step) {
    ASSERT_EQ(got.size(), model.size()) << step;
    std::size_t i = 0;
    for (const auto& [key, value] : got.items()) {
      EXPECT_EQ(key, model[i].first) << step;
      EXPECT_EQ(value, model[i].second) << step;
      ++i;
    }
    for (const auto& [key, value] : model) EXPECT_EQ(got.at(key), value) << step << " " << key;
    EXPECT_FALSE(got.contains("absent")) << step;
    EXPECT_EQ(got.find("absent"), got.end()) << step;
    EXPECT_THROW((void)got.at("absent"), json::Value::out_of_range) << step;
  };

  json::Value v = json::Value::object();
  Model model;
  // The fixed seed gives the same sequence of keys and erasures on every run.
  std::mt19937 pick(7);
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 400; ++n) {
      // 400 draws from 200 names must repeat some. A repeat replaces the value but keeps the key's
      // first position, in the model as in the object.
      const std::string key = "k" + std::to_string(pick() % 200);
      v[key] = n;
      const auto at = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
      if (at == model.end()) {
        model.emplace_back(key, n);
      } else {
        at->second = n;
      }
    }
    matches(v, model, "grown " + std::to_string(round));
    // Each pass removes one entry, so the parity of the size alternates between erasing by key and
    // by iterator. The model entry goes last because at->first names the key for both. The four
    // survivors carry over into the next round.
    while (model.size() > 4) {
      const auto at = model.begin() + static_cast<std::ptrdiff_t>(pick() % model.size());
      if (model.size() % 2) {
        EXPECT_EQ(v.erase(at->first), 1u);
      } else {
        v.erase(v.find(at->first));
      }
      model.erase(at);
    }
    matches(v, model, "shrunk " + std::to_string(round));
  }

  for (int n = 0; n < 100; ++n) {
    v["w" + std::to_string(n)] = n;
    model.emplace_back("w" + std::to_string(n), n);
  }
  const json::Value copy = v;
  matches(copy, model, "copy");
  json::Value moved = std::move(v);
  matches(moved, model, "moved");
  // v was moved from, so it is assigned again before use. Erasing w50 must leave the copy intact
  // and still let v find w99, which sits behind the gap.
  v = copy;
  v.erase("w50");
  EXPECT_EQ(copy.at("w50"), 50);
  EXPECT_FALSE(v.contains("w50"));
  EXPECT_EQ(v.at("w99"), 99);

  // A built-on-the-spot object turned into a value keeps its sorted order.
  json::Object sorted;
  // Keys go in from s99 down to s0 and come out in text order, where s10 precedes s2.
  for (int n = 99; n >= 0; --n) sorted["s" + std::to_string(n)] = n;
  const json::Value from_sorted = sorted;
  EXPECT_EQ(json::dump(from_sorted), json::dump(sorted));
  EXPECT_EQ(from_sorted.at("s42"), 42);
  EXPECT_FALSE(from_sorted.contains("s100"));
}

// Maps written as records keep every key.
TEST(JsonRecords, WideMapsReadAndWriteAllTheirKeys) {
  std::map<std::string, int> m;
  for (int i = 0; i < 1000; ++i) m["k" + std::to_string(i)] = i;
  const json::Value v = json::to_value(m);
  ASSERT_EQ(v.size(), 1000u);
  EXPECT_EQ(v.at("k999"), 999);
  auto back = json::from_value<std::map<std::string, int>>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(json::dump(v), json::to_string(m));
}

}  // namespace
