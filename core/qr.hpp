// A QR code's modules drawn as an inline SVG picture, for pages that show a
// code (the matrix itself comes from the encoder, `support::qr_code`).
#pragma once

#include <string>
#include <vector>

namespace velk_core::qr {

// A square of `width` × `width` modules, row by row; true is dark.
struct Matrix {
  int width = 0;
  std::vector<bool> dark;
};

// About 240 px wide: modules of ceil(240 / (width + 8)) px behind a quiet
// zone of 4 modules, dark ones as one path on a white square. Empty for an
// empty or malformed matrix.
std::string svg(const Matrix& matrix);

}  // namespace velk_core::qr
