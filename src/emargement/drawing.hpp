// The signature pictures of a signed sheet: a DrawingML drawing anchored in
// column J, one picture per line, with the parts it needs and a note above
// the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/emargement/xlsx.hpp"

namespace velk::emargement::drawing {

// "Les signatures de la colonne « Signature étudiant » ont été apposées
// numériquement.", written in G21.
extern const std::string_view kSignedNote;

struct Part {
  std::string path;
  std::string bytes;
};

struct Signed {
  std::string sheet;
  std::string relationships;
  std::string content_types;
  std::vector<Part> parts;  // the drawing, its relationships, then the pictures
};

xlsx::FillResult<Signed> sign(std::string sheet, std::string relationships, std::string content_types,
                              const xlsx::SignedColumn& column, std::size_t first_row);

// One more than the largest "rId" number of a relationships part; 1 when
// none parses.
std::uint32_t next_relationship_id(std::string_view relationships);

// Where a picture of w x h pixels sits in its line cell, in EMU.
struct Placement {
  std::int64_t width = 0, height = 0;
  std::int64_t col_offset = 0, row_offset = 0;
};
Placement place(std::uint32_t width, std::uint32_t height);

}  // namespace velk::emargement::drawing
