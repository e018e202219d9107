/*
 * Splits an instant into whole seconds and a nanosecond remainder, then writes the remainder with
 * the fewest digit groups that lose nothing.
 */
#include "core/rfc3339.hpp"

#include <cstdio>

#include <date/date.h>

namespace velk_core::rfc3339 {

std::string utc(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(at);
  // Floor, unlike truncation, keeps the remainder in 0..999,999,999 before 1970 too: -0.25 s
  // becomes second -1 plus 750,000,000 ns, written ".750".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ns);
  const long long fraction = (ns - seconds).count();
  std::string out = date::format("%FT%T", seconds);
  if (fraction != 0) {
    char digits[32];
    if (fraction % 1'000'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%03lld", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%06lld", fraction / 1'000);
    } else {
      std::snprintf(digits, sizeof digits, ".%09lld", fraction);
    }
    out += digits;
  }
  out += "+00:00";
  return out;
}

std::string utc_now() { return utc(std::chrono::system_clock::now()); }

}  // namespace velk_core::rfc3339
