#include "core/emargement/png.hpp"

#include <cstdint>
#include <limits>

#include <zlib.h>

namespace velk_core::emargement::png {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::optional<std::string> zlib_level9(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(12 + data.size());
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  // zlib takes a null buffer as a request for the initial value.
  if (!data.empty()) crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put_u32(out, static_cast<std::uint32_t>(crc));
  return out;
}

std::optional<std::string> encode_pixels(std::uint32_t width, std::uint32_t height, unsigned char colour_type,
                                         std::size_t channels, std::string_view pixels) {
  const std::uint64_t row = std::uint64_t{width} * channels;
  if (width == 0 || height == 0 || channels == 0 || row * height != pixels.size()) return std::nullopt;
  // zlib's one-shot call takes 32-bit lengths; pictures are far smaller.
  if ((row + 1) * height > std::numeric_limits<uInt>::max() / 2) return std::nullopt;

  // The Up filter leaves zeros wherever a row repeats the one above, which
  // is most of an ink mask.
  std::string raw;
  raw.reserve(static_cast<std::size_t>((row + 1) * height));
  for (std::size_t y = 0; y < height; ++y) {
    raw.push_back(2);
    const std::size_t at = y * row;
    for (std::size_t i = 0; i < row; ++i) {
      const auto here = static_cast<unsigned char>(pixels[at + i]);
      const auto above = y == 0 ? 0 : static_cast<unsigned char>(pixels[at - row + i]);
      raw.push_back(static_cast<char>(static_cast<unsigned char>(here - above)));
    }
  }
  auto compressed = zlib_level9(raw);
  if (!compressed) return std::nullopt;

  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header.push_back(8);  // bits per channel
  header.push_back(static_cast<char>(colour_type));
  header.append(3, '\0');  // deflate, adaptive filtering, no interlace

  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += chunk("IHDR", header);
  out += chunk("IDAT", *compressed);
  out += chunk("IEND", {});
  return out;
}

std::optional<std::string> encode(const signature::raster::InkMask& mask) {
  if (mask.width == 0 || mask.height == 0 || std::uint64_t{mask.width} * mask.height != mask.pixels.size())
    return std::nullopt;
  std::string pixels;
  pixels.reserve(mask.pixels.size() * 2);
  for (const std::uint8_t coverage : mask.pixels) {
    pixels.push_back(static_cast<char>(kInkGrey));
    pixels.push_back(static_cast<char>(coverage));
  }
  return encode_pixels(mask.width, mask.height, 4, 2, pixels);
}

}  // namespace velk_core::emargement::png
