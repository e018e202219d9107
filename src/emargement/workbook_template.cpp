/*
 * Builds, in memory, the blank attendance workbook as a zip of hand-written XML parts, and tells
 * how much room its value cells offer. The sheet's cells refer to labels and formats by index, so
 * the label, font and format tables must keep the same order as the parts written from them. The
 * parts are joined by relationship ids, which have to agree between the part that uses an id and
 * the list that defines it. The archive is packed on first use and then shared, while the room
 * lookup reads the same width and font tables as the sheet, so text is measured for the cells as
 * they are written.
 */
#include "src/emargement/workbook_template.hpp"

#include <array>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "src/emargement/artwork.hpp"
#include "src/emargement/xlsx.hpp"
#include "src/emargement/zip_archive.hpp"

namespace velk::emargement::workbook_template {
namespace {

// The declaration must be the very first bytes of a part, which is why the builders start their
// output from it and append afterwards.
constexpr std::string_view kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// Namespaces are identifiers compared character by character, not addresses to fetch; a changed
// letter makes the part unreadable to a spreadsheet program.
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Relationship lists use this package namespace, while the `r:id` attributes inside the sheet and
// the workbook use kRelNs. The two are not interchangeable.
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// The labels, by shared-string index.
constexpr std::string_view kLabels[] = {
    "APPRENANT",
    "NOM",
    "PRENOM",
    "FORMATION",
    "TAF",
    "CAMPUS",
    "Semaine du ",
    "au",
    "N° de semaine",
    "Total heures de formation",
    "UE",
    "CODE UE",
    "Possibilité de rassembler plusieurs créneaux mais il faut indiquer la durée de pause précisée dans VAZU",
    "DATE",
    "Horaire début",
    "Horaire fin",
    "Durée pause (en mins) ",
    "Durée formation\n(en h)",
    "Nom intervenant ",
    "Signature intervenant",
    "Signature étudiant",
    "A cocher si absence justifiée",
};

// Cell formats (indices into cellXfs) used by the sheet.
enum Style : int {
  // Each value is a position in kFormats, which styles_xml writes first and in order. A style
  // inserted in the middle must be inserted at the same place in both. Zero is also what a cell
  // gets when it names no style.
  kPlain = 0,
  kTitle = 1,         // "APPRENANT": bold 16, light blue, centred
  kLabel = 2,         // NOM .. CAMPUS: 16, light blue, centred
  kNameValue = 3,     // bold 16, centred, bordered, wrapped
  kValue = 4,         // 16, centred, bordered, wrapped
  kContract = 5,      // bold 16 red, centred, wrapped
  kWeekLabel = 6,     // 16, green, centred
  kLineCell = 7,      // 12, centred, thin borders
  kBoxed = 8,         // 16, centred, boxed
  kLineLast = 9,      // the "absence" column of a line
  kTotalLabel = 10,   // 16, grey, wrapped
  kTotal = 11,        // 12, white, medium box
  kUeHeading = 12,    // bold 16, light blue
  kUeLabel = 13,      // 12, left, bordered, wrapped
  kUeLabel12 = 14,    // the same (the school's sheet had row 13 in 12, the others in 11)
  kUeCode = 15,       // 16, centred, bordered, wrapped
  kNote = 16,         // red 18, left
  kHeading = 17,      // bold 16, green, wrapped
  kHeadingGrey = 18,  // bold 16, grey, wrapped
  kHeadingRed = 19,   // bold 16, red text, wrapped
  kLineDate = 20,
  kLineTime = 21,
  kSignNote = 22,     // 18, centred: the signed sheet's note
  kMergedPart = 23,
};

// Widths of the columns A to K, in characters.
constexpr double kColumnWidths[] = {3.140625,   18.7109375, 15.7109375, 15.7109375, 15.7109375, 17.140625,
                                    16.42578125, 30.7109375, 28.28515625, 28.28515625, 13.28515625};

// A font is known by its position in kFonts. A new one also needs the literal font count in
// styles_xml raised, and the spare formats there cycle over the same seven positions.
struct FontSpec {
  int points;
  bool bold;
  const char* rgb;  // null: theme text colour
};
// No font of a written value is below 12 pt: the sheet prints at about half
// its size, and 6 pt is the least that reads on paper.
constexpr FontSpec kFonts[] = {{11, false, nullptr}, {16, true, nullptr},       {16, false, nullptr},
                               {16, true, "FFFF0000"}, {12, false, nullptr},    {18, false, "FFFF0000"},
                               {18, false, nullptr}};

// One cell format, made of positions in the font, fill and border tables that styles_xml writes.
// For example kTitle is {0, 1, 2, 1}: bold 16 pt, the light blue fill, a thin box.
struct Xf {
  // Zero means nothing special in each of these. Number formats 14 and 20, used for dates and
  // times, are built into the spreadsheet format and so need no definition of their own.
  int num_fmt, font, fill, border;
  const char* horizontal;  // null: general
  bool wrap;
};
// A value too long for its cell wraps, and the filler grows its row: nothing
// shrinks to fit, which on paper made a long header unreadably small.
constexpr Xf kFormats[] = {
    {0, 0, 0, 0, nullptr, false},   // 0 plain
    {0, 1, 2, 1, "center", false},  // 1 title
    {0, 2, 2, 1, "center", false},  // 2 label
    {0, 1, 0, 1, "center", true},   // 3 name value
    {0, 2, 0, 1, "center", true},   // 4 value
    {0, 3, 0, 0, "center", true},   // 5 contract
    {0, 2, 3, 1, "center", false},  // 6 week label
    {0, 4, 0, 1, "center", true},   // 7 line cell
    {0, 2, 0, 1, "center", false},  // 8 boxed
    {0, 4, 0, 1, "center", true},   // 9 last line cell
    {0, 2, 4, 1, "center", true},   // 10 total label
    {0, 4, 5, 2, "center", false},  // 11 total
    {0, 1, 2, 1, "center", false},  // 12 unit heading
    {0, 4, 0, 1, "left", true},     // 13 unit label
    {0, 4, 0, 1, "left", true},     // 14 unit label, row 13
    {0, 2, 0, 1, "center", true},   // 15 unit code
    {0, 5, 0, 0, "left", false},    // 16 note
    {0, 1, 3, 1, "center", true},   // 17 heading
    {0, 1, 4, 1, "center", true},   // 18 grey heading
    {0, 3, 0, 1, "center", true},   // 19 red heading
    {14, 4, 0, 1, "center", true},  // 20 line date
    {20, 4, 0, 1, "center", true},  // 21 line time
    {0, 6, 0, 0, "center", false},  // 22 signature note
    {0, 0, 0, 1, nullptr, false},   // 23 merged part
};

// Adds up the widths from one column to another, both included: C to D gives 15.7109375 twice, so
// 31.421875. The letters must lie between A and K, as the index into the table is not checked.
double columns_width(char from, char to) {
  double width = 0;
  for (char c = from; c <= to; ++c) width += kColumnWidths[c - 'A'];
  return width;
}

// Goes from style to format to font, so a measured text uses the font the cell is written with:
// kNameValue is format 3, whose font 1 is 16 pt bold.
velk_core::emargement::cell_fit::Font font_of(Style style) {
  const FontSpec& f = kFonts[kFormats[style].font];
  return {static_cast<double>(f.points), f.bold};
}

// A cell of the blank sheet, either a fixed label or an empty cell that only carries a format.
// Leaving the third value out, as in {'C', kTitle}, gives the empty kind.
struct Cell {
  char column;
  int style;
  int label = -1;  // shared string, or none for an empty cell
};

// Writes one cell: column B, row 2, style 1 and label 0 become reference B2 with style 1 and a
// value of 0, read as a position in the shared strings because of the type `s`.
std::string cell_xml(char column, int row, const Cell& c) {
  std::string out = "<c r=\"";
  out.push_back(column);
  out += std::to_string(row) + "\"";
  if (c.style != kPlain) out += " s=\"" + std::to_string(c.style) + "\"";
  // An empty cell is still written, since its format draws the borders and background seen around
  // a value.
  if (c.label < 0) return out + "/>";
  return out + " t=\"s\"><v>" + std::to_string(c.label) + "</v></c>";
}

// Writes one row with its height in points, given as text and copied unchanged. The cells must
// come in ascending column order, as the format expects; nothing here sorts them.
std::string row_xml(int r, std::string_view height, bool custom, const std::vector<Cell>& cells) {
  std::string out = "<row r=\"" + std::to_string(r) + "\" spans=\"2:11\" ht=\"" + std::string(height) + "\"";
  // This flag tells the spreadsheet program that the height was set on purpose and must not be
  // replaced by one fitted to the content.
  if (custom) out += " customHeight=\"1\"";
  if (cells.empty()) return out + "/>";
  out += ">";
  for (const auto& c : cells) out += cell_xml(c.column, r, c);
  return out + "</row>";
}

// Empty cells of one style from one column to another, both included; used mainly for the covered
// cells of merged ranges.
std::vector<Cell> span(char from, char to, int style) {
  std::vector<Cell> cells;
  for (char c = from; c <= to; ++c) cells.push_back({c, style});
  return cells;
}

// Joins two runs of cells into one row. The right-hand run must start after the last column of the
// left-hand one to keep the row's order.
std::vector<Cell> operator+(std::vector<Cell> a, const std::vector<Cell>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes the sheet from top to bottom: the student block, the week row, the unit block in rows 12
// to 20 and the lines in rows 24 to 51. The last number in a cell's braces is a position in
// kLabels, so moving a label there changes the text shown here.
std::string sheet_xml() {
  std::string rows;
  rows += row_xml(1, "15.75", false, {});
  rows += row_xml(2, "21", false, {{'B', kTitle, 0}, {'C', kTitle}, {'D', kTitle}});
  rows += row_xml(3, "21", false, {{'B', kLabel, 1}, {'C', kNameValue}, {'D', kNameValue}});
  // Columns E to K of rows 4 and 5 form one merged block; both rows carry its style although only
  // E4 can show a value.
  rows += row_xml(4, "15.75", true,
                  std::vector<Cell>{{'B', kLabel, 2}, {'C', kNameValue}, {'D', kNameValue}} + span('E', 'K', kContract));
  rows += row_xml(5, "21", false,
                  std::vector<Cell>{{'B', kLabel, 3}, {'C', kValue}, {'D', kValue}} + span('E', 'K', kContract));
  rows += row_xml(6, "21", false, {{'B', kLabel, 4}, {'C', kValue}, {'D', kValue}});
  rows += row_xml(7, "21.75", false, {{'B', kLabel, 5}, {'C', kValue}, {'D', kValue}});
  rows += row_xml(8, "16.5", false, {});
  rows += row_xml(9, "42.75", true,
                  {{'B', kWeekLabel, 6},
                   {'C', kBoxed},
                   {'D', kWeekLabel, 7},
                   {'E', kBoxed},
                   {'F', kWeekLabel, 8},
                   {'G', kBoxed},
                   {'I', kTotalLabel, 9},
                   {'J', kTotal}});
  rows += row_xml(10, "15.75", false, {});
  rows += row_xml(11, "21", false,
                  std::vector<Cell>{{'B', kUeHeading, 10}} + span('C', 'F', kUeHeading) +
                      std::vector<Cell>{{'G', kUeHeading, 11}});
  // Nine unit rows. B to F is merged into one label cell, so C to F are written empty to carry the
  // border, and G takes the code.
  for (int r = 12; r <= 20; ++r)
    rows += row_xml(r, r == 20 ? "16.5" : "21", true,
                    std::vector<Cell>{{'B', r == 13 ? kUeLabel12 : kUeLabel}} + span('C', 'F', kMergedPart) +
                        std::vector<Cell>{{'G', kUeCode}});
  rows += row_xml(21, "15.75", false, {{'G', kPlain}});
  rows += row_xml(22, "23.25", false, {{'B', kNote, 12}});
  // The headings fix what each line column means, from the date in B to the absence box in K.
  // Label 11, the unit code, appears here for the second time after row 11.
  rows += row_xml(23, "75.75", true,
                  {{'B', kHeading, 13},
                   {'C', kHeading, 11},
                   {'D', kHeading, 14},
                   {'E', kHeading, 15},
                   {'F', kHeading, 16},
                   {'G', kHeading, 17},
                   {'H', kHeading, 18},
                   {'I', kHeadingGrey, 19},
                   {'J', kHeadingGrey, 20},
                   {'K', kHeadingRed, 21}});
  // Twenty-eight identical line rows, apart from the formats of the first four.
  for (int r = 24; r <= 51; ++r) {
    // The first rows carry date and time formats, as the school's sheet does.
    const bool formatted = r <= 27;
    // On rows 24 to 27, B is formatted as a date and D, E and G (start, end and duration) as
    // times; the same columns are plain line cells from row 28 on.
    rows += row_xml(r, "69.95", true,
                    {{'B', formatted ? kLineDate : kLineCell},
                     {'C', kLineCell},
                     {'D', formatted ? kLineTime : kLineCell},
                     {'E', formatted ? kLineTime : kLineCell},
                     {'F', kLineCell},
                     {'G', formatted ? kLineTime : kLineCell},
                     {'H', kLineCell},
                     {'I', kLineCell},
                     {'J', kLineCell},
                     {'K', kLineLast}});
  }

  // Merges are collected before the output is put together because their count is written ahead of
  // them: 8 fixed ranges and 9 unit rows make 17.
  std::string merges;
  int merge_count = 0;
  auto merge = [&](std::string_view ref) {
    merges += "<mergeCell ref=\"" + std::string(ref) + "\"/>";
    ++merge_count;
  };
  for (auto ref : {"B2:D2", "C3:D3", "C4:D4", "C5:D5", "C6:D6", "C7:D7", "E4:K5", "B11:F11"}) merge(ref);
  for (int r = 12; r <= 20; ++r) merge("B" + std::to_string(r) + ":F" + std::to_string(r));

  // The elements below follow the order the worksheet schema demands. Moving one, such as the
  // merges ahead of the sheet data, makes the file invalid even though each element is correct.
  std::string out(kXmlDecl);
  out += "<worksheet xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" + std::string(kRelNs) + "\">";
  out += "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>";
  out += "<dimension ref=\"B1:N51\"/>";
  out += "<sheetViews><sheetView showGridLines=\"0\" tabSelected=\"1\" zoomScale=\"70\" zoomScaleNormal=\"70\" "
         "workbookViewId=\"0\"/></sheetViews>";
  out += "<sheetFormatPr defaultRowHeight=\"15\"/>";
  out += "<cols>";
  for (char c = 'A'; c <= 'K'; ++c) {
    // Neighbouring columns of one width share one element, as the school's
    // sheet has them.
    const double width = kColumnWidths[c - 'A'];
    char last = c;
    while (last < 'K' && kColumnWidths[last + 1 - 'A'] == width) ++last;
    // std::to_chars gives the shortest text that reads back as the same double, whatever the
    // locale. std::to_string would cut 16.42578125 to six decimals.
    std::array<char, 32> number{};
    const auto written = std::to_chars(number.data(), number.data() + number.size(), width);
    out += "<col min=\"" + std::to_string(c - 'A' + 1) + "\" max=\"" + std::to_string(last - 'A' + 1) +
           "\" width=\"" + std::string(number.data(), written.ptr) + "\" customWidth=\"1\"/>";
    // The loop's own increment then moves to the first column after the group, so no column is
    // described twice.
    c = last;
  }
  out += "</cols>";
  out += "<sheetData>" + rows + "</sheetData>";
  out += "<mergeCells count=\"" + std::to_string(merge_count) + "\">" + merges + "</mergeCells>";
  out += "<printOptions horizontalCentered=\"1\" verticalCentered=\"1\"/>";
  out += "<pageMargins left=\"0.23622047244094491\" right=\"0.23622047244094491\" top=\"0.74803149606299213\" "
         "bottom=\"0.74803149606299213\" header=\"0.31496062992125984\" footer=\"0.31496062992125984\"/>";
  // With fitting to the page switched on above, a fit height of 0 means one page wide and as many
  // pages tall as needed. The id refers to the first printer settings part in the sheet's
  // relationships.
  out += "<pageSetup paperSize=\"9\" scale=\"48\" fitToHeight=\"0\" orientation=\"portrait\" r:id=\"rId1\"/>";
  // In these codes L and C choose the left and centre sections and G places a picture. The number
  // 14 is the font size and ends at the first non-digit, so a title starting with a digit would
  // run into it. The academic year is fixed text and has to be edited by hand.
  out += "<headerFooter><oddHeader>&amp;L&amp;G&amp;C&amp;\"Arial,Bold\"&amp;14Année académique 2026-2027"
         "</oddHeader><oddFooter>&amp;L&amp;G</oddFooter></headerFooter>";
  // Supplies the pictures that the G codes stand for. The id must be that of the VML drawing in
  // the sheet's relationships.
  out += "<legacyDrawingHF r:id=\"rId3\"/>";
  out += "</worksheet>";
  return out;
}

// Writes the labels in table order, so a cell's label number finds its text. The unique count is
// the number of labels, 22; the total counts uses, 23. Another repeated label would raise only the
// second.
std::string shared_strings_xml() {
  const auto n = std::to_string(std::size(kLabels));
  std::string out(kXmlDecl);
  // "CODE UE" is used twice.
  out += "<sst xmlns=\"" + std::string(kMainNs) + "\" count=\"" + std::to_string(std::size(kLabels) + 1) +
         "\" uniqueCount=\"" + n + "\">";
  // Preserving space keeps the trailing blank of labels such as "Semaine du ", which a reader
  // could otherwise trim.
  for (const auto label : kLabels) out += "<si><t xml:space=\"preserve\">" + xlsx::escape_text(label) + "</t></si>";
  return out + "</sst>";
}

// Writes the fonts, fills and borders first, then the formats that point into them by position.
// Order matters everywhere: an entry added in front of others shifts the indices used by kFormats.
std::string styles_xml() {
  std::string fonts;
  for (const auto& f : kFonts) {
    fonts += "<font>";
    if (f.bold) fonts += "<b/>";
    fonts += "<sz val=\"" + std::to_string(f.points) + "\"/>";
    // A font without its own colour takes the theme's text colour, so it depends on the theme part
    // being in the package.
    fonts += f.rgb ? std::string("<color rgb=\"") + f.rgb + "\"/>" : std::string("<color theme=\"1\"/>");
    fonts += "<name val=\"Calibri\"/><family val=\"2\"/><scheme val=\"minor\"/></font>";
  }
  // Spreadsheet programs reserve the first two fills for "none" and the grey pattern, so the first
  // usable colour has index 2.
  std::string fills = "<fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>";
  // These become fills 2 to 6: light blue, green, grey, white and one that kFormats does not use.
  for (const char* rgb : {"FFDDEBF7", "FFE2EFDA", "FFD9D9D9", "FFFFFFFF", "FFFCE4D6"})
    fills += std::string("<fill><patternFill patternType=\"solid\"><fgColor rgb=\"") + rgb +
             "\"/><bgColor indexed=\"64\"/></patternFill></fill>";

  // Borders: none, thin box, medium box, then single thin and medium sides.
  auto side = [](const char* name, const char* style) {
    if (!style) return std::string("<") + name + "/>";
    return std::string("<") + name + " style=\"" + style + "\"><color indexed=\"64\"/></" + name + ">";
  };
  auto border = [&](const char* l, const char* r, const char* t, const char* b) {
    return "<border>" + side("left", l) + side("right", r) + side("top", t) + side("bottom", b) +
           "<diagonal/></border>";
  };
  // Borders 0, 1 and 2, the only ones kFormats uses.
  std::string borders = border(nullptr, nullptr, nullptr, nullptr) + border("thin", "thin", "thin", "thin") +
                        border("medium", "medium", "medium", "medium");
  // Borders 3 to 6 are single thin sides and 7 to 10 single medium ones, each in the order left,
  // right, top, bottom.
  for (const char* s : {"thin", "medium"}) {
    borders += border(s, nullptr, nullptr, nullptr) + border(nullptr, s, nullptr, nullptr) +
               border(nullptr, nullptr, s, nullptr) + border(nullptr, nullptr, nullptr, s);
  }
  // Borders 11 to 14 are thin corners, which brings the table to the 15 entries declared below.
  borders += border("thin", nullptr, "thin", nullptr) + border(nullptr, "thin", "thin", nullptr) +
             border("thin", nullptr, nullptr, "thin") + border(nullptr, "thin", nullptr, "thin");

  // The used formats come first so that a Style value is its own index. The 24 of them are then
  // filled up with 22 spares; the spares' border, 3 + i % 12, stays within 3 to 14 and so within
  // the border table.
  std::vector<Xf> xfs(std::begin(kFormats), std::end(kFormats));
  // Spare formats of the school's workbook, kept so that indices stay stable.
  for (int i = 0; static_cast<int>(xfs.size()) < 46; ++i)
    xfs.push_back({0, i % 7, 0, 3 + i % 12, i % 2 ? "center" : nullptr, false});

  std::string cell_xfs;
  for (const auto& x : xfs) {
    cell_xfs += "<xf numFmtId=\"" + std::to_string(x.num_fmt) + "\" fontId=\"" + std::to_string(x.font) +
                "\" fillId=\"" + std::to_string(x.fill) + "\" borderId=\"" + std::to_string(x.border) +
                "\" xfId=\"0\"";
    // The apply flags are written only for non-zero indices, as index 0 is already the default of
    // each table.
    if (x.num_fmt) cell_xfs += " applyNumberFormat=\"1\"";
    if (x.font) cell_xfs += " applyFont=\"1\"";
    if (x.fill) cell_xfs += " applyFill=\"1\"";
    if (x.border) cell_xfs += " applyBorder=\"1\"";
    // Formats with neither a horizontal setting nor wrapping, such as kPlain and kMergedPart, get
    // no alignment element and so are not centred vertically either.
    if (x.horizontal || x.wrap) {
      cell_xfs += " applyAlignment=\"1\"><alignment";
      if (x.horizontal) cell_xfs += std::string(" horizontal=\"") + x.horizontal + "\"";
      cell_xfs += " vertical=\"center\"";
      if (x.wrap) cell_xfs += " wrapText=\"1\"";
      cell_xfs += "/></xf>";
    } else {
      cell_xfs += "/>";
    }
  }

  std::string out(kXmlDecl);
  out += "<styleSheet xmlns=\"" + std::string(kMainNs) + "\">";
  // The counts of fonts, fills and borders are literals and must be changed together with their
  // tables; the count of cell formats is computed.
  out += "<fonts count=\"7\">" + fonts + "</fonts>";
  out += "<fills count=\"7\">" + fills + "</fills>";
  out += "<borders count=\"15\">" + borders + "</borders>";
  // The single base format that every cell format names through its `xfId` of 0.
  out += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
  out += "<cellXfs count=\"" + std::to_string(xfs.size()) + "\">" + cell_xfs + "</cellXfs>";
  out += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";
  out += "<dxfs count=\"0\"/><tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\" "
         "defaultPivotStyle=\"PivotStyleLight16\"/>";
  out += "</styleSheet>";
  return out;
}

// A fixed Office theme. The styles take their default text colour and minor font from it. Each
// style list of the format scheme holds three entries, the least the schema accepts.
std::string theme_xml() {
  std::string out(kXmlDecl);
  out += R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme">)"
         R"(<a:themeElements><a:clrScheme name="Office">)"
         R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)"
         R"(<a:dk2><a:srgbClr val="44546A"/></a:dk2><a:lt2><a:srgbClr val="E7E6E6"/></a:lt2>)"
         R"(<a:accent1><a:srgbClr val="4472C4"/></a:accent1><a:accent2><a:srgbClr val="ED7D31"/></a:accent2>)"
         R"(<a:accent3><a:srgbClr val="A5A5A5"/></a:accent3><a:accent4><a:srgbClr val="FFC000"/></a:accent4>)"
         R"(<a:accent5><a:srgbClr val="5B9BD5"/></a:accent5><a:accent6><a:srgbClr val="70AD47"/></a:accent6>)"
         R"(<a:hlink><a:srgbClr val="0563C1"/></a:hlink><a:folHlink><a:srgbClr val="954F72"/></a:folHlink>)"
         R"(</a:clrScheme><a:fontScheme name="Office">)"
         R"(<a:majorFont><a:latin typeface="Calibri Light"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>)"
         R"(<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont>)"
         R"(</a:fontScheme><a:fmtScheme name="Office"><a:fillStyleLst>)"
         R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
         R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst><a:lnStyleLst>)"
         R"(<a:ln w="6350"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)"
         R"(<a:ln w="12700"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)"
         R"(<a:ln w="19050"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>)"
         R"(</a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle>)"
         R"(<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>)"
         R"(</a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
         R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)"
         R"(</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>)";
  return out;
}

// Writes a relationship list. `targets` holds pairs of id and path, and `types` the matching type
// endings by position, so `types` needs at least as many entries; the index is not checked.
std::string relationships(const std::vector<std::pair<std::string, std::string>>& targets, std::string_view type_base,
                          const std::vector<std::string>& types) {
  std::string out(kXmlDecl);
  out += "<Relationships xmlns=\"" + std::string(kPackageRelNs) + "\">";
  for (std::size_t i = 0; i < targets.size(); ++i)
    out += "<Relationship Id=\"" + targets[i].first + "\" Type=\"" + std::string(type_base) + types[i] +
           "\" Target=\"" + targets[i].second + "\"/>";
  return out + "</Relationships>";
}

// Ends with a slash because the short type name is appended directly, as in "worksheet" or
// "image".
constexpr std::string_view kDocRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Describes the two page pictures. The shape ids LH and LF tie them to the left header and left
// footer sections, and the `relid` values point into this drawing's own relationships: rId2 for
// the header, rId1 for the footer. Sizes are fixed in points, so artwork of other proportions
// would be stretched.
std::string vml_xml() {
  return R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" )"
         R"(xmlns:x="urn:schemas-microsoft-com:office:excel"><o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="1"/>)"
         R"(</o:shapelayout><v:shapetype id="_x0000_t75" coordsize="21600,21600" o:spt="75" o:preferrelative="t" )"
         R"(path="m@4@5l@4@11@9@11@9@5xe" filled="f" stroked="f"><v:stroke joinstyle="miter"/><v:formulas>)"
         R"(<v:f eqn="if lineDrawn pixelLineWidth 0"/><v:f eqn="sum @0 1 0"/><v:f eqn="sum 0 0 @1"/>)"
         R"(<v:f eqn="prod @2 1 2"/><v:f eqn="prod @3 21600 pixelWidth"/><v:f eqn="prod @3 21600 pixelHeight"/>)"
         R"(<v:f eqn="sum @0 0 1"/><v:f eqn="prod @6 1 2"/><v:f eqn="prod @7 21600 pixelWidth"/>)"
         R"(<v:f eqn="sum @8 21600 0"/><v:f eqn="prod @7 21600 pixelHeight"/><v:f eqn="sum @10 21600 0"/>)"
         R"(</v:formulas><v:path o:extrusionok="f" gradientshapeok="t" o:connecttype="rect"/>)"
         R"(<o:lock v:ext="edit" aspectratio="t"/></v:shapetype>)"
         R"(<v:shape id="LH" o:spid="_x0000_s1025" type="#_x0000_t75" style="position:absolute;margin-left:0;)"
         R"(margin-top:0;width:112.5pt;height:74.25pt;z-index:1"><v:imagedata o:relid="rId2" o:title="en-tete"/>)"
         R"(<o:lock v:ext="edit" rotation="t"/></v:shape>)"
         R"(<v:shape id="LF" o:spid="_x0000_s1026" type="#_x0000_t75" style="position:absolute;margin-left:0;)"
         R"(margin-top:0;width:422.25pt;height:90pt;z-index:2"><v:imagedata o:relid="rId1" o:title="pied"/>)"
         R"(<o:lock v:ext="edit" rotation="t"/></v:shape></xml>)";
}

// Printer settings are opaque to every reader but the printer driver that
// wrote them; a blank block keeps the parts the workbook declares.
std::string printer_settings() { return std::string(4840, '\0'); }

// Builds the parts and zips them. Gives an empty string when an entry cannot be added or the
// archive cannot be finished.
std::string pack() {
  // Every part needs a content type, by file extension or by an override on its full path. A part
  // added below with a generic `xml` extension needs its own override, or it is read as plain XML.
  const std::string ct = std::string(kXmlDecl) +
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="bin" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.printerSettings"/>)"
      R"(<Default Extension="png" ContentType="image/png"/>)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="vml" ContentType="application/vnd.openxmlformats-officedocument.vmlDrawing"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
      R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
      R"(<Override PartName="/xl/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)"
      R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
      R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
      R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
      R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
      R"(</Types>)";
  const std::string package_rels = std::string(kXmlDecl) +
      "<Relationships xmlns=\"" + std::string(kPackageRelNs) + "\">"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
      "</Relationships>";
  // The print area leaves out row 1, and rows 2 to 23 are repeated at the top of each printed
  // page, so the headings stay above the lines. Both names quote the sheet's name and must follow
  // it if it changes.
  const std::string workbook = std::string(kXmlDecl) +
      "<workbook xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" + std::string(kRelNs) + "\">"
      R"(<bookViews><workbookView xWindow="0" yWindow="0" windowWidth="28800" windowHeight="12300"/></bookViews>)"
      R"(<sheets><sheet name="Emargement" sheetId="1" r:id="rId1"/></sheets><definedNames>)"
      R"(<definedName name="_xlnm.Print_Area" localSheetId="0">'Emargement'!$A$2:$K$51</definedName>)"
      R"(<definedName name="_xlnm.Print_Titles" localSheetId="0">'Emargement'!$2:$23</definedName>)"
      R"(</definedNames><calcPr calcId="191029"/></workbook>)";
  // The ids are local to the workbook; rId1 is the one its sheet entry uses. Paths are relative to
  // the folder of the part that owns the list, here `xl`.
  const std::string workbook_rels =
      relationships({{"rId1", "worksheets/sheet1.xml"}, {"rId2", "theme/theme1.xml"}, {"rId3", "styles.xml"},
                     {"rId4", "sharedStrings.xml"}},
                    kDocRel, {"worksheet", "theme", "styles", "sharedStrings"});
  // Paths start from `xl/worksheets`, hence the leading "..". The sheet's page setup uses rId1 and
  // its header pictures use rId3.
  const std::string sheet_rels = relationships(
      {{"rId1", "../printerSettings/printerSettings1.bin"}, {"rId2", "../printerSettings/printerSettings2.bin"},
       {"rId3", "../drawings/vmlDrawing1.vml"}},
      kDocRel, {"printerSettings", "printerSettings", "vmlDrawing"});
  // Image 1 is the footer and image 2 the header, matching the `relid` values in the VML and the
  // order of the media entries below.
  const std::string vml_rels = relationships({{"rId1", "../media/image1.png"}, {"rId2", "../media/image2.png"}},
                                             kDocRel, {"image", "image"});
  const std::string core = std::string(kXmlDecl) +
      R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
      R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
      R"(xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
      R"(<dc:title>Feuille d'emargement</dc:title></cp:coreProperties>)";
  const std::string app = std::string(kXmlDecl) +
      R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" )"
      R"(xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)"
      R"(<Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>)"
      R"(<Company></Company><LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>)"
      R"(<HyperlinksChanged>false</HyperlinksChanged><AppVersion>16.0300</AppVersion></Properties>)";

  using zip_archive::EntryOptions;
  using zip_archive::Method;
  // Entry names must match the content type overrides and the relationship targets exactly, letter
  // case included.
  const std::pair<const char*, std::string> parts[] = {
      {"[Content_Types].xml", ct},
      {"_rels/.rels", package_rels},
      {"xl/workbook.xml", workbook},
      {"xl/_rels/workbook.xml.rels", workbook_rels},
      {"xl/worksheets/sheet1.xml", sheet_xml()},
      {"xl/theme/theme1.xml", theme_xml()},
      {"xl/styles.xml", styles_xml()},
      {"xl/sharedStrings.xml", shared_strings_xml()},
      {"xl/drawings/vmlDrawing1.vml", vml_xml()},
      {"xl/media/image1.png", artwork::to_png(artwork::foot())},
      {"xl/media/image2.png", artwork::to_png(artwork::head())},
      {"xl/worksheets/_rels/sheet1.xml.rels", sheet_rels},
      {"xl/drawings/_rels/vmlDrawing1.vml.rels", vml_rels},
      {"xl/printerSettings/printerSettings1.bin", printer_settings()},
      {"xl/printerSettings/printerSettings2.bin", printer_settings()},
      {"docProps/core.xml", core},
      {"docProps/app.xml", app},
  };
  zip_archive::Writer writer;
  for (const auto& [name, bytes] : parts) {
    EntryOptions options;
    // PNG data is already compressed, so deflating it again would cost time for next to no gain.
    if (std::string_view(name).ends_with(".png")) options.method = Method::Stored;
    if (!writer.add(name, options, bytes)) return {};
  }
  return writer.finish().value_or("");
}

}  // namespace

// Packs on the first call and keeps the bytes for the life of the process, so the reference stays
// valid. C++ makes the initialisation of a local static happen once even with concurrent callers.
// An empty result is kept as well and is not retried.
const std::string& archive() {
  static const std::string bytes = pack();
  return bytes;
}

// Gives the width and font available to a value written at this cell, or nothing for cells not
// covered here, such as the week values of row 9. Merged cells are asked for by their first column
// and get the whole width: B12 has B to F, 82.984375 characters.
std::optional<Room> room_of(char column, std::size_t row) {
  // Rows 3 and 4 hold the names in bold; rows 5 to 7 use the same size in regular weight, which
  // takes less room.
  if (column == 'C' && row >= 3 && row <= 7) return Room{columns_width('C', 'D'), font_of(row <= 4 ? kNameValue : kValue)};
  if (column == 'E' && row == 4) return Room{columns_width('E', 'K'), font_of(kContract)};
  if (row >= 12 && row <= 20) {
    if (column == 'B') return Room{columns_width('B', 'F'), font_of(row == 13 ? kUeLabel12 : kUeLabel)};
    if (column == 'G') return Room{columns_width('G', 'G'), font_of(kUeCode)};
  }
  // The first line rows' date and time formats have the line cells' font.
  if (row >= 24 && column >= 'B' && column <= 'H') return Room{columns_width(column, column), font_of(kLineCell)};
  return std::nullopt;
}

}  // namespace velk::emargement::workbook_template
