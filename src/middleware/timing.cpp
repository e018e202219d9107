#include "src/middleware/timing.hpp"

#include <array>
#include <charconv>
#include <chrono>


namespace velk::middleware::timing {

std::string server_timing_value(double milliseconds) {
  std::array<char, 64> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), milliseconds,
                                 std::chars_format::fixed, 1);
  std::string out = "app;dur=";
  if (ec == std::errc()) out.append(digits.data(), end);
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
