#include "core/emargement/pdf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/emargement/header.hpp"
#include "tests/support/sheet_pdf.hpp"

namespace pdf = velk_core::emargement::pdf;
namespace header = velk_core::emargement::header;
using pdf::Glyph;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Glyph g(std::string text, double x, double y, double width = 5) { return {std::move(text), x, y, width}; }

}  // namespace

TEST(SheetRows, BaselinesWithinFourUnitsShareARow) {
  struct Case {
    const char* name;
    std::vector<Glyph> glyphs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exactly 4.0 apart", {g("a", 0, 100), g("b", 5, 104)}, "ab"},
      {"4.001 apart", {g("a", 0, 100), g("b", 5, 104.001)}, "b\na"},
      // The row keeps the key of the glyph that opened it (102), which both
      // others reach although they are 4.001 apart from each other.
      {"third key within reach of both", {g("m", 5, 102), g("a", 0, 100), g("b", 10, 104.001)}, "amb"},
      // Rows 6 units apart; the glyph between them joins the lower one.
      {"sandwich joins the smaller key", {g("A", 0, 106), g("B", 0, 100), g("x", 5, 103)}, "A\nBx"},
      {"top of the page first", {g("low", 0, 10), g("high", 0, 700), g("mid", 0, 300)}, "high\nmid\nlow"},
  };
  for (const Case& c : cases) EXPECT_EQ(pdf::lay_out(c.glyphs), c.expected) << c.name;
}

TEST(SheetRows, RowsWithoutVisibleTextAreDroppedAndNothingLeftGivesNone) {
  EXPECT_EQ(pdf::lay_out({g("a", 0, 100), g(" ", 0, 50), g("\u00a0", 6, 50), g("b", 0, 10)}), "a\nb");
  EXPECT_EQ(pdf::lay_out({g(" ", 0, 100), g(" ", 20, 100), g(" ", 0, 50)}), std::nullopt);
  EXPECT_EQ(pdf::lay_out({}), std::nullopt);
  // Untrimmed: a row's own leading space glyph stays.
  EXPECT_EQ(pdf::lay_out({g(" ", 0, 100), g("a", 5, 100)}), " a");
}

TEST(SheetRows, KeysTruncateAndSaturate) {
  EXPECT_EQ(pdf::row_key(1.9999), 1999);
  EXPECT_EQ(pdf::row_key(-1.0005), -1000);
  EXPECT_EQ(pdf::row_key(kNaN), 0);
  EXPECT_EQ(pdf::row_key(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(pdf::row_key(-INFINITY), std::numeric_limits<std::int64_t>::min());
  // The window at the ends of the key range neither wraps nor misses.
  EXPECT_EQ(pdf::lay_out({g("a", 0, 1e300), g("b", 5, INFINITY), g("c", 0, -1e300)}), "ab\nc");
}

TEST(SheetRowText, GapsBecomeNothingSpaceOrTab) {
  // The previous glyph ends at 0 with width 1.0, so the unit is 2.0: a space
  // above 1.2, a TAB above 5.0, both strict.
  struct Case {
    double gap;
    const char* expected;
  };
  for (const Case c : {Case{5.0, "a b"}, Case{5.01, "a\tb"}, Case{1.2, "ab"}, Case{1.21, "a b"}, Case{-0.5, "ab"}})
    EXPECT_EQ(pdf::render_row({g("a", -1, 0, 1.0), g("b", c.gap, 0)}), c.expected) << c.gap;
  // A wide previous glyph widens the unit: 10 units is a word gap after a
  // glyph 5 wide (space above 3, TAB above 12.5).
  EXPECT_EQ(pdf::render_row({g("W", 0, 0, 5), g("x", 15, 0)}), "W x");
  EXPECT_EQ(pdf::render_row({g("W", 0, 0, 5), g("x", 17.6, 0)}), "W\tx");
  // A width that is not a number leaves no measurable gap.
  EXPECT_EQ(pdf::render_row({g("a", 0, 0, kNaN), g("b", 100, 0)}), "ab");
  EXPECT_EQ(pdf::render_row({}), "");
}

TEST(SheetRowText, GlyphsComeLeftToRightAndTiesKeepDrawingOrder) {
  EXPECT_EQ(pdf::render_row({g("c", 10, 0), g("b", 5, 0), g("a", 0, 0)}), "abc");
  EXPECT_EQ(pdf::render_row({g("1", 0, 0, 0), g("2", 0, 0, 0), g("3", 0, 0, 0)}), "123");
  // Total order: -0.0 sorts before +0.0.
  EXPECT_EQ(pdf::render_row({g("p", 0.0, 0, 0), g("n", -0.0, 0, 0)}), "np");
}

TEST(SheetGlyphs, AdvanceIsGlyphWidthTimesSizeTimesHorizontalScale) {
  struct Case {
    double a;
    double expected;
  };
  for (const Case c : {Case{1, 6}, Case{-2, 12}, Case{0, 0.06}, Case{kNaN, 0.06}, Case{0.001, 0.06}}) {
    pdf::Glyphs device;
    device.output_character({c.a, 0, 0, 1, 12.5, 700}, 0.5, 99, 12, "A");
    ASSERT_EQ(device.glyphs.size(), 1u);
    EXPECT_EQ(device.glyphs[0].text, "A");
    EXPECT_EQ(device.glyphs[0].x, 12.5);
    EXPECT_EQ(device.glyphs[0].y, 700);
    EXPECT_NEAR(device.glyphs[0].width, c.expected, 1e-12) << c.a;
  }
}

TEST(SheetPdf, OfficialSheetGivesItsRowsAndCells) {
  const std::string bytes = velk_test::make_pdf({velk_test::official_sheet_page()});
  EXPECT_EQ(pdf::extract_sheet_text(bytes), velk_test::kOfficialSheetText);
}

TEST(SheetPdf, TextReadsBackIntoTheSheetHeader) {
  const auto text = pdf::extract_sheet_text(velk_test::make_pdf({velk_test::official_sheet_page()}));
  ASSERT_TRUE(text);
  const auto h = header::parse_header(*text);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->last_name, "DUPONT");
  EXPECT_EQ(h->first_name, "L\u00e9a Marie");
  EXPECT_EQ(h->formation, "FISE A2");
  EXPECT_EQ(h->taf, "Ing\u00e9nierie logicielle et syst\u00e8mes distribu\u00e9s");
  EXPECT_EQ(h->campus, "CENTRE");
  EXPECT_EQ(h->contract, "IMPORTANT : la signature de l\u2019apprenant vaut pr\u00e9sence");
  const std::vector<header::SheetUe> ue = {
      {"Algorithmique avanc\u00e9e", "ALGO2"}, {"Projet", "PRJ1"}, {"", "GEN12"}};
  EXPECT_EQ(h->ue, ue);
}

TEST(SheetPdf, OnlyTheFirstPageIsRead) {
  const std::string bytes = velk_test::make_pdf({{{40, 800, "page one"}}, {{40, 800, "page two"}}});
  EXPECT_EQ(pdf::extract_sheet_text(bytes), "page one");
}

TEST(SheetPdf, LayoutFollowsPositionsNotDrawingOrder) {
  // Cells drawn right to left, words of one cell drawn backwards, and two
  // font sizes on one baseline.
  const std::string bytes = velk_test::make_pdf({{
      {300, 700, "C"},
      {200, 700, "B"},
      {100, 700, "A"},
      {230, 650, "Marie"},
      {200, 650, "L\u00e9a"},
      {100, 600, "Grand", 20},
      {300, 600, "petit", 8},
      {100, 550, "deux  espaces"},
  }});
  EXPECT_EQ(pdf::extract_sheet_text(bytes), "A\tB\tC\nL\u00e9a Marie\nGrand\tpetit\ndeux  espaces");
}

// Every drawn glyph counts, spaces included, at its own origin and with its
// own advance: a space drawn at the end of a cell is the previous glyph of
// the gap that follows. Helvetica at 10: "Projet" is 26.12 wide, its space
// 2.78, so "Projet " ends at 68.90; from there PRJ1 at 75 is 6.10 away,
// below 2.5 spaces (6.95) but above 0.6 (1.67): one more space, not a new
// cell. Measured from the "t" (2.78 wide, 8.88 away) it would be a cell.
TEST(SheetPdf, SheetShapedPageKeepsItsDrawnSpacesAndBothFonts) {
  const std::string bytes = velk_test::make_pdf({{
      {40, 800, "NOM "},
      {200, 800, "DUPONT", 10, 2},
      {40, 780, "PRENOM"},
      {200, 780, "L\u00e9a", 11, 2},
      {40, 760, "FORMATION"},
      {200, 760, "FISE A2"},
      {40, 740, "UE"},
      {200, 740, "CODE UE"},
      {40, 720, "Projet "},
      {75, 720, "PRJ1", 10, 2},
      {40, 700, "Algorithmique"},
      {200, 700, "ALGO2", 10, 2},
  }});
  EXPECT_EQ(pdf::extract_sheet_text(bytes),
            "NOM \tDUPONT\n"
            "PRENOM\tL\u00e9a\n"
            "FORMATION\tFISE A2\n"
            "UE\tCODE UE\n"
            "Projet  PRJ1\n"
            "Algorithmique\tALGO2");
}

TEST(SheetPdf, UnreadableOrEmptyDocumentsGiveNone) {
  const std::string good = velk_test::make_pdf({{{40, 800, "texte"}}});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty input", ""},
      {"not a PDF", "bonjour, ceci n'est pas un PDF"},
      {"header only", good.substr(0, 9)},
      {"page with spaces only", velk_test::make_pdf({{{40, 800, "     "}, {40, 700, " "}}})},
      {"page without text", velk_test::make_pdf_from_contents({""})},
      {"no page at all", velk_test::make_pdf_from_contents({})},
      {"binary noise", std::string("%PDF-1.7\n\x00\xff\x13\x37 obj << /Length 99999999 >> stream", 47)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(pdf::extract_sheet_text(bytes), std::nullopt) << name;
}
