// Ink masks: a signature gesture drawn as grey-level coverage, ready to be
// stamped on a sheet. The line is a chain of round-capped, antialiased
// segments, thinner and lighter where the hand moved fast, with a slow
// random swelling of its width and a fine paper grain. The same capture,
// style and seed always give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/signature/capture.hpp"

namespace velk_core::signature::raster {

// Longest side a mask may have, in pixels: it bounds the work and the
// allocation whatever the style asks for.
inline constexpr std::uint32_t kMaxMaskSide = 2000;

struct MaskStyle {
  double thickness = 1.0 / 72.0;  // stroke width, fraction of the gesture's extent
  double margin = 0.06;           // empty border on each side, fraction of the extent
  double speed_influence = 0.26;  // how much fast movement thins and lightens the line
  double grain = 0.1;             // strength of the paper grain
  double jitter = 0.16;           // strength of the slow width variation
  std::uint64_t seed = 0;         // seed of both noises
  std::uint32_t size = 600;       // pixels of the longer side, at most kMaxMaskSide
  std::uint32_t grain_cell = 7;   // side of a grain cell in pixels, 0 counting as 1

  friend bool operator==(const MaskStyle&, const MaskStyle&) = default;
};

struct InkMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row by row from the top; 0 no ink .. 255 full

  // No pixel carries ink (an empty mask included).
  bool is_blank() const;

  friend bool operator==(const InkMask&, const InkMask&) = default;
};

// None when the capture has no point, the size is 0, or the thickness or
// margin is not a finite number; otherwise a mask, possibly blank.
std::optional<InkMask> render_trace_mask(const capture::SignatureCapture& capture, const MaskStyle& style);

// The median pen speed between consecutive points of all strokes, in
// surface units per millisecond (pauses included); the upper middle for an
// even count, 0 without any.
double median_pace(const std::vector<capture::SignatureStroke>& strokes);

// Per pair of consecutive points of one stroke, the mean of the moving
// paces of the pairs within three on either side, 0 when none moves.
std::vector<double> smoothed_paces(const capture::SignatureStroke& stroke);

// A value in [0, 1) hashed from a key; the noises of the mask are built on it.
double noise(std::uint64_t key);

}  // namespace velk_core::signature::raster
