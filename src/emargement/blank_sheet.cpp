/*
 * Settles which sheet the student gets by trying two sources in turn. Composing starts only when
 * the lookup succeeded without a sheet; a failed lookup is logged and refused at once. Gaps in the
 * header and an unread profile also come back as refusals, as values and not as errors.
 */
#include "src/emargement/blank_sheet.hpp"

#include <utility>

#include "src/emargement/lookup.hpp"
#include "src/support/log.hpp"

namespace velk::emargement {

namespace asio = boost::asio;
using ::velk::session::UserSession;

namespace {

// The target the sheet routes' events have always carried.
constexpr std::string_view kBlankSheetLog = "velk::emargement::blank_sheet";

}  // namespace

std::string refusal(const std::vector<HeaderGap>& gaps) {
  std::string out(kCannotCompose);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    // With a single gap its text follows the fixed text directly.
    if (i > 0) out += ", ";
    out += gaps[i].say_fr();
  }
  return out;
}

asio::awaitable<composed::Composed> compose(LookupServices search, UserSession session) {
  auto composing = composed::compose(std::move(search), std::move(session));
  co_return co_await std::move(composing);
}

asio::awaitable<SheetOrRefusal> blank_sheet(LookupServices search, UserSession session) {
  // Neither argument is moved, because composing below needs both again.
  auto looking = emargement::student_sheet(search, session);
  auto lookup = co_await std::move(looking);
  if (!lookup) {
    support::log::warn(kBlankSheetLog, "emargement: sheet lookup failed", {{"error", emargement::debug_form(lookup.error())}});
    // The kind is the same either way; a session without a Moodle token only changes the text,
    // which then tells the student to sign in again.
    co_return SheetRefusal{SheetRefusal::Kind::LookupFailed,
                           std::string(session.moodle_token.empty() ? kNoMoodleAccess : kMoodleUnreachable)};
  }
  if (const StudentSheet* sheet = lookup->sheet()) co_return *sheet;

  auto composing = compose(search, session);
  composed::Composed made = co_await std::move(composing);
  if (auto* sheet = std::get_if<composed::Sheet>(&made)) co_return std::move(sheet->sheet);
  if (auto* refused = std::get_if<composed::Refused>(&made)) {
    co_return SheetRefusal{SheetRefusal::Kind::CannotCompose, refusal(refused->gaps)};
  }
  // The other two alternatives have returned above, so only NoProfile is left.
  co_return SheetRefusal{SheetRefusal::Kind::NoProfile, std::string(kProfileNotRead)};
}

}  // namespace velk::emargement
