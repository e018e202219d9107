/*
 * Fills the attendance workbook template with one week and returns the finished XLSX as bytes. The
 * work starts in fill, which takes the sheet's XML out of the packed template, adds table rows
 * when the week has more lines than the template, writes the values cell by cell, then adjusts row
 * heights, year title and print area. Signatures, when given, go through drawing::sign, and the
 * parts are then packed again in the template's order. XML is edited by text search rather than
 * parsed, so the helpers count on the template's spelling: double quotes, and r as the first
 * attribute of rows and cells. Growing must come before writing, as a write needs its cell to
 * exist already, and row fitting must come after, as it measures the texts written.
 */
#include "src/emargement/xlsx.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "core/ascii.hpp"
#include "core/emargement/cell_fit.hpp"
#include "core/unicode.hpp"
#include "src/emargement/drawing.hpp"
#include "src/emargement/workbook_template.hpp"


namespace velk::emargement::xlsx {
namespace {

using velk_core::err;
using velk_core::emargement::format_duration;

constexpr std::string_view kSheetPart = "xl/worksheets/sheet1.xml";
constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kSheetRelsPart = "xl/worksheets/_rels/sheet1.xml.rels";
constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
// Matched byte for byte in the workbook part; where the text is not found, replace_all changes
// nothing and reports nothing.
constexpr std::string_view kTemplatePrintArea = "$A$2:$K$51";
constexpr std::string_view kTemplateYearTitle = "Année académique 2026-2027";
// The tallest row spreadsheets take.
constexpr double kMaxRowHeightPoints = 409;
// Row heights are written in quarters of a point.
constexpr double kRowHeightStepsPerPoint = 4;

// The argument is what display_text prints after "template lacks": a cell name such as C3, or "row
// 51".
FillError missing(std::string cell) { return FillError{FillError::MissingCell{std::move(cell)}}; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again. The searched text must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Splits a tag's attributes at whitespace without looking at quotes: a value holding one space
// gives two tokens, which callers joining with a space put back together. The views point into the
// argument, so they must be used before that text changes.
std::vector<std::string_view> tokens(std::string_view attributes) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (attributes[i] == ' ' || attributes[i] == '\t' || attributes[i] == '\n' ||
                                     attributes[i] == '\r'))
      ++i;
    const std::size_t start = i;
    while (i < attributes.size() && !(attributes[i] == ' ' || attributes[i] == '\t' || attributes[i] == '\n' ||
                                      attributes[i] == '\r'))
      ++i;
    if (i > start) out.push_back(attributes.substr(start, i - start));
  }
  return out;
}

// The start tag of row `row`: where it begins and where its ">" is.
std::optional<std::pair<std::size_t, std::size_t>> row_tag(std::string_view sheet, std::size_t row) {
  // The closing quote is part of the search, so that row 5 does not match row 50.
  const std::string open = "<row r=\"" + std::to_string(row) + "\"";
  const auto at = sheet.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const auto gt = sheet.find('>', at + open.size());
  if (gt == std::string_view::npos) return std::nullopt;
  return std::pair{at, gt};
}

// Kept for each cell fill writes, so that fit_rows can measure the texts once they are all in
// place.
struct WrittenCell {
  char column;
  std::size_t row;
  std::string text;  // as written: its controls made spaces
};

// Every row at least as tall as the wrapped texts of its written cells need
// (the template's own rows hold one line, but for the first name's); the
// contract (E4), over rows 4 and 5, grows row 5 when the two rows together
// are too short.
void fit_rows(std::string& sheet, const std::vector<WrittenCell>& cells) {
  namespace fit = velk_core::emargement::cell_fit;
  std::map<std::size_t, double> needed;
  std::optional<double> contract;
  for (const WrittenCell& cell : cells) {
    const auto room = workbook_template::room_of(cell.column, cell.row);
    // Cells without a room, such as the dates of row 9, have no say in their row's height.
    if (!room) continue;
    const std::size_t lines = fit::wrapped_lines(cell.text, room->width, room->font);
    if (lines == 0) continue;
    const double height = fit::row_height(lines, room->font);
    // Held apart because its text spreads over two rows: entered under row 4, it would make that
    // row alone carry the whole height.
    if (cell.column == 'E' && cell.row == 4) {
      contract = height;
      continue;
    }
    // A row not seen yet starts at 0, so the entry ends as the need of the row's tallest cell.
    double& row = needed[cell.row];
    row = std::max(row, height);
  }
  std::map<std::size_t, double> heights;
  for (const auto& [row, height] : needed) {
    // A row with no readable height counts as 0 and takes the needed one. Rows already tall enough
    // are left out, so nothing shrinks.
    const double now = row_height(sheet, row).value_or(0);
    if (height > now) heights[row] = height;
  }
  // Comes after the loop above, since the texts of column C may already have grown rows 4 and 5,
  // and that gain counts for the contract.
  if (contract) {
    auto height_of = [&](std::size_t row) {
      const auto grown = heights.find(row);
      return grown != heights.end() ? grown->second : row_height(sheet, row).value_or(0);
    };
    const double both = height_of(4) + height_of(5);
    // Row 5 takes just the shortfall: with both rows at 15 and a contract needing 45, it becomes
    // 15 + 45 - 30 = 30.
    if (*contract > both) heights[5] = height_of(5) + *contract - both;
  }
  for (const auto& [row, height] : heights) {
    // Rounds up, so the step never takes away height the text needs: 31.1 becomes 125 quarters,
    // 31.25.
    const double stepped = std::ceil(height * kRowHeightStepsPerPoint) / kRowHeightStepsPerPoint;
    set_row_height(sheet, row, std::min(stepped, kMaxRowHeightPoints));
  }
}

// The academic year of a week, "dd/mm/yyyy" Monday: a year starts in August.
std::optional<std::string> academic_year(std::string_view monday) {
  // The month is read at offset 3 and the year at offset 6; the day and the separators are not
  // checked. With no result, fill leaves the template's year title as it is.
  if (monday.size() != 10) return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    const std::string_view digits = monday.substr(at, n);
    if (!velk_core::ascii::is_digits(digits)) return std::nullopt;
    int v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
  };
  const auto month = number(3, 2);
  const auto year = number(6, 4);
  if (!month || !year || *month < 1 || *month > 12) return std::nullopt;
  // 31/08/2026 gives 2026-2027, while 05/01/2026 falls in the year begun the August before,
  // 2025-2026.
  const int start = *month >= 8 ? *year : *year - 1;
  return "Année académique " + std::to_string(start) + "-" + std::to_string(start + 1);
}

}  // namespace

// Visit has no catch-all, so a new kind of error does not compile until it is given its text here.
std::string FillError::display_text() const {
  struct Visit {
    std::string operator()(const Template&) const { return "template unreadable"; }
    std::string operator()(const MissingCell& m) const { return "template lacks " + m.cell; }
    std::string operator()(const Write&) const { return "workbook could not be written"; }
    std::string operator()(const NothingToSign&) const { return "no signature to place"; }
    std::string operator()(const SignatureCount& c) const {
      return std::to_string(c.images) + " signatures for " + std::to_string(c.lines) + " lines";
    }
  };
  return std::visit(Visit{}, kind);
}

// Makes text fit for the inside of an element. Quotes are left alone, so the result is not meant
// for attribute values.
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Moves i past the character read, which is why the loop has no increment; start to i then
    // spans its original bytes.
    const char32_t c = velk_core::unicode::next(text, i);
    if (c == U'&') {
      out += "&amp;";
    } else if (c == U'<') {
      out += "&lt;";
    } else if (c == U'>') {
      out += "&gt;";
    } else if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || (c >= 0x7f && c <= 0x9f) || c == 0xfffe ||
               c == 0xffff) {
      // Not allowed in XML (or discouraged, for the C1 range).
    } else if (c == 0xfffd) {
      // Invalid UTF-8 reads as U+FFFD: write the character, not the bytes.
      velk_core::unicode::append_utf8(out, c);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Rebuilds one existing cell: its old content goes, its other attributes stay, and a given style
// replaces its own. The sheet is taken by value, so a caller that moves it in gets no sheet back
// on failure.
FillResult<std::string> put_styled(std::string sheet, std::string_view cell, std::string_view text,
                                   std::optional<std::string_view> style) {
  const std::string open = "<c r=\"" + std::string(cell) + "\"";
  const std::size_t at = sheet.find(open);
  if (at == std::string::npos) return err(missing(std::string(cell)));
  const std::size_t gt = sheet.find('>', at + open.size());
  if (gt == std::string::npos) return err(missing(std::string(cell)));
  std::size_t end;
  // An empty cell closes itself and ends at its tag; another runs to its closing tag, which has to
  // be replaced along with the content.
  if (sheet[gt - 1] == '/') {
    end = gt + 1;
  } else {
    const std::size_t close = sheet.find("</c>", at);
    if (close == std::string::npos) return err(missing(std::string(cell)));
    end = close + 4;
  }
  std::string_view attributes = std::string_view(sheet).substr(at + open.size(), gt - at - open.size());
  while (!attributes.empty() && attributes.back() == '/') attributes.remove_suffix(1);

  std::string element = open;
  for (const auto token : tokens(attributes)) {
    // The old type describes the old content, such as an index into the shared strings, and would
    // misread the inline text written below.
    if (token.starts_with("t=\"")) continue;
    if (style && token.starts_with("s=\"")) continue;
    element.push_back(' ');
    element.append(token);
  }
  if (style) element += " s=\"" + std::string(*style) + "\"";
  // Empty text leaves a bare cell that keeps its style, so borders and fills still show.
  if (text.empty()) {
    element += "/>";
  } else {
    // Cell texts come from the intranet, whose controls part words (a
    // vertical tab between a first and a last name): each becomes a space
    // before the escaper drops what XML cannot carry.
    element += " t=\"inlineStr\"><is><t xml:space=\"preserve\">" +
               escape_text(velk_core::unicode::controls_to_spaces(text)) + "</t></is></c>";
  }
  // The attribute views point into the sheet, so the new element is built completely before the
  // text is replaced.
  sheet.replace(at, end - at, element);
  return sheet;
}

// Gives nothing both for a row that is absent and for one without a readable height, so callers
// cannot tell the two apart.
std::optional<double> row_height(std::string_view sheet, std::size_t row) {
  const auto tag = row_tag(sheet, row);
  if (!tag) return std::nullopt;
  const std::string_view attributes = sheet.substr(tag->first, tag->second - tag->first);
  for (const auto token : tokens(attributes)) {
    if (!token.starts_with("ht=\"")) continue;
    double points = 0;
    // Drops the four characters before the value and the closing quote: a token of 10 characters
    // holding 15.75 leaves 5.
    const auto value = token.substr(4, token.size() - 5);
    const auto read = std::from_chars(value.data(), value.data() + value.size(), points);
    // The number must fill the whole value; one followed by other characters is not taken.
    if (read.ec == std::errc{} && read.ptr == value.data() + value.size()) return points;
  }
  return std::nullopt;
}

// Rewrites the row's start tag with the new height and keeps its other attributes. A row the sheet
// lacks is left without notice.
void set_row_height(std::string& sheet, std::size_t row, double points) {
  const auto tag = row_tag(sheet, row);
  if (!tag) return;
  const auto [at, gt] = *tag;
  const std::string open = "<row r=\"" + std::to_string(row) + "\"";
  std::string_view attributes = std::string_view(sheet).substr(at + open.size(), gt - at - open.size());
  // The slash is set aside so that it does not stick to the last attribute, and goes back at the
  // end of the tag.
  const bool self_closing = !attributes.empty() && attributes.back() == '/';
  if (self_closing) attributes.remove_suffix(1);
  std::array<char, 32> number{};
  const auto written = std::to_chars(number.data(), number.data() + number.size(), points);
  std::string start = open + " ht=\"" + std::string(number.data(), written.ptr) + "\" customHeight=\"1\"";
  for (const auto token : tokens(attributes)) {
    // The new values are already in the tag, and an attribute given twice would make the XML
    // malformed.
    if (token.starts_with("ht=\"") || token.starts_with("customHeight=\"")) continue;
    start.push_back(' ');
    start.append(token);
  }
  if (self_closing) start.push_back('/');
  // The replaced span stops before the closing bracket, which stays in place.
  sheet.replace(at, gt - at, start);
}

// Copies a row under another number, changing the row's own number and its cell references: from
// 51 to 52, B51 becomes B52. Columns A to N are covered; the rest of the row is copied as it
// stands.
std::string renumber_row(std::string_view row, std::uint64_t from, std::uint64_t to) {
  std::string out(row);
  const std::string f = std::to_string(from);
  const std::string t = std::to_string(to);
  const std::string open_from = "<row r=\"" + f + "\"";
  if (const auto at = out.find(open_from); at != std::string::npos)
    out.replace(at, open_from.size(), "<row r=\"" + t + "\"");
  for (char letter = 'A'; letter <= 'N'; ++letter)
    replace_all(out, std::string("r=\"") + letter + f + "\"", std::string("r=\"") + letter + t + "\"");
  return out;
}

// Lengthens the table to row `last` with copies of the template's last row, which must still be
// unfilled, since the copies take its content too.
FillResult<std::string> grow_table(std::string sheet, std::size_t last) {
  const std::string open = "<row r=\"" + std::to_string(kTemplateLastRow) + "\"";
  const std::size_t at = sheet.find(open);
  if (at == std::string::npos) return err(missing("row 51"));
  const std::size_t close = sheet.find("</row>", at);
  if (close == std::string::npos) return err(missing("row 51"));
  const std::string_view row = std::string_view(sheet).substr(at, close + 6 - at);
  std::string added;
  // The copies are gathered apart because `row` is a view into the sheet, which the insertion
  // below would invalidate.
  for (std::size_t r = kTemplateLastRow + 1; r <= last; ++r) added += renumber_row(row, kTemplateLastRow, r);
  if (const auto end = sheet.find("</sheetData>"); end != std::string::npos) sheet.insert(end, added);

  constexpr std::string_view kDimension = "<dimension ref=\"";
  if (const auto dim = sheet.find(kDimension); dim != std::string::npos) {
    if (const auto dim_end = sheet.find("/>", dim); dim_end != std::string::npos)
      sheet.replace(dim, dim_end + 2 - dim, "<dimension ref=\"B1:N" + std::to_string(last) + "\"/>");
  }
  return sheet;
}

FillResult<std::string> read_all(const zip_archive::Reader& archive, std::uint64_t index) {
  auto bytes = archive.read(index);
  if (!bytes) return err(FillError{FillError::Template{}});
  return std::move(*bytes);
}

// For parts edited as text, hence the UTF-8 check, which read_all leaves out because it also
// copies the pictures. An absent, unreadable or badly encoded part gives the same Template error.
FillResult<std::string> read_part(const zip_archive::Reader& archive, std::string_view name) {
  const auto index = archive.index_of(name);
  if (!index) return err(FillError{FillError::Template{}});
  auto text = read_all(archive, *index);
  if (!text || !velk_core::unicode::is_valid_utf8(*text)) return err(FillError{FillError::Template{}});
  return text;
}

velk_core::Status<FillError> write_entry(zip_archive::Writer& writer, std::string_view name,
                                         const zip_archive::EntryOptions& options, std::string bytes) {
  if (!writer.add(name, options, std::move(bytes))) return err(FillError{FillError::Write{}});
  return velk_core::Unit{};
}

FillResult<Filled> fill(const WeekSheet& in) {
  auto archive = zip_archive::Reader::open(workbook_template::archive());
  if (!archive) return err(FillError{FillError::Template{}});
  auto sheet = read_part(*archive, kSheetPart);
  if (!sheet) return err(std::move(sheet).error());
  std::string xml = std::move(*sheet);

  Filled out;
  const std::size_t n = in.lines.size();
  // The table never gets shorter than the template's. With lines from row 24 to 51 there is room
  // for 28: 30 lines give 30 + 24 - 1 = 53 and two added rows, while 5 lines still give 51.
  const std::size_t last = std::max(n, kTemplateLastRow - kFirstLineRow + 1) + kFirstLineRow - 1;
  out.rows_added = last - kTemplateLastRow;
  if (last > kTemplateLastRow) {
    auto grown = grow_table(std::move(xml), last);
    if (!grown) return err(std::move(grown).error());
    xml = std::move(*grown);
  }

  // Each write rebuilds the text once; a week has a few hundred cells.
  std::string failed_cell;
  std::vector<WrittenCell> written;
  auto put = [&](std::string cell, std::string_view text) {
    // After a failure xml has been moved away, so later writes must not touch it; the first cell
    // that failed is the one reported.
    if (!failed_cell.empty()) return;
    auto next = put_styled(std::move(xml), cell, text);
    if (!next) {
      failed_cell = std::move(cell);
      return;
    }
    xml = std::move(*next);
    std::size_t row = 0;
    // Counts on a one-letter column: the row number starts at the second character.
    std::from_chars(cell.data() + 1, cell.data() + cell.size(), row);
    // Controls become spaces just as put_styled makes them, so the height is measured on the text
    // the cell really holds.
    written.push_back({cell.front(), row, velk_core::unicode::controls_to_spaces(text)});
  };
  const auto& h = in.header;
  put("C3", h.last_name);
  put("C4", h.first_name);
  put("C5", h.formation);
  put("C6", h.taf);
  put("C7", h.campus);
  put("E4", h.contract);
  put("C9", in.monday);
  put("E9", in.friday);
  put("G9", std::to_string(in.week));
  put("J9", format_duration(in.total_minutes));
  // Goes through all the unit rows, so those without a unit are written empty. Units beyond them
  // are not written but counted in ue_left_out.
  for (std::size_t j = 0; j < kUeRows; ++j) {
    const std::string row = std::to_string(12 + j);
    put("B" + row, j < in.ue.size() ? std::string_view(in.ue[j].label) : std::string_view());
    put("G" + row, j < in.ue.size() ? std::string_view(in.ue[j].code) : std::string_view());
  }
  out.ue_left_out = in.ue.size() > kUeRows ? in.ue.size() - kUeRows : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& line = in.lines[i];
    const std::string row = std::to_string(kFirstLineRow + i);
    put("B" + row, line.date);
    put("C" + row, line.code);
    put("D" + row, line.start);
    put("E" + row, line.end);
    // A pause of zero and an unknown duration are both shown as an empty cell rather than as 0.
    put("F" + row, line.pause == 0 ? std::string() : std::to_string(line.pause));
    put("G" + row, line.duration ? format_duration(*line.duration) : std::string());
    put("H" + row, line.teacher);
  }
  // Must come before any further use of xml, which holds no sheet once a write has failed.
  if (!failed_cell.empty()) return err(missing(std::move(failed_cell)));
  fit_rows(xml, written);
  // The page header names the week's academic year, not the template's.
  if (auto year = academic_year(in.monday)) replace_all(xml, kTemplateYearTitle, *year);

  auto workbook = read_part(*archive, kWorkbookPart);
  if (!workbook) return err(std::move(workbook).error());
  // The print area follows the table: with last at 53 it ends at $K$53.
  replace_all(*workbook, kTemplatePrintArea, "$A$2:$K$" + std::to_string(last));

  std::optional<std::string> relationships, content_types;
  std::vector<drawing::Part> extra;
  if (in.signatures && !in.signatures->images.empty()) {
    // Images are matched to lines by number, so a signed week needs exactly one image per line.
    if (in.signatures->images.size() != n)
      return err(FillError{FillError::SignatureCount{in.signatures->images.size(), n}});
    auto rels = read_part(*archive, kSheetRelsPart);
    if (!rels) return err(std::move(rels).error());
    auto types = read_part(*archive, kContentTypesPart);
    if (!types) return err(std::move(types).error());
    // Receives the sheet with its rows, heights and title final, and hands it back along with the
    // changed relationships, content types and the new parts to pack.
    auto signed_parts = drawing::sign(std::move(xml), std::move(*rels), std::move(*types), *in.signatures,
                                      kFirstLineRow);
    if (!signed_parts) return err(std::move(signed_parts).error());
    xml = std::move(signed_parts->sheet);
    relationships = std::move(signed_parts->relationships);
    content_types = std::move(signed_parts->content_types);
    extra = std::move(signed_parts->parts);
  }

  zip_archive::Writer writer;
  for (std::uint64_t i = 0; i < archive->size(); ++i) {
    const auto name = archive->name(i);
    const auto method = archive->method(i);
    if (!name || !method) return err(FillError{FillError::Template{}});
    zip_archive::EntryOptions options;
    // Each entry keeps its compression method, so the template's stored pictures stay stored.
    options.method = *method;
    std::string data;
    // Edited texts are moved into their entry, so this counts on each part name occurring once in
    // the archive.
    if (*name == kSheetPart) {
      data = std::move(xml);
    } else if (*name == kWorkbookPart) {
      data = std::move(*workbook);
    } else if (*name == kSheetRelsPart && relationships) {
      data = std::move(*relationships);
    } else if (*name == kContentTypesPart && content_types) {
      data = std::move(*content_types);
    } else {
      auto bytes = read_all(*archive, i);
      if (!bytes) return err(std::move(bytes).error());
      data = std::move(*bytes);
    }
    if (auto written = write_entry(writer, *name, options, std::move(data)); !written)
      return err(std::move(written).error());
  }
  for (auto& part : extra) {
    zip_archive::EntryOptions options;
    // PNG data is already compressed, so deflating it would gain next to nothing.
    if (part.path.ends_with(".png")) options.method = zip_archive::Method::Stored;
    if (auto written = write_entry(writer, part.path, options, std::move(part.bytes)); !written)
      return err(std::move(written).error());
  }
  auto bytes = writer.finish();
  if (!bytes) return err(FillError{FillError::Write{}});
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace velk::emargement::xlsx
