/*
 * Records which teaching unit a student gives for a course title, then returns the title gaps
 * worked out from the year's events. `save_answer` needs the student's sheet first, since a picked
 * code is checked against its unit rows; it then counts the write, saves the student's own list
 * and updates their vote in the shared answers. The gaps come last so that they reflect both
 * changes. PairingServices supplies the sheet and year lookups as hooks beside the cache and
 * configuration.
 */
#include "src/emargement/ue_pairing.hpp"

#include <optional>
#include <utility>

#include "core/emargement/lines.hpp"
#include "core/unicode.hpp"
#include "src/emargement/pairing.hpp"
#include "src/context/app_state.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/year.hpp"

namespace velk::emargement::ue_pairing {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace core_pairing = velk_core::emargement::pairing;
namespace store = velk::emargement::pairing;
using velk_core::err;
using velk_core::models::AgendaEvent;

// A code with text in it wins over the `blank` flag. With no text, `blank` records an explicit
// empty answer for the title, and without the flag the title's pairing is removed: a code of two
// spaces with `blank` false is a removal.
std::vector<TitlePairing> Answer::applied_to(const std::vector<TitlePairing>& own) const {
  const std::string_view clean = velk_core::unicode::trim(code);
  if (clean.empty() && !blank) return core_pairing::without_pairing(own, title);
  if (clean.empty()) return core_pairing::answered(own, title, "", false);
  return core_pairing::answered(own, title, clean, typed);
}

// Puts the question to the pairing rules themselves: a one-entry list is tried against the rows,
// and the code prints if that entry is honoured. The title "x" is just a filler.
bool block_prints(const std::vector<SheetUe>& rows, std::string_view code) {
  const std::vector<TitlePairing> probe{TitlePairing{"x", std::string(code), false}};
  return !core_pairing::honoured(probe, rows).empty();
}

json::Object gap_object(const TitleGap& gap) {
  json::Object o = json::Object::object();
  o["answered"] = gap.answered;
  o["code"] = gap.code;
  o["key"] = gap.key;
  o["mine"] = gap.mine;
  o["shared"] = gap.shared;
  o["shared_typed"] = gap.shared_typed;
  o["slots"] = gap.slots;
  o["title"] = gap.title;
  o["typed"] = gap.typed;
  o["voters"] = gap.voters;
  return o;
}

std::string gaps_answer(const std::vector<TitleGap>& gaps) {
  json::Object list = json::Object::array();
  for (const TitleGap& g : gaps) list.push_back(gap_object(g));
  json::Object answer = json::Object::object();
  answer["ue_gaps"] = std::move(list);
  return json::dump(answer);
}

PairingServices PairingServices::of(const context::AppState& state, YearServices year) {
  auto sheet = [search = LookupServices::of(state)](session::UserSession session) {
    return ::velk::emargement::blank_sheet(search, std::move(session));
  };
  // The qualified call matters: inside this lambda a bare `year_events` would name the variable
  // being declared.
  auto year_events = [year = std::move(year)](session::UserSession session) {
    return ::velk::emargement::year_events(year, std::move(session));
  };
  return PairingServices{std::move(sheet), std::move(year_events), state.cache, state.config};
}

asio::awaitable<velk_core::Result<std::vector<TitleGap>, SaveFailure>> save_answer(PairingServices services,
                                                                                  session::UserSession session,
                                                                                  Answer answer) {
  const std::string user_id = session.user_id;
  auto finding = services.sheet(session);
  SheetOrRefusal found = co_await std::move(finding);
  if (auto* refusal = std::get_if<SheetRefusal>(&found)) co_return err(SaveFailure(std::move(*refusal)));
  const StudentSheet sheet = std::get<StudentSheet>(std::move(found));

  const std::string code(velk_core::unicode::trim(answer.code));
  if (!code.empty()) {
    // The upper-cased form only validates; the code is kept as written.
    if (answer.typed && !core_pairing::ue_code(code)) co_return err(SaveFailure(Refusal::BadShape));
    if (!answer.typed && !block_prints(sheet.ue, code)) co_return err(SaveFailure(Refusal::NotOnSheet));
  }

  // Counted after the checks above, so a badly shaped or unlisted code does not use up the window.
  auto counting = services.cache.incr_with_ttl(std::string(kWritesPrefix) + user_id, kWritesWindowSeconds);
  const std::uint64_t writes = co_await std::move(counting);
  if (writes > kWritesPerWindow) co_return err(SaveFailure(Refusal::TooManyWrites));

  auto loading = store::load(services.cache, user_id);
  const std::vector<TitlePairing> own = co_await std::move(loading);
  std::vector<TitlePairing> updated = answer.applied_to(own);
  // The limit applies to the list after the change and before it is saved; a list of exactly
  // kMaxOwnAnswers entries passes.
  if (updated.size() > kMaxOwnAnswers) co_return err(SaveFailure(Refusal::TooManyTitles));

  auto saving = store::save(services.cache, user_id, updated);
  co_await std::move(saving);

  // Only administrators share hand-typed codes: anyone else's typed answer
  // stays theirs, and their earlier vote for the title is withdrawn.
  const bool shares = !answer.typed || services.config->is_admin(user_id);
  const std::optional<store::Scope> scope = store::Scope::of(sheet);
  // A picked code is voted with the last flag false and an administrator's typed code with it
  // true; another student's typed code goes in as an empty string.
  auto voting = store::cast_vote(services.cache, scope, answer.title, user_id, shares ? code : std::string(),
                                 shares && answer.typed);
  co_await std::move(voting);

  auto listing = services.year_events(session);
  const std::vector<AgendaEvent> events = co_await std::move(listing);
  // Read after the vote has been awaited and under the same scope, so the gaps are worked out from
  // the cohort's answers as they stand after this change.
  auto reading = store::shared(services.cache, scope);
  const std::vector<store::SharedAnswer> cohort = co_await std::move(reading);

  const std::optional<std::string> first_week = velk_core::emargement::integration_week(events);
  co_return core_pairing::title_gaps(events, sheet.ue, updated, cohort, first_week);
}

}  // namespace velk::emargement::ue_pairing
