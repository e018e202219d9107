/*
 * Feeds small tab-separated sheets to the header parser and compares whole results, so a changed
 * reading rule shows up as a named case. Text goes through header::rows, which cuts it into cells;
 * header::value then finds what belongs to a label, while header::read_ue and header::to_ue read
 * the unit table. parse_header is checked for these rules together: a required field that is
 * absent or ambiguous gives no header at all. Sheet file names and the filling of missing unit
 * labels are tested separately, on plain values.
 */
#include "core/emargement/header.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/emargement/ue.hpp"

namespace {

using namespace velk_core::emargement;
using header::SheetFile;
using header::SheetHeader;
using header::SheetUe;

// Opened in binary so the parser gets the bytes as stored, line endings included. A fixture that
// cannot be opened gives an empty string here; the caller's ASSERT_TRUE on the parsed header is
// what then stops the test.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/emargement/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A minimal valid header block; `extra` lines are appended after it.
std::string sheet(std::string_view formation, std::string_view campus, std::string_view extra = "") {
  // The tab directly after each label matters: EveryRequiredFieldIsNeeded searches for a label
  // plus its tab.
  std::string t = "NOM\tDUPONT\nPRENOM\tLéa\nFORMATION\t";
  t += formation;
  t += "\nTAF\tILSD\nCAMPUS\t";
  t += campus;
  // The text so far has no final newline, so without this one extra would run on into the campus
  // cell.
  if (!extra.empty()) (t += '\n') += extra;
  return t;
}

TEST(SheetHeaderReader, FixtureReadsIntoTheExpectedHeader) {
  const auto h = header::parse_header(read_fixture("sheet.txt"));
  ASSERT_TRUE(h);
  // The initialiser is positional. Most fields are strings, so swapping two of them in SheetHeader
  // would still compile and show up here only as a wrong comparison.
  const SheetHeader expected{"DUPONT",
                             "Léa Marie",
                             "FISE A2",
                             "Ingénierie logicielle et systèmes distribués",
                             "CENTRE",
                             "IMPORTANT : la signature de l'apprenant vaut présence à la séance",
                             {{"Algorithmique avancée", "ALGO2"},
                              {"Projet", "PRJ1"},
                              {"", "GEN12"},
                              {"Anglais", ""},
                              {"AB", ""}}};
  EXPECT_EQ(*h, expected);
}

TEST(SheetHeaderReader, CarriageReturnsAndEmptyCellsAreTolerated) {
  auto text = sheet("FIP A1", "SUD");
  std::string crlf;
  // A carriage return left on a cell would turn the campus into SUD plus that character, which the
  // exact campus match refuses. The line ending added after the last row also checks that a
  // trailing one does no harm.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto h = header::parse_header(crlf + "\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->campus, "SUD");
  EXPECT_EQ(h->contract, "");  // no notice: empty contract, header still read
  EXPECT_TRUE(h->ue.empty());

  // Cells are trimmed but empty ones are kept, so column positions survive. A blank line is a row
  // with one empty cell, whereas an empty text has no rows at all.
  const auto rows = header::rows("a\t\t b \n\nc");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (header::Row{"a", "", "b"}));
  EXPECT_EQ(rows[1], (header::Row{""}));
  EXPECT_TRUE(header::rows("").empty());
}

TEST(SheetHeaderReader, FieldValuesFollowTheLayoutRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> taf;
  };
  // A value may stand in a later cell of the label's row, follow the label inside its own cell, or
  // be split over the lines right above and below, joined by a space. With Haut and Bas around a
  // split, the value could be two or four lines long, so nothing is returned. A continuation of 40
  // characters is accepted and one of 41 is not.
  const std::vector<Case> cases = {
      {"same row", "TAF\tILSD", "ILSD"},
      {"notice skipped for a later cell", "TAF\tIMPORTANT : lire\tILSD", "ILSD"},
      {"only a notice beside the label", "TAF\tIMPORTANT : lire", std::nullopt},
      {"inline", "TAF ILSD", "ILSD"},
      {"inline glued", "TAFILSD", "ILSD"},
      {"label only", "TAF", std::nullopt},
      {"split over two lines", "X\tY\nIngénierie\nTAF\nlogicielle\nX\tY", "Ingénierie logicielle"},
      {"split needs both lines", "Ingénierie\nTAF\nX\tY", std::nullopt},
      {"split at row 0 has no line above", "TAF\nlogicielle", std::nullopt},
      {"split refused when four lines may hold it", "Haut\nIngénierie\nTAF\nlogicielle\nBas", std::nullopt},
      {"same row refused between two lines", "Haut\nTAF\tILSD\nBas", std::nullopt},
      {"row 0 value never refused", "TAF\tILSD\nBas", "ILSD"},
      {"sheet word breaks a continuation", "Ingénierie\nTAF\nséance du jour", std::nullopt},
      {"label prefix breaks a continuation", "Ingénierie\nTAF\nCODE UE", std::nullopt},
      {"digits break a continuation", "Ingénierie\nTAF\nlogicielle 2", std::nullopt},
      {"apostrophes and hyphens continue", "Ingénierie\nTAF\nd’inter-opérabilité", "Ingénierie d’inter-opérabilité"},
      {"extra empty cells do not count", "Ingénierie\t\nTAF\n\tlogicielle", "Ingénierie logicielle"},
      {"over 40 characters do not continue", "Ingénierie\nTAF\n" + std::string(41, 'a'), std::nullopt},
      {"exactly 40 characters continue", "Ingénierie\nTAF\n" + std::string(40, 'a'), "Ingénierie " + std::string(40, 'a')},
      {"exact label preferred to a prefix", "TAFETAS\nTAF\tILSD", "ILSD"},
      {"no rows", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // No value is std::nullopt, not an empty string, and a value refused as ambiguous looks the
    // same to the caller as a missing one.
    EXPECT_EQ(header::value(header::rows(c.text), "TAF"), c.taf) << c.name;
  }
}

TEST(SheetHeaderReader, SameRowValueSkipsANoticeCell) {
  // The notice sits between the label and the name, so taking the first cell after the label would
  // return the notice as the last name.
  const auto rows = header::rows("NOM\tIMPORTANT : ce document est personnel\tDUPONT");
  EXPECT_EQ(header::value(rows, "NOM"), "DUPONT");
}

TEST(SheetHeaderReader, FormationAndCampusMustBePrintedExactly) {
  struct Case {
    std::string formation;
    std::string campus;
    bool read;
  };
  // Formation accepts one space and a single digit after the A: FISE A2 passes, while FISE A12, a
  // doubled space or lower case fail. Campus must equal a table entry in full, so NORD OUEST is
  // not read as NORD.
  const std::vector<Case> cases = {
      {"FISE A2", "NORD", true},   {"FIP A1", "CENTRE", true},  {"FISE A12", "NORD", false},
      {"FISE  A2", "NORD", false}, {"fise a2", "NORD", false},  {"FIPA1", "NORD", false},
      {"FISE AB", "NORD", false},  {"FISE A2", "nord", false},  {"FISE A2", "NORD OUEST", false},
      {"FISE A2", "EST", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(header::parse_header(sheet(c.formation, c.campus)).has_value(), c.read) << c.formation << "/" << c.campus;

  // A table passed by the caller replaces the default one instead of extending it: EST becomes
  // valid and NORD stops being so.
  const header::CampusTable own{{"EST"}};
  EXPECT_TRUE(header::parse_header(sheet("FISE A2", "EST"), own));
  EXPECT_FALSE(header::parse_header(sheet("FISE A2", "NORD"), own));
}

TEST(SheetHeaderReader, EveryRequiredFieldIsNeeded) {
  const std::string full = sheet("FISE A2", "NORD");
  for (std::string_view label : {"NOM\t", "PRENOM\t", "FORMATION\t", "TAF\t", "CAMPUS\t"}) {
    // A fresh copy for each label keeps exactly one field missing at a time.
    std::string text = full;
    // The search finds the first match, and PRENOM also ends in NOM plus a tab; this hits the
    // right label because sheet() writes NOM first. The length minus one leaves the tab in place,
    // so the row keeps its two cells.
    text.replace(text.find(label), label.size() - 1, "XX");
    EXPECT_FALSE(header::parse_header(text)) << label;
  }
}

TEST(SheetHeaderReader, SplitTafGivesNoHeaderWhenItMaySpanFourLines) {
  // CAMPUS ends the base with a two-cell row, which cannot be part of a split value. That is why
  // Ingénierie is the only line above TAF that counts in the first text.
  const std::string base = "NOM\tDUPONT\nPRENOM\tLéa\nFORMATION\tFISE A2\nCAMPUS\tNORD\n";
  const auto two = header::parse_header(base + "Ingénierie\nTAF\nlogicielle");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->taf, "Ingénierie logicielle");
  EXPECT_FALSE(header::parse_header(base + "Haut\nIngénierie\nTAF\nlogicielle\nBas"));
}

TEST(SheetHeaderReader, UnitRowsFollowTheirShape) {
  struct Case {
    header::Row row;
    std::optional<SheetUe> ue;
  };
  // Empty cells are skipped, then the label and code are taken, and cells after the code are
  // ignored. Prj1, PR and 1PR do not count as codes, so the label is kept with an empty code
  // instead of dropping the row. A lone cell is a code if it looks like one, as GEN12 does, and a
  // label otherwise, as AB is.
  const std::vector<Case> cases = {
      {{"Projet", "PRJ1"}, SheetUe{"Projet", "PRJ1"}},
      {{"Projet", "Prj1"}, SheetUe{"Projet", ""}},
      {{"Projet", "PR"}, SheetUe{"Projet", ""}},
      {{"Projet", "1PR"}, SheetUe{"Projet", ""}},
      {{"Projet", "PRJ1", "M. Martin"}, SheetUe{"Projet", "PRJ1"}},
      {{"", "Projet", "", "PRJ1"}, SheetUe{"Projet", "PRJ1"}},
      {{"GEN12"}, SheetUe{"", "GEN12"}},
      {{"AB"}, SheetUe{"AB", ""}},
      {{"", ""}, std::nullopt},
  };
  // front() needs a row with at least one cell, so a case with an empty row cannot be added
  // without changing this message.
  for (const auto& c : cases) EXPECT_EQ(header::to_ue(c.row), c.ue) << c.row.front();
}

TEST(SheetHeaderReader, UnitTableNeedsItsHeadingAndClosingRow) {
  const std::string head = "UE\tCODE UE\nProjet\tPRJ1\n";
  const std::string end = "Possibilité de rassembler des créneaux";
  EXPECT_EQ(header::read_ue(header::rows(head + end)), (std::vector<SheetUe>{{"Projet", "PRJ1"}}));
  // Without the closing row nothing is returned, not even the unit already seen, so a cut-off
  // table is not mistaken for a complete one.
  EXPECT_TRUE(header::read_ue(header::rows(head)).empty());
  EXPECT_TRUE(header::read_ue(header::rows("UE\tCODE UE")).empty());
  EXPECT_TRUE(header::read_ue(header::rows("Projet\tPRJ1\n" + end)).empty());
  // The closing words must be the precomposed form the sheets print.
  EXPECT_TRUE(header::read_ue(header::rows(head + "Possibilite\xCC\x81 de rassembler")).empty());
}

TEST(SheetFileTitle, NamesAreCutAroundTheMarker) {
  struct Case {
    std::string name;
    std::optional<SheetFile> file;
  };
  // The marker is found whatever its case or accent, but its two words must come in order with a
  // title before them. Folders and .pdf are removed, while .backup1 stays in the suffix. After the
  // marker the first piece is the suffix and the second the extra; a third, like x, is dropped,
  // and blank pieces leave the extra unset.
  const std::vector<Case> cases = {
      {"docs/DUPONT Jean_Feuille_Émargement_S12.pdf", SheetFile{"DUPONT Jean", "S12", std::nullopt}},
      {"DUPONT_Jean_feuille_emargement_S12_bis_x.pdf", SheetFile{"DUPONT_Jean", "S12", "bis"}},
      {"_DUPONT _FEUILLE_EMARGEMENT_ S12 _ _", SheetFile{"DUPONT", "S12", std::nullopt}},
      {"DUPONT_Feuille_emargement", SheetFile{"DUPONT", "", std::nullopt}},
      {"DUPONT_Feuille_emargement_S12.backup1", SheetFile{"DUPONT", "S12.backup1", std::nullopt}},
      {"Feuille_emargement.pdf", std::nullopt},
      {"__Feuille_emargement_S1.pdf", std::nullopt},
      {"DUPONT_Feuille.pdf", std::nullopt},
      {"DUPONT_emargement_Feuille.pdf", std::nullopt},
      {"DUPONT.pdf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header::parse_sheet_filename(c.name), c.file) << c.name;
}

TEST(SheetFileTitle, ReadsFromJsonWithOptionalExtra) {
  auto f = velk_core::json::from_string<SheetFile>(R"({"title":"DUPONT","suffix":"S1","extra":null})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (SheetFile{"DUPONT", "S1", std::nullopt}));
  // A value of the wrong kind is reported through the error, whose message names the struct that
  // was expected.
  auto bad = velk_core::json::from_string<SheetHeader>("1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("expected struct SheetHeader"), std::string::npos) << bad.error().message;
}

// A type local to this test, so fill_missing_labels has to work on whatever entry type offers
// these members.
struct CatalogueEntry {
  std::string code;
  std::string title;
};

TEST(UnitLabels, MissingLabelsComeFromTheFirstMatchingCatalogueEntry) {
  const std::vector<SheetUe> rows = {{"", "GEN12"}, {"Projet", "PRJ1"}, {"", "ANA3"}, {"", ""}, {"", "XX9"}};
  EXPECT_EQ(ue::unlabelled_codes(rows), (std::vector<std::string>{"GEN12", "ANA3", "XX9"}));

  // Codes match without regard to case or outer blanks, and the first match decides. GEN12 gets
  // the trimmed Génie logiciel, not Autre; ANA3 stays unlabelled because its first match has a
  // blank title, although a later one has Analyse. PRJ1 already has a label and keeps it.
  const std::vector<CatalogueEntry> catalogue = {{" gen12 ", " Génie logiciel "},
                                                 {"GEN12", "Autre"},
                                                 {"prj1", "Projet long"},
                                                 {"ana3", "  "},
                                                 {"ana3", "Analyse"}};
  const std::vector<SheetUe> filled = ue::fill_missing_labels(rows, catalogue);
  EXPECT_EQ(filled, (std::vector<SheetUe>{{"Génie logiciel", "GEN12"}, {"Projet", "PRJ1"}, {"", "ANA3"}, {"", ""},
                                          {"", "XX9"}}));
}

TEST(HeaderFold, MatchesTheTextFold) {
  EXPECT_EQ(header::fold("  Émargement "), "emargement");
  EXPECT_EQ(header::new_ue("Projet", "PRJ1"), (SheetUe{"Projet", "PRJ1"}));
}

}  // namespace
