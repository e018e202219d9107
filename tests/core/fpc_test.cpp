/*
 * Checks the readers of the course catalogue pages: short unit codes, link labels, search results,
 * the list of domains, the clean-up of stored entries and their JSON form. The small functions are
 * tested first because the page readers give back what they compute: an entry's code is the short
 * form of its full code, and titles come from link texts. Stored pages give realistic input,
 * inline pages isolate one rule each, and the last test runs the page readers over random cuts of
 * the stored pages. The tests share only the two helper functions, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/fpc.hpp"
#include "core/unicode.hpp"

namespace {

using namespace velk_core;
using fpc::UeListEntry;

// An unreadable file gives an empty string, so the tests comparing whole results then fail on
// empty lists.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/fpc/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixtures hold no U+FFFD, so one in an output means a split character.
bool is_whole_utf8(std::string_view s) {
  // unicode::next moves i past the character it reads, so the loop needs no step of its own.
  for (std::size_t i = 0; i < s.size();) {
    if (unicode::next(s, i) == 0xFFFD) return false;
  }
  return true;
}

TEST(ShortUeCode, KeepsTheMeaningfulPartOfALongCode) {
  // A year is dropped only while something else remains: "INFO-2024" gives "INFO" but "2024"
  // stays. Single letters are passed over when a longer part follows, so "ECO-M-S1" gives "S1",
  // while "A-B-C" still gives "B". Parts are trimmed, no-break spaces included, and a code made of
  // dashes alone gives an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"UE-INF101-2024", "INF101"},  {"INF101", "INF101"},     {"FISE-A1-MATH-2023", "MATH"},
      {"A-B-C", "B"},                {"A-B-C-D", "B"},         {"AB-CD-EF", "CD"},
      {"AB-CD-E-FG", "CD"},          {"ECO-M-S1", "S1"},       {"INFO-2024", "INFO"},
      {"2024", "2024"},              {"-2024-", "2024"},       {"---", ""},
      {"", ""},                      {" UE - INF101 ", "INF101"}, {"AB-2024", "AB"},
      {"\u00a0UE-\u00a0MAT\u00a0-X", "MAT"},
  };
  for (const auto& [full, code] : cases) EXPECT_EQ(fpc::short_ue_code(full), code) << full;
}

TEST(LinkLabelAfter, FindsTheLinkTextThroughWrappingTagsAndStopsAtTheLinkEnd) {
  // The text starts inside the opening tag, so the label is looked for after the first ">". When
  // only blanks stand before the next tag, the search moves on to the following ">". Each one is a
  // try: "Juste" comes after the fourth ">", "Trop loin" after the fifth. Entities are decoded and
  // the label is trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {R"(" class="x">Informatique</a>)", "Informatique"},
      {R"("><b><span> Réseaux &amp; télécoms </span></b></a>)", "Réseaux & télécoms"},
      {"\">  \n </a><p>Suite</p>", ""},
      {"no tag end at all", ""},
      // Only the lower-case closing tag stops the search.
      {"\"> </A><p>Suite</p>", "Suite"},
      // Four tries, then nothing.
      {"\"><b><i><u><s>Trop loin</s></u></i></b>", ""},
      {"\"><b><i><u>Juste</u></i></b>", "Juste"},
      {std::string(600, ' ') + ">Hors fenêtre<", ""},
      {"\">Texte sans fin", "Texte sans fin"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(fpc::link_label_after(text), label) << text;
}

TEST(LinkLabelAfter, WindowIsCutBackToACharacterBoundary) {
  // Shifting a long run of two-byte characters puts the 600th byte inside one
  // of them for every other shift.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::string text = ">" + std::string(shift, 'x');
    for (int i = 0; i < 400; ++i) text += "é";
    const std::string label = fpc::link_label_after(text);
    EXPECT_TRUE(is_whole_utf8(label)) << shift;
    // With a 600-byte window, the ">" leaves 599 bytes. For shift 0 that holds 299 two-byte
    // characters, 598 bytes; for shift 1 the "x" and 299 characters make 599.
    EXPECT_LE(label.size(), 599u);
    EXPECT_GE(label.size(), 597u);
  }
}

TEST(SearchResults, ResultPageGivesUnitsWithRawIdsAndNoEventEntries) {
  const auto entries = fpc::parse_search_results(read_fixture("catalogue_results.html"));
  // The id stays raw, with "&amp;" undecoded, while titles are decoded. A unit listed twice is
  // kept twice, in page order. The lower-case "eve-x" is kept too, because only the upper-case
  // prefix marks an event.
  const std::vector<UeListEntry> expected = {
      {"INF101", "UE-INF101-2024", "Algorithmique - TP", "10482"},
      {"MATH", "FISE-A1-MATH-2023", "Mathématiques & modélisation", "10483"},
      {"x", "eve-x", "Atelier d'été", "10484&amp;v=2"},
      {"S1", "ECO-M-S1", "Économie d'entreprise", "10490"},
      {"INF101", "UE-INF101-2024", "Algorithmique - TP", "10482"},
  };
  EXPECT_EQ(entries, expected);
}

TEST(SearchResults, ACandidateMustSplitIntoASpacelessCodeAndATitle) {
  struct Case {
    std::string page;
    std::vector<UeListEntry> expected;
  };
  // The raw strings need the "~" delimiter because the pages contain )" themselves, which would
  // end a plain raw string. In the first case the split is at the first " - ", so the title keeps
  // its own dash: "Algorithmique - TP". A code with a space, an empty code, or one with no short
  // form such as "---" gives no entry, while an empty id is accepted.
  const Case cases[] = {
      {R"~(<a onclick="AfficheElement('7')">UE : UE-INF101-2024 - Algorithmique - TP</a>)~",
       {{"INF101", "UE-INF101-2024", "Algorithmique - TP", "7"}}},
      {R"~(<a onclick="AfficheElement('7')">UE : INF 101 - Algorithmique</a>)~", {}},
      {R"~(<a onclick="AfficheElement('7')">UE-INF101 - Algorithmique</a>)~", {}},
      {R"~(<a onclick="AfficheElement('7')">UE : UE-INF101</a>)~", {}},
      {R"~(<a onclick="AfficheElement('7')">UE :  - Titre</a>)~", {}},
      {R"~(<a onclick="AfficheElement('7')">UE : EVE-RENTREE - Rentrée</a>)~", {}},
      {R"~(<a onclick="AfficheElement('7')">UE : --- - Rien</a>)~", {}},
      // The link label does not split; the anchor opening after the marker does.
      {R"~(<span onclick="AfficheElement('8')">Voir</span><A href="#"><b> UE : PHY-201 - Optique </b></A>)~",
       {{"201", "PHY-201", "Optique", "8"}}},
      // An anchor that opens before the marker is not seen.
      {R"~(<a href="#">UE : PHY-201 - Optique</a><span onclick="AfficheElement('9')">Voir</span>)~", {}},
      {R"~(<a onclick="AfficheElement('' )">UE : MAT-12 - Analyse</a>)~", {{"12", "MAT-12", "Analyse", ""}}},
      {"<a onclick=\"AfficheElement('no closing quote\">UE : MAT-12 - Analyse</a>", {}},
      {"AfficheElement('", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fpc::parse_search_results(c.page), c.expected) << c.page;
}

TEST(CatalogDomains, StartPageGivesEachDomainOfTheAskedCatalogueOnce) {
  const auto domains = fpc::parse_catalog_domains(read_fixture("catalogue_start.html"), 7);
  // A domain whose link has no text is still listed, with an empty label, so its id is not lost.
  const std::vector<fpc::CatalogDomain> expected = {
      {31, "Informatique & réseaux"}, {32, "Mathématiques"}, {33, ""}, {34, "Langues étrangères"}};
  EXPECT_EQ(domains, expected);
  EXPECT_EQ(fpc::parse_catalog_domains(read_fixture("catalogue_start.html"), 8),
            (std::vector<fpc::CatalogDomain>{{40, "Autre catalogue"}}));
  EXPECT_TRUE(fpc::parse_catalog_domains(read_fixture("catalogue_start.html"), 9).empty());
  // Digits other than ASCII match the pattern but are no id.
  EXPECT_TRUE(fpc::parse_catalog_domains("resultSearch.aspx?intIdCatalogue=7&intIdDomaine=\u0663>x<", 7).empty());
}

TEST(NormalizeCatalogCodes, DropsEventEntriesAndRecomputesDashedCodes) {
  // The code is recomputed from a full code with a dash, so "OLD" becomes "INF101". Without a dash
  // the stored code "XYZ" stays, and "KEEP" stays because "---" gives no short form. The event
  // entry is recognised in spite of its leading space.
  const std::vector<UeListEntry> stored = {
      {"OLD", "UE-INF101-2024", "a", "1"}, {"X", " EVE-RENTREE", "b", "2"}, {"XYZ", "INF101", "c", "3"},
      {"KEEP", "---", "d", "4"},           {"q", "eve-x", "e", "5"},
  };
  const std::vector<UeListEntry> expected = {
      {"INF101", "UE-INF101-2024", "a", "1"}, {"XYZ", "INF101", "c", "3"}, {"KEEP", "---", "d", "4"},
      {"x", "eve-x", "e", "5"},
  };
  EXPECT_EQ(fpc::normalize_catalog_codes(stored), expected);
}

TEST(CatalogueRecords, JsonFormsRoundTripAndNameTheirErrors) {
  const UeListEntry e{"INF101", "UE-INF101-2024", "Algorithmique", "10482"};
  const std::string text = json::to_string(std::vector<UeListEntry>{e});
  // Comparing the exact text pins the names and the order of the keys, which equality after a
  // round trip would not show.
  EXPECT_EQ(text, R"([{"code":"INF101","full_code":"UE-INF101-2024","title":"Algorithmique","element_id":"10482"}])");
  auto back = json::from_string<std::vector<UeListEntry>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<UeListEntry>{e});

  const fpc::FicheMatchDoc doc{"INF101", "Algorithmique", {"algorithmique", "graphes"}};
  const std::string doc_text = json::to_string(doc);
  EXPECT_EQ(doc_text, R"({"code":"INF101","title":"Algorithmique","tokens":["algorithmique","graphes"]})");
  // Keys may come in any order and unknown ones are ignored.
  auto doc_back = json::from_string<fpc::FicheMatchDoc>(R"({"extra":1,"tokens":[],"title":"t","code":"c"})");
  ASSERT_TRUE(doc_back);
  EXPECT_EQ(*doc_back, (fpc::FicheMatchDoc{"c", "t", {}}));

  auto missing = json::from_string<UeListEntry>(R"({"code":"a","full_code":"b","title":"c"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `element_id`");
  auto wrong = json::from_string<fpc::FicheMatchDoc>("3");
  ASSERT_FALSE(wrong);
  // A value of the wrong type is reported with the name of the record that was expected.
  EXPECT_NE(wrong.error().message.find("struct FicheMatchDoc"), std::string::npos) << wrong.error().message;
}

TEST(CataloguePages, RandomCutsNeverSplitACharacter) {
  std::mt19937 rng(17);
  for (const char* name : {"catalogue_results.html", "catalogue_start.html"}) {
    const std::string page = read_fixture(name);
    std::uniform_int_distribution<std::size_t> pick(0, page.size());
    for (int round = 0; round < 200; ++round) {
      const std::size_t a = unicode::floor_char_boundary(page, pick(rng));
      // The two cuts may come in either order, hence the min and max below. When they are equal,
      // the readers get an empty page.
      const std::size_t b = unicode::floor_char_boundary(page, pick(rng));
      const std::string_view cut = std::string_view(page).substr(std::min(a, b), std::max(a, b) - std::min(a, b));
      for (const auto& e : fpc::parse_search_results(cut)) {
        EXPECT_TRUE(is_whole_utf8(e.title) && is_whole_utf8(e.full_code) && is_whole_utf8(e.element_id)) << cut;
      }
      for (const auto& [id, label] : fpc::parse_catalog_domains(cut, 7)) EXPECT_TRUE(is_whole_utf8(label)) << cut;
      // The label reader gets the same cut although it seldom starts inside a tag: its 600-byte
      // window can then end in the middle of a character.
      EXPECT_TRUE(is_whole_utf8(fpc::link_label_after(cut)));
    }
  }
}

}  // namespace
