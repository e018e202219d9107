// The record the cache tests store and read back.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"

namespace velk::cache_tests {

// A record with a JSON form of its own, as the cache's users have.
struct Room {
  std::string name;
  int floor = 0;
  static constexpr std::string_view json_name = "Room";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("name", &Room::name), field("floor", &Room::floor)};
  }
  bool operator==(const Room&) const = default;
};

}  // namespace velk::cache_tests
