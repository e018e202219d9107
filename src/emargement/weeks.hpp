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
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"
#include "src/emargement/composed.hpp"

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

// The background fills the overview may start; never awaited.
struct WeeksServices {
  std::function<boost::asio::awaitable<std::vector<AgendaEvent>>(context::AppState, ::velk::session::UserSession)>
      year_events;
  std::function<boost::asio::awaitable<void>(context::AppState, ::velk::session::UserSession)> scan_year;
  std::function<boost::asio::awaitable<void>(context::AppState, ::velk::session::UserSession)> backfill_year;

  static WeeksServices of(const context::AppState& state);
};

// How long a started fill keeps the next poll from starting it again.
inline constexpr std::uint64_t kFillMarkSeconds = 60;

// The overview of a signed-in student ({"weeks", "sheet", "scanning",
// "undated"}, then "ue_gaps", "composed" and "signature" when they apply).
boost::asio::awaitable<velk_core::json::Object> weeks_overview(context::AppState state, WeeksServices services,
                                                   ::velk::session::UserSession session);

}  // namespace velk::emargement
