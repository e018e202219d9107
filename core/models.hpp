// The timetable records: one session of a student's week as the agenda page
// shows it, and the extra facts of one session from its detail answer.
//
// Both are cache values and API answers at once, so their JSON forms must stay
// readable across versions: every key is always written, in field order, and
// the keys a later field addition could leave out of an older cached value are
// the ones that default on reading.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace velk_core::models {

// Every member has an initialiser so that a value can be built with
// designated initialisers naming only the fields it sets.

struct AgendaEvent {
  std::string id{};        // event number of the detail request
  std::string title{};
  std::string subtitle{};
  std::string start{};     // "HH:MM:SS"
  std::string end{};       // "HH:MM:SS", or empty until a detail fills it
  std::string location{};
  std::vector<std::string> teachers{};
  std::string event_type{};
  std::string color{};     // bgcolor exactly as the page writes it
  std::string date{};      // "%Y%m%d"
  std::string moodle_url{};
  std::string ue_code{};
  std::vector<std::string> learners{};

  static constexpr std::string_view json_name = "AgendaEvent";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("id", &AgendaEvent::id),
                      field("title", &AgendaEvent::title),
                      field("subtitle", &AgendaEvent::subtitle),
                      field("start", &AgendaEvent::start),
                      field("end", &AgendaEvent::end),
                      field("location", &AgendaEvent::location),
                      field("teachers", &AgendaEvent::teachers).or_default(),
                      field("event_type", &AgendaEvent::event_type),
                      field("color", &AgendaEvent::color),
                      field("date", &AgendaEvent::date),
                      field("moodle_url", &AgendaEvent::moodle_url),
                      field("ue_code", &AgendaEvent::ue_code).or_default(),
                      field("learners", &AgendaEvent::learners).or_default()};
  }
  friend bool operator==(const AgendaEvent&, const AgendaEvent&) = default;
};

struct EventDetail {
  std::vector<std::string> teachers{};  // distinct, in page order
  std::string location{};
  std::string room_id{};                // decimal digits, or empty
  std::string description{};            // "08:00 - 09:30", "Debut: 08:00" or empty
  std::string start{};                  // "HH:MM:SS" or empty
  std::string end{};                    // "HH:MM:SS" or empty
  std::vector<std::string> learners{};  // in page order, duplicates kept

  static constexpr std::string_view json_name = "EventDetail";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("teachers", &EventDetail::teachers).or_default(),
                      field("location", &EventDetail::location),
                      field("room_id", &EventDetail::room_id).or_default(),
                      field("description", &EventDetail::description),
                      field("start", &EventDetail::start).or_default(),
                      field("end", &EventDetail::end).or_default(),
                      field("learners", &EventDetail::learners).or_default()};
  }
  friend bool operator==(const EventDetail&, const EventDetail&) = default;
};

}  // namespace velk_core::models
