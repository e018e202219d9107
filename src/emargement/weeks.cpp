/*
 * Builds the JSON overview of a student's school year for the attendance page. The year's events
 * are read first; an empty year, or one where many events lack teachers, may start a detached
 * background fill whose result can only show on a later poll. The sheet search follows, because
 * its units and header decide how the student's pairing answers are read, and units and pairings
 * together turn events into weekly slots and totals. Title gaps, the composed header and the
 * signature summary are then added, each under its own condition.
 */
#include "src/emargement/weeks.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/emargement/gaps.hpp"
#include "core/emargement/lines.hpp"
#include "core/emargement/records.hpp"
#include "src/context/app_state.hpp"
#include "src/emargement/blank_sheet.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/signing.hpp"
#include "src/emargement/pairing.hpp"
#include "src/emargement/signature/library.hpp"
#include "src/emargement/ue_pairing.hpp"

namespace velk::emargement {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace core_pairing = velk_core::emargement::pairing;
using ::velk::session::UserSession;
using velk_core::emargement::week::iso_week;

namespace {

// The completion handler takes the exception and drops it: the request that started a fill has
// moved on and never hears that it failed.
void detach(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

// Starts a fill unless one was started for this student a moment ago: a fill
// that keeps failing is not started again by every poll of the page.
// `fill` must outlive the awaiting; the task it gives is detached.
asio::awaitable<void> start_fill(cache::Cache cache, UserSession session, std::string_view what, const YearFill& fill) {
  if (!fill) co_return;
  // The key holds the kind of fill and the student, so a recent scan does not hold back a
  // backfill. Nothing here releases the mark when the fill ends; it has to run out.
  auto marking = cache.try_lock("emarg:fill:" + std::string(what) + ":" + session.user_id, kFillMarkSeconds);
  const bool fresh = co_await std::move(marking);
  if (!fresh) co_return;
  auto ex = co_await asio::this_coro::executor;
  detach(ex, fill(std::move(session)));
}

json::Object signature_summary(const signature::SignatureLibrary& lib) {
  json::Object o = json::Object::object();
  if (lib.captures.empty()) {
    o["expired"] = lib.expired > 0;
    o["stored"] = false;
    return o;
  }
  // The earliest expiry among the captures is reported: expiries of 500, 300 and 900 give 300.
  // Reading the front element relies on the empty case having returned above.
  std::int64_t first = lib.captures.front().expires_at;
  for (const auto& c : lib.captures) first = std::min(first, c.expires_at);
  o["count"] = lib.captures.size();
  o["expires_at"] = first;
  o["stored"] = true;
  return o;
}

}  // namespace

json::Object Week::value() const {
  json::Object o = json::Object::object();
  o["friday"] = friday;
  o["key"] = key;
  o["monday"] = monday;
  o["partial"] = partial;
  o["slots"] = slots;
  o["total"] = total;
  o["week"] = week;
  return o;
}

// Anything that is neither a sheet nor a refusal becomes NoProfile, so a new alternative of the
// outcome would be shown as a missing profile until it gets its own branch.
ComposedState ComposedState::of(const composed::Composed& outcome) {
  if (const auto* s = std::get_if<composed::Sheet>(&outcome)) {
    // The values are matched by position with Ready's fields: campus, taf, formation. All three
    // are strings, so a swap would still compile.
    return ComposedState{Ready{s->sheet.campus, s->sheet.header.taf, s->sheet.header.formation, s->sheet.ue_shared,
                               s->sheet.ue.empty()}};
  }
  if (const auto* r = std::get_if<composed::Refused>(&outcome)) {
    Refused refused;
    for (const auto& gap : r->gaps) refused.missing.push_back(gap.say_fr());
    return ComposedState{std::move(refused)};
  }
  return ComposedState{NoProfile{}};
}

json::Object ComposedState::value() const {
  json::Object o = json::Object::object();
  if (const auto* r = std::get_if<Ready>(&state)) {
    o["campus"] = r->campus;
    o["formation"] = r->formation;
    o["status"] = "ready";
    o["taf"] = r->taf;
    o["ue_empty"] = r->ue_empty;
    o["ue_shared"] = r->ue_shared;
  } else if (const auto* f = std::get_if<Refused>(&state)) {
    json::Object missing = json::Object::array();
    for (const auto& m : f->missing) missing.push_back(m);
    o["missing"] = std::move(missing);
    o["status"] = "refused";
  } else {
    o["status"] = "no_profile";
  }
  return o;
}

std::vector<AgendaEvent> week_of(const std::vector<AgendaEvent>& events, const WeekSpan& span) {
  std::vector<AgendaEvent> out;
  for (const auto& e : events)
    if (const auto w = iso_week(e.date); w && w->key == span.key) out.push_back(e);
  return out;
}

// Collects each distinct week once, then resolves codes and totals hours week by week. Events
// without a readable date belong to no week and are counted separately by the overview.
std::vector<Week> weeks_of(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& units,
                           const std::vector<TitlePairing>& pairings) {
  std::vector<WeekSpan> spans;
  std::set<std::string> seen;
  for (const auto& e : events)
    if (auto w = iso_week(e.date); w && seen.insert(w->key).second) spans.push_back(std::move(*w));

  std::vector<Week> weeks;
  for (const WeekSpan& span : spans) {
    const auto resolved = core_pairing::resolve_ue_codes_paired(week_of(events, span), units, pairings);
    if (resolved.empty()) continue;
    const auto lines = velk_core::emargement::group_sessions(resolved);
    const auto [minutes, partial] = velk_core::emargement::total_hours(lines);
    // The slot count is taken before sessions are grouped into lines, so three sessions merged
    // into one line still count as 3.
    weeks.push_back(Week{span.week, span.monday, span.friday, span.key, resolved.size(),
                         velk_core::emargement::format_duration(minutes), partial});
  }
  std::stable_sort(weeks.begin(), weeks.end(), [](const Week& a, const Week& b) { return a.key < b.key; });
  return weeks;
}

WeeksServices WeeksServices::of(const context::AppState& state, YearServices year, YearFill scan_year,
                                YearFill backfill_year) {
  // The inner call is fully qualified because the local variable has the same name and would hide
  // the function.
  auto year_events = [year = std::move(year)](UserSession session) {
    return ::velk::emargement::year_events(year, std::move(session));
  };
  return WeeksServices{std::move(year_events), std::move(scan_year), std::move(backfill_year),
                       LookupServices::of(state)};
}

// `services` is taken by value and lives in the coroutine's frame, which keeps `search` and the
// fills valid across every suspension below.
asio::awaitable<json::Object> weeks_overview(WeeksServices services, UserSession session) {
  const LookupServices& search = services.search;
  auto year_read = services.year_events(session);
  const std::vector<AgendaEvent> events = co_await std::move(year_read);

  if (events.empty()) {
    auto starting = start_fill(search.cache, session, "scan", services.scan_year);
    co_await std::move(starting);
  } else {
    const auto untaught = static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const AgendaEvent& e) { return e.teachers.empty(); }));
    // More than a third of the events must lack teachers: with 30 events, 10 give 30 > 30 and
    // start nothing, 11 give 33 > 30 and start the backfill.
    if (3 * untaught > events.size()) {
      auto starting = start_fill(search.cache, session, "backfill", services.backfill_year);
      co_await std::move(starting);
    }
  }

  auto looking = emargement::student_sheet(search, session);
  auto looked = co_await std::move(looking);
  std::optional<velk_core::emargement::SheetLookup> lookup;
  if (looked.ok()) lookup = std::move(*looked);
  // A failed search is not an error for the page: `ready` stays empty, the units are empty too,
  // and the weeks are still built.
  std::optional<StudentSheet> ready;
  if (lookup && lookup->sheet()) ready = *lookup->sheet();
  const std::vector<SheetUe> units = ready ? ready->ue : std::vector<SheetUe>{};

  auto reading = pairing::answers(search.cache, session.user_id, ready);
  const pairing::Answers given = co_await std::move(reading);
  const auto pairings = core_pairing::effective_pairings(given.own, given.shared, units);

  json::Object weeks = json::Object::array();
  for (const Week& w : weeks_of(events, units, pairings)) weeks.push_back(w.value());
  const auto undated = static_cast<std::uint64_t>(
      std::count_if(events.begin(), events.end(), [](const AgendaEvent& e) { return !iso_week(e.date); }));

  json::Object answer = json::Object::object();
  answer["weeks"] = std::move(weeks);
  answer["sheet"] = velk_core::emargement::lookup_value(lookup);
  answer["scanning"] = events.empty();
  answer["undated"] = undated;

  const auto first_week = velk_core::emargement::integration_week(events);
  // The gaps take the own and shared answers separately, not the merged pairings used for the
  // weeks.
  const auto gaps = core_pairing::title_gaps(events, units, given.own, given.shared, first_week);
  if (!gaps.empty()) {
    json::Object list = json::Object::array();
    for (const auto& g : gaps) list.push_back(::velk::emargement::ue_pairing::gap_object(g));
    answer["ue_gaps"] = std::move(list);
  }

  // A search that failed leaves `lookup` empty and so adds no "composed" key; only a search that
  // answered without a usable sheet leads to composing.
  if (lookup && !lookup->ready()) {
    auto composing = compose(search, session);
    const composed::Composed outcome = co_await std::move(composing);
    answer["composed"] = ComposedState::of(outcome).value();
  }

  if (signing::may_sign(*search.config, session.user_id)) {
    auto loading = signature::load(search.cache, session.user_id, search.config->signature_keys);
    const signature::SignatureLibrary lib = co_await std::move(loading);
    answer["signature"] = signature_summary(lib);
  }
  co_return answer;
}

}  // namespace velk::emargement
