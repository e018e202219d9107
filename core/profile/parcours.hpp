// The enrolment-path tab of a student's intranet record: one enrolment per
// academic year, newest first, and which of them is under way today.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace velk_core::profile {

// Today in the machine's local time zone, "%d/%m/%Y". The one clock read of
// the pure library.
std::string current_date();

}  // namespace velk_core::profile

namespace velk_core::profile::parcours {

// One enrolment. Every key is required on reading.
struct Inscription {
  std::string formation;  // the page's programme name, shared by all its rows; may be empty
  std::uint16_t year = 0; // academic start year
  std::string level;      // trimmed, never empty
  std::string start;      // "dd/mm/yyyy" as the page writes it
  std::string end;

  static constexpr std::string_view json_name = "Inscription";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("formation", &Inscription::formation), field("year", &Inscription::year),
                      field("level", &Inscription::level), field("start", &Inscription::start),
                      field("end", &Inscription::end)};
  }
  friend bool operator==(const Inscription&, const Inscription&) = default;
};

struct ParcoursReading {
  std::optional<std::size_t> current;     // index into `inscriptions`
  std::vector<Inscription> inscriptions;  // newest year first, neighbouring duplicates collapsed

  friend bool operator==(const ParcoursReading&, const ParcoursReading&) = default;
};

// `parse_parcours_at` with today's date.
ParcoursReading parse_parcours(std::string_view html);

// `today` is written as `current_date` writes it.
ParcoursReading parse_parcours_at(std::string_view html, std::string_view today);

// The programme name carried by the page's enrolment-process fields, or "".
std::string formation_name(std::string_view html);

struct Ymd {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;

  friend auto operator<=>(const Ymd&, const Ymd&) = default;
};

// "d/m/y" with plain unsigned numbers (one leading '+' allowed); no calendar
// check, so "31/02/2024" reads. Fields after the third are ignored.
std::optional<Ymd> ymd(std::string_view date);

}  // namespace velk_core::profile::parcours
