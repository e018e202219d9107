// The weekly attendance sheet as a file: the filled workbook, or its PDF
// through the sheet engine with the letterhead, signed on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/week.hpp"
#include "core/json.hpp"
#include "src/emargement/signing.hpp"
#include "src/session/session.hpp"

namespace velk::emargement {

inline constexpr std::string_view kBadWeek = "semaine invalide";
inline constexpr std::string_view kFillFailed = "génération impossible";
inline constexpr std::string_view kNoConversion =
    "La conversion en PDF n'est pas disponible pour le moment. Le classeur, lui, reste téléchargeable.";
inline constexpr std::string_view kPdfType = "application/pdf";
inline constexpr std::string_view kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The query of a download; only `signer` "1" asks for a signed sheet.
struct SheetOptions {
  std::optional<std::string> signer;

  static constexpr std::string_view json_name = "SheetOptions";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("signer", &SheetOptions::signer)};
  }
};

struct SheetKey {
  velk_core::emargement::week::WeekSpan span;
  bool pdf = false;
};

// ".pdf" or ".xlsx" (exact case) off the end, then a sheet date; none
// otherwise.
std::optional<SheetKey> sheet_key(std::string_view key);

// Every character of the last name that is not an ASCII letter or digit
// becomes one "_".
std::string sheet_filename(std::string_view last_name);

// The download's file name: the cleaned last name, "_emargement_S" and the
// two-digit week, "_entete-reconstitue" for a composed header, then the
// extension.
std::string sheet_file_name(std::string_view last_name, std::uint32_t week, bool composed, bool pdf);

// A finished sheet: its file name, its type and its bytes.
struct SheetFile {
  std::string name;
  std::string_view content_type;
  std::string body;
};

// The file could not be made: the workbook filling failed, or its PDF
// conversion.
enum class FileFailure { FillFailed, NoConversion };

// Why a download has no file, in the order the steps meet them.
using DownloadFailure =
    std::variant<signing::SigningRefusal, SheetRefusal, auth::pass_health::PassAnswer, FileFailure>;

// Everything after the session and the key: the sheet, the week's events,
// the lines, the signatures when asked, the workbook and its PDF.
// `session_id` must outlive the awaiting.
boost::asio::awaitable<velk_core::Result<SheetFile, DownloadFailure>> sheet_download(
    signing::SheetServices services, ::velk::session::UserSession session, const std::string& session_id,
    SheetKey key, bool signed_sheet);

}  // namespace velk::emargement
