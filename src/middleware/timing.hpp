// The handler's duration, sent to the browser's developer tools in the
// "server-timing" header, and the cache mark of cached API answers.
#pragma once

#include <chrono>
#include <string>

#include "src/web/message.hpp"

namespace velk::middleware::timing {

// "app;dur=" and the milliseconds with exactly one decimal: 12.34 gives
// "app;dur=12.3", 7 gives "app;dur=7.0".
std::string server_timing_value(double milliseconds);

// Measures the inner layers and the handler up to the answer's head (a
// streamed body is not counted) and sets "server-timing", replacing any
// value the handler set. The form the stack runs without a frame of its own
// (see middleware/around).
struct ServerTiming {
  std::chrono::steady_clock::time_point before(const web::Request& request) const;
  void after(std::chrono::steady_clock::time_point start, web::Response& response) const;
};

// Sets "x-velk-cache" to "hit" or "miss", replacing any earlier mark.
web::Response from_cache(web::Response response, bool hit);

}  // namespace velk::middleware::timing
