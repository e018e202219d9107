#include "core/emargement/cell_fit.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/unicode.hpp"

namespace velk_core::emargement::cell_fit {
namespace {

// Advance widths of the printable ASCII characters, from the space to the
// tilde, in hundredths of a column unit: the widest of Carlito (over its own
// digit), DejaVu Sans and Liberation Sans (over Liberation Sans' digit).
constexpr unsigned char kRegular[95] = {
    58,  73,  83,  151, 115, 171, 141, 50,  71,  71,  99,  151, 58,  65,  58,  77,  115, 115, 115,
    115, 115, 115, 115, 115, 115, 115, 61,  61,  151, 151, 151, 100, 183, 124, 124, 130, 139, 120,
    110, 140, 136, 54,  90,  120, 101, 169, 135, 142, 120, 142, 130, 120, 110, 132, 124, 178, 124,
    120, 124, 71,  77,  71,  151, 100, 90,  111, 115, 99,  115, 111, 64,  115, 114, 50,  50,  105,
    50,  176, 114, 111, 115, 115, 74,  94,  71,  114, 107, 148, 107, 107, 95,  115, 91,  115, 151};
constexpr unsigned char kBold[95] = {
    63,  83,  94,  151, 126, 181, 157, 56,  83,  83,  99,  151, 69,  75,  69,  85,  126, 126, 126,
    126, 126, 126, 126, 126, 126, 126, 72,  72,  151, 151, 151, 110, 180, 140, 138, 132, 150, 123,
    123, 148, 151, 67,  100, 140, 115, 179, 151, 153, 132, 153, 139, 130, 123, 147, 140, 199, 139,
    131, 131, 83,  85,  83,  151, 100, 90,  122, 129, 107, 129, 122, 79,  129, 129, 62,  62,  120,
    62,  188, 129, 124, 129, 129, 89,  108, 86,  129, 118, 167, 116, 118, 105, 129, 94,  129, 151};
// A character that is no accented ASCII letter (Œ, an em dash, a CJK
// ideograph): wider than any of the table.
constexpr double kOtherWidth = 2.1;

// Column widths count the default font's digits at 11 pt.
constexpr double kColumnUnitPoints = 11;
// What the cell keeps free of text at its left and right edges.
constexpr double kCellPaddingUnits = 1;
// A line of the tallest of the three fonts (Carlito's ascent, descent and
// gap: 1.22 em) with a little room, and the cell's margins above and below:
// one line of 16 pt is the template's 21 pt row.
constexpr double kLineHeightEm = 1.25;
constexpr double kRowPaddingPoints = 1;

double char_width(char32_t c, bool bold) {
  const auto& table = bold ? kBold : kRegular;
  if (c >= 0x20 && c < 0x7f) return table[c - 0x20] / 100.0;
  // An accented letter is as wide as its base letter.
  std::string one;
  unicode::append_utf8(one, c);
  const std::string parts = unicode::nfd(one);
  std::size_t i = 0;
  const char32_t base = parts.empty() ? c : unicode::next(parts, i);
  if (base >= 0x20 && base < 0x7f) return table[base - 0x20] / 100.0;
  return kOtherWidth;
}

}  // namespace

std::size_t wrapped_lines(std::string_view text, double width, Font font) {
  const double scale = font.points / kColumnUnitPoints;
  const double room = std::max(width - kCellPaddingUnits, 1.0);
  const double space = char_width(U' ', font.bold) * scale;
  std::size_t lines = 0;
  double used = 0;  // width taken on the current line; 0 before its first word
  std::size_t i = 0;
  while (i < text.size()) {
    double word = 0;
    while (i < text.size()) {
      std::size_t at = i;
      const char32_t c = unicode::next(text, at);
      // Lines break at blanks only: a no-break space holds its words.
      if (c == U' ') break;
      word += char_width(c, font.bold) * scale;
      i = at;
    }
    if (word > 0) {
      if (used > 0 && used + space + word <= room) {
        used += space + word;
      } else {
        if (used > 0) ++lines;
        // A word wider than the cell is broken: it fills whole lines first.
        const double whole = std::floor(word / room);
        const double rest = word - whole * room;
        lines += static_cast<std::size_t>(rest > 0 ? whole : whole - 1);
        used = rest > 0 ? rest : room;
      }
    }
    if (i < text.size()) ++i;  // the blank that ended the word
  }
  return used > 0 ? lines + 1 : lines;
}

double row_height(std::size_t lines, Font font) {
  return static_cast<double>(lines) * kLineHeightEm * font.points + kRowPaddingPoints;
}

}  // namespace velk_core::emargement::cell_fit
