// The shape of the student profile's records, as far as the composed sheet
// header and the campus readers take it: a reading per field, perhaps
// disputed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::testing::profile_shape {

struct FieldReading {
  std::string value;
};
struct Conflict {
  std::vector<std::string> values;
};
struct ProfileField {
  std::optional<Conflict> conflict;
  std::optional<FieldReading> reading;
};
struct Profile {
  ProfileField year, taf_a2, taf_a3, campus;
};

inline ProfileField read(std::string v) { return {std::nullopt, FieldReading{std::move(v)}}; }

}  // namespace velk::testing::profile_shape
