// Instants written as RFC 3339 text in UTC, the form stored profiles carry
// ("2024-03-15T08:00:00.120+00:00") and the pages read back.
#pragma once

#include <chrono>
#include <string>

namespace velk_core::rfc3339 {

// The offset "+00:00" and as many fractional digits (none, 3, 6 or 9) as
// the instant needs.
std::string utc(std::chrono::system_clock::time_point at);
std::string utc_now();

}  // namespace velk_core::rfc3339
