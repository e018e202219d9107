/*
 * Turns a module matrix into SVG text: it checks the matrix shape, picks a whole number of pixels
 * per module, then adds one closed square to a shared path for each dark module.
 */
#include "core/qr.hpp"

#include <algorithm>
#include <cstddef>

namespace velk_core::qr {

namespace {

constexpr int kQuietModules = 4;
constexpr int kTargetPixels = 240;

}  // namespace

std::string svg(const Matrix& matrix) {
  const int n = matrix.width;
  // The size check keeps the `y * n + x` lookups below in range.
  if (n <= 0 || matrix.dark.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n)) return {};
  const int side = n + 2 * kQuietModules;
  // Rounds up: 21 modules give side 29 and (240 + 28) / 29 = 9, so the picture is 261 pixels wide.
  const int module = std::max(1, (kTargetPixels + side - 1) / side);
  const std::string m = std::to_string(module);
  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!matrix.dark[static_cast<std::size_t>(y) * n + x]) continue;
      path += "M" + std::to_string((x + kQuietModules) * module) + " " +
              std::to_string((y + kQuietModules) * module) + "h" + m + "v" + m + "h-" + m + "z";
    }
  }
  const std::string size = std::to_string(side * module);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size + "\" viewBox=\"0 0 " +
         size + " " + size + "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace velk_core::qr
