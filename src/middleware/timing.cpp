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

boost::asio::awaitable<web::Response> server_timing(web::Request request, web::Next next) {
  const auto start = std::chrono::steady_clock::now();
  auto task = next(std::move(request));
  web::Response response = co_await std::move(task);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  response.set_header("server-timing", server_timing_value(elapsed.count()));
  co_return response;
}

web::Response from_cache(web::Response response, bool hit) {
  response.set_header("x-velk-cache", hit ? "hit" : "miss");
  return response;
}

}  // namespace velk::middleware::timing
