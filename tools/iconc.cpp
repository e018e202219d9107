// Makes the program's bundle icons from the large application icon at build
// time: three PNG sizes, and the two multi-size containers other desktops
// read (ICO and ICNS), each holding those PNGs as they are.
//
//   iconc <source png> <out dir>
//
// Writes 32x32.png, 128x128.png, 128x128@2x.png (256 pixels), icon.ico and
// icon.icns into <out dir>.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/generated_source.hpp"

namespace {

using velk::tools::Failure;
namespace fs = std::filesystem;

struct Size {
  int pixels;
  const char* file;
  const char* icns_type;  // the ICNS entry type of a PNG this size
};

constexpr Size kSizes[] = {
    {32, "32x32.png", "icp5"},
    {128, "128x128.png", "ic07"},
    {256, "128x128@2x.png", "ic08"},
};

std::string failure_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string png_of(GdkPixbuf* source, int pixels) {
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, pixels, pixels, GDK_INTERP_HYPER);
  if (!scaled) throw Failure{"cannot scale the icon to " + std::to_string(pixels)};
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(scaled, &buffer, &length, "png", &error, nullptr);
  g_object_unref(scaled);
  if (!saved) throw Failure{"cannot encode the icon: " + failure_text(error)};
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_be32(std::string& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// ICO: a directory of entries, each image stored as a whole PNG.
std::string ico_of(const std::vector<std::string>& pngs) {
  std::string out;
  put_le(out, 0, 2);  // reserved
  put_le(out, 1, 2);  // an icon, not a cursor
  put_le(out, static_cast<std::uint32_t>(pngs.size()), 2);
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * pngs.size());
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    const int pixels = kSizes[i].pixels;
    out.push_back(static_cast<char>(pixels >= 256 ? 0 : pixels));  // 0 stands for 256
    out.push_back(static_cast<char>(pixels >= 256 ? 0 : pixels));
    out.push_back(0);   // no palette
    out.push_back(0);   // reserved
    put_le(out, 1, 2);  // colour planes
    put_le(out, 32, 2);  // bits per pixel
    put_le(out, static_cast<std::uint32_t>(pngs[i].size()), 4);
    put_le(out, offset, 4);
    offset += static_cast<std::uint32_t>(pngs[i].size());
  }
  for (const auto& png : pngs) out += png;
  return out;
}

// ICNS: a typed entry a size, each a PNG, behind a header with the length.
std::string icns_of(const std::vector<std::string>& pngs) {
  std::string entries;
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    entries += kSizes[i].icns_type;
    put_be32(entries, static_cast<std::uint32_t>(8 + pngs[i].size()));
    entries += pngs[i];
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(8 + entries.size()));
  return out + entries;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw Failure{"cannot write " + path.string()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: iconc <source png> <out dir>\n";
    return 2;
  }
  try {
    GError* error = nullptr;
    GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
    if (!source) throw Failure{std::string("cannot read ") + argv[1] + ": " + failure_text(error)};
    std::vector<std::string> pngs;
    for (const auto& size : kSizes) pngs.push_back(png_of(source, size.pixels));
    g_object_unref(source);

    const fs::path dir = argv[2];
    fs::create_directories(dir);
    for (std::size_t i = 0; i < pngs.size(); ++i) write_file(dir / kSizes[i].file, pngs[i]);
    write_file(dir / "icon.ico", ico_of(pngs));
    write_file(dir / "icon.icns", icns_of(pngs));
    return 0;
  } catch (const Failure& failure) {
    std::cerr << "iconc: " << failure.message << "\n";
    return 1;
  }
}
