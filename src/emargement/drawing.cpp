/*
 * Adds signature pictures to a filled worksheet by editing its XML as text and generating the
 * extra package parts. sign writes the note, links the sheet to a new drawing, and has place and
 * anchor set one picture per line in the signature column. Two chains of ids must agree: the
 * sheet's drawing reference with the sheet's relationships, and each picture's reference with the
 * drawing's own relationships and the media file names. The caller gets back the three edited
 * texts and the new parts to store in the package.
 */
#include "src/emargement/drawing.hpp"

#include <charconv>
#include <limits>

namespace velk::emargement::drawing {
namespace {

using velk_core::err;

constexpr std::string_view kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// Common start of the relationship types; "image" or "drawing" is appended where it is used.
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A line cell is 198 x 93 pixels (1,885,950 x 885,825 EMU); a picture fills
// at most 84 % of its width and 76 % of its height.
constexpr std::int64_t kCellWidthEmu = 1'885'950;
constexpr std::int64_t kCellHeightEmu = 885'825;
constexpr double kBoxWidthEmu = 1'584'198;
constexpr double kBoxHeightEmu = 673'227;
// Drawing columns count from 0, so A is 0 and J is 9.
constexpr int kSignatureColumn = 9;  // J
constexpr double kNoteRowHeightPoints = 23.25;

// Only the first occurrence counts. When the marker is absent the text stays unchanged and the
// caller is not told.
void insert_before(std::string& text, std::string_view marker, std::string_view what) {
  if (const auto at = text.find(marker); at != std::string::npos) text.insert(at, what);
}

// The schema fixes this order of the four elements, column before row and each offset after its
// index.
std::string marker(std::int64_t col, std::int64_t col_off, std::int64_t row, std::int64_t row_off) {
  return "<xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>" + std::to_string(col_off) +
         "</xdr:colOff><xdr:row>" + std::to_string(row) + "</xdr:row><xdr:rowOff>" + std::to_string(row_off) +
         "</xdr:rowOff>";
}

// Both corners lie in the same cell, the second being the first plus the picture's size. With
// first_row 24, the first picture gets drawing row 23, shape id 2 and relationship rId1.
std::string anchor(std::size_t k, const Placement& p, std::size_t first_row) {
  const auto row = static_cast<std::int64_t>(first_row + k) - 1;  // rows count from 0 in a drawing
  const std::string id = std::to_string(k + 2), number = std::to_string(k + 1);
  return "<xdr:twoCellAnchor editAs=\"twoCell\"><xdr:from>" + marker(kSignatureColumn, p.col_offset, row, p.row_offset) +
         "</xdr:from><xdr:to>" +
         marker(kSignatureColumn, p.col_offset + p.width, row, p.row_offset + p.height) +
         "</xdr:to><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"" + id + "\" name=\"Signature " + number +
         "\"/><xdr:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr><xdr:blipFill>"
         "<a:blip r:embed=\"rId" + number +
         "\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
         "<a:ext cx=\"" + std::to_string(p.width) + "\" cy=\"" + std::to_string(p.height) +
         "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/>"
         "</xdr:twoCellAnchor>";
}

}  // namespace

const std::string_view kSignedNote =
    "Les signatures de la colonne « Signature étudiant » ont été apposées numériquement.";

// Ids rId1, rId7 and rId3 give 8: gaps are not reused. An id such as "rId7a", or a number too
// large for 32 bits, is skipped.
std::uint32_t next_relationship_id(std::string_view relationships) {
  constexpr std::string_view kId = "Id=\"rId";
  // Kept in 64 bits so that adding one to the largest 32-bit number cannot wrap to 0 before the
  // clamp.
  std::uint64_t largest = 0;
  for (auto at = relationships.find(kId); at != std::string_view::npos; at = relationships.find(kId, at + 1)) {
    const std::size_t start = at + kId.size();
    const std::size_t quote = relationships.find('"', start);
    // Without a closing quote here, no later id can be complete either.
    if (quote == std::string_view::npos) break;
    std::uint32_t n = 0;
    const char* first = relationships.data() + start;
    const char* last = relationships.data() + quote;
    const auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || ptr != last || first == last) continue;
    largest = std::max<std::uint64_t>(largest, n);
  }
  // A number at the very top would wrap; no real part comes near it.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest + 1, std::numeric_limits<std::uint32_t>::max()));
}

// Only the proportions of the pixel size matter, so small pictures are enlarged to the box. 600 x
// 200 has ratio 3, above the box's 2.35 or so: the width is 1,584,198, the height 528,066, and the
// offsets 150,876 and 178,879. A zero height counts as a square.
Placement place(std::uint32_t width, std::uint32_t height) {
  const double ratio = height == 0 ? 1.0 : static_cast<double>(width) / height;
  double w, h;
  if (ratio >= kBoxWidthEmu / kBoxHeightEmu) {
    w = kBoxWidthEmu;
    h = kBoxWidthEmu / ratio;
  } else {
    h = kBoxHeightEmu;
    w = kBoxHeightEmu * ratio;
  }
  Placement p;
  p.col_offset = static_cast<std::int64_t>((kCellWidthEmu - w) / 2);
  p.row_offset = static_cast<std::int64_t>((kCellHeightEmu - h) / 2);
  // A zero width, or a picture so elongated that one side rounds down to 0, still gets a side of 1
  // EMU.
  p.width = std::max<std::int64_t>(static_cast<std::int64_t>(w), 1);
  p.height = std::max<std::int64_t>(static_cast<std::int64_t>(h), 1);
  return p;
}

// Picture k goes on row first_row + k, and nothing here compares the number of pictures with the
// number of lines, so the caller must have matched them.
xlsx::FillResult<Signed> sign(std::string sheet, std::string relationships, std::string content_types,
                              const xlsx::SignedColumn& column, std::size_t first_row) {
  if (column.images.empty()) return err(xlsx::FillError{xlsx::FillError::NothingToSign{}});
  // Chosen before the relationships are edited, and used both in the sheet and in the entry added
  // below; the two must match for the drawing to be found.
  const std::string rid = "rId" + std::to_string(next_relationship_id(relationships));

  auto noted = xlsx::put_styled(std::move(sheet), "G21", kSignedNote, "22");
  if (!noted) return err(std::move(noted).error());
  sheet = std::move(*noted);
  // Row 21 made a little taller for the note.
  xlsx::set_row_height(sheet, 21, kNoteRowHeightPoints);
  const std::string drawing_ref = "<drawing r:id=\"" + rid + "\"/>";
  // The worksheet schema orders its children, and the drawing has to come before legacyDrawingHF.
  // Without that element it goes at the very end.
  if (sheet.find("<legacyDrawingHF") != std::string::npos) {
    insert_before(sheet, "<legacyDrawingHF", drawing_ref);
  } else {
    insert_before(sheet, "</worksheet>", drawing_ref);
  }

  std::string drawing(kXmlDecl);
  drawing += "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
             "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
             "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
  for (std::size_t k = 0; k < column.images.size(); ++k)
    drawing += anchor(k, place(column.images[k].width, column.images[k].height), first_row);
  drawing += "</xdr:wsDr>";

  // Relationship ids are local to their part, so numbering restarts at rId1 here whatever id the
  // sheet uses for the drawing.
  std::string drawing_rels(kXmlDecl);
  drawing_rels += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // Counts from 1 to match the numbers written by anchor and the picture paths below. Targets are
  // relative to xl/drawings, hence the "../media".
  for (std::size_t k = 1; k <= column.images.size(); ++k)
    drawing_rels += "<Relationship Id=\"rId" + std::to_string(k) + "\" Type=\"" + std::string(kRelType) +
                    "image\" Target=\"../media/signature" + std::to_string(k) + ".png\"/>";
  drawing_rels += "</Relationships>";

  insert_before(relationships, "</Relationships>",
                "<Relationship Id=\"" + rid + "\" Type=\"" + std::string(kRelType) +
                    "drawing\" Target=\"../drawings/drawing1.xml\"/>");
  // Only the drawing is declared here; the type of the png pictures has to be declared elsewhere
  // in the package.
  insert_before(content_types, "</Types>",
                "<Override PartName=\"/xl/drawings/drawing1.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>");

  Signed out{std::move(sheet), std::move(relationships), std::move(content_types), {}};
  // The fixed name drawing1.xml also stands in the relationship target, the content type entry and
  // the next path, so a change must touch all four, and the name must be free in the package.
  out.parts.push_back({"xl/drawings/drawing1.xml", std::move(drawing)});
  out.parts.push_back({"xl/drawings/_rels/drawing1.xml.rels", std::move(drawing_rels)});
  for (std::size_t k = 0; k < column.images.size(); ++k)
    out.parts.push_back({"xl/media/signature" + std::to_string(k + 1) + ".png", column.images[k].png});
  return out;
}

}  // namespace velk::emargement::drawing
