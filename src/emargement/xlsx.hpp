// The week's attendance sheet as an XLSX workbook, made by editing the XML
// text of the template carried in the program (search, cut and splice; no
// spreadsheet model, no XML parser) and writing a new archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/emargement/header.hpp"
#include "core/emargement/lines.hpp"
#include "core/emargement/signing.hpp"
#include "core/result.hpp"
#include "src/emargement/zip_archive.hpp"

namespace velk::emargement::xlsx {

using velk_core::emargement::SheetLine;
using velk_core::emargement::header::SheetHeader;
using velk_core::emargement::header::SheetUe;
using velk_core::emargement::signing::SignedColumn;

// The template's table: rows 24 to 51; more lines grow it below row 51.
inline constexpr std::size_t kFirstLineRow = 24;
inline constexpr std::size_t kTemplateLastRow = 51;
inline constexpr std::size_t kUeRows = 9;  // rows 12 to 20

// One week's sheet; everything is borrowed from the caller.
struct WeekSheet {
  const SheetHeader& header;
  const std::vector<SheetUe>& ue;
  std::string_view monday;  // "dd/mm/yyyy"
  std::string_view friday;
  std::uint32_t week = 0;   // ISO week number
  const std::vector<SheetLine>& lines;
  std::uint32_t total_minutes = 0;
  const SignedColumn* signatures = nullptr;  // a signed sheet's pictures
};

struct Filled {
  std::string bytes;
  std::size_t ue_left_out = 0;  // units beyond the nine printed rows
  std::size_t rows_added = 0;   // line rows added below row 51
};

struct FillError {
  struct Template {};          // the template or one of its parts unreadable
  struct MissingCell {
    std::string cell;          // "C3", or "row 51"
  };
  struct Write {};
  struct NothingToSign {};
  struct SignatureCount {
    std::size_t images = 0;
    std::size_t lines = 0;
  };
  std::variant<Template, MissingCell, Write, NothingToSign, SignatureCount> kind;

  std::string display_text() const;
};

template <class T>
using FillResult = velk_core::Result<T, FillError>;

FillResult<Filled> fill(const WeekSheet& sheet);

// The sheet XML with cell `cell` replaced by an inline-string cell holding
// `text` (an empty self-closing cell for empty text), each control
// character of `text` (tab and line breaks included) written as a space. The
// cell keeps its other attributes; `style`, when given, replaces its style.
FillResult<std::string> put_styled(std::string sheet, std::string_view cell, std::string_view text,
                                   std::optional<std::string_view> style = std::nullopt);

// `text` made safe inside an XML element: '&', '<' and '>' escaped, the
// characters XML 1.0 cannot carry dropped (and the C1 controls with them);
// tabs and line breaks kept, for the template's two-line labels.
// The one escaper of the workbook: the template's labels and the filled
// cells both go through it.
std::string escape_text(std::string_view text);

// The height of row `row` in points, as its start tag gives it.
std::optional<double> row_height(std::string_view sheet, std::size_t row);
// Row `row` given the height `points`, kept by every reader (a custom
// height); its other attributes follow in their order. A sheet without that
// row stays as it is.
void set_row_height(std::string& sheet, std::size_t row, double points);

// A row element's copy moved from row `from` to row `to`.
std::string renumber_row(std::string_view row, std::uint64_t from, std::uint64_t to);

// The table grown from row 51 down to row `last` (> 51), with the sheet's
// dimension set to B1:N{last}.
FillResult<std::string> grow_table(std::string sheet, std::size_t last);

FillResult<std::string> read_part(const zip_archive::Reader& archive, std::string_view name);
FillResult<std::string> read_all(const zip_archive::Reader& archive, std::uint64_t index);
velk_core::Status<FillError> write_entry(zip_archive::Writer& writer, std::string_view name,
                                         const zip_archive::EntryOptions& options, std::string bytes);

}  // namespace velk::emargement::xlsx
