#include "core/emargement/png.hpp"

#include <algorithm>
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

// Run-length matching only (distance 1): the Up-filtered rows of an ink
// mask are long runs of zeros with short strokes between them, which this
// finds as well as a full search does, at a few bytes more and about a
// fifteenth of level 9's time (measured on a week's signature pictures).
constexpr int kDeflateLevel = 6;
constexpr int kDeflateStrategy = Z_RLE;

std::optional<std::string> deflate_picture(const std::string& raw) {
  z_stream z{};
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, 15, 8, kDeflateStrategy) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int finished = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (finished != Z_STREAM_END) return std::nullopt;
  return out;
}

// The file around rows already filtered (a filter byte, then the row).
std::optional<std::string> assemble(std::uint32_t width, std::uint32_t height, unsigned char colour_type,
                                    const std::string& filtered_rows) {
  auto compressed = deflate_picture(filtered_rows);
  if (!compressed) return std::nullopt;

  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header.push_back(8);  // bits per channel
  header.push_back(static_cast<char>(colour_type));
  header.append(3, '\0');  // deflate, adaptive filtering, no interlace

  std::string out("\x89PNG\r\n\x1a\n", 8);
  out.reserve(8 + 25 + 12 + compressed->size() + 12);
  out += chunk("IHDR", header);
  out += chunk("IDAT", *compressed);
  out += chunk("IEND", {});
  return out;
}

// zlib's stream counts in 32-bit lengths; pictures are far smaller.
bool fits_one_stream(std::uint64_t row, std::uint32_t height) {
  return (row + 1) * height <= std::numeric_limits<uInt>::max() / 2;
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
  if (!fits_one_stream(row, height)) return std::nullopt;

  // The Up filter leaves zeros wherever a row repeats the one above, which
  // is most of an ink mask.
  std::string raw(static_cast<std::size_t>((row + 1) * height), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(pixels.data());
  auto* filtered = reinterpret_cast<unsigned char*>(raw.data());
  for (std::size_t y = 0; y < height; ++y) {
    *filtered++ = 2;
    const unsigned char* here = in + y * row;
    if (y == 0) {
      std::copy(here, here + row, filtered);
    } else {
      const unsigned char* above = here - row;
      for (std::size_t i = 0; i < row; ++i) filtered[i] = static_cast<unsigned char>(here[i] - above[i]);
    }
    filtered += row;
  }
  return assemble(width, height, colour_type, raw);
}

std::optional<std::string> encode(const signature::raster::InkMask& mask) {
  const std::size_t width = mask.width;
  const std::size_t height = mask.height;
  if (width == 0 || height == 0 || std::uint64_t{width} * height != mask.pixels.size()) return std::nullopt;
  if (!fits_one_stream(std::uint64_t{width} * 2, mask.height)) return std::nullopt;
  // The same rows as encode_pixels would filter from grey-and-alpha pairs,
  // made straight from the coverage: the grey repeats, so below the first
  // row its difference is zero.
  const std::size_t row = width * 2;
  std::string raw((row + 1) * height, '\0');
  auto* filtered = reinterpret_cast<unsigned char*>(raw.data());
  const std::uint8_t* coverage = mask.pixels.data();
  for (std::size_t y = 0; y < height; ++y) {
    *filtered++ = 2;
    const std::uint8_t* here = coverage + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      if (y == 0) filtered[2 * x] = kInkGrey;
      filtered[2 * x + 1] = static_cast<unsigned char>(y == 0 ? here[x] : here[x] - here[x - width]);
    }
    filtered += row;
  }
  return assemble(mask.width, mask.height, 4, raw);
}

}  // namespace velk_core::emargement::png
