/*
 * Draws QR codes with a library bound at run time. The first request loads it and fills a table of
 * function pointers, which every later call reads; the encoder's result is then copied into the
 * program's own matrix, from which the SVG is made.
 */
#include "src/support/qr_code.hpp"

#include <qrencode.h>

#include <memory>
#include <mutex>

#include "src/support/modules.hpp"

namespace velk::support::qr_code {

namespace {

constexpr const char* kLibrary = "libqrencode.so.4";

// decltype only takes the types from the library's header, so the program needs no link to it.
struct QrLibrary {
  decltype(&::QRcode_encodeString) encode_string;
  decltype(&::QRcode_free) free;
};

// call_once makes concurrent first callers wait for the one load. Its outcome is kept either way:
// after a failure, each later call gets null without another try.
const QrLibrary* library() {
  static std::once_flag once;
  static QrLibrary table{};
  static bool usable = false;
  std::call_once(once, [] {
    usable = modules::load_functions(kLibrary, table, [](QrLibrary& q, auto set) {
      set(q.encode_string, "QRcode_encodeString");
      set(q.free, "QRcode_free");
    });
  });
  return usable ? &table : nullptr;
}

}  // namespace

std::optional<velk_core::qr::Matrix> encode(std::string_view text) {
  const QrLibrary* qr = library();
  if (qr == nullptr) return std::nullopt;
  const std::string data(text);
  // Version 0 lets the library pick the smallest size that fits. The result goes back through the
  // library's own free function.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(qr->encode_string(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                  qr->free);
  if (!code || code->width <= 0) return std::nullopt;
  velk_core::qr::Matrix matrix;
  matrix.width = code->width;
  // The symbol is square, stored row by row: a width of 21 gives 441 cells.
  const std::size_t cells = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  matrix.dark.reserve(cells);
  // The low bit of each byte is the module's colour; the others say what
  // the encoder used it for.
  for (std::size_t i = 0; i < cells; ++i) matrix.dark.push_back((code->data[i] & 1) != 0);
  return matrix;
}

std::string svg(std::string_view text) {
  const auto matrix = encode(text);
  return matrix ? velk_core::qr::svg(*matrix) : std::string();
}

}  // namespace velk::support::qr_code
