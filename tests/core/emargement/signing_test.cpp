/*
 * Checks the pictures drawn for a signature column, from the PNG bytes up to the whole column. The
 * encoder tests take the file apart at fixed offsets and inflate it with zlib, so the encoder is
 * not judged by its own code. The column tests pass recorded gestures, two texts and a count to
 * sign_column, then compare the resulting images, each of which carries its ink mask, its PNG and
 * the index of its gesture. Drawing has to be repeatable: equal inputs give equal bytes.
 */
#include "core/emargement/signing.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include "core/emargement/png.hpp"
#include "tests/core/signature/gesture_maker.hpp"

namespace {

using namespace velk_core::emargement;
using velk_core::signature::capture::SignatureCapture;
using velk_core::signature::raster::InkMask;

// The shift changes one number in each of the two entries, so gesture(0.0) and gesture(0.15) are
// different captures, while equal shifts give equal ones.
SignatureCapture gesture(double shift) {
  return velk_test::make_gesture({
      {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2 + shift, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
      {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3 + shift}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
  });
}

// PNG stores its integers with the highest byte first. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the bytes already read. The caller must make sure
// four bytes exist at the offset.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(SheetPng, TwoPixelMaskDecodesToGreyWithCoverageAsAlpha) {
  const auto png = png::encode(InkMask{2, 1, {0, 255}});
  ASSERT_TRUE(png);
  ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: 2 x 1, depth 8, grey + alpha.
  EXPECT_EQ(be32(*png, 8), 13u);
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(*png, 16), 2u);
  EXPECT_EQ(be32(*png, 20), 1u);
  // Depth 8 and colour type 4, then zeros for compression, filter and interlace. The explicit
  // length is needed because the literal contains zero bytes.
  EXPECT_EQ(png->substr(24, 5), std::string("\x08\x04\x00\x00\x00", 5));
  // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12,
  // with the CRC itself at 29.
  EXPECT_EQ(be32(*png, 29), crc32(0, reinterpret_cast<const Bytef*>(png->data() + 12), 17));
  // One IDAT, then an empty IEND.
  const std::uint32_t idat = be32(*png, 33);
  ASSERT_EQ(png->substr(37, 4), "IDAT");
  // Larger than the five bytes expected, so a longer result would show up in the comparison.
  // uncompress takes the capacity in size and leaves the real length there.
  std::string raw(16, '\0');
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                       reinterpret_cast<const Bytef*>(png->data() + 41), idat),
            Z_OK);
  raw.resize(size);
  EXPECT_EQ(raw, std::string("\x02\x1a\x00\x1a\xff", 5));  // Up filter over an all-zero row
  // Skips the data and its four CRC bytes. The rest must equal IEND exactly, which rules out a
  // second IDAT or trailing bytes.
  EXPECT_EQ(png->substr(41 + idat + 4), png::chunk("IEND", {}));
  EXPECT_EQ(png::chunk("IEND", {}), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
}

// Each row is a filter byte, a grey and an alpha. Alphas 10, 10, 200 are stored as 10, 0 and 190
// (0xbe), and the constant grey becomes 0 after the first row.
TEST(SheetPng, LaterRowsHoldOnlyTheChangeFromTheRowAbove) {
  const auto png = png::encode(InkMask{1, 3, {10, 10, 200}});
  ASSERT_TRUE(png);
  const std::uint32_t idat = be32(*png, 33);
  std::string raw(32, '\0');
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                       reinterpret_cast<const Bytef*>(png->data() + 41), idat),
            Z_OK);
  raw.resize(size);
  EXPECT_EQ(raw, std::string("\x02\x1a\x0a" "\x02\x00\x00" "\x02\x00\xbe", 9));
}

// A drawn signature, decoded as a viewer would (inflate, then undo the Up
// filter row by row), gives back its ink mask pixel for pixel.
TEST(SheetPng, SignaturePictureDecodesToItsInkMask) {
  auto column = signing::sign_column({gesture(0.0)}, "u42", "20260907", 1);
  ASSERT_TRUE(column) << column.error().display_text();
  const auto& img = column->images.front();
  ASSERT_EQ(be32(img.png, 16), img.width);
  ASSERT_EQ(be32(img.png, 20), img.height);
  const std::uint32_t idat = be32(img.png, 33);
  ASSERT_EQ(img.png.substr(37, 4), "IDAT");
  const std::size_t row = std::size_t{img.width} * 2;
  // Each row has one filter byte before its pixels. The one spare byte at the end lets a stream
  // that is too long fail the size check or the inflate call.
  std::string raw((row + 1) * img.height + 1, '\0');
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                       reinterpret_cast<const Bytef*>(img.png.data() + 41), idat),
            Z_OK);
  ASSERT_EQ(size, (row + 1) * img.height);

  // PNG treats the row above the first one as all zeros.
  std::vector<unsigned char> above(row, 0);
  std::size_t mismatches = 0;
  for (std::size_t y = 0; y < img.height; ++y) {
    const auto* line = reinterpret_cast<const unsigned char*>(raw.data()) + y * (row + 1);
    ASSERT_EQ(line[0], 2) << "row " << y;
    // The sum wraps at 256, as the filter requires: 200 above and a stored 66 give 266, which is
    // 10.
    for (std::size_t i = 0; i < row; ++i) above[i] = static_cast<unsigned char>(above[i] + line[1 + i]);
    for (std::size_t x = 0; x < img.width; ++x) {
      if (above[2 * x] != png::kInkGrey || above[2 * x + 1] != img.ink[y * img.width + x]) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // A blank mask would also match its picture, so some ink has to be present.
  EXPECT_GT(std::count_if(img.ink.begin(), img.ink.end(), [](std::uint8_t c) { return c != 0; }), 0);
}

// No pixels at all, a height without a width, and three coverage bytes for four pixels.
TEST(SheetPng, EmptyOrInconsistentMasksGiveNoPicture) {
  EXPECT_FALSE(png::encode(InkMask{0, 0, {}}));
  EXPECT_FALSE(png::encode(InkMask{0, 3, {}}));
  EXPECT_FALSE(png::encode(InkMask{2, 2, {1, 2, 3}}));
}

TEST(SigningSeed, FramesEachTextAndSeparatesTheDeal) {
  EXPECT_EQ(signing::seed("u42", "20260907", 3), signing::seed("u42", "20260907", 3));
  // Both pairs join to "abc", so the seeds can differ only if the boundary between the texts
  // counts.
  EXPECT_NE(signing::seed("ab", "c", 0), signing::seed("a", "bc", 0));
  EXPECT_NE(signing::seed("u42", "20260907", 0), signing::seed("u42", "20260914", 0));
  EXPECT_NE(signing::seed("u42", "20260907", signing::kDealIndex), signing::seed("u42", "20260907", 0));
}

TEST(SignatureColumn, SameInputsDrawTheSameColumn) {
  const std::vector<SignatureCapture> gestures{gesture(0.0), gesture(0.15)};
  auto first = signing::sign_column(gestures, "u42", "20260907", 3);
  ASSERT_TRUE(first) << first.error().display_text();
  auto again = signing::sign_column(gestures, "u42", "20260907", 3);
  ASSERT_TRUE(again);
  auto other_week = signing::sign_column(gestures, "u42", "20260914", 3);
  ASSERT_TRUE(other_week);
  ASSERT_EQ(first->images.size(), 3u);
  EXPECT_EQ(first->gestures, 2u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& img = first->images[i];
    EXPECT_EQ(img.png, again->images[i].png);
    EXPECT_NE(img.png, other_week->images[i].png);
    // The longer side is exactly 600 pixels, whichever side that is.
    EXPECT_EQ(std::max(img.width, img.height), 600u);
    EXPECT_EQ(img.ink.size(), std::size_t{img.width} * img.height);
    EXPECT_EQ(img.png, *png::encode(InkMask{img.width, img.height, img.ink}));
    if (i > 0) {
      // Neighbouring lines never share a gesture here, so two gestures must alternate over the
      // three lines.
      EXPECT_NE(img.gesture, first->images[i - 1].gesture);
    }
  }
}

// With a single gesture, neighbours have to reuse it, and the difference between the first two
// pictures comes from the variant alone.
TEST(SignatureColumn, OneGestureSignsEveryLineWithItsOwnVariant) {
  auto column = signing::sign_column({gesture(0.0)}, "u42", "20260907", 5);
  ASSERT_TRUE(column) << column.error().display_text();
  ASSERT_EQ(column->images.size(), 5u);
  for (const auto& img : column->images) EXPECT_EQ(img.gesture, 0u);
  EXPECT_NE(column->images[0].png, column->images[1].png);

  // Zero lines is a success with no images, whereas zero gestures is an error.
  auto none = signing::sign_column({gesture(0.0)}, "u42", "20260907", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->images.empty());
}

TEST(SignatureColumn, RefusesWithoutGesturesOrWithAnUnusableOne) {
  auto empty = signing::sign_column({}, "u42", "20260907", 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display_text(), "Aucun geste enregistré.");

  // Only the version differs from a usable capture. One such gesture fails the whole column, even
  // with a good one before it, and check_usable gives the same verdict on the capture alone.
  SignatureCapture broken = gesture(0.0);
  broken.version = 2;
  auto bad = signing::sign_column({gesture(0.0), broken}, "u42", "20260907", 2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<velk_core::signature::extract::AnalysisError>(bad.error().kind));
  EXPECT_FALSE(signing::check_usable(broken));
  EXPECT_TRUE(signing::check_usable(gesture(0.0)));
}

}  // namespace
