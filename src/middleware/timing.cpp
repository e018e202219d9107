#include "src/middleware/timing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>


namespace velk::middleware::timing {

namespace {
// Far past any handler's time (thousands of years); a larger value is
// written as this.
constexpr double kLargestTenths = 1e15;
}  // namespace

std::string server_timing_value(double milliseconds) {
  // Tenths of a millisecond in whole numbers: a floating-point conversion
  // on every answer cost more than the rest of this layer.
  const double tenths = milliseconds > 0 ? std::round(milliseconds * 10) : 0;
  const auto whole = static_cast<std::uint64_t>(std::min(tenths, kLargestTenths));
  std::array<char, 32> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), whole / 10);
  (void)ec;
  std::string out = "app;dur=";
  out.append(digits.data(), end);
  out += '.';
  out += static_cast<char>('0' + whole % 10);
  return out;
}

std::chrono::steady_clock::time_point ServerTiming::before(const web::Request&) const {
  return std::chrono::steady_clock::now();
}

void ServerTiming::after(std::chrono::steady_clock::time_point start, web::Response& response) const {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  response.set_header("server-timing", server_timing_value(elapsed.count()));
}

web::Response from_cache(web::Response response, bool hit) {
  response.set_header("x-velk-cache", hit ? "hit" : "miss");
  return response;
}

}  // namespace velk::middleware::timing
