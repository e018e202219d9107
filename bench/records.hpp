// The records the JSON and cache benchmarks read and store: a small cached
// record, and a group's week of timetable events.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/models.hpp"

namespace velk::bench {

// A small cached record, as the Redis benchmarks store it.
struct Entry {
  std::string name;
  int floor = 0;
  std::vector<std::string> tags;
  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("name", &Entry::name), field("floor", &Entry::floor), field("tags", &Entry::tags)};
  }
};

inline Entry sample_entry() { return Entry{"Amphi B", 2, {"projecteur", "accessible", "120 places"}}; }

// Five days of eight events, each with `learners` students named.
inline std::vector<velk_core::models::AgendaEvent> week_of_events(int learners) {
  std::vector<velk_core::models::AgendaEvent> week;
  for (int day = 0; day < 5; ++day) {
    for (int slot = 0; slot < 8; ++slot) {
      velk_core::models::AgendaEvent ev;
      ev.id = std::to_string(40000 + day * 8 + slot);
      ev.title = "Mécanique des fluides " + std::to_string(slot);
      ev.subtitle = "TD groupe B" + std::to_string(slot % 3);
      ev.start = std::to_string(8 + slot) + ":00:00";
      ev.end = std::to_string(9 + slot) + ":30:00";
      ev.location = "Amphi " + std::to_string(slot);
      ev.teachers = {"Dupont Marie", "Martin Paul"};
      ev.event_type = "TD";
      ev.color = "#FFCC99";
      ev.date = "2024091" + std::to_string(6 + day);
      ev.ue_code = "UE" + std::to_string(slot);
      for (int l = 0; l < learners; ++l) ev.learners.push_back("Étudiant " + std::to_string(l));
      week.push_back(std::move(ev));
    }
  }
  return week;
}

}  // namespace velk::bench
