// A small PNG writer for ink masks: grey plus alpha, every row with the Up
// filter, one zlib stream (run-length matching) in a single IDAT chunk. The output is
// the same bytes for the same mask everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/signature/raster.hpp"

namespace velk_core::emargement::png {

// The grey of the ink; coverage becomes the alpha.
inline constexpr unsigned char kInkGrey = 26;

// None for an empty mask or one whose pixel count disagrees with its size.
std::optional<std::string> encode(const signature::raster::InkMask& mask);

// Any 8-bit image, filtered and compressed the same way: `colour_type` 4
// (grey, alpha) or 6 (red, green, blue, alpha), `pixels` row by row with
// `channels` bytes each. None when the sizes disagree.
std::optional<std::string> encode_pixels(std::uint32_t width, std::uint32_t height, unsigned char colour_type,
                                         std::size_t channels, std::string_view pixels);

// Length, type, data and the CRC-32 of type and data, big-endian.
std::string chunk(std::string_view type, std::string_view data);

}  // namespace velk_core::emargement::png
