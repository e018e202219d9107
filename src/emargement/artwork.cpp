/*
 * Draws the two pictures from bars and rings on a transparent canvas and converts them to PNG or
 * RGB bytes. `rect` and `ring` work out how much of each pixel a shape covers and leave the
 * painting to `blend`, so later shapes lie over earlier ones. `head` and `foot` draw on their
 * first call and then hand out the same picture by reference.
 */
#include "src/emargement/artwork.hpp"

#include <algorithm>
#include <cmath>

#include "core/emargement/png.hpp"

namespace velk::emargement::artwork {
namespace {

struct Colour {
  unsigned char r, g, b;
};
constexpr Colour kNavy{0x1f, 0x3a, 0x68};
constexpr Colour kSky{0x4f, 0x9d, 0xd9};

class Canvas {
 public:
  Canvas(std::uint32_t w, std::uint32_t h) : pic_{w, h, std::string(std::size_t{w} * h * 4, '\0')} {}

  // Paints with `coverage` in 0..1 over what is there.
  void blend(std::uint32_t x, std::uint32_t y, Colour c, double coverage) {
    // Zero coverage must leave here: on a transparent pixel `out_a` would be 0 and `mix` would
    // divide by it.
    if (x >= pic_.width || y >= pic_.height || coverage <= 0) return;
    const double a = std::min(coverage, 1.0);
    auto* p = reinterpret_cast<unsigned char*>(&pic_.rgba[(std::size_t{y} * pic_.width + x) * 4]);
    const double old_a = p[3] / 255.0;
    // Alpha is kept apart from the colour, hence the division in `mix`. Coverage 0.5 over an empty
    // pixel gives alpha 0.5 with the new colour unchanged; over an opaque one, alpha 1 and an even
    // mix.
    const double out_a = a + old_a * (1 - a);
    auto mix = [&](unsigned char old_c, unsigned char new_c) {
      return static_cast<unsigned char>(std::lround((new_c * a + old_c * old_a * (1 - a)) / out_a));
    };
    p[0] = mix(p[0], c.r);
    p[1] = mix(p[1], c.g);
    p[2] = mix(p[2], c.b);
    p[3] = static_cast<unsigned char>(std::lround(out_a * 255));
  }

  void rect(double x0, double y0, double x1, double y1, Colour c) {
    for (std::uint32_t y = 0; y < pic_.height; ++y)
      for (std::uint32_t x = 0; x < pic_.width; ++x) {
        // Overlap of the pixel's span with the bar, per axis; the product is the covered area.
        // With x0 = 10.5, pixel 10 gets 0.5, and pixel 9 gets -0.5, clamped to 0.
        const double cover_x = std::clamp(std::min(x + 1.0, x1) - std::max(double(x), x0), 0.0, 1.0);
        const double cover_y = std::clamp(std::min(y + 1.0, y1) - std::max(double(y), y0), 0.0, 1.0);
        blend(x, y, c, cover_x * cover_y);
      }
  }

  void ring(double cx, double cy, double inner, double outer, Colour c) {
    for (std::uint32_t y = 0; y < pic_.height; ++y)
      for (std::uint32_t x = 0; x < pic_.width; ++x) {
        // Measured from the pixel's middle, so that an edge fades over one pixel: with outer 44, a
        // distance of 43.5 counts fully, 44 half and 44.5 not at all.
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        blend(x, y, c, std::clamp(outer - d + 0.5, 0.0, 1.0) * std::clamp(d - inner + 0.5, 0.0, 1.0));
      }
  }

  // Moves the pixels out but leaves width and height set, so nothing may be drawn on the canvas
  // afterwards.
  Picture take() { return std::move(pic_); }

 private:
  Picture pic_;
};

Picture draw_head() {
  Canvas c(150, 99);
  // The navy goes first; it reaches radius 44 and would otherwise cover the sky ring between 30
  // and 36.
  c.ring(49.5, 49.5, 0, 44, kNavy);
  c.ring(49.5, 49.5, 30, 36, kSky);
  c.rect(100, 22, 146, 34, kNavy);
  c.rect(100, 43, 140, 55, kNavy);
  c.rect(100, 64, 132, 76, kSky);
  return c.take();
}

Picture draw_foot() {
  Canvas c(563, 120);
  c.rect(0, 96, 563, 120, kNavy);
  c.rect(0, 88, 563, 92, kSky);
  // Bars 10 high, 22 apart and each 70 shorter: they start at x 20 and end at 320, 250 and 180.
  for (int line = 0; line < 3; ++line) c.rect(20, 18 + line * 22, 20 + 300 - line * 70, 28 + line * 22, kNavy);
  c.ring(520, 44, 0, 30, kSky);
  return c.take();
}

}  // namespace

const Picture& head() {
  static const Picture picture = draw_head();
  return picture;
}

const Picture& foot() {
  static const Picture picture = draw_foot();
  return picture;
}

std::string to_png(const Picture& picture) {
  // A failed encoding comes back as an empty string.
  return velk_core::emargement::png::encode_pixels(picture.width, picture.height, 6, 4, picture.rgba).value_or("");
}

std::string to_rgb(const Picture& picture) {
  std::string out;
  out.reserve(picture.rgba.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    // Transparent pixels become white and opaque ones keep their colour; a red of 31 at alpha 128
    // gives 143.
    const double a = static_cast<unsigned char>(picture.rgba[i + 3]) / 255.0;
    for (int k = 0; k < 3; ++k) {
      const double c = static_cast<unsigned char>(picture.rgba[i + k]);
      out.push_back(static_cast<char>(std::lround(c * a + 255.0 * (1 - a))));
    }
  }
  return out;
}

}  // namespace velk::emargement::artwork
