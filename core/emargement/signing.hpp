// The signature column of a signed sheet: one picture per line, each a
// variant of one of the signer's recorded gestures. Every random choice
// comes from a seed of the signer, the week and the line, so a second
// download draws the same column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/signature/capture.hpp"
#include "core/signature/extract.hpp"
#include "core/signature/raster.hpp"
#include "core/signature/variation.hpp"

namespace velk_core::emargement::signing {

struct SignatureImage {
  std::string png;                // grey plus alpha
  std::vector<std::uint8_t> ink;  // coverage, width x height bytes
  std::size_t gesture = 0;        // index in the signer's gesture list
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SignedColumn {
  std::vector<SignatureImage> images;  // one per sheet line, in line order
  std::size_t gestures = 0;            // recorded gestures available
};

struct SignError {
  struct NoGesture {};
  struct Blank {};
  std::variant<NoGesture, signature::extract::AnalysisError, signature::variation::VariationError, Blank> kind;

  // "Aucun geste enregistré.", the engine's own sentence, or
  // "La variante ne trace rien.".
  std::string display_text() const;
};

// The style of every sheet picture; only the seed changes.
signature::raster::MaskStyle sheet_style(std::uint64_t seed);

// First 8 bytes, little-endian, of a SHA-256 over a label of its own, then
// each text preceded by its length, then the index (all lengths and the
// index as 64-bit little-endian).
std::uint64_t seed(std::string_view signer, std::string_view week, std::uint64_t index);

// The index the deal of a column is seeded with; no line uses it.
inline constexpr std::uint64_t kDealIndex = ~std::uint64_t{0};

Result<SignedColumn, SignError> sign_column(const std::vector<signature::capture::SignatureCapture>& gestures,
                                            std::string_view signer, std::string_view week, std::size_t lines);

Result<SignatureImage, SignError> draw(const signature::extract::Decomposition& decomposition, std::uint64_t seed,
                                       std::size_t gesture);

// Whether a new gesture can be drawn at all: decomposed, then drawn with four
// fixed seeds.
Result<Unit, SignError> check_usable(const signature::capture::SignatureCapture& gesture);

}  // namespace velk_core::emargement::signing
