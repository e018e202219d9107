// The attendance page's overview: the weeks of the school year with
// timetable events, the outcome of the sheet search, the composed header's
// state when no official sheet is usable, the titles still without a unit
// code, the signature summary, and whether the year is still being read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/header.hpp"
#include "core/emargement/pairing.hpp"
#include "core/emargement/week.hpp"
#include "core/json.hpp"
#include "core/models.hpp"
#include "src/emargement/composed.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/year.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}  // namespace velk::context

namespace velk::emargement {

using velk_core::emargement::header::SheetUe;
using velk_core::emargement::pairing::TitlePairing;
using velk_core::emargement::week::WeekSpan;
using velk_core::models::AgendaEvent;

struct Week {
  std::uint32_t week = 0;
  std::string monday;
  std::string friday;
  std::string key;
  std::uint64_t slots = 0;
  std::string total;
  bool partial = false;

  velk_core::json::Object value() const;
};

struct ComposedState {
  struct Ready {
    std::string campus;
    std::string taf;
    std::string formation;
    bool ue_shared = false;
    bool ue_empty = false;
  };
  struct Refused {
    std::vector<std::string> missing;
  };
  struct NoProfile {};
  std::variant<Ready, Refused, NoProfile> state;

  static ComposedState of(const composed::Composed& composed);
  velk_core::json::Object value() const;
};

// Copies of the events whose date falls in the span's week.
std::vector<AgendaEvent> week_of(const std::vector<AgendaEvent>& events, const WeekSpan& span);

// One entry per week with at least one event, ascending by key.
std::vector<Week> weeks_of(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& units,
                           const std::vector<TitlePairing>& pairings);

// A background fill of the student's cached year. The task it gives owns
// everything it needs: it is started detached, never awaited.
using YearFill = std::function<boost::asio::awaitable<void>(::velk::session::UserSession)>;

// What the overview reads and may start.
struct WeeksServices {
  std::function<boost::asio::awaitable<std::vector<AgendaEvent>>(::velk::session::UserSession)> year_events;
  // An unset fill is never started.
  YearFill scan_year;
  YearFill backfill_year;
  // The sheet search; its cache also keeps the fills' marks, the pairing
  // answers and the gestures, its settings the signers and their keys.
  LookupServices search;

  // The cached year and the fills are the schedule's, handed in by the
  // composition root.
  static WeeksServices of(const context::AppState& state, YearServices year, YearFill scan_year,
                          YearFill backfill_year);
};

// How long a started fill keeps the next poll from starting it again.
inline constexpr std::uint64_t kFillMarkSeconds = 60;

// The overview of a signed-in student ({"weeks", "sheet", "scanning",
// "undated"}, then "ue_gaps", "composed" and "signature" when they apply).
boost::asio::awaitable<velk_core::json::Object> weeks_overview(WeeksServices services,
                                                               ::velk::session::UserSession session);

}  // namespace velk::emargement
