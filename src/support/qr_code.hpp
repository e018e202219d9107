// QR codes through libqrencode, loaded at the first code drawn rather than
// at start (like the other libraries only some requests need, see
// `support::modules`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/qr.hpp"

namespace velk::support::qr_code {

// `text` as 8-bit data at error-correction level M; none when the library
// cannot be loaded or the text cannot be encoded.
std::optional<velk_core::qr::Matrix> encode(std::string_view text);

// `text` drawn as an inline SVG (`velk_core::qr::svg`); empty when it
// cannot be encoded.
std::string svg(std::string_view text);

}  // namespace velk::support::qr_code
