/*
 * Checks the path from a fetched directory page to records people can search. The page's HTML
 * becomes entries and a page number, and later pages are then judged against the shape taken from
 * page one. Separate tests cover matching an entry against search text, deriving an e-mail from a
 * name, and the JSON form of a record. Most tests are tables of input and expected result run
 * through one loop, with the input added to the failure message. They share only the small
 * builders at the top, so they can run in any order.
 */
#include "core/annuaire.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velk_core::models {
// Failures show the record's JSON form rather than its bytes.
void PrintTo(const AnnuaireEntry& e, std::ostream* os) { *os << json::to_string(e); }
}  // namespace velk_core::models

namespace {

using namespace velk_core;
using annuaire::classify_page;
using annuaire::current_page;
using annuaire::derive_keld_staff_email;
using annuaire::DirectoryShape;
using annuaire::entry_matches;
using annuaire::extract_ouvrir_dossier_id;
using annuaire::PageVerdict;
using annuaire::parse_contenu_grid;
using models::AnnuaireEntry;

// Goes after the at sign in each non-empty address that the staff e-mail table expects.
constexpr std::string_view kDomain = "staff.example";

// Binary mode keeps the fixture's bytes and line ends as stored. A file that cannot be opened
// gives an empty string, so a wrong VELK_FIXTURES path shows up as a failed comparison in the
// caller, not as an error here.
std::string read_fixture(const char* name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/annuaire/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A grid holding one person row whose two linked cells carry id 7.
std::string one_row_grid(std::string_view primary, std::string_view secondary) {
  // Both texts are pasted in unescaped, so a caller's markup characters would become part of the
  // page. The two links share an id because a row naming two different ids gives no entry.
  return "<table><tr><td><a onclick=\"ouvrirDossierObjet(7)\">" + std::string(primary) +
         "</a></td><td><a onclick=\"ouvrirDossierObjet(7)\">" + std::string(secondary) + "</a></td></tr></table>";
}

// For tests where only the name and e-mail matter. The id is the same for each person, so these
// entries cannot stand in where ids must differ.
AnnuaireEntry person(std::string name, std::string email = "") {
  return {"1", std::move(name), std::move(email), "", ""};
}

TEST(DirectoryGrid, FixturePageGivesOnePersonPerUsableRowInOrder) {
  const auto page = read_fixture("grid_page.html");
  const std::vector<AnnuaireEntry> expected = {
      // The e-mail is the link's text, not its href; the first row of an id wins.
      {"1001", "Zoé KARVOSE", "zoe.karvose@etu.example", "", ""},
      // A linked text that trims to nothing is not a name part; entities are decoded.
      {"1005", "Déborah O'MARVEN", "", "", ""},
      // A later mailto link with a blank text clears the e-mail.
      {"1009", "Amir VELK", "", "", ""},
  };
  // The comparison covers order as well as content, so entries must come out in document order.
  EXPECT_EQ(parse_contenu_grid(page), expected);
  EXPECT_EQ(current_page(page), 3u);
}

// The name is the secondary text, a space, then the primary text: "Nomade" and "Léa" give "Léa
// Nomade". A blank part leaves no stray space, and a row with both parts blank gives nothing.
// Upper-casing serves only the comparison: "Maße" keeps its spelling in the result.
TEST(DirectoryGrid, HeaderAndPlaceholderRowsAreDropped) {
  struct Case {
    const char* primary;
    const char* secondary;
    const char* name;  // nullptr: no entry
  };
  const Case cases[] = {
      {"Nom", "Prénom", nullptr},
      {"NOM", "Prénom", nullptr},
      {"nOm", "", nullptr},
      {"Nomade", "Léa", "Léa Nomade"},
      {"Prénom", "Nom", "Nom Prénom"},  // only the primary text marks the header
      {"BATTESTINI", "Lou", nullptr},    // the words are substrings, not whole words
      {"Martin", "compte à Supprimer", nullptr},
      {"Te\uFB06", "Ana", nullptr},  // upper-casing maps the ligature to "ST"
      {"Maße", "Eva", "Eva Maße"},
      {"", "", nullptr},
      {"  ", "Solo", "Solo"},
  };
  for (const auto& c : cases) {
    const auto entries = parse_contenu_grid(one_row_grid(c.primary, c.secondary));
    if (c.name == nullptr) {
      EXPECT_TRUE(entries.empty()) << c.primary << " / " << c.secondary;
    } else {
      // Stops the test before entries[0] is read from an empty vector.
      ASSERT_EQ(entries.size(), 1u) << c.primary;
      EXPECT_EQ(entries[0].name, c.name);
      EXPECT_EQ(entries[0].id_objet, "7");
    }
  }
}

// A row needs at least two cells and exactly one distinct id among the onclick calls of its links.
// Two links with the same id still count as one person, while ids 1 and 2 in one row drop it.
TEST(DirectoryGrid, RowsNamingSeveralPeopleOrNobodyGiveNoEntry) {
  // Links with different ids anywhere in the row, even outside the cells read.
  EXPECT_TRUE(parse_contenu_grid("<table><tr><td><a onclick=\"ouvrirDossierObjet(1)\">A</a></td><td>x</td>"
                                 "<td><span><a onclick=\"ouvrirDossierObjet(2)\">B</a></span></td></tr></table>")
                  .empty());
  // A link without a call does not count against the one id.
  EXPECT_EQ(parse_contenu_grid("<table><tr><td><a onclick=\"ouvrirDossierObjet(1)\">A</a></td>"
                               "<td><a onclick=\"other(2)\">B</a></td></tr></table>")
                .size(),
            1u);
  // The marker in a cell's handler or a comment, without a link id.
  EXPECT_TRUE(parse_contenu_grid("<table><tr><td onclick=\"ouvrirDossierObjet(3)\">A</td>"
                                 "<td><!-- ouvrirDossierObjet(3) --><a>B</a></td></tr></table>")
                  .empty());
  // A row of one cell is not a person row.
  EXPECT_TRUE(parse_contenu_grid("<table><tr><td><a onclick=\"ouvrirDossierObjet(4)\">A</a></td></tr></table>")
                  .empty());
}

// The outer row's first cell contains the whole inner table, so the link with id 5 is reachable
// from both rows. The outer row also holds the mailto link, so m@x in the result shows which row
// was kept. The name is "MARVEN" once, not doubled by the nested cell.
TEST(DirectoryGrid, LinksInNestedCellsAreReadOnce) {
  const auto entries = parse_contenu_grid(
      "<table><tr><td><table><tr><td><a onclick=\"ouvrirDossierObjet(5)\">MARVEN</a></td><td>x</td></tr></table>"
      "<a href=\"mailto:m\">m@x</a></td><td>z</td></tr></table>");
  // The outer row comes first in the document and wins over the inner one.
  EXPECT_EQ(entries, (std::vector<AnnuaireEntry>{{"5", "MARVEN", "m@x", "", ""}}));
}

// Input may be empty, plain text, cut off inside a call or invalid UTF-8. Each must come back as
// an empty list, and an exception would fail the test too.
TEST(DirectoryGrid, PagesThatAreNotGridsGiveNothing) {
  for (const char* page : {"", "not html at all", "<table><tr><td>a</td><td>b</td></tr></table>",
                           "<tr><td><a onclick=\"ouvrirDossierObjet(9\">", "\xff\xfe<tr>"}) {
    EXPECT_TRUE(parse_contenu_grid(page).empty()) << page;
  }
}

// Digits must start directly after the parenthesis, and what follows them is not checked, so "12a"
// gives "12". The id stays text, which keeps the leading zeros of "0012". The call's name is
// matched with its case.
TEST(DirectoryGrid, PersonIdIsTheDigitRunAfterTheFirstCall) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ouvrirDossierObjet(123)", "123"},
      {"x(); ouvrirDossierObjet(45); ouvrirDossierObjet(67)", "45"},
      {"ouvrirDossierObjet(12a)", "12"},
      {"ouvrirDossierObjet(0012)", "0012"},
      {"ouvrirDossierObjet( 12)", std::nullopt},
      {"ouvrirDossierObjet('12')", std::nullopt},
      {"ouvrirDossierObjet()", std::nullopt},
      {"ouvrirdossierobjet(12)", std::nullopt},
      {"ouvrirDossierObjet", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [onclick, id] : cases) EXPECT_EQ(extract_ouvrir_dossier_id(onclick), id) << onclick;
}

// The marker is found as plain text, with no need for a real tag, and reading starts after the
// next closing angle bracket, so further attributes are skipped. A space before the number refuses
// it, one after does not. The largest 64-bit value is accepted and the next one gives nothing
// instead of wrapping to 0.
TEST(DirectoryGrid, CurrentPageIsTheNumberRightAfterThePagerMarker) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"<span class=\"DataGridPagerCurrentPage\">3</span>", 3},
      {"<span class=\"DataGridPagerCurrentPage\" title=\"x\">12 </span>", 12},
      {"DataGridPagerCurrentPage>18446744073709551615<", UINT64_MAX},
      {"DataGridPagerCurrentPage>18446744073709551616<", std::nullopt},
      {"<span class=\"DataGridPagerCurrentPage\"> 3</span>", std::nullopt},
      {"<span class=\"DataGridPagerCurrentPage\"></span>", std::nullopt},
      {"<span class=\"DataGridPagerCurrentPage\"", std::nullopt},
      {"<span class=\"datagridpagercurrentpage\">3</span>", std::nullopt},
      {"<span>3</span>", std::nullopt},
  };
  for (const auto& [page, number] : cases) EXPECT_EQ(current_page(page), number) << page;
}

// Two mailed entries out of three set the shape's flag, one out of two does not, and neither does
// an empty page. An empty page is Empty whatever the shape. Otherwise a number above page one's
// (12 against 10) or a different mail flag makes the page Foreign, while a lower or absent number
// is accepted.
TEST(DirectoryScan, LaterPagesAreJudgedAgainstPageOne) {
  const std::vector<AnnuaireEntry> none;
  const std::vector<AnnuaireEntry> mailed = {person("A", "a@x"), person("B", "b@x"), person("C")};
  const std::vector<AnnuaireEntry> half = {person("A", "a@x"), person("B")};

  EXPECT_EQ(DirectoryShape::from_page1(mailed, 10), (DirectoryShape{10, true}));
  EXPECT_EQ(DirectoryShape::from_page1(half, 1), (DirectoryShape{1, false}));
  EXPECT_EQ(DirectoryShape::from_page1(none, 1), (DirectoryShape{1, false}));

  const DirectoryShape with_mail{10, true};
  const DirectoryShape without_mail{10, false};
  struct Case {
    // Points at the vectors above, which must outlive the table.
    const std::vector<AnnuaireEntry>* entries;
    std::optional<std::uint64_t> pages;
    DirectoryShape shape;
    PageVerdict verdict;
  };
  const Case cases[] = {
      {&none, 12, with_mail, PageVerdict::Empty},
      {&none, std::nullopt, without_mail, PageVerdict::Empty},
      {&mailed, 12, with_mail, PageVerdict::Foreign},
      {&mailed, 10, with_mail, PageVerdict::Usable},
      {&mailed, 3, with_mail, PageVerdict::Usable},
      {&mailed, std::nullopt, with_mail, PageVerdict::Usable},
      {&mailed, std::nullopt, without_mail, PageVerdict::Foreign},
      {&half, std::nullopt, with_mail, PageVerdict::Foreign},
      {&half, 10, without_mail, PageVerdict::Usable},
  };
  for (const auto& c : cases) {
    // An absent number prints as 0 in the failure message.
    EXPECT_EQ(classify_page(*c.entries, c.pages, c.shape), c.verdict)
        << c.entries->size() << " entries, " << c.pages.value_or(0) << " pages";
  }
  EXPECT_EQ(annuaire::to_string(PageVerdict::Usable), "Usable");
  EXPECT_EQ(annuaire::to_string(PageVerdict::Empty), "Empty");
  EXPECT_EQ(annuaire::to_string(PageVerdict::Foreign), "Foreign");
}

// The search is split at white space, no-break spaces included, and the order of terms does not
// matter. "karv zoe" fails because "zoe" is nowhere in the text, though "karv" is. A search
// without terms matches.
TEST(DirectorySearch, EveryTermMustOccurInNameOrEmailIgnoringAccentsAndCase) {
  const AnnuaireEntry helene = person("Hélène KARVOSE", "helene.karvose@etu.example");
  const std::pair<const char*, bool> cases[] = {
      {"karv hel", true}, {"", true},          {" \u00a0 ", true},   {"HÉLÈNE", true},
      {"etu.example", true}, {"karvose hélène", true}, {"ne ka", true},  // terms may start inside words
      {"karv zoe", false}, {"e k", true},        {"ne\u00a0KAR", true},
  };
  for (const auto& [search, matches] : cases) EXPECT_EQ(entry_matches(helene, search), matches) << search;
  // The name and the e-mail are one text joined by a space.
  EXPECT_TRUE(entry_matches(person("Zoé KARVOSE", "zk@x"), "karvose zk"));
  // The joining space keeps a term from running across the end of the name into the e-mail.
  EXPECT_FALSE(entry_matches(person("Zoé KARVOSE", "zk@x"), "karvosezk"));
}

// Words in capitals form the family part and the others the given part, in whichever order they
// stand. Words within a part, and apostrophes or underscores inside a word, are joined by hyphens:
// "VAN KARVOSE" becomes "van-karvose". If either part ends up empty the result is an empty string,
// never half an address: "ZOÉ KARVOSE" has no given name, "Zoé" no family name.
TEST(StaffEmail, DerivedFromGivenAndFamilyNameWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zoé-Lin VAN KARVOSE", "zoe-lin.van-karvose@staff.example"},
      {"Ilsa O'MARVEN", "ilsa.o-marven@staff.example"},
      {"KARVOSE Zoé", "zoe.karvose@staff.example"},
      {"  Léa\u00a0 DE_LA-TOUR  ", "lea.de-la-tour@staff.example"},
      {"Jean Paul MARTIN", "jean-paul.martin@staff.example"},
      {"Anne-Marie 2 DUPONT", "anne-marie-2.dupont@staff.example"},  // a word without letters is a given name
      {"Ævar ÆGIR", "var.gir@staff.example"},                        // characters outside a-z are dropped
      {"Zoé", ""},
      {"ZOÉ KARVOSE", ""},
      {"zoé karvose", ""},
      {"", ""},
      {"Ævar ÆÆ", ""},  // the family part normalises to nothing
      {"Lou 東京", ""},  // letters without case are not capitals
  };
  for (const auto& [name, email] : cases) EXPECT_EQ(derive_keld_staff_email(name, kDomain), email) << name;
}

// Keys are written in a fixed order but read in any order, and unknown keys are ignored. An empty
// string counts as present, so only an absent key is reported as missing.
TEST(AnnuaireEntryRecord, RoundTripsAndRequiresEveryKeyOnce) {
  const AnnuaireEntry e{"1001", "Zoé KARVOSE", "zoe@x", "", "/api/annuaire/photo/1001"};
  const std::string text = json::to_string(e);
  EXPECT_EQ(text, R"({"id_objet":"1001","name":"Zoé KARVOSE","email":"zoe@x","group":"","photo_url":"/api/annuaire/photo/1001"})");
  auto back = json::from_string<AnnuaireEntry>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  auto reordered = json::from_string<AnnuaireEntry>(
      R"({"photo_url":"","group":"","extra":1,"email":"","name":"N","id_objet":"5"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->id_objet, "5");

  auto missing = json::from_string<AnnuaireEntry>(R"({"id_objet":"5","name":"N","email":"","group":""})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `photo_url`");
  EXPECT_FALSE(json::from_string<AnnuaireEntry>(
      R"({"id_objet":"5","id_objet":"6","name":"N","email":"","group":"","photo_url":""})"));
  // A numeric id_objet is refused, not converted to text.
  EXPECT_FALSE(json::from_string<AnnuaireEntry>(R"({"id_objet":5,"name":"N","email":"","group":"","photo_url":""})"));
}

}  // namespace
