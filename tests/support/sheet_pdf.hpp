// Small PDFs written by hand for the sheet-text tests: two standard fonts
// (F1 Helvetica, F2 Times-Roman, WinAnsi), every string placed at an
// explicit baseline, so the cells and word gaps of the expected text are
// known.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"

namespace velk_test {

struct PdfText {
  double x;
  double y;
  std::string text;  // UTF-8, Latin-1 letters and U+2019 only
  double size = 10;
  int font = 1;  // F1 Helvetica, F2 Times-Roman
};
using PdfPage = std::vector<PdfText>;

inline std::string pdf_string(std::string_view utf8) {
  std::string out = "(";
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = velk_core::unicode::next(utf8, i);
    const char byte = c == U'\u2019' ? '\x92' : static_cast<char>(c);
    if (byte == '(' || byte == ')' || byte == '\\') out += '\\';
    out += byte;
  }
  return out + ")";
}

// Content drawn as given: each item is one text object at its own position.
inline std::string pdf_content(const PdfPage& page) {
  std::string out;
  for (const PdfText& t : page)
    out += "BT /F" + std::to_string(t.font) + " " + std::to_string(t.size) + " Tf 1 0 0 1 " + std::to_string(t.x) + " " + std::to_string(t.y) +
           " Tm " + pdf_string(t.text) + " Tj ET\n";
  return out;
}

// Where the pages sit: the A4 media box's lower-left corner, with the
// content drawn shifted to it, and the page's /Rotate (quarter turns a
// viewer applies; 0 writes none).
struct PdfFrame {
  double left = 0;
  double bottom = 0;
  int rotate = 0;
};

// A complete document with a cross-reference table at the right offsets;
// `contents` holds one raw content stream per page.
inline std::string make_pdf_from_contents(const std::vector<std::string>& contents, const PdfFrame& frame = {}) {
  const auto number = [](double v) {
    std::ostringstream out;
    out << v;
    return out.str();
  };
  const std::string corner = number(frame.left) + " " + number(frame.bottom);
  const std::string box = corner + " " + number(frame.left + 595) + " " + number(frame.bottom + 842);
  const std::string turn = frame.rotate != 0 ? " /Rotate " + std::to_string(frame.rotate) : "";
  const std::string shift = frame.left != 0 || frame.bottom != 0 ? "1 0 0 1 " + corner + " cm\n" : "";
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const std::string times = std::to_string(4 + 2 * contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + box + "]" + turn +
                      " /Resources << /Font << /F1 3 0 R /F2 " + times + " 0 R >> >> /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    const std::string content = shift + contents[i];
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t n = 0; n < objects.size(); ++n) {
    offsets.push_back(out.size());
    out += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    std::string num = std::to_string(off);
    out += std::string(10 - num.size(), '0') + num + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string make_pdf(const std::vector<PdfPage>& pages, const PdfFrame& frame = {}) {
  std::vector<std::string> contents;
  for (const PdfPage& p : pages) contents.push_back(pdf_content(p));
  return make_pdf_from_contents(contents, frame);
}

// The official sheet's first page: header block, notice, unit table and the
// closing row, as a spreadsheet export lays them out (cells in columns at
// x = 40, 200, 330; a row every 20 units).
inline PdfPage official_sheet_page() {
  return {
      {40, 800, "FEUILLE D'\u00c9MARGEMENT"},
      {330, 800, "Ann\u00e9e acad\u00e9mique 2024-2025"},
      {40, 780, "NOM"},
      {200, 780, "DUPONT"},
      {40, 760, "PRENOM"},
      {200, 760, "L\u00e9a Marie"},
      {40, 740, "FORMATION"},
      {200, 740, "FISE A2"},
      {200, 720, "Ing\u00e9nierie logicielle"},
      {40, 700, "TAF"},
      {200, 680, "et syst\u00e8mes distribu\u00e9s"},
      {40, 660, "CAMPUS"},
      {200, 660, "CENTRE"},
      {40, 640, "IMPORTANT : la signature de l\u2019apprenant vaut pr\u00e9sence"},
      {40, 620, "UE"},
      {200, 620, "CODE UE"},
      {330, 620, "Intervenant"},
      {40, 600, "Algorithmique avanc\u00e9e"},
      {200, 600, "ALGO2"},
      {330, 600, "M. Martin"},
      {40, 580, "Projet"},
      {200, 580, "PRJ1"},
      {40, 560, "GEN12"},
      {40, 540, "Possibilit\u00e9 de rassembler plusieurs cr\u00e9neaux"},
  };
}

inline constexpr std::string_view kOfficialSheetText =
    "FEUILLE D'\u00c9MARGEMENT\tAnn\u00e9e acad\u00e9mique 2024-2025\n"
    "NOM\tDUPONT\n"
    "PRENOM\tL\u00e9a Marie\n"
    "FORMATION\tFISE A2\n"
    "Ing\u00e9nierie logicielle\n"
    "TAF\n"
    "et syst\u00e8mes distribu\u00e9s\n"
    "CAMPUS\tCENTRE\n"
    "IMPORTANT : la signature de l\u2019apprenant vaut pr\u00e9sence\n"
    "UE\tCODE UE\tIntervenant\n"
    "Algorithmique avanc\u00e9e\tALGO2\tM. Martin\n"
    "Projet\tPRJ1\n"
    "GEN12\n"
    "Possibilit\u00e9 de rassembler plusieurs cr\u00e9neaux";

}  // namespace velk_test
