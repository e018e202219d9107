/*
 * Drives the workbook filler from a small week of data and checks the resulting xlsx bytes by
 * plain text search, without an XML parser. A test adjusts a Week, calls its fill(), takes parts
 * out of the returned archive with part(), and then picks cells, rows or formats out of the XML
 * with helpers that return an empty string when nothing is found. The blank template goes through
 * the same helpers, so a filled sheet can be compared with it where nothing should have changed.
 * Exact attribute order and spacing therefore count in many expectations. Lower-level tests call
 * the cell, escaping, row and drawing functions directly on short XML fragments.
 */
#include "src/emargement/xlsx.hpp"

#include <gtest/gtest.h>

#include "src/emargement/drawing.hpp"
#include "src/emargement/workbook_template.hpp"
#include "src/emargement/zip_archive.hpp"
#include "tests/support/long_sheet.hpp"

namespace {

namespace xlsx = velk::emargement::xlsx;
namespace drawing = velk::emargement::drawing;
namespace zip = velk::emargement::zip_archive;
using velk_core::emargement::SheetLine;
using velk_core::emargement::header::SheetHeader;
using velk_core::emargement::header::SheetUe;
using velk_core::emargement::signing::SignatureImage;
using velk_core::emargement::signing::SignedColumn;

// The order matters: the template's central directory is compared with this list index by index,
// and a signed workbook must start with the same sequence before its added entries.
const char* const kTemplateEntries[] = {
    "[Content_Types].xml",
    "_rels/.rels",
    "xl/workbook.xml",
    "xl/_rels/workbook.xml.rels",
    "xl/worksheets/sheet1.xml",
    "xl/theme/theme1.xml",
    "xl/styles.xml",
    "xl/sharedStrings.xml",
    "xl/drawings/vmlDrawing1.vml",
    "xl/media/image1.png",
    "xl/media/image2.png",
    "xl/worksheets/_rels/sheet1.xml.rels",
    "xl/drawings/_rels/vmlDrawing1.vml.rels",
    "xl/printerSettings/printerSettings1.bin",
    "xl/printerSettings/printerSettings2.bin",
    "docProps/core.xml",
    "docProps/app.xml",
};

// The search resumes one character after each match starts, so overlapping matches count: "aa" is
// found twice in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The whole element of one cell.
std::string cell(const std::string& sheet, const std::string& ref) {
  // The closing quote is part of the key; without it a lookup of C3 could return C30.
  const auto at = sheet.find("<c r=\"" + ref + "\"");
  if (at == std::string::npos) return "";
  const auto gt = sheet.find('>', at);
  // A slash just before the first '>' means the cell is self-closed. Looking for "</c>" in that
  // case would run on into a later cell.
  if (sheet[gt - 1] == '/') return sheet.substr(at, gt + 1 - at);
  return sheet.substr(at, sheet.find("</c>", at) + 4 - at);
}

// An archive that does not open, an absent entry and a failed read all give an empty string, so
// the callers' searches for expected text fail instead of dereferencing an empty result.
std::string part(const std::string& archive, std::string_view name) {
  auto reader = zip::Reader::open(archive);
  if (!reader) return "";
  const auto index = reader->index_of(name);
  return index ? reader->read(*index).value_or("") : "";
}

// The upper 16 bits of external hold the Unix file mode; the tests shift them down to compare it.
struct CentralEntry {
  std::string name;
  std::uint16_t method, time, date;
  std::uint32_t external;
};

// The central directory as written, read byte by byte.
std::vector<CentralEntry> central_directory(const std::string& zip) {
  // Zip fields are little-endian. The casts to unsigned char keep a byte such as 0xFF from being
  // sign-extended and filling the high byte with ones.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  // The low half comes first, and both halves are widened to 32 bits before the shift so the high
  // half is not shifted as a signed int.
  auto u32 = [&](std::size_t at) { return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16; };
  std::vector<CentralEntry> out;
  // Each central header starts with this four-byte signature. Its fixed part is 46 bytes long and
  // the name follows; the method, time, date, name length and external attributes sit at offsets
  // 10, 12, 14, 28 and 38.
  for (auto at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    const std::size_t name_len = u16(at + 28);
    out.push_back({zip.substr(at + 46, name_len), u16(at + 10), u16(at + 12), u16(at + 14), u32(at + 38)});
  }
  return out;
}

// The defaults make an unsigned week with two units and no lines. Tests change only the fields
// they are about before calling fill().
struct Week {
  SheetHeader header{"RUVORAV", "Lou", "Ingénieur", "TAF A", "NORD", "Contrat d'apprentissage", {}};
  std::vector<SheetUe> ue{{"Algèbre", "ALG1"}, {"Physique", "PHY2"}};
  std::vector<SheetLine> lines;
  std::optional<SignedColumn> column;

  // A null pointer stands for a week without signatures; otherwise the pointer refers to this
  // Week's own column. The total of 95 minutes is what J9 shows as 1:35.
  xlsx::FillResult<xlsx::Filled> fill() const {
    return xlsx::fill({header, ue, "07/09/2026", "11/09/2026", 37, lines, 95, column ? &*column : nullptr});
  }
};

// The day cycles through 07, 08 and 09, so i = 4 gives 08/09/2026. The "0" prefix is right because
// the day stays a single digit. The 120 minutes print as 2:00.
SheetLine line(int i) {
  return {"0" + std::to_string(7 + i % 3) + "/09/2026", "ALG1", "08:00", "10:00", "M. Durand", 120, 0};
}

// The content is a label such as "PNG100x100", not a real picture. The size travels in separate
// fields, and the label lets a test see which image landed in which entry.
SignatureImage image(std::uint32_t w, std::uint32_t h) {
  return {"PNG" + std::to_string(w) + "x" + std::to_string(h), {}, 0, w, h};
}

TEST(WorkbookTemplate, HoldsTheEntriesAndCellsTheFillerNeeds) {
  const std::string& archive = velk::emargement::workbook_template::archive();
  const auto entries = central_directory(archive);
  ASSERT_EQ(entries.size(), std::size(kTemplateEntries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, kTemplateEntries[i]);
    // Method 0 is stored and 8 is deflated; the PNG entries are stored as they are.
    EXPECT_EQ(entries[i].method, entries[i].name.ends_with(".png") ? 0 : 8) << entries[i].name;
  }
  const std::string sheet = part(archive, "xl/worksheets/sheet1.xml");
  // These cells must exist and be self-closed, meaning styled but without a value, before anything
  // is written into them.
  for (const char* ref : {"C3", "C4", "C5", "C6", "C7", "E4", "C9", "E9", "G9", "J9", "G21", "B12", "G20", "B24",
                          "H24", "B51", "K51"})
    EXPECT_TRUE(cell(sheet, ref).ends_with("/>")) << ref << ": " << cell(sheet, ref);
  // Row 51 is the last of the 28 line rows that start at row 24. Its edge cells carry their own
  // styles, 7 and 9, which the last row must still have after the table grows.
  EXPECT_EQ(count(sheet, "<row r=\"51\""), 1u);
  EXPECT_EQ(cell(sheet, "B51"), "<c r=\"B51\" s=\"7\"/>");
  EXPECT_EQ(cell(sheet, "K51"), "<c r=\"K51\" s=\"9\"/>");
  // The ending is fixed because a signed sheet gets its drawing element just before this one, and
  // its new relationship takes the id after rId3.
  EXPECT_TRUE(sheet.ends_with("<legacyDrawingHF r:id=\"rId3\"/></worksheet>"));
  EXPECT_EQ(count(sheet, "<mergeCell "), 17u);
  const std::string styles = part(archive, "xl/styles.xml");
  // Format indexes in the sheet run from 0 to 45, which includes the 22 used for the signature
  // note in G21.
  EXPECT_NE(styles.find("<cellXfs count=\"46\">"), std::string::npos);
  EXPECT_EQ(count(styles, "<xf ") - 1, 46u);  // one more in cellStyleXfs
  // A label of two lines keeps its line break.
  EXPECT_NE(part(archive, "xl/sharedStrings.xml").find(">Durée formation\n(en h)<"), std::string::npos);
  const std::string workbook = part(archive, "xl/workbook.xml");
  // The print area ends at the last table row, so it has to move when rows are added. The second
  // range repeats rows 2 to 23 at the top of each printed page.
  EXPECT_NE(workbook.find("'Emargement'!$A$2:$K$51"), std::string::npos);
  EXPECT_NE(workbook.find("'Emargement'!$2:$23"), std::string::npos);
  // In a PNG, 8 signature bytes, a 4-byte length and the 4-byte chunk type precede the width and
  // height, so these start at byte 16, big-endian. The explicit length 8 keeps the embedded zero
  // bytes in the expected string.
  const std::string head = part(archive, "xl/media/image2.png");
  EXPECT_EQ(head.substr(16, 8), std::string("\0\0\0\x96\0\0\0\x63", 8));  // 150 x 99
}

TEST(PutStyled, RewritesOneCellAsAnInlineString) {
  // The fragment mixes the awkward shapes: C3 is a prefix of C30, B2 holds a shared-string value
  // whose type and content must go, and D3 has extra spaces between its attributes and before its
  // end.
  const std::string sheet =
      R"(<row><c r="C3" s="4"/><c r="C30" s="5"/><c r="B2" s="1" t="s"><v>0</v></c><c r="D3"  s="2"  /></row>)";
  struct Case {
    const char* cell;
    std::string text;
    // When empty, the cell keeps the style it has. B2 with "22" shows the replacement: s goes from
    // 1 to 22.
    std::optional<std::string_view> style;
    std::string expected;
  } cases[] = {
      {"C3", "Lou", {}, R"(<c r="C3" s="4" t="inlineStr"><is><t xml:space="preserve">Lou</t></is></c>)"},
      {"C30", "", {}, R"(<c r="C30" s="5"/>)"},
      {"B2", "", {}, R"(<c r="B2" s="1"/>)"},
      {"B2", "x", "22", R"(<c r="B2" s="22" t="inlineStr"><is><t xml:space="preserve">x</t></is></c>)"},
      {"D3", "A&B <c> \"q\"", {},
       R"(<c r="D3" s="2" t="inlineStr"><is><t xml:space="preserve">A&amp;B &lt;c&gt; "q"</t></is></c>)"},
      // Controls part words: each is a space. What XML forbids never gets in.
      {"D3", "a\fb\u0085c\nd\te\uFFFEé\x7f", {},
       "<c r=\"D3\" s=\"2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a bc d e\u00e9 </t></is></c>"},
      {"D3", "M. Éric\vDUPONT", {},
       "<c r=\"D3\" s=\"2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">M. Éric DUPONT</t></is></c>"},
  };
  for (const auto& c : cases) {
    auto out = xlsx::put_styled(sheet, c.cell, c.text, c.style);
    ASSERT_TRUE(out) << c.cell;
    EXPECT_EQ(cell(*out, c.cell), c.expected);
    // Only that cell changed.
    EXPECT_EQ(out->size() - c.expected.size(), sheet.size() - cell(sheet, c.cell).size());
  }
  // "C" begins several references in the fragment but equals none of them, so the match must cover
  // the whole reference and the error must name the cell asked for.
  auto missing = xlsx::put_styled(sheet, "C", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<xlsx::FillError::MissingCell>(missing.error().kind).cell, "C");
  // Invalid UTF-8 from a page becomes the replacement character.
  EXPECT_EQ(xlsx::escape_text("a\xff" "b"), "a\uFFFDb");
}

// Unlike put_styled, which turns a control character between words into a space, escape_text
// removes it outright. Tab, line feed and carriage return are legal in XML and stay.
TEST(EscapeText, DropsWhatXmlForbidsAndEscapesTheRest) {
  const struct {
    std::string text, written;
  } cases[] = {
      {"a\x01&b", "a&amp;b"},
      {"<x\x0b>\x1f", "&lt;x&gt;"},
      {std::string("n\0ul", 4), "nul"},
      {"\uFFFEk\uFFFF", "k"},
      {"\t\n\r", "\t\n\r"},
      {"Durée & «€»", "Durée &amp; «€»"},
  };
  for (const auto& c : cases) EXPECT_EQ(xlsx::escape_text(c.text), c.written) << c.text;
}

TEST(RenumberRow, MovesTheRowAndEveryCellReference) {
  // Only the row number and the cell references change. The spans and height attributes stay, and
  // N51 moves to N60 although column 14 is outside the 2:11 span.
  EXPECT_EQ(xlsx::renumber_row(R"(<row r="51" spans="2:11" ht="69.95"><c r="B51" s="7"/><c r="N51"/></row>)", 51, 60),
            R"(<row r="60" spans="2:11" ht="69.95"><c r="B60" s="7"/><c r="N60"/></row>)");
}

TEST(FillWorkbook, WritesTheHeaderUnitsAndLines) {
  Week w;
  // The second line has no times and no duration, so G25 stays empty rather than showing 0:00. In
  // the third, 195 minutes become 3:15 and the last field's 15 lands in F26; a 0 there leaves F24
  // empty.
  w.lines = {line(0), {"08/09/2026", "PHY2", "", "", "M. Éric\vDUPONT", std::nullopt, 0},
             {"09/09/2026", "X", "13:30", "17:00", "A +1", 195, 15}};
  auto filled = w.fill();
  ASSERT_TRUE(filled) << filled.error().display_text();
  EXPECT_EQ(filled->rows_added, 0u);
  EXPECT_EQ(filled->ue_left_out, 0u);
  const std::string sheet = part(filled->bytes, "xl/worksheets/sheet1.xml");
  // Reads the inline string of a cell. The marker is 10 characters long, hence the offset, and a
  // cell without it counts as empty text. Escapes are not decoded.
  auto text_of = [&](const std::string& ref) {
    const std::string c = cell(sheet, ref);
    const auto at = c.find("preserve\">");
    return at == std::string::npos ? std::string() : c.substr(at + 10, c.find("</t>") - at - 10);
  };
  const std::pair<const char*, const char*> expected[] = {
      {"C3", "RUVORAV"}, {"C4", "Lou"}, {"C5", "Ingénieur"}, {"C6", "TAF A"}, {"C7", "NORD"},
      {"E4", "Contrat d'apprentissage"}, {"C9", "07/09/2026"}, {"E9", "11/09/2026"}, {"G9", "37"},
      {"J9", "1:35"}, {"B12", "Algèbre"}, {"G13", "PHY2"}, {"B24", "07/09/2026"}, {"D24", "08:00"},
      {"F24", ""}, {"G24", "2:00"}, {"H24", "M. Durand"}, {"G25", ""}, {"H25", "M. Éric DUPONT"}, {"F26", "15"}, {"G26", "3:15"},
      {"H26", "A +1"}, {"B27", ""}};
  for (const auto& [ref, text] : expected) EXPECT_EQ(text_of(ref), text) << ref;
  EXPECT_EQ(cell(sheet, "B14"), "<c r=\"B14\" s=\"13\"/>");  // an unused unit row keeps its style
  EXPECT_EQ(cell(sheet, "G20"), "<c r=\"G20\" s=\"15\"/>");
  EXPECT_NE(sheet.find("<dimension ref=\"B1:N51\"/>"), std::string::npos);
  EXPECT_NE(sheet.find("Année académique 2026-2027"), std::string::npos);
  EXPECT_NE(part(filled->bytes, "xl/workbook.xml").find("$A$2:$K$51<"), std::string::npos);
  // Without signatures there is no drawing to link, so the sheet's relationships must be the
  // template's, byte for byte.
  EXPECT_EQ(part(filled->bytes, "xl/worksheets/_rels/sheet1.xml.rels"),
            part(velk::emargement::workbook_template::archive(), "xl/worksheets/_rels/sheet1.xml.rels"));
}

// The n-th <xf> of the cell formats.
std::string cell_format(const std::string& styles, std::size_t n) {
  // Starting at cellXfs skips the format in cellStyleXfs. The loop then makes n + 1 searches, so
  // index 0 is the first cell format.
  std::size_t at = styles.find("<cellXfs");
  for (std::size_t i = 0; i <= n && at != std::string::npos; ++i) at = styles.find("<xf ", at + 1);
  if (at == std::string::npos) return "";
  const std::size_t self_closed = styles.find("/>", at);
  const std::size_t next = styles.find("<xf ", at + 1);
  const std::size_t closed = styles.find("</xf>", at);
  // A format may wrap a child such as its alignment or be self-closed. It has a closing tag of its
  // own only if that tag comes before the next format starts; otherwise the tag found belongs to a
  // later one.
  if (closed != std::string::npos && (next == std::string::npos || closed < next)) {
    return styles.substr(at, closed + 5 - at);
  }
  return styles.substr(at, self_closed + 2 - at);
}

// The start tag of a row.
std::string row_tag(const std::string& sheet, int row) {
  const auto at = sheet.find("<row r=\"" + std::to_string(row) + "\"");
  return at == std::string::npos ? std::string() : sheet.substr(at, sheet.find('>', at) + 1 - at);
}

double row_height(const std::string& sheet, int row) {
  const std::string tag = row_tag(sheet, row);
  // The leading space keeps customHeight="1" from being taken for the height. A missing row or
  // height gives 0, and stod stops at the closing quote.
  const auto at = tag.find(" ht=\"");
  return at == std::string::npos ? 0 : std::stod(tag.substr(at + 5));
}

// The sheet prints at about half its size; below 12 pt a value would print
// under 6 pt, which no one reads.
constexpr double kSmallestReadablePoints = 12;

// A long header value wraps in its merged cell and its row grows, as does a
// long unit title's; nothing shrinks to fit, and no value is set in a font
// that prints unreadably small.
TEST(FillWorkbook, LongValuesWrapAndTheirRowsGrow) {
  Week w;
  w.header = velk::testing::long_sheet_header();
  w.ue = velk::testing::long_sheet_units();
  w.lines = {line(0)};
  auto filled = w.fill();
  ASSERT_TRUE(filled) << filled.error().display_text();
  const std::string sheet = part(filled->bytes, "xl/worksheets/sheet1.xml");
  const std::string styles = part(filled->bytes, "xl/styles.xml");
  // Follows the cell's s attribute to its format in the styles part; stoul stops at the closing
  // quote. A cell without a style gives an empty format, which then fails the wrap check.
  auto format_of = [&](const std::string& ref) {
    const std::string c = cell(sheet, ref);
    const auto s_at = c.find(" s=\"");
    return s_at == std::string::npos ? std::string() : cell_format(styles, std::stoul(c.substr(s_at + 4)));
  };
  // Follows the format's fontId to the font at that zero-based position and reads its size. A
  // missing id or font gives 0 points, which fails the readable-size check.
  auto points_of = [&](const std::string& format) {
    const auto id_at = format.find("fontId=\"");
    if (id_at == std::string::npos) return 0.0;
    std::size_t at = styles.find("<fonts");
    for (std::size_t i = 0, n = std::stoul(format.substr(id_at + 8)); i <= n && at != std::string::npos; ++i)
      at = styles.find("<font>", at + 1);
    return at == std::string::npos ? 0.0 : std::stod(styles.substr(styles.find("<sz val=\"", at) + 9));
  };
  // Covers header values, the first, second and last unit rows, and line cells. H30 is in a row
  // with no line, so its format is checked as well.
  for (const char* ref : {"C3", "C4", "C5", "C6", "C7", "E4", "B12", "G12", "B13", "G13", "B20", "G20", "B24", "C24",
                          "H24", "H30"}) {
    const std::string format = format_of(ref);
    EXPECT_NE(format.find("wrapText=\"1\""), std::string::npos) << ref << ": " << format;
    EXPECT_EQ(format.find("shrinkToFit"), std::string::npos) << ref << ": " << format;
    EXPECT_GE(points_of(format), kSmallestReadablePoints) << ref << ": " << format;
  }
  // The dates, week number and total are short, so only their size is checked, not wrapping.
  for (const char* ref : {"C9", "E9", "G9", "J9"}) EXPECT_GE(points_of(format_of(ref)), kSmallestReadablePoints) << ref;
  EXPECT_NE(cell(sheet, "C5").find(w.header.formation), std::string::npos);

  // A 100-character value of 16 pt in a cell 31 characters wide takes three
  // lines at the very least, a 145-character title of 12 pt in one of 83 two.
  for (int row : {5, 6}) {
    EXPECT_GE(row_height(sheet, row), 3 * 16) << row_tag(sheet, row);
    EXPECT_NE(row_tag(sheet, row).find("customHeight=\"1\""), std::string::npos) << row_tag(sheet, row);
  }
  EXPECT_GE(row_height(sheet, 12), 2 * 12) << row_tag(sheet, 12);
  // What holds on one line keeps the template's row.
  const std::string blank = part(velk::emargement::workbook_template::archive(), "xl/worksheets/sheet1.xml");
  for (int row : {7, 13, 14, 24}) EXPECT_EQ(row_tag(sheet, row), row_tag(blank, row)) << row;
  // Columns and merged ranges as the template has them.
  auto between = [](const std::string& text, const char* from, const char* to) {
    // The result includes the opening marker and stops before the closing one.
    const auto a = text.find(from);
    return a == std::string::npos ? std::string() : text.substr(a, text.find(to, a) - a);
  };
  EXPECT_EQ(between(sheet, "<cols>", "</cols>"), between(blank, "<cols>", "</cols>"));
  EXPECT_EQ(between(sheet, "<mergeCells", "</mergeCells>"), between(blank, "<mergeCells", "</mergeCells>"));
}

// The first name's row of the template is shorter than one line of its
// bold 16 pt: it grows for any first name. A contract on two lines grows
// the second of its two rows.
TEST(FillWorkbook, RowsHoldOneLineOfTheirFont) {
  Week w;
  w.header.contract = std::string(300, 'x') + " " + std::string(10, 'y');
  auto filled = w.fill();
  ASSERT_TRUE(filled);
  const std::string sheet = part(filled->bytes, "xl/worksheets/sheet1.xml");
  const std::string blank = part(velk::emargement::workbook_template::archive(), "xl/worksheets/sheet1.xml");
  // The template's 15.75 pt is just under the 16 pt of one text line, which is why even a short
  // first name makes row 4 grow.
  EXPECT_EQ(row_height(blank, 4), 15.75);
  EXPECT_GE(row_height(sheet, 4), 16) << row_tag(sheet, 4);
  EXPECT_GE(row_height(sheet, 4) + row_height(sheet, 5), 3 * 16) << row_tag(sheet, 5);
  EXPECT_EQ(row_tag(sheet, 3), row_tag(blank, 3));  // "RUVORAV" holds on its line

  // Both are cleared because C4 and E4 share row 4: either value could make it grow. With neither,
  // the row must match the template again.
  w.header.first_name.clear();
  w.header.contract.clear();
  auto empty = w.fill();
  ASSERT_TRUE(empty);
  EXPECT_EQ(row_tag(part(empty->bytes, "xl/worksheets/sheet1.xml"), 4), row_tag(blank, 4));
}

TEST(FillWorkbook, TableGrowsPastTwentyEightLines) {
  for (std::size_t n : {28u, 29u, 31u}) {
    Week w;
    for (std::size_t i = 0; i < n; ++i) w.lines.push_back(line(static_cast<int>(i)));
    auto filled = w.fill();
    ASSERT_TRUE(filled) << filled.error().display_text();
    // Lines start at row 24, so the last row is the line count plus 23, and never less than 51.
    // For 28, 29 and 31 lines that gives 51, 52 and 54, with 0, 1 and 3 rows added.
    const std::size_t last = std::max<std::size_t>(n, 28) + 23;
    EXPECT_EQ(filled->rows_added, last - 51);
    const std::string sheet = part(filled->bytes, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(count(sheet, "<row r=\""), last);
    EXPECT_NE(sheet.find("<dimension ref=\"B1:N" + std::to_string(last) + "\"/>"), std::string::npos);
    EXPECT_NE(cell(sheet, "H" + std::to_string(last)).find("M. Durand"), std::string::npos);
    // The last row keeps the bottom edge style that K51 has in the template, wherever that row
    // ends up.
    EXPECT_EQ(cell(sheet, "K" + std::to_string(last)), "<c r=\"K" + std::to_string(last) + "\" s=\"9\"/>");
    EXPECT_NE(part(filled->bytes, "xl/workbook.xml").find("$A$2:$K$" + std::to_string(last) + "<"),
              std::string::npos);
  }
}

TEST(FillWorkbook, NinthUnitIsTheLastPrinted) {
  Week w;
  w.ue.clear();
  // Units fill rows 12 to 20, nine in all. The ten here have codes C0 to C9, so C8 lands in G20
  // and C9 is the one left out and counted.
  for (int i = 0; i < 10; ++i) w.ue.push_back({"UE " + std::to_string(i), "C" + std::to_string(i)});
  auto filled = w.fill();
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->ue_left_out, 1u);
  const std::string sheet = part(filled->bytes, "xl/worksheets/sheet1.xml");
  EXPECT_NE(cell(sheet, "G20").find(">C8<"), std::string::npos);
  // With the "<" this matches only text ending in C9; the cell reference C9 is followed by a
  // quote.
  EXPECT_EQ(sheet.find("C9<"), std::string::npos);
}

// The academic year comes from the week's dates, not from the current date: a week in March 2027
// still belongs to 2026-2027, while one starting on 30/08/2027 already belongs to 2027-2028.
TEST(FillWorkbook, HeaderNamesTheWeeksAcademicYear) {
  Week w;
  auto filled = xlsx::fill({w.header, w.ue, "01/03/2027", "05/03/2027", 9, w.lines, 0, nullptr});
  ASSERT_TRUE(filled);
  const std::string sheet = part(filled->bytes, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("Année académique 2026-2027"), std::string::npos);
  auto later = xlsx::fill({w.header, w.ue, "30/08/2027", "03/09/2027", 35, w.lines, 0, nullptr});
  ASSERT_TRUE(later);
  EXPECT_NE(part(later->bytes, "xl/worksheets/sheet1.xml").find("Année académique 2027-2028"), std::string::npos);
}

TEST(FillWorkbook, EntriesKeepTemplateOrderAndFixedOptions) {
  Week w;
  w.lines = {line(0), line(1)};
  w.column = SignedColumn{{image(300, 100), image(100, 100)}, 1};
  auto filled = w.fill();
  ASSERT_TRUE(filled) << filled.error().display_text();
  const auto entries = central_directory(filled->bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // 0x21 is the zip format's date for 1 January 1980: day 1 in the low five bits, month 1 above
    // them, year offset 0. A fixed date and time keep the output independent of when it is made.
    EXPECT_EQ(e.date, 0x21) << e.name;
    EXPECT_EQ(e.time, 0) << e.name;
    // Octal 0100644 is a regular file that its owner can write and others can only read.
    EXPECT_EQ(e.external >> 16, 0100644u) << e.name;
    EXPECT_EQ(e.method, e.name.ends_with(".png") ? 0 : 8) << e.name;
  }
  // The signature entries come after the complete template list, with images numbered from 1 in
  // line order.
  std::vector<std::string> expected(std::begin(kTemplateEntries), std::end(kTemplateEntries));
  for (const char* extra : {"xl/drawings/drawing1.xml", "xl/drawings/_rels/drawing1.xml.rels",
                            "xl/media/signature1.png", "xl/media/signature2.png"})
    expected.push_back(extra);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(part(filled->bytes, "xl/media/signature2.png"), "PNG100x100");
  // The same week gives the same bytes.
  EXPECT_EQ(w.fill()->bytes, filled->bytes);
}

TEST(FillWorkbook, SignedSheetGetsTheDrawingAndItsNote) {
  Week w;
  w.lines = {line(0), line(1)};
  w.column = SignedColumn{{image(300, 100), image(100, 100)}, 1};
  auto filled = w.fill();
  ASSERT_TRUE(filled);
  const std::string sheet = part(filled->bytes, "xl/worksheets/sheet1.xml");
  EXPECT_NE(cell(sheet, "G21").find(" s=\"22\" t=\"inlineStr\"><is><t xml:space=\"preserve\">Les signatures de la "
                                    "colonne « Signature étudiant » ont été apposées numériquement.</t>"),
            std::string::npos);
  EXPECT_NE(sheet.find("<row r=\"21\" ht=\"23.25\" customHeight=\"1\" spans=\"2:11\">"), std::string::npos);
  // The worksheet schema fixes the order of child elements, and drawing must precede
  // legacyDrawingHF. Its rId4 has to match the relationship added to the sheet's rels below.
  EXPECT_NE(sheet.find("<drawing r:id=\"rId4\"/><legacyDrawingHF"), std::string::npos);
  const std::string rels = part(filled->bytes, "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_TRUE(rels.ends_with("<Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                             "relationships/drawing\" Target=\"../drawings/drawing1.xml\"/></Relationships>"));
  EXPECT_NE(part(filled->bytes, "[Content_Types].xml")
                .find("<Override PartName=\"/xl/drawings/drawing1.xml\" ContentType=\"application/"
                      "vnd.openxmlformats-officedocument.drawing+xml\"/></Types>"),
            std::string::npos);
  const std::string d = part(filled->bytes, "xl/drawings/drawing1.xml");
  // Anchor columns and rows count from zero, so column 9 and row 23 mean cell J24. The end offsets
  // are start plus size: 150876 + 1584198 = 1735074 across and 178879 + 528066 = 706945 down.
  EXPECT_NE(d.find("<xdr:from><xdr:col>9</xdr:col><xdr:colOff>150876</xdr:colOff><xdr:row>23</xdr:row><xdr:rowOff>"
                   "178879</xdr:rowOff></xdr:from><xdr:to><xdr:col>9</xdr:col><xdr:colOff>1735074</xdr:colOff>"
                   "<xdr:row>23</xdr:row><xdr:rowOff>706945</xdr:rowOff></xdr:to>"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("<xdr:row>24</xdr:row><xdr:rowOff>106299</xdr:rowOff>"), std::string::npos);
  // Shape ids run one ahead of the signature number, so the second signature has id 3, while its
  // image relationship is rId2.
  EXPECT_NE(d.find("<xdr:cNvPr id=\"3\" name=\"Signature 2\"/>"), std::string::npos);
  EXPECT_NE(d.find("<a:blip r:embed=\"rId2\"/>"), std::string::npos);
  EXPECT_NE(d.find("<a:ext cx=\"673227\" cy=\"673227\"/>"), std::string::npos);
  EXPECT_NE(part(filled->bytes, "xl/drawings/_rels/drawing1.xml.rels")
                .find("<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                      "relationships/image\" Target=\"../media/signature2.png\"/></Relationships>"),
            std::string::npos);
}

TEST(FillWorkbook, SignatureColumnMustMatchTheLines) {
  Week w;
  for (int i = 0; i < 4; ++i) w.lines.push_back(line(i));
  // Three images for four lines must be refused with both counts, since each image is placed on
  // the row of its line.
  w.column = SignedColumn{{image(10, 5), image(10, 5), image(10, 5)}, 1};
  auto mismatch = w.fill();
  ASSERT_FALSE(mismatch);
  const auto& count_error = std::get<xlsx::FillError::SignatureCount>(mismatch.error().kind);
  EXPECT_EQ(count_error.images, 3u);
  EXPECT_EQ(count_error.lines, 4u);

  // A column without images is accepted and gives an unsigned workbook: no added entries and no
  // drawing element.
  w.column = SignedColumn{{}, 2};
  auto unsigned_sheet = w.fill();
  ASSERT_TRUE(unsigned_sheet);
  EXPECT_EQ(central_directory(unsigned_sheet->bytes).size(), std::size(kTemplateEntries));
  EXPECT_EQ(part(unsigned_sheet->bytes, "xl/worksheets/sheet1.xml").find("<drawing "), std::string::npos);
}

TEST(SignatureDrawing, PlacementAndRelationshipIds) {
  // Sizes keep the image's proportions within 1584198 by 673227: 300x100 is limited by width,
  // 100x100 by height. A zero height is handled as a square, and 1x600 gets 673227 / 600, cut to
  // 1122. The offsets centre the image: twice 150876 plus 1584198 is 1885950, and twice 606361
  // plus 673227 comes within one unit of it.
  struct Case {
    std::uint32_t w, h;
    std::int64_t width, height, col_offset, row_offset;
  } cases[] = {
      {300, 100, 1'584'198, 528'066, 150'876, 178'879},
      {100, 100, 673'227, 673'227, 606'361, 106'299},
      {5, 0, 673'227, 673'227, 606'361, 106'299},
      {1, 600, 1'122, 673'227, 942'413, 106'299},
  };
  for (const auto& c : cases) {
    const auto p = drawing::place(c.w, c.h);
    EXPECT_EQ(p.width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.col_offset, c.col_offset);
    EXPECT_EQ(p.row_offset, c.row_offset);
  }
  // The new id is one above the highest number in use, whatever the order, so 1, 3, 2 gives 4. Ids
  // without digits directly after "rId", such as "rId" and "rIdx7", are ignored, and with no
  // numbered id the result is 1.
  EXPECT_EQ(drawing::next_relationship_id(R"(<R Id="rId1"/><R Id="rId3"/><R Id="rId2"/>)"), 4u);
  EXPECT_EQ(drawing::next_relationship_id(R"(<R Id="rId"/>)"), 1u);
  EXPECT_EQ(drawing::next_relationship_id(R"(<R Id="rIdx7"/><R Id="rId12"/>)"), 13u);
  EXPECT_EQ(drawing::next_relationship_id(""), 1u);

  // Called directly, sign() reports an error for a column without images, whereas fill() accepts
  // such a column.
  auto nothing = drawing::sign("<c r=\"G21\"/>", "", "", SignedColumn{}, 24);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(std::holds_alternative<xlsx::FillError::NothingToSign>(nothing.error().kind));
  // The note about the signatures goes into G21, so a sheet without that cell cannot be signed.
  auto no_note = drawing::sign("<worksheet/>", "", "", SignedColumn{{image(1, 1)}, 1}, 24);
  ASSERT_FALSE(no_note);
  EXPECT_EQ(std::get<xlsx::FillError::MissingCell>(no_note.error().kind).cell, "G21");
}

}  // namespace
