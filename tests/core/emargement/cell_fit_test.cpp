/*
 * Checks the estimate of how many lines a text takes in a cell of a given width and font, and the
 * row height those lines need. Widths count characters and font sizes are in points.
 */
#include "core/emargement/cell_fit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace velk_core::emargement::cell_fit;

// The header's merged value cells are 31.4 characters wide, the unit rows 83.
constexpr double kHeaderWidth = 31.421875;
constexpr double kUnitWidth = 82.98828125;

TEST(CellFit, LinesOfAWrappedText) {
  // The same text is tried in the regular and the bold 16 pt font: at width 33 the name fits on
  // one line in regular and needs two in bold.
  const Font header{16, false}, name{16, true}, unit{12, false};
  const std::string formation =
      "Ingénieur diplômé de l'école, spécialité génie industriel et logistique, par la voie de l'alternance";
  // The two 10-letter words of the wrapping row need 21 characters with their space, one more than
  // the width of 20, so each word gets its own line. The accented row has an empty label; each of
  // its letters takes two bytes in UTF-8, so measuring bytes would count it twice.
  struct Case {
    const char* what;
    std::string text;
    double width;
    Font font;
    std::size_t lines;
  } const cases[] = {
      {"nothing to show", "", kHeaderWidth, header, 0},
      {"blanks only", "   ", kHeaderWidth, header, 0},
      {"a short value", "NORD", kHeaderWidth, header, 1},
      // LibreOffice sets it in four lines; the estimate never takes fewer.
      {"a 100-character formation", formation, kHeaderWidth, header, 5},
      {"a word wider than its cell is broken", std::string(40, 'M'), kHeaderWidth, header, 4},
      {"two words that do not hold on one line", "aaaaaaaaaa bbbbbbbbbb cccccccccc", 20, unit, 3},
      {"an accented letter is as wide as its letter", std::string(60, 'e'), kUnitWidth, unit, 1},
      {"", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       kUnitWidth, unit, 1},
      {"bold is wider", "Marie-Amélie Françoise", 33, name, 2},
      {"", "Marie-Amélie Françoise", 33, header, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapped_lines(c.text, c.width, c.font), c.lines) << c.what << ": " << c.text;
}

TEST(CellFit, RowHeightOfLines) {
  // One line of 16 pt is the template's 21 pt row; each line adds its own.
  EXPECT_EQ(row_height(1, {16, false}), 21);
  // The three heights fit lines × 1.25 × size + 1: 4 × 20 + 1 = 81 here, and 2 × 15 + 1 = 31 for
  // 12 pt. Bold adds nothing.
  EXPECT_EQ(row_height(4, {16, true}), 81);
  EXPECT_EQ(row_height(2, {12, false}), 31);
}

}  // namespace
