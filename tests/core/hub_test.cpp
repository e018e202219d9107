/*
 * Feeds literal JSON texts to the hub functions and compares the results with tables of expected
 * values. A whole answer is judged first, for status and shape; then its rows become HubUe values
 * through field readers for text, numbers, integers and semester labels, which are also tested
 * alone. Later tests cover the login token, credits grouped by code, the id check and the JSON
 * form of HubUe. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "core/hub.hpp"

namespace {

using namespace velk_core;
using hub::HubParseError;
using hub::HubUe;

// Dereferences the result unchecked, so pass it valid JSON only; malformed input belongs in the
// tests that take raw text.
json::Value parse(const std::string& text) { return *json::parse(text); }

// A status rejects the answer only when it reads as an integer other than 200, as a number or as
// text. One that can't be read so, such as "ok" or 18446744073709551615, which is past the signed
// 64-bit range, counts as no status, and the data array alone then decides.
TEST(HubResults, StatusCodeAndShapeDecideWhetherRowsAreRead) {
  struct Case {
    std::string body;
    std::optional<HubParseError> error;  // none: the answer reads
  };
  const Case cases[] = {
      {R"({"status_code":401,"data":[]})", HubParseError::rejected(401)},
      {R"({"status_code":"401","data":[]})", HubParseError::rejected(401)},
      {R"({"status_code":-1,"data":[]})", HubParseError::rejected(-1)},
      {R"({"status_code":"200","data":[]})", std::nullopt},
      {R"({"status_code":200.0,"data":[]})", std::nullopt},
      {R"({"status_code":"ok","data":[]})", std::nullopt},
      {R"({"status_code":18446744073709551615,"data":[]})", std::nullopt},
      {R"(  {"data":[]}  )", std::nullopt},
      {R"([{"code":"UE-INF101-2024"}])", HubParseError::shape()},
      {R"({"status_code":200})", HubParseError::shape()},
      {R"({"data":{"code":"x"}})", HubParseError::shape()},
      {"", HubParseError::not_json()},
      {R"({"data":[]} x)", HubParseError::not_json()},
      {"<html>502</html>", HubParseError::not_json()},
  };
  for (const auto& c : cases) {
    const auto r = hub::parse_ue_results(c.body);
    if (c.error) {
      // ASSERT leaves the test here, so error() is not asked of a successful result.
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), *c.error) << c.body;
    } else {
      EXPECT_TRUE(r.ok()) << c.body;
    }
  }
  EXPECT_EQ(hub::debug_string(HubParseError::rejected(401)), "Rejected(401)");
  EXPECT_EQ(hub::debug_string(HubParseError::not_json()), "NotJson");
  EXPECT_EQ(hub::debug_string(HubParseError::shape()), "Shape");
}

TEST(HubResults, RowsBecomeUnitsAndUnreadableRowsAreSkipped) {
  // Codes lose what surrounds their middle part: "UE-INF101-2024" gives INF101, "PHY-S3" gives S3,
  // and 12345 without hyphens stays whole. Credits fall back to credit_calcule when
  // credit_presente is unreadable, so "n/a" then 5 gives 5.0, while "inf" then "1e999" gives 0.0.
  // An unusable chrono, "-0" or 4294967296 (one past 32 bits), empties that field without dropping
  // the row.
  const auto r = hub::parse_ue_results(R"({"status_code":200,"data":[
      {"code":"UE-INF101-2024","credit_presente":"2,5","semestre":"Semestre 7","chrono_semestre":"+3",
       "annee":"2024-2025","valide":" V ","nom":"Algorithmique"},
      {"code":12345,"credit_presente":"n/a","credit_calcule":5,"chrono_semestre":4},
      {"code":" MAT-201 ","semestre":"automne","chrono_semestre":"-0"},
      {"code":"EVE-EXAMEN","credit_presente":3},
      {"code":"   "},
      {"code":"---"},
      {"nom":"sans code"},
      "not an object",
      {"code":"PHY-S3","credit_presente":"inf","credit_calcule":"1e999","chrono_semestre":4294967296,"semestre":"S300"}
  ]})");
  ASSERT_TRUE(r.ok());
  // Four of the nine rows remain, in input order. The EVE-EXAMEN row is dropped although it has
  // credits.
  const std::vector<HubUe> expected = {
      {"INF101", "UE-INF101-2024", "Algorithmique", 2.5, "Semestre 7", 7, 3, "2024-2025", "V"},
      {"12345", "12345", "", 5.0, "", std::nullopt, 4, "", ""},
      {"201", "MAT-201", "", 0.0, "automne", std::nullopt, std::nullopt, "", ""},
      {"S3", "PHY-S3", "", 0.0, "S300", std::nullopt, std::nullopt, "", ""},
  };
  EXPECT_EQ(*r, expected);
}

TEST(HubRowReaders, TextNumberAndIntegerReadings) {
  const json::Value row = parse(
      R"({"n":5,"f":2.5,"big":1e16,"s":"  x  ","blank":" ","z":null,"b":true,"a":[1],"c":"3,25","neg":"-1.5e2"})");
  const std::pair<const char*, std::optional<std::string>> texts[] = {
      {"n", "5"},  {"f", "2.5"},           {"big", "1e16"},      {"s", "x"},          {"blank", std::nullopt},
      {"z", {}},   {"b", std::nullopt},    {"a", std::nullopt},  {"missing", {}},
  };
  for (const auto& [key, want] : texts) EXPECT_EQ(hub::text(row, key), want) << key;
  // A key that looks like an index doesn't reach into an array.
  EXPECT_EQ(hub::text(parse("[1]"), "0"), std::nullopt);

  // A comma is accepted as the decimal mark, so "3,25" reads as 3.25, and true is not taken for 1.
  const std::pair<const char*, std::optional<double>> numbers[] = {
      {"n", 5.0}, {"f", 2.5}, {"c", 3.25}, {"neg", -150.0}, {"s", std::nullopt}, {"b", std::nullopt},
  };
  for (const auto& [key, want] : numbers) EXPECT_EQ(hub::number(row, key), want) << key;

  // The written form matters, not just the value: 200.0 and 1e2 are whole numbers yet give
  // nothing. One past INT64_MAX gives nothing too, instead of wrapping.
  const std::pair<const char*, std::optional<std::int64_t>> integers[] = {
      {"200", 200},
      {"-7", -7},
      {R"(" +42 ")", 42},
      {R"("-9223372036854775808")", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"200.0", std::nullopt},
      {"1e2", std::nullopt},
      {R"("2e2")", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [text, want] : integers) EXPECT_EQ(hub::as_i64(parse(text)), want) << text;
}

// An oversized run yields nothing; 300 is neither cut to 30 nor wrapped to 44. Leading zeros don't
// count towards the limit, and digits outside ASCII are not digits here.
TEST(HubRowReaders, SemesterIsTheFirstDigitRunUpTo255) {
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"Semestre 5", 5},   {"S10", 10},    {"automne", std::nullopt}, {"S300", std::nullopt},
      {"S255", 255},       {"S256", std::nullopt}, {"S1 et S2", 1}, {"S0000000000000000000007", 7},
      {"", std::nullopt},  {"S\u0663", std::nullopt},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(hub::semester_number(label), want) << label;
}

// Outer spaces are trimmed, but a space inside refuses the token, including U+00A0 and U+2003. A
// 403 status refuses even a well-formed token, while an absent status is accepted.
TEST(HubLogin, TokenIsASingleWordOfAnAcceptedAnswer) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"status_code":200,"token":"eyJhbGciOi.abc"})", "eyJhbGciOi.abc"},
      {R"({"token":"  padded  "})", "padded"},
      {R"({"status_code":"200","token":"t"})", "t"},
      {R"({"status_code":403,"token":"t"})", std::nullopt},
      {R"({"token":"abc def"})", std::nullopt},
      {R"({"token":"abc\u00a0def"})", std::nullopt},
      {R"({"token":"abc\u2003def"})", std::nullopt},
      {R"({"token":"   "})", std::nullopt},
      {R"({"token":12345})", std::nullopt},
      {R"({"jeton":"t"})", std::nullopt},
      {R"(["t"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(hub::parse_login_token(body), want) << body;
}

TEST(HubUnits, CreditsByCodeKeepTheLargestPositiveValue) {
  auto unit = [](const char* code, double ects) { return HubUe{code, code, "", ects, "", {}, {}, "", ""}; };
  const std::map<std::string, double> expected = {{"INF101", 5.0}};
  // The 4 after the 5 shows that the largest value wins, not the last one or the sum of 12. MAT201
  // has zero credits and so gets no entry.
  EXPECT_EQ(hub::ects_by_code({unit("INF101", 3), unit("INF101", 5), unit("MAT201", 0), unit("INF101", 4)}),
            expected);
  EXPECT_TRUE(hub::ects_by_code({}).empty());
}

// Nothing is trimmed or converted first: a leading space, a sign or a non-ASCII digit makes the id
// invalid.
TEST(HubUnits, PersonIdIsOneToTwelveAsciiDigits) {
  const std::pair<const char*, bool> cases[] = {
      {"7", true}, {"123456789012", true}, {"1234567890123", false}, {"", false},
      {"12a", false}, {"-5", false}, {"+5", false}, {" 12", false}, {"\u0661\u0662", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(hub::is_person_id(id), want) << id;
}

TEST(HubUnits, JsonFormWritesEveryKeyAndRequiresTheSevenTexts) {
  // One optional is empty and the other set, so the text below shows both forms: null for
  // semester, 12 for chrono.
  const HubUe ue{"INF101", "UE-INF101-2024", "Algo", 3.0, "", std::nullopt, 12, "2024", "V"};
  const std::string text = json::to_string(std::vector<HubUe>{ue});
  EXPECT_EQ(text,
            R"([{"code":"INF101","full_code":"UE-INF101-2024","name":"Algo","ects":3.0,"semester_label":"",)"
            R"("semester":null,"chrono":12,"year":"2024","status":"V"}])");
  auto back = json::from_string<std::vector<HubUe>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<HubUe>{ue});

  // Keys may come in any order, the unknown "x" is ignored, and the absent semester and chrono
  // read as empty.
  auto sparse = json::from_string<HubUe>(
      R"({"status":"","year":"","semester_label":"S5","ects":1,"name":"","full_code":"A-1","code":"1","x":0})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->semester, std::nullopt);
  EXPECT_EQ(sparse->chrono, std::nullopt);

  // Empty texts count as present; the error names the one required key left out.
  auto missing = json::from_string<HubUe>(R"({"code":"","full_code":"","name":"","ects":0,"year":"","status":""})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `semester_label`");
  auto wrong = json::from_string<HubUe>(R"("INF101")");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("struct HubUe"), std::string::npos) << wrong.error().message;
}

}  // namespace
