/*
 * Prepares the two compressed pictures and hands them, with the PDF, to a separately loaded module
 * that does the drawing. The pictures and the module are made at first use and kept in function
 * statics, so later stamps reuse them.
 */
#include "src/emargement/letterhead.hpp"

#include <optional>

#include <zlib.h>

#include "src/emargement/artwork.hpp"
#include "src/emargement/letterhead_part.hpp"
#include "src/support/log.hpp"
#include "src/support/modules.hpp"

namespace velk::emargement::letterhead {
namespace {

constexpr std::string_view kLog = "velk::emargement::letterhead";

Art make_art(const artwork::Picture& picture, double display_height) {
  const std::string rgb = artwork::to_rgb(picture);
  uLongf size = compressBound(static_cast<uLong>(rgb.size()));
  // compressBound gives the worst-case size, so the buffer is large enough; compress2 then sets
  // `size` to the length really written and the resize below cuts the unused tail.
  std::string data(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(data.data()), &size, reinterpret_cast<const Bytef*>(rgb.data()),
                static_cast<uLong>(rgb.size()), 9) != Z_OK)
    return {};
  data.resize(size);
  return {std::move(data), display_height, picture.width, picture.height};
}

// The module, loaded at the first stamp; null when it cannot be.
const Part* part() {
  // A failed load is remembered too: null stays for the life of the process, and later stamps go
  // straight to the fallback.
  static const Part* loaded = [] {
    auto entry = reinterpret_cast<VelkLetterheadEntry>(support::modules::load_entry(kPartFile, kPartEntry));
    return entry != nullptr ? entry() : nullptr;
  }();
  return loaded;
}

}  // namespace

const Art& head() {
  static const Art art = make_art(artwork::head(), 40);
  return art;
}

const Art& foot() {
  static const Art art = make_art(artwork::foot(), 32);
  return art;
}

std::string stamp(std::string pdf) {
  // A PDF the library cannot read or write is handed back as it came.
  const Part* pdf_work = part();
  std::optional<std::string> out = pdf_work != nullptr ? pdf_work->stamped(pdf, head(), foot()) : std::nullopt;
  if (!out) {
    velk::support::log::warn(kLog, "emargement: en-tête et pied non apposés, feuille rendue telle quelle");
    return pdf;
  }
  return std::move(*out);
}

}  // namespace velk::emargement::letterhead
