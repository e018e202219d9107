// The school's letterhead on the PDF the sheet engine makes: the sheet
// engine drops the workbook's printed header and footer pictures, so every
// page's content is shrunk a little towards the bottom centre and the two
// pictures are drawn in the freed bands. All or nothing: when anything goes
// wrong the PDF comes back exactly as it was given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::emargement::letterhead {

// One embedded picture: raw RGB rows, one zlib stream (FlateDecode data).
struct Art {
  std::string data;
  double display_height = 0;  // printed height, points
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// 150 x 99, 40 pt high, drawn at the top left.
const Art& head();
// 563 x 120, 32 pt high, drawn at the bottom left.
const Art& foot();

// Height of the bands freed at the top and the bottom of each page, points.
inline constexpr double kTopBand = 52;
inline constexpr double kBottomBand = 48;

// The PDF with the letterhead, the PDF work done by a module loaded at the
// first call (letterhead_part.hpp); the PDF as given when anything fails.
std::string stamp(std::string pdf);

}  // namespace velk::emargement::letterhead
