/*
 * Pins the JSON forms of a sheet lookup, which is ready, not published or unreadable. The lookups
 * are written with to_json, read back with lookup_from_json and compared as values, while literal
 * texts fix the exact spelling and the inputs the reader refuses. The ready cases share one
 * fixture, and the missing-member cases are cut out of its written text. Course file lists and the
 * two spellings of a sheet problem are checked the same way.
 */
#include "core/emargement/records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_core::emargement;

SheetLookup ready_lookup(bool composed) {
  StudentSheet s;
  // The quotes inside the formation must be escaped on writing. The header lists one unit and the
  // sheet below lists two, so mixing up the two lists would break the round trip.
  s.header = {"RUVORAV", "Lou", "Ingénieur \"FISA\"", "TAF A", "NORD", "Apprentissage", {{"Algèbre", "ALG1"}}};
  s.campus = "NORD";
  s.filename = "RUVORAV_Lou_feuille_emargement.pdf";
  s.ue = {{"Algèbre", "ALG1"}, {"", "PHY2"}};
  s.ue_shared = true;
  s.unlabelled = {"PHY2"};
  s.composed = composed;
  return {s};
}

// A ready text as written, with one member cut out.
std::string ready_text_without(std::string_view member) {
  // The member must be present, must not be the first one, and must have a value without commas,
  // since the cut ends at the next comma. With a repeated name such as "campus", the first
  // occurrence is the one found.
  std::string text = to_json(ready_lookup(false));
  const std::string key = "\"" + std::string(member) + "\":";
  const auto at = text.find(key);
  auto end = text.find(',', at);
  // No comma follows the last member, so the cut stops at the closing brace, which has to stay.
  if (end == std::string::npos) end = text.size() - 1;
  text.erase(at - 1, end - at + 1);  // the leading comma and the member
  return text;
}

TEST(SheetLookupJson, EveryOutcomeRoundTripsWithStatusFirst) {
  const SheetLookup lookups[] = {
      ready_lookup(false),
      ready_lookup(true),
      {NotPublished{"RUVORAV", {}}},
      {NotPublished{"RUVORAV", {"Campus NORD", "Campus SUD"}}},
      {Unreadable{"X_feuille_emargement.docx", "", SheetProblem::NotPdf}},
      {Unreadable{"X_feuille_emargement.pdf", "SUD", SheetProblem::NoText}},
  };
  for (const auto& lookup : lookups) {
    const std::string text = to_json(lookup);
    SCOPED_TRACE(text);
    // The comma after the status shows that the other members follow in the same object.
    EXPECT_TRUE(text.starts_with("{\"status\":\"" + std::string(lookup.status()) + "\","));
    auto back = lookup_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, lookup);
  }
}

// Empty lists and empty strings are written out, not left out, and the members sit beside the
// status instead of in a nested object.
TEST(SheetLookupJson, WrittenFormsAreFlatAndComplete) {
  EXPECT_EQ(to_json(SheetLookup{NotPublished{"LE GALL", {}}}),
            R"({"status":"not_published","searched_name":"LE GALL","folders":[]})");
  EXPECT_EQ(to_json(SheetLookup{Unreadable{"a.pdf", "", SheetProblem::Download}}),
            R"({"status":"unreadable","filename":"a.pdf","campus":"","reason":"download"})");
  const std::string ready = to_json(ready_lookup(false));
  EXPECT_TRUE(ready.starts_with(R"({"status":"ready","header":{"last_name":"RUVORAV",)")) << ready;
  EXPECT_TRUE(ready.ends_with(R"("ue_shared":true,"unlabelled":["PHY2"],"composed":false})")) << ready;
}

TEST(SheetLookupJson, ReadingRules) {
  // Older ready lookups have no "composed".
  auto old = lookup_from_json(ready_text_without("composed"));
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_FALSE(old->sheet()->composed);

  // The texts fail in turn for a missing required member, a status in the wrong case, a reason in
  // its log spelling, a repeated member, a number where text belongs, no status, a numeric status,
  // a bare string and text that is not JSON.
  const std::string refused[] = {
      ready_text_without("ue_shared"),
      R"({"status":"Ready","searched_name":"X","folders":[]})",
      R"({"status":"unreadable","filename":"a","campus":"","reason":"NotPdf"})",
      R"({"status":"not_published","searched_name":"X","folders":[],"folders":[]})",
      R"({"status":"not_published","searched_name":3,"folders":[]})",
      R"({"searched_name":"X","folders":[]})",
      R"({"status":7,"searched_name":"X","folders":[]})",
      R"("ready")",
      "not json",
  };
  for (const auto& text : refused) EXPECT_FALSE(lookup_from_json(text)) << text;

  // Members may come in any order, even with the status last, and an unknown one is skipped along
  // with its nested value.
  auto extra = lookup_from_json(R"({"folders":["F"],"note":{"x":1},"searched_name":"X","status":"not_published"})");
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, (SheetLookup{NotPublished{"X", {"F"}}}));
}

// The array form drops the names, so each value is known only by its place: the status first, then
// the members in written order, with the header and its units as nested arrays.
TEST(SheetLookupJson, PositionalFormReads) {
  auto unreadable = lookup_from_json(R"(["unreadable","a.pdf","SUD","header"])");
  ASSERT_TRUE(unreadable) << unreadable.error().message;
  EXPECT_EQ(*unreadable, (SheetLookup{Unreadable{"a.pdf", "SUD", SheetProblem::Header}}));
  // Seven elements: the false is ue_shared, and the eighth, composed, is left out and reads as
  // false.
  auto ready = lookup_from_json(
      R"(["ready",["N","P","F","T","C","",[]],"C","f.pdf",[["L","K"]],false,[]])");
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->sheet()->ue, (std::vector<velk_core::emargement::header::SheetUe>{{"L", "K"}}));
  EXPECT_FALSE(ready->sheet()->composed);
  // An element too many is refused, although an unknown member in the object form is skipped.
  EXPECT_FALSE(lookup_from_json(R"(["unreadable","a.pdf","SUD","header","extra"])"));
}

TEST(SheetLookupJson, GenericValueIsNullOrTheSortedObject) {
  EXPECT_TRUE(lookup_value(std::nullopt).is_null());
  const auto lookup = ready_lookup(true);
  const auto value = lookup_value(lookup);
  EXPECT_EQ(value, velk_core::json::Object::parse(to_json(lookup)));
  // Keys are sorted here, so campus comes first even though to_json writes the status first.
  EXPECT_EQ(value.begin().key(), "campus");
  EXPECT_EQ(velk_core::json::dump(lookup_value(SheetLookup{NotPublished{"X", {}}})),
            R"({"folders":[],"searched_name":"X","status":"not_published"})");
}

TEST(CourseFileList, RoundTripsAndOneBadElementFailsTheList) {
  const std::vector<CourseFile> files{{"Campus NORD", "A_feuille_emargement.pdf", "https://m.test/f/1"},
                                      {"", "b.pdf", "https://m.test/f/2"}};
  // As the cache keeps them.
  const std::string text = velk_core::json::to_string(files);
  // Forty bytes are enough to fix the member order, folder before filename.
  EXPECT_EQ(text.substr(0, 40), R"([{"folder":"Campus NORD","filename":"A_f)");
  auto back = velk_core::json::from_string<std::vector<CourseFile>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, files);
  // The second element has no fileurl, and the valid first one is not returned on its own.
  EXPECT_FALSE(velk_core::json::from_string<std::vector<CourseFile>>(
      R"([{"folder":"","filename":"a","fileurl":"u"},{"folder":"","filename":"b"}])"));
}

// The two spellings are not interchangeable: the reader refuses "NotPdf" as a reason.
TEST(SheetProblemNames, LogNamesDifferFromJsonNames) {
  EXPECT_EQ(log_name(SheetProblem::NotPdf), "NotPdf");
  EXPECT_EQ(log_name(SheetProblem::Download), "Download");
  EXPECT_EQ(log_name(SheetProblem::NoText), "NoText");
  EXPECT_EQ(log_name(SheetProblem::Header), "Header");
  EXPECT_EQ(velk_core::json::to_string(SheetProblem::NoText), "\"no_text\"");
}

}  // namespace
