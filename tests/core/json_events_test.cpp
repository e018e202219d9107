#include "core/json.hpp"
#include "core/models.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = velk_core::json;

enum class Kind { Cours, Td };

}  // namespace

template <>
struct velk_core::json::EnumText<Kind> {
  static constexpr std::pair<Kind, std::string_view> items[] = {{Kind::Cours, "cours"}, {Kind::Td, "td"}};
};

namespace {

struct Inner {
  std::string n;
  int k = 7;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("n", &Inner::n), field("k", &Inner::k).or_default()};
  }
};

// Every codec the event reader mirrors, two fields required.
struct Probe {
  std::string s;
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  Kind kind = Kind::Cours;
  std::optional<std::string> note;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, int> counts;
  std::vector<int> seeded = {9, 9};
  std::vector<std::string> tags;
  static constexpr std::string_view json_name = "Probe";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("s", &Probe::s),
                      field("i8", &Probe::i8),
                      field("u8", &Probe::u8).or_default(),
                      field("u32", &Probe::u32).or_default(),
                      field("i64", &Probe::i64).or_default(),
                      field("u64", &Probe::u64).or_default(),
                      field("d", &Probe::d).or_default(),
                      field("f", &Probe::f).or_default(),
                      field("b", &Probe::b).or_default(),
                      field("kind", &Probe::kind).or_default(),
                      field("note", &Probe::note),
                      field("inner", &Probe::inner),
                      field("list", &Probe::list).or_default(),
                      field("counts", &Probe::counts).or_default(),
                      field("seeded", &Probe::seeded).or_default(),
                      field("tags", &Probe::tags).or_default()};
  }
};

// A record holding a document, and one with a codec of its own, are read
// through the document only.
struct Holder {
  json::Value any;
  static constexpr std::string_view json_name = "Holder";
  static constexpr auto json_fields() { return std::tuple{json::field("any", &Holder::any)}; }
};
struct Own {
  int v = 0;
};

}  // namespace

template <>
struct velk_core::json::Codec<Own> {
  static bool read(const Value&, Own&, Error&) { return true; }
};

namespace {

static_assert(json::events::fills<Probe>());
static_assert(json::events::fills<std::vector<std::optional<Probe>>>());
static_assert(!json::events::fills<Holder>());
static_assert(!json::events::fills<std::vector<Own>>());
// The records the cache reads most are read from the events.
static_assert(json::events::fills<std::vector<velk_core::models::AgendaEvent>>());
static_assert(json::events::fills<velk_core::models::EventDetail>());

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string wide(int keys, const std::string& tail = "") {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + tail + "}";
}

// The kernels of simdjson the walk runs on here: the fallback, and the
// AVX2 one when the build has it and the processor runs it.
std::vector<json::events::Kernel> kernels() {
  std::vector<json::events::Kernel> out = {json::events::Kernel::Fallback};
  if (json::events::runs(json::events::Kernel::Haswell)) out.push_back(json::events::Kernel::Haswell);
  return out;
}

// Every text is read both ways: through the events (`from_string`) and
// through the document (`parse` then `from_value`). They agree on the value
// or on the error message; `fast` says whether the events alone settle it.
TEST(JsonEvents, AgreeWithTheDocumentPathOnEveryText) {
  const std::string ok = R"("s":"a","i8":1)";
  const struct {
    std::string text;
    bool fast;
  } cases[] = {
      // keys in any order, every kind of field
      {"{" + ok + "}", true},
      {R"({"seeded":[1,2,3],"counts":{"b":2,"a":1},"list":[{"n":"x"},["y",3],["z"]],"inner":{"k":2,"n":"i"},)"
       R"("note":"n","kind":"td","b":true,"f":0.1,"d":-2.5e-3,"u64":18446744073709551615,)"
       R"("i64":-9223372036854775808,"u32":4294967295,"u8":255,"i8":-128,"s":"\u00e9\n\""})",
       true},
      {R"(["a",1])", true},
      {R"(["a",1,2,3,4,5,1.5,2,false,"td",null,["n"],[],{},[]])", true},
      {"{" + ok + R"(,"note":null,"inner":null})", true},
      {"{" + ok + R"(,"inner":["n",4]})", true},
      {"{" + ok + R"(,"seeded":[]})", true},
      // the slots read without asking the type: texts, lists of texts, int
      {"{" + ok + R"(,"tags":["a","\u00e9"],"inner":{"n":"i","k":-3}})", true},
      {"{" + ok + R"(,"tags":[]})", true},
      {"{" + ok + R"(,"tags":["a",1]})", false},
      {"{" + ok + R"(,"tags":"a"})", false},
      {"{" + ok + R"(,"tags":[["a"]]})", false},
      {"{" + ok + R"(,"tags":["a",]})", false},
      {"{" + ok + R"(,"inner":{"n":"i","k":2147483648}})", false},
      {"{" + ok + R"(,"inner":{"n":"i","k":1.0}})", false},
      {"{" + ok + R"(,"inner":{"n":1}})", false},
      {R"({"s":null,"i8":1})", false},
      // integers where floats go, as the document converts them
      {"{" + ok + R"(,"d":18446744073709551615,"f":16777217})", true},
      {"{" + ok + R"(,"d":-7,"f":-7})", true},
      // unknown keys skipped whatever they hold
      {R"({"x":{"a":[1,{"b":null}],"c":"d"},)" + ok + R"(,"y":[[]],"z":"w"})", true},
      {"{" + ok + R"(,"x":)" + nested(511) + "}", true},
      {"{" + ok + R"(,"x":)" + wide(40) + "}", false},
      {"{" + ok + R"(,"x":)" + wide(40, ",\"k3\":1") + "}", false},
      // repeated keys, wherever they are
      {"{" + ok + R"(,"s":"b"})", false},
      {"{" + ok + R"(,"x":1,"x":2})", false},
      {"{" + ok + R"(,"x":{"a":1,"a":2}})", false},
      {"{" + ok + R"(,"counts":{"a":1,"a":2}})", false},
      {"{" + ok + R"(,"list":[{"n":"a","n":"b"}]})", false},
      {R"({"s":1,"i8":1,"x":1,"x":2})", false},
      // missing fields and wrong types
      {R"({"s":"a"})", false},
      {R"({"i8":1,"note":null})", false},
      {R"({"s":"a","i8":"1"})", false},
      {"{" + ok + R"(,"b":1})", false},
      {"{" + ok + R"(,"kind":"tp"})", false},
      {"{" + ok + R"(,"note":1})", false},
      {"{" + ok + R"(,"inner":[]})", false},
      {"{" + ok + R"(,"inner":["n",1,2]})", false},
      {"{" + ok + R"(,"inner":"n"})", false},
      {"{" + ok + R"(,"list":{}})", false},
      {"{" + ok + R"(,"counts":{"a":"1"}})", false},
      {R"(["a"])", false},
      {"1", false},
      {"null", false},
      // integer ranges
      {R"({"s":"a","i8":128})", false},
      {R"({"s":"a","i8":-129})", false},
      {"{" + ok + R"(,"u8":-1})", false},
      {"{" + ok + R"(,"u8":256})", false},
      {"{" + ok + R"(,"u32":4294967296})", false},
      {"{" + ok + R"(,"i64":9223372036854775808})", false},
      {"{" + ok + R"(,"u64":-1})", false},
      {"{" + ok + R"(,"u64":18446744073709551616})", false},
      {"{" + ok + R"(,"i8":1.0})", false},
      {"{" + ok + R"(,"d":1e400})", false},
      // keys compared as the document reads them, escapes decoded
      {R"({"\u0073":"a","i\u0038":1,"x\"y":1})", true},
      {R"({"s":"a","i8":1,"\u0073":"b"})", false},
      // texts simdjson and the document read alike, or not at all
      {"{" + ok + R"(,"note":"a\u00e9\ud83d\ude00"})", true},
      // escapes on either side of the wide kernel's 32-byte blocks
      {"{" + ok + R"(,"note":")" + std::string(31, 'x') + R"(\"\u00e9)" + std::string(29, 'y') + R"(\\\n)" +
           std::string(40, 'z') + R"(\ud83d\ude00",")" + std::string(33, 'k') + R"(\t":1})",
       true},
      {"{" + ok + R"(,"note":"\ud800"})", false},
      {"{" + ok + R"(,"note":"\ud800\u0041"})", false},
      {"{" + ok + R"(,"x":"\ud800"})", false},
      {"{" + ok + ",\"note\":\"a\tb\"}", false},
      {"{" + ok + ",\"note\":\"a\x01\"}", false},
      {"{" + ok + ",\"note\":\"\xc3\"}", false},
      {"{" + ok + ",\"x\":\"\xff\"}", false},
      {"{" + ok + R"(,"d":-0,"f":-0.0})", true},
      {"{" + ok + R"(,"d":1e-400})", true},
      // decimals of 19 significant digits or more, which simdjson misreads
      {"{" + ok + R"(,"d":0.33333333333333333333})", false},
      {"{" + ok + R"(,"f":3.1415926535897932384626433832795})", false},
      {"{" + ok + R"(,"d":123456789012345678901.5e-3})", false},
      {"{" + ok + R"(,"list":[{"n":"a","k":1}],"x":[0.333333333333333333333]})", false},
      {"{" + ok + R"(,"d":0.00000000000000000001,"u64":18446744073709551615})", true},
      {"{" + ok + R"(,"d":1.372366666666666666})", false},
      {"{" + ok + R"(,"d":-9.999999999999999999e3})", false},
      {"{" + ok + R"(,"d":0.333333333333333333,"f":123456789012345678e-5})", true},
      {"{" + ok + R"(,"x":123456789012345678901234567890})", false},
      {"{" + ok + R"(,"x":[1,]})", false},
      {"{" + ok + R"(,"x":{"a":1,}})", false},
      {"{" + ok + R"(,"x":[tru]})", false},
      {"{" + ok + R"(,"x":[01]})", false},
      {"{" + ok + R"(,"x":[nul]})", false},
      {" \n{" + ok + "}\r\n\t ", true},
      // syntax, NUL, depth
      {"", false},
      {"{" + ok + "}}", false},
      {"{" + ok + "}]", false},
      {"{" + ok + "} x", false},
      {R"({"s":1,"i8":1,)", false},
      {"{" + ok + R"(,"note":"a)" + std::string(1, '\0') + R"("})", false},
      {"{" + ok + R"(,"x":)" + nested(512) + "}", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.substr(0, 120);
    auto doc = json::parse(c.text);
    velk_core::Result<Probe, json::Error> reference = velk_core::err(json::Error{});
    if (doc) {
      reference = json::from_value<Probe>(*doc);
    } else {
      reference = velk_core::err(doc.error());
    }
    auto ours = json::from_string<Probe>(c.text);
    ASSERT_EQ(ours.ok(), reference.ok()) << label;
    if (reference) {
      EXPECT_EQ(json::to_string(*ours), json::to_string(*reference)) << label;
    } else {
      EXPECT_EQ(ours.error().message, reference.error().message) << label;
    }
    // On every kernel this processor runs, not only the one chosen.
    for (const auto kernel : kernels()) {
      Probe filled{};
      const bool fast = json::events::fill(c.text, filled, kernel);
      EXPECT_EQ(fast, c.fast) << label << " (kernel " << static_cast<int>(kernel) << ")";
      if (fast && reference) {
        EXPECT_EQ(json::to_string(filled), json::to_string(*reference)) << label;
      }
    }
  }
}

// The walk runs on the kernel simdjson chose for its own stage 1: the AVX2
// one on a processor that has it, unless simdjson is told to use another.
TEST(JsonEvents, WalksOnTheKernelSimdjsonChose) {
  const char* forced = std::getenv("SIMDJSON_FORCE_IMPLEMENTATION");
  const bool asked = forced == nullptr || std::string_view(forced) == "haswell" || std::string_view(forced) == "icelake";
  const bool wide = asked && json::events::runs(json::events::Kernel::Haswell);
  EXPECT_EQ(json::events::kernel(), wide ? json::events::Kernel::Haswell : json::events::Kernel::Fallback);
}

// A text with no bytes at all (a view without storage) is refused like an
// empty one, on both paths.
TEST(JsonEvents, AViewWithoutStorageIsRefused) {
  const auto read = json::from_string<Probe>(std::string_view());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, json::from_string<Probe>("").error().message);
  Probe filled{};
  EXPECT_FALSE(json::events::fill(std::string_view(), filled));
}

// A record inside containers, and the defaults the array form keeps.
TEST(JsonEvents, FillsRecordsInsideContainers) {
  auto read = json::from_string<std::vector<std::optional<Inner>>>(R"([null,{"n":"a"},["b"],["c",-4]])");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 4u);
  EXPECT_FALSE((*read)[0]);
  EXPECT_EQ((*read)[1]->k, 7);
  EXPECT_EQ((*read)[2]->n, "b");
  EXPECT_EQ((*read)[3]->k, -4);
  auto probe = json::from_string<Probe>(R"({"s":"a","i8":1,"f":0.1})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->f, static_cast<float>(0.1));
  EXPECT_EQ(probe->seeded, (std::vector<int>{9, 9}));
}

}  // namespace
