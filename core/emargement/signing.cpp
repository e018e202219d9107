/*
 * Produces one signature picture for each line of a sheet from a signer's recorded gestures. Each
 * gesture is decomposed once into a model, a seeded deal assigns a model to each line, and the
 * line's own seed then drives both the variation and the rendering. The seeds come from hashing
 * the signer, the week and an index, so the same inputs lead to the same seeds. Checking a gesture
 * runs it through the same drawing path with fixed seeds.
 */
#include "core/emargement/signing.hpp"

#include <array>

#include <sodium.h>

#include "core/emargement/png.hpp"
#include "core/signature/deal.hpp"
#include "core/signature/reconstruct.hpp"

namespace velk_core::emargement::signing {
namespace {

// Separates the signing seeds from every other hash of the system; changing
// it changes every synthesised picture, nothing stored.
constexpr std::string_view kSeedLabel = "velk/emargement/sheet-seed/1";
// The label is hashed without a length in front, unlike the signer and week; this pins its size at
// compile time.
static_assert(kSeedLabel.size() == 28);

// Fixed values, so checking a gesture again tries the same four variants.
constexpr std::array<std::uint64_t, 4> kTrialSeeds{0x9e3779b97f4a7c15ULL, 0x2545f4914f6cdd1dULL,
                                                   0xd1b54a32d192ed03ULL, 0xc2b2ae3d27d4eb4fULL};

// Feeds the number lowest byte first whatever the machine's byte order: 258 goes in as 2, 1 and
// six zeros.
void hash_u64(crypto_hash_sha256_state& state, std::uint64_t v) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  crypto_hash_sha256_update(&state, bytes, sizeof bytes);
}

// The length goes in first so that neighbouring texts cannot run together: "ab" then "c" hashes
// differently from "a" then "bc".
void hash_text(crypto_hash_sha256_state& state, std::string_view text) {
  hash_u64(state, text.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

std::string SignError::display_text() const {
  struct Visit {
    std::string operator()(const NoGesture&) const { return "Aucun geste enregistré."; }
    std::string operator()(const signature::extract::AnalysisError& e) const { return std::string(e.display_text()); }
    std::string operator()(const signature::variation::VariationError& e) const { return e.display_text(); }
    std::string operator()(const Blank&) const { return "La variante ne trace rien."; }
  };
  return std::visit(Visit{}, kind);
}

signature::raster::MaskStyle sheet_style(std::uint64_t seed) {
  return {1.0 / 72.0, 0.06, 0.26, 0.1, 0.16, seed, 600, 7};
}

std::uint64_t seed(std::string_view signer, std::string_view week, std::uint64_t index) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kSeedLabel.data()), kSeedLabel.size());
  hash_text(state, signer);
  hash_text(state, week);
  hash_u64(state, index);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::uint64_t out = 0;
  // The first eight digest bytes form the number, with digest[0] ending up as the lowest byte.
  for (int i = 7; i >= 0; --i) out = (out << 8) | digest[i];
  return out;
}

// `gesture` does not affect the drawing; it is only recorded in the result.
Result<SignatureImage, SignError> draw(const signature::extract::Decomposition& decomposition, std::uint64_t seed,
                                       std::size_t gesture) {
  auto varied = signature::variation::variant(decomposition, seed);
  if (!varied) return err(SignError{varied.error()});
  const auto synthetic = signature::reconstruct::to_capture(*varied);
  auto mask = signature::raster::render_trace_mask(synthetic, sheet_style(seed));
  if (!mask || mask->is_blank()) return err(SignError{SignError::Blank{}});
  auto png = png::encode(*mask);
  if (!png) return err(SignError{SignError::Blank{}});
  // The pixels are moved out only now, since the PNG encoder had to read them first.
  return SignatureImage{std::move(*png), std::move(mask->pixels), gesture, mask->width, mask->height};
}

// All or nothing: a gesture that cannot be decomposed refuses the whole column, even if no line
// would have used it, and so does one failed drawing.
Result<SignedColumn, SignError> sign_column(const std::vector<signature::capture::SignatureCapture>& gestures,
                                            std::string_view signer, std::string_view week, std::size_t lines) {
  if (gestures.empty()) return err(SignError{SignError::NoGesture{}});
  std::vector<signature::extract::Decomposition> models;
  models.reserve(gestures.size());
  for (const auto& g : gestures) {
    auto model = signature::extract::decompose(g);
    if (!model) return err(SignError{model.error()});
    models.push_back(std::move(*model));
  }
  // The deal has its own index so that its seed differs from the lines' seeds, which use 0 to
  // lines - 1. Each entry of `dealt` is used below as an index into `models`.
  const auto dealt = signature::deal::deal(seed(signer, week, kDealIndex), gestures.size(), lines);
  SignedColumn column;
  column.gestures = gestures.size();
  column.images.reserve(lines);
  for (std::size_t line = 0; line < lines; ++line) {
    auto image = draw(models[dealt[line]], seed(signer, week, line), dealt[line]);
    if (!image) return err(std::move(image).error());
    column.images.push_back(std::move(*image));
  }
  return column;
}

Result<Unit, SignError> check_usable(const signature::capture::SignatureCapture& gesture) {
  auto model = signature::extract::decompose(gesture);
  if (!model) return err(SignError{model.error()});
  for (const std::uint64_t trial : kTrialSeeds) {
    // The picture is thrown away; only success matters, and the first failure is returned.
    auto image = draw(*model, trial, 0);
    if (!image) return err(std::move(image).error());
  }
  return Unit{};
}

}  // namespace velk_core::emargement::signing
