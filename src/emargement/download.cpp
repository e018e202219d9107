/*
 * Turns a request key into a finished weekly attendance sheet, as a workbook or a PDF. sheet_key
 * reads the week and the format from the key, then sheet_download runs its steps one after
 * another: the right to sign, the student's sheet, the week's events, the table rows, the
 * signatures if asked, the filling, the conversion. A step that fails ends the run with a
 * DownloadFailure, so later steps can count on the earlier results. The file name is built last,
 * from the same key and sheet.
 */
#include "src/emargement/download.hpp"

#include <cstdio>
#include <utility>
#include <variant>

#include "core/ascii.hpp"
#include "core/emargement/lines.hpp"
#include "src/emargement/pdf.hpp"
#include "src/emargement/xlsx.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"

namespace velk::emargement {

namespace asio = boost::asio;
namespace blocking = ::velk::support::blocking;
using ::velk::session::UserSession;

namespace {

// The target the sheet routes' events have always carried.
constexpr std::string_view kDownloadLog = "velk::emargement::download";

// The error's variant and data.
std::string debug_form(const xlsx::FillError& e) {
  // The last branch takes whatever kind is left, so a kind added to FillError needs its own branch
  // here, or this stops compiling unless it also has images and lines. Four pictures for five
  // lines read as "SignatureCount { images: 4, lines: 5 }".
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, xlsx::FillError::Template>) return "Template";
        else if constexpr (std::is_same_v<K, xlsx::FillError::MissingCell>) return "MissingCell(\"" + k.cell + "\")";
        else if constexpr (std::is_same_v<K, xlsx::FillError::Write>) return "Write";
        else if constexpr (std::is_same_v<K, xlsx::FillError::NothingToSign>) return "NothingToSign";
        else
          return "SignatureCount { images: " + std::to_string(k.images) + ", lines: " + std::to_string(k.lines) + " }";
      },
      e.kind);
}

}  // namespace

// At most one ending is removed, so "x.pdf.xlsx" leaves "x.pdf" for iso_week to judge. A key with
// neither ending is parsed whole and means the workbook.
std::optional<SheetKey> sheet_key(std::string_view key) {
  bool is_pdf = false;
  std::string_view stem = key;
  if (key.ends_with(".pdf")) {
    is_pdf = true;
    stem.remove_suffix(4);
  } else if (key.ends_with(".xlsx")) {
    stem.remove_suffix(5);
  }
  auto span = velk_core::emargement::week::iso_week(stem);
  if (!span) return std::nullopt;
  return SheetKey{std::move(*span), is_pdf};
}

// "Éa-b" becomes "_a_b": the two bytes of "É" give one "_", the hyphen another. An accent stored
// as a separate combining character gives its own "_" after the letter. An empty name stays empty.
std::string sheet_filename(std::string_view last_name) {
  std::string out;
  for (std::size_t i = 0; i < last_name.size();) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the ASCII test below
    // without this cast.
    const auto c = static_cast<unsigned char>(last_name[i]);
    if (c < 0x80) {
      out += velk_core::ascii::is_alnum(static_cast<char>(c)) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    out += '_';
    // Stepping over the first byte unconditionally keeps the loop advancing even when the text
    // starts on a stray continuation byte.
    ++i;
    while (i < last_name.size() && (static_cast<unsigned char>(last_name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// "Ab-C" in week 7, composed and as a PDF, gives "Ab_C_emargement_S07_entete-reconstitue.pdf". The
// buffer holds any 32-bit week, ten digits at most plus the terminator.
std::string sheet_file_name(std::string_view last_name, std::uint32_t week, bool composed, bool is_pdf) {
  char number[16];
  std::snprintf(number, sizeof number, "%02u", week);
  std::string name = sheet_filename(last_name) + "_emargement_S" + number;
  if (composed) name += "_entete-reconstitue";
  name += is_pdf ? ".pdf" : ".xlsx";
  return name;
}

asio::awaitable<velk_core::Result<SheetFile, DownloadFailure>> sheet_download(signing::SheetServices services,
                                                                             UserSession session,
                                                                             const std::string& session_id, SheetKey key,
                                                                             bool signed_sheet) {
  using velk_core::err;
  // Refers into the coroutine's own copy of the key, so it stays valid across every co_await
  // below.
  const auto& span = key.span;
  // A student who may not sign learns it before any lookup or week load.
  if (signed_sheet && !signing::may_sign(*services.config, session.user_id))
    co_return err(DownloadFailure(signing::SigningRefusal::NotAllowed));

  auto finding = services.sheet(session);
  auto found = co_await std::move(finding);
  if (auto* refusal = std::get_if<SheetRefusal>(&found)) co_return err(DownloadFailure(std::move(*refusal)));
  const signing::StudentSheet sheet = std::get<signing::StudentSheet>(std::move(found));

  auto loading = services.week_events(session, span.key, session_id);
  auto week = co_await std::move(loading);
  if (auto* failure = std::get_if<auth::pass_health::PassAnswer>(&week)) co_return err(DownloadFailure(*failure));
  std::vector<signing::AgendaEvent> events = std::get<std::vector<signing::AgendaEvent>>(std::move(week));

  auto building = signing::sheet_rows(services, session, std::move(events), sheet);
  const signing::SheetRows rows = co_await std::move(building);
  const std::uint32_t total = velk_core::emargement::total_hours(rows.lines).first;

  // Stays empty for an unsigned sheet, which the filling then sees as a null pointer.
  std::optional<signing::SignedColumn> column;
  if (signed_sheet) {
    // Passing the line count ties the signatures to the table just built, so the rows must be
    // final before this step. It can still refuse a student whom may_sign let through.
    auto signing_step = signing::signed_column(services, session.user_id, span.key, rows.lines.size());
    signing::SigningOutcome outcome = co_await std::move(signing_step);
    if (auto* refusal = std::get_if<signing::SigningRefusal>(&outcome)) co_return err(DownloadFailure(*refusal));
    column = std::get<signing::SignedColumn>(std::move(outcome));
  }

  // Filling unzips, edits and rezips the workbook with its pictures: CPU
  // work for the pool, on copies the job owns.
  auto filling = blocking::run(
      [header = sheet.header, ue = rows.ue, monday = span.monday, friday = span.friday, week = span.week,
       lines = rows.lines, total, column = std::move(column)]() -> std::optional<xlsx::FillResult<xlsx::Filled>> {
        // The pointer leads to the closure's own column, which lives as long as the job. The
        // header is copied rather than moved into the job because its last name is needed again
        // for the file name.
        const xlsx::WeekSheet input{header, ue, monday, friday, week, lines, total, column ? &*column : nullptr};
        return xlsx::fill(input);
      },
      std::optional<xlsx::FillResult<xlsx::Filled>>());
  auto done = co_await std::move(filling);
  // Failure has two levels here: an empty optional means the job gave no result, a result that is
  // not ok means xlsx::fill reported an error. The caller gets FillFailed for both; only the log
  // tells them apart.
  if (!done) {
    support::log::error(kDownloadLog, "emargement: filling the workbook failed", {{"error", "the filling task did not complete"}});
    co_return err(DownloadFailure(FileFailure::FillFailed));
  }
  auto& filled = *done;
  if (!filled.ok()) {
    support::log::error(kDownloadLog, "emargement: filling the workbook failed", {{"error", debug_form(filled.error())}});
    co_return err(DownloadFailure(FileFailure::FillFailed));
  }
  const std::string week_text = std::to_string(span.week);
  // Neither of these two adjustments is a failure: the sheet is still delivered and the log keeps
  // the counts.
  if (filled->rows_added > 0)
    support::log::info(kDownloadLog, "emargement: table lengthened past the template's rows",
              {{"grown", std::to_string(filled->rows_added)}, {"week", week_text}});
  if (filled->ue_left_out > 0)
    support::log::info(kDownloadLog, "emargement: UE block full, added codes left out of it",
              {{"dropped", std::to_string(filled->ue_left_out)}, {"week", week_text}});
  std::string body = std::move(filled->bytes);

  // The workbook's bytes are handed over to the conversion, so a failure leaves nothing to send in
  // their place and the answer is NoConversion. A workbook request skips this block and does not
  // depend on the sheet engine.
  if (key.pdf) {
    const context::config::Config& config = *services.config;
    auto converting =
        pdf::from_workbook(services.http, config.sheet_engine_url, config.sheet_engine_token, std::move(body));
    auto converted = co_await std::move(converting);
    if (!converted.ok()) {
      support::log::warn(kDownloadLog, "emargement: conversion en PDF impossible",
                {{"error", converted.error().display_text()}, {"week", week_text}});
      co_return err(DownloadFailure(FileFailure::NoConversion));
    }
    body = std::move(*converted);
  }
  // The one flag picks both the extension and the content type, so they cannot disagree.
  co_return SheetFile{sheet_file_name(sheet.header.last_name, span.week, sheet.composed, key.pdf),
                      key.pdf ? kPdfType : kXlsxType, std::move(body)};
}

}  // namespace velk::emargement
