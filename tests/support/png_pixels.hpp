// The pixels of a screenshot, for tests that check what was drawn: an
// 8-bit RGB or RGBA PNG without interlacing (what Chromium's and the
// window's screenshots are), read into RGBA.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velk::testing {

// Turns PNG bytes into a flat RGBA array that tests can index by pixel. `read_png` walks the
// chunks for the header and compressed data, inflates it in one call, undoes each row's filter
// using the finished row above, then widens the result to four channels. `read_png_file` only
// loads the bytes and passes them on.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel

  // Needs x < width and y < height, as nothing is checked here. With width 10, at(3, 2) starts at
  // byte (2 * 10 + 3) * 4 = 92.
  std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

namespace png_detail {

inline std::uint32_t be32(const std::string& s, std::size_t at) {
  // Each char passes through uint8_t first, since a signed char of 0x80 or more would sign-extend
  // over the higher bytes.
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Ties go to a, then b, so the order of the tests matters. For a=10, b=20, c=15, p is 15 and c
// wins at distance 0.
inline int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace png_detail

// None when the bytes are not a PNG of that kind.
inline std::optional<Pixels> read_png(const std::string& bytes) {
  using png_detail::be32;
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Pixels out;
  int channels = 0;
  std::string packed;
  // A chunk is 12 bytes plus its data: length, type and a trailing checksum, which is stepped
  // over.
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = be32(bytes, at);
    if (at + 12 + length > bytes.size()) return std::nullopt;
    const std::string type = bytes.substr(at + 4, 4);
    const std::string data = bytes.substr(at + 8, length);
    if (type == "IHDR") {
      if (length < 13) return std::nullopt;
      out.width = be32(data, 0);
      out.height = be32(data, 4);
      const int depth = std::uint8_t(data[8]), colour = std::uint8_t(data[9]), interlace = std::uint8_t(data[12]);
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return std::nullopt;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The IDAT chunks are slices of one zlib stream, so they are joined before inflating.
      packed += data;
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (channels == 0 || out.width == 0 || out.height == 0) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(out.width) * channels;
  // Each row is preceded by one filter byte: 2 RGB pixels take 7 bytes, not 6.
  std::vector<std::uint8_t> raw((stride + 1) * out.height);
  uLongf size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size())) !=
          Z_OK ||
      size != raw.size()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> rows(stride * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &rows[y * stride];
    const std::uint8_t* up = y > 0 ? &rows[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // Neighbours are already decoded bytes of the same channel; those outside the image count as
      // 0.
      const int a = i >= std::size_t(channels) ? row[i - channels] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= std::size_t(channels) ? up[i - channels] : 0;
      int v = in[i];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += png_detail::paeth(a, b, c); break;
        default: return std::nullopt;
      }
      // Sums wrap modulo 256: 200 + 100 is stored as 44.
      row[i] = static_cast<std::uint8_t>(v);
    }
  }
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::size_t p = 0; p < std::size_t(out.width) * out.height; ++p) {
    for (int k = 0; k < 3; ++k) out.rgba[p * 4 + k] = rows[p * channels + k];
    out.rgba[p * 4 + 3] = channels == 4 ? rows[p * channels + 3] : 255;
  }
  return out;
}

inline std::optional<Pixels> read_png_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unopened file yields an empty string, which fails the signature test and returns none.
  return read_png(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace velk::testing
