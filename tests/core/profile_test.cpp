/*
 * Checks how a student profile is assembled from several sources and how it survives a trip
 * through JSON. Each apply_ method hands its source's values to the profile's fields through
 * offers that carry a source and a read time. A field keeps one reading, the sources consulted and
 * at most one conflict, so the order of the calls affects the result. Names and the enrolment list
 * sit outside that scheme and are simply replaced. The JSON tests fix the exact text written and
 * what a reader may leave out.
 */
#include "core/profile.hpp"

#include <gtest/gtest.h>

#include "tests/core/profile/fixture.hpp"

namespace velk_core::profile {
// Both printers must stay in the namespace of their types, where GoogleTest looks them up, so that
// a mismatch prints as JSON.
void PrintTo(const ProfileField& f, std::ostream* os) { *os << json::to_string(f); }
void PrintTo(const StudentProfile& p, std::ostream* os) { *os << json::to_string(p); }
}  // namespace velk_core::profile

namespace {

using namespace velk_core;
using velk_test::profile::read_fixture;
using emargement::header::SheetHeader;
using profile::FieldReading;
using profile::normalize_reading;
using profile::ProfileField;
using profile::StudentProfile;
using S = profile::ProfileSource;

// One fixed read time for all offers, so expected readings can be compared in full, time included.
constexpr std::string_view kAt = "2024-03-15T08:00:00Z";

// Builds the reading a field should hold after an offer made at kAt.
FieldReading at(std::string value, S source) { return {std::move(value), source, std::string(kAt)}; }

// SheetHeader is filled by position with the last name before the first, while this helper takes
// the first name first. A change in the order of its members would silently swap the two strings.
SheetHeader sheet(std::string first, std::string last, std::string formation, std::string taf) {
  return {std::move(last), std::move(first), std::move(formation), std::move(taf), "BREST", "", {}};
}

TEST(ProfileField, OffersFollowPrimaryPrecedenceAndKeepTheFirstConflict) {
  struct Offer {
    const char* value;
    S source;
  };
  const struct {
    const char* name;
    std::vector<Offer> offers;
    ProfileField expected;
  } cases[] = {
      {"blank value only records the source",
       {{"   ", S::DossierScolarite}, {"\xC2\xA0", S::ParcoursTab}},
       {std::nullopt, {S::DossierScolarite, S::ParcoursTab}, std::nullopt}},
      {"value is kept untrimmed",
       {{" Brest ", S::DossierScolarite}},
       {at(" Brest ", S::DossierScolarite), {S::DossierScolarite}, std::nullopt}},
      {"one source is listed once",
       {{"Brest", S::DossierScolarite}, {"Rennes", S::DossierScolarite}},
       {at("Brest", S::DossierScolarite), {S::DossierScolarite}, at("Rennes", S::DossierScolarite)}},
      {"primary replaces secondary without conflict",
       {{"Rennes", S::MoodleGroups}, {"Brest", S::DossierScolarite}},
       {at("Brest", S::DossierScolarite), {S::MoodleGroups, S::DossierScolarite}, std::nullopt}},
      {"secondary after primary is dropped",
       {{"Brest", S::DossierScolarite}, {"Rennes", S::CampusVotes}},
       {at("Brest", S::DossierScolarite), {S::DossierScolarite, S::CampusVotes}, std::nullopt}},
      {"secondary after secondary is dropped",
       {{"Rennes", S::CampusVotes}, {"Brest", S::MoodleGroups}},
       {at("Rennes", S::CampusVotes), {S::CampusVotes, S::MoodleGroups}, std::nullopt}},
      {"only the first disagreement is kept",
       {{"Brest", S::ParcoursTab}, {"Rennes", S::DossierScolarite}, {"Nantes", S::EmargementHeader}},
       {at("Brest", S::ParcoursTab), {S::ParcoursTab, S::DossierScolarite, S::EmargementHeader},
        at("Rennes", S::DossierScolarite)}},
      {"an agreeing reading is dropped and leaves no conflict",
       {{"Brest", S::ParcoursTab}, {"BREST", S::DossierScolarite}, {"Nantes", S::EmargementHeader}},
       {at("Brest", S::ParcoursTab), {S::ParcoursTab, S::DossierScolarite, S::EmargementHeader},
        at("Nantes", S::EmargementHeader)}},
  };
  // The enrolment tab, the record and the sheet header act as primary sources, Moodle groups and
  // campus votes as secondary. A primary offer replaces a secondary reading without a conflict,
  // while a conflict needs two primary readings that differ.
  for (const auto& c : cases) {
    ProfileField field;
    // Order matters: Brest, Rennes, Nantes from three primary sources keeps Brest as the reading
    // and Rennes as the conflict, and Nantes leaves only its source behind.
    for (const auto& o : c.offers) field.offer(o.value, o.source, kAt);
    EXPECT_EQ(field, c.expected) << c.name;
  }
}

TEST(ProfileField, PrimaryReadingsAgreeWhenEqualOrOneIsTheOtherWithARemark) {
  const struct {
    const char* first;
    const char* second;
    bool agree;
  } cases[] = {
      {"Data Science", "data  science", true},
      {"  Data Science", "Data Science ", true},
      {"ISSC", "ISSC (parcours recherche)", true},
      {"ISSC (parcours recherche)", "ISSC", true},
      {"ISSC", "ISSC-R", true},
      {"ISSC", "ISSC: R", true},
      {"ISSC", "ISSC/R", true},
      {"ISSC", "ISSC(R)", true},
      {"ISSC", "ISSC, R", true},
      {"ISSC", "ISSC\xC2\xA0(R)", true},
      {"Straße", "STRASSE", true},
      {"ISSC", "ISSCA", false},
      {"ISSC", "ISSC2", false},
      {"ISSC", "ISSC.R", false},
      {"Ingénierie", "Ingenierie", false},
      {"ISSC", "IS", false},
  };
  // Readings are compared in their normalised form. One may extend the other if the extra part
  // starts with a separator such as a space, hyphen, colon, slash, comma or bracket; a letter,
  // digit or full stop makes it a different value, so "ISSC" and "ISSC2" conflict.
  for (const auto& c : cases) {
    ProfileField field;
    field.offer(c.first, S::DossierScolarite, kAt);
    field.offer(c.second, S::EmargementHeader, kAt);
    ASSERT_TRUE(field.reading);
    // Agreement does not promote the longer or tidier text: the first primary value stays exactly
    // as offered.
    EXPECT_EQ(field.reading->value, c.first);
    EXPECT_EQ(!field.conflict.has_value(), c.agree) << c.first << " | " << c.second;
  }
}

TEST(ProfileField, ComparisonFormCollapsesSpacesAndUpperCasesWithoutFolding) {
  // The no-break space is white space here too, so together with the plain space after it, it
  // becomes one space.
  EXPECT_EQ(normalize_reading("  data\xC2\xA0 science\t& ia "), "DATA SCIENCE & IA");
  // Upper-casing follows full Unicode rules, so one letter can become two. Accents stay, which is
  // why "Ingénierie" and "Ingenierie" do not agree.
  EXPECT_EQ(normalize_reading("straße"), "STRASSE");
  EXPECT_EQ(normalize_reading("énergie"), "ÉNERGIE");
  EXPECT_EQ(normalize_reading(" \t "), "");
}

TEST(StudentProfile, BuildFromTheThreeSourcesKeepsRecordReadingsAndSheetConflicts) {
  StudentProfile p;
  p.built_at = kAt;
  // The day picks the 2023 enrolment out of the fixture, and its year and level are joined into
  // the "2023 - A2" expected below.
  p.apply_parcours(profile::parcours::parse_parcours_at(read_fixture("parcours.html"), "15/03/2024"), kAt);
  p.apply_dossier(profile::dossier::parse_dossier_scolarite(read_fixture("dossier.html")), kAt);
  p.ics_address = "https://ics.example/feed/abc.ics";
  // The formation ends in A2, so "Robotique" is offered to taf_a2. The record already put "Data
  // Science & IA" there, and since both sources are primary the sheet's value becomes the
  // conflict.
  p.apply_sheet(sheet(" Zoé ", "KARVOSE", "FISE Brest A2", "Robotique"), kAt);

  // The tail shared by all readings. It closes the reading's object, so each use below continues
  // with the field's remaining keys.
  const std::string r = R"(,"read_at":"2024-03-15T08:00:00Z"})";
  const std::string none = R"({"reading":null,"sources_tried":["DossierScolarite"],"conflict":null})";
  const std::string f = "Diplôme d'INGÉNIEUR généraliste";
  // Comparing the whole text fixes key order as well as content. The formation lists only
  // ParcoursTab as tried, because the sheet's own formation text is used for routing and is not
  // offered to that field.
  EXPECT_EQ(
      json::to_string(p),
      R"({"ics_address":"https://ics.example/feed/abc.ics","first_name":"Zoé","last_name":"KARVOSE",)"
      R"("formation":{"reading":{"value":")" + f + R"(","source":"ParcoursTab")" + r +
          R"(,"sources_tried":["ParcoursTab"],"conflict":null},)"
          R"("year":{"reading":{"value":"2023 - A2","source":"ParcoursTab")" + r +
          R"(,"sources_tried":["ParcoursTab"],"conflict":null},)"
          R"("campus":{"reading":{"value":"Brest Iroise","source":"DossierScolarite")" + r +
          R"(,"sources_tried":["DossierScolarite"],"conflict":null},)"
          R"("entry_date":{"reading":{"value":"01/09/2022","source":"DossierScolarite")" + r +
          R"(,"sources_tried":["DossierScolarite"],"conflict":null},)"
          R"("exit_date":)" + none + R"(,"lv2":{"reading":{"value":"Allemand","source":"DossierScolarite")" + r +
          R"(,"sources_tried":["DossierScolarite"],"conflict":null},)"
          R"("taf_a2":{"reading":{"value":"Data Science & IA","source":"DossierScolarite")" + r +
          R"(,"sources_tried":["DossierScolarite","EmargementHeader"],)"
          R"("conflict":{"value":"Robotique","source":"EmargementHeader")" + r + "},"
          R"("taf_a3":)" + none +
          R"(,"cursus":{"reading":{"value":"Ingénieur généraliste FISE","source":"DossierScolarite")" + r +
          R"(,"sources_tried":["DossierScolarite"],"conflict":null},)"
          R"("inscriptions":[)"
          R"({"formation":")" + f + R"(","year":2024,"level":"A3","start":"02/09/2024","end":"31/08/2025"},)"
          R"({"formation":")" + f + R"(","year":2023,"level":"A2","start":"01/09/2023","end":"30/06/2024"},)"
          R"({"formation":")" + f + R"(","year":2022,"level":"A1","start":"01/09/2022","end":"31/08/2023"}],)"
          R"("built_at":"2024-03-15T08:00:00Z"})");

  const auto back = json::from_string<StudentProfile>(json::to_string(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  // The sheet saying the same TAF in its own spacing and case raises no conflict.
  StudentProfile agreeing = p;
  // The copy still holds the Robotique conflict, and a field keeps its first one. Clearing the
  // field and applying the record again gives the agreeing sheet a fresh start.
  agreeing.taf_a2 = {};
  agreeing.apply_dossier(profile::dossier::parse_dossier_scolarite(read_fixture("dossier.html")), kAt);
  agreeing.apply_sheet(sheet("Zoé", "KARVOSE", "FISE A2", "data  science & ia"), kAt);
  EXPECT_EQ(agreeing.taf_a2, (ProfileField{at("Data Science & IA", S::DossierScolarite),
                                           {S::DossierScolarite, S::EmargementHeader},
                                           std::nullopt}));
}

TEST(StudentProfile, SheetTafGoesToTheYearItsFormationEndsWith) {
  // None stands for formations whose ending names neither year; the sheet's TAF then goes to no
  // field at all.
  enum class Target { None, A2, A3 };
  const struct {
    const char* formation;
    Target target;
  } cases[] = {
      {"FISE A3", Target::A3},
      {"FISE a3", Target::A3},
      {"FISE A03", Target::A3},
      {"FISE A+3", Target::A3},
      {"FISE A000000000000000000000003", Target::A3},
      {"FISE A3\xC2\xA0", Target::A3},
      {"A2", Target::A2},
      {"FIP  Brest   A2 ", Target::A2},
      {"FISE B3", Target::None},
      {"FISE A1", Target::None},
      {"FISE A4", Target::None},
      {"FISE A3x", Target::None},
      {"FISE A", Target::None},
      {"FISE A 3", Target::None},
      {"FISE A-3", Target::None},
      {"FISE A++3", Target::None},
      {"A3 FISE", Target::None},
      {"FISE Â3", Target::None},
      {"", Target::None},
  };
  // The last word decides: the letter A in either case, at most one plus sign, then a number equal
  // to 2 or 3. Leading zeros do not matter, however many there are, while "A 3" fails because its
  // last word is just "3".
  for (const auto& c : cases) {
    StudentProfile p;
    p.apply_sheet(sheet("Zoé", "KARVOSE", c.formation, " Robotique "), kAt);
    // The names are taken even when the TAF has nowhere to go.
    EXPECT_EQ(p.first_name, "Zoé") << c.formation;
    EXPECT_EQ(p.last_name, "KARVOSE") << c.formation;
    // The sheet's TAF is trimmed before it is offered, whereas offer itself would have kept the
    // spaces.
    const ProfileField routed{at("Robotique", S::EmargementHeader), {S::EmargementHeader}, std::nullopt};
    EXPECT_EQ(p.taf_a2, c.target == Target::A2 ? routed : ProfileField{}) << c.formation;
    EXPECT_EQ(p.taf_a3, c.target == Target::A3 ? routed : ProfileField{}) << c.formation;
  }
}

TEST(StudentProfile, SheetNamesAndBlankValues) {
  StudentProfile p;
  p.first_name = "Léa";
  p.last_name = "DUPONT";
  const StudentProfile before = p;

  // An absent sheet changes nothing, not even the lists of consulted sources.
  p.apply_sheet(std::nullopt, kAt);
  EXPECT_EQ(p, before);

  // Each name is handled separately: a blank one keeps the old value and a filled one replaces it,
  // trimmed.
  p.apply_sheet(sheet("  ", "\tKARVOSE ", "FISE A2", ""), kAt);
  EXPECT_EQ(p.first_name, "Léa");
  EXPECT_EQ(p.last_name, "KARVOSE");
  EXPECT_EQ(p.taf_a2, ProfileField{});  // no TAF, not even a consulted source

  p.apply_sheet(sheet("Zoé", "", "FISE A2", "   "), kAt);
  EXPECT_EQ(p.first_name, "Zoé");
  EXPECT_EQ(p.last_name, "KARVOSE");
  // A TAF of spaces is dropped before the offer, unlike a blank offer made directly, which would
  // have recorded its source.
  EXPECT_EQ(p.taf_a2, ProfileField{});
}

TEST(StudentProfile, EnrolmentPathWithoutCurrentEnrolmentOnlyListsAndMarks) {
  const profile::parcours::Inscription a2{"FISE", 2023, "A2", "01/09/2023", "30/06/2024"};
  const ProfileField consulted{std::nullopt, {S::ParcoursTab}, std::nullopt};
  // Index 1 is past the end of the one-entry list and must behave like no index at all.
  for (const auto current : {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
    StudentProfile p;
    // Two entries beforehand and one afterwards show that the list is replaced, not extended.
    p.inscriptions = {a2, a2};
    p.apply_parcours({current, {a2}}, kAt);
    // Applying the same path again must not list its source twice.
    p.apply_parcours({current, {a2}}, kAt);
    EXPECT_EQ(p.formation, consulted);
    EXPECT_EQ(p.year, consulted);
    EXPECT_EQ(p.inscriptions, std::vector{a2});
  }

  StudentProfile p;
  p.apply_parcours({0, {{"", 2023, "A2", "01/09/2023", "30/06/2024"}}}, kAt);
  EXPECT_EQ(p.formation, consulted);  // an empty programme name is no reading
  // The year is built from the enrolment's own year and level, so it does not depend on the
  // programme name being known.
  EXPECT_EQ(p.year, (ProfileField{at("2023 - A2", S::ParcoursTab), {S::ParcoursTab}, std::nullopt}));
}

TEST(StudentProfile, EmptyRecordOnlyMarksTheSevenFieldsConsulted) {
  StudentProfile p;
  p.apply_dossier({}, kAt);
  const ProfileField consulted{std::nullopt, {S::DossierScolarite}, std::nullopt};
  StudentProfile expected;
  // Building the expected profile from a blank one also proves that the names, the formation, the
  // year and the enrolments stay untouched.
  for (auto* f : {&expected.campus, &expected.entry_date, &expected.exit_date, &expected.lv2, &expected.taf_a2,
                  &expected.taf_a3, &expected.cursus})
    *f = consulted;
  EXPECT_EQ(p, expected);
}

TEST(StudentProfileJson, AbsentValuesAreNullAndTheFeedAddressIsLeftOut) {
  StudentProfile p;
  p.built_at = kAt;
  const std::string empty = R"({"reading":null,"sources_tried":[],"conflict":null})";
  std::string expected = R"({"first_name":"","last_name":"")";
  // The loop follows the order in which the fields are written, since the comparison below is on
  // the exact text.
  for (const char* key : {"formation", "year", "campus", "entry_date", "exit_date", "lv2", "taf_a2", "taf_a3", "cursus"})
    expected += std::string(",\"") + key + "\":" + empty;
  expected += R"(,"inscriptions":[],"built_at":"2024-03-15T08:00:00Z"})";
  EXPECT_EQ(json::to_string(p), expected);

  // The feed address, omitted when absent, must read back as absent for the two profiles to be
  // equal.
  const auto back = json::from_string<StudentProfile>(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(StudentProfileJson, ReadingRequiresTheProvenanceKeys) {
  const std::string field = R"({"sources_tried":["CampusVotes"]})";  // reading and conflict may be missing
  std::string body;
  for (const char* key : {"formation", "year", "campus", "entry_date", "exit_date", "lv2", "taf_a2", "taf_a3", "cursus"})
    body += std::string("\"") + key + "\":" + field + ",";
  const std::string tail = R"("inscriptions":[],"built_at":"t")";

  // The names and the feed address are missing here and fall back to empty text and nullopt. The
  // unknown key at the end is ignored.
  const auto bare = json::from_string<StudentProfile>("{" + body + tail + R"(,"unknown":1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first_name, "");
  EXPECT_EQ(bare->ics_address, std::nullopt);
  EXPECT_EQ(bare->cursus, (ProfileField{std::nullopt, {S::CampusVotes}, std::nullopt}));

  // Several texts lack more than one key, so the messages also fix which lack is reported. An
  // error inside a nested object comes first: the third text has no year either, but sources_tried
  // is the one named.
  const struct {
    std::string text;
    const char* message;
  } failures[] = {
      {"{" + body + R"("inscriptions":[]})", "missing field `built_at`"},
      {R"({"first_name":"Zoé","built_at":"t"})", "missing field `formation`"},
      {R"({"formation":{"reading":null},"built_at":"t"})", "missing field `sources_tried`"},
      {R"({"formation":{"reading":{"value":"x","source":"ParcoursTab"},"sources_tried":[]}})",
       "missing field `read_at`"},
  };
  for (const auto& c : failures) {
    const auto r = json::from_string<StudentProfile>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // The tail already holds built_at, so this text repeats the key and is refused.
  EXPECT_FALSE(json::from_string<StudentProfile>("{" + body + tail + R"(,"built_at":"u"})"));
  // Source names are matched exactly, case included, and an unknown name fails the whole field
  // instead of being skipped.
  EXPECT_FALSE(json::from_string<ProfileField>(R"({"sources_tried":["parcourstab"]})"));
  EXPECT_FALSE(json::from_string<ProfileField>(R"({"sources_tried":["Moodle"]})"));
  EXPECT_TRUE(json::from_string<ProfileField>(
      R"({"sources_tried":["ParcoursTab","DossierScolarite","EmargementHeader","MoodleGroups","CampusVotes"]})"));
}

}  // namespace
