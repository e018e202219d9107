// The bundle icons made at build time beside the program: each PNG the size
// its name says, and the ICO and ICNS containers holding exactly those PNGs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kIcons = fs::path(VELK_SEAMS_EXE).parent_path() / "icons";

// A file that cannot be opened gives an empty string, which the size checks of the callers then
// report.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Big-endian, as PNG and ICNS store numbers. The cast keeps bytes above 0x7F from being
// sign-extended, and at() throws when the text is too short.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Little-endian, as ICO stores numbers, for up to four bytes: 03 00 is read from the far end and
// gives 3.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Width and height from a PNG's header chunk; 0 when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // 24 bytes cover the signature (8), the chunk's length and type (4 each), then width at 16 and
  // height at 20.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  return {be32(png, 16), be32(png, 20)};
}

struct Icon {
  const char* file;
  std::uint32_t pixels;
  const char* icns_type;
};

// The order matters: both containers are expected to list their images in this order. "@2x"
// doubles the pixels, hence 256.
constexpr Icon kIconsMade[] = {{"32x32.png", 32, "icp5"}, {"128x128.png", 128, "ic07"}, {"128x128@2x.png", 256, "ic08"}};

TEST(BundleIcons, EachPngHasTheSizeItsNameSays) {
  for (const auto& icon : kIconsMade) {
    SCOPED_TRACE(icon.file);
    EXPECT_EQ(png_size(read(kIcons / icon.file)), std::make_pair(icon.pixels, icon.pixels));
  }
}

TEST(BundleIcons, TheContainersHoldThoseSamePngs) {
  const std::string ico = read(kIcons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  ASSERT_EQ(le(ico, 4, 2), std::size(kIconsMade));

  const std::string icns = read(kIcons / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The stored length includes the 8-byte header itself.
  EXPECT_EQ(be32(icns, 4), icns.size());

  std::size_t at = 8;
  for (std::size_t i = 0; i < std::size(kIconsMade); ++i) {
    const auto& icon = kIconsMade[i];
    SCOPED_TRACE(icon.file);
    const std::string png = read(kIcons / icon.file);
    // A 6-byte header comes before directory entries of 16 bytes, so the second entry starts at
    // 22.
    const std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(static_cast<unsigned char>(ico.at(entry)), icon.pixels % 256);  // 0 stands for 256
    const std::uint32_t length = le(ico, entry + 8, 4);
    const std::uint32_t offset = le(ico, entry + 12, 4);
    // Widened first, so that the sum cannot wrap around in 32 bits.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    EXPECT_EQ(ico.substr(offset, length), png);

    ASSERT_LE(at + 8, icns.size());
    EXPECT_EQ(icns.substr(at, 4), icon.icns_type);
    // Counts the entry's own 8 bytes of type and length, so the PNG is 8 shorter.
    const std::uint32_t entry_length = be32(icns, at + 4);
    ASSERT_LE(at + entry_length, icns.size());
    EXPECT_EQ(icns.substr(at + 8, entry_length - 8), png);
    at += entry_length;
  }
  // Nothing may follow the last image.
  EXPECT_EQ(at, icns.size());
}

}  // namespace
