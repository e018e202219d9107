// The school's letterhead pictures: the workbook template prints them in
// its page header and footer, and the PDF stamp draws them again. Both
// come from this one drawing so that they always match.
#pragma once

#include <cstdint>
#include <string>

namespace velk::emargement::artwork {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // 4 bytes a pixel, rows from the top
};

// 150 x 99: the emblem of the page header.
const Picture& head();
// 563 x 120: the address band of the page footer.
const Picture& foot();

// The picture as a PNG file (RGBA).
std::string to_png(const Picture& picture);
// The picture laid on white paper: 3 bytes a pixel.
std::string to_rgb(const Picture& picture);

}  // namespace velk::emargement::artwork
