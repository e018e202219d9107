/*
 * Wraps calls under "/api/" in a coroutine that opens the user's foreground mark, runs the rest of
 * the stack, drops the mark and settles the cache header; other paths go straight through.
 */
#include "src/api_policy.hpp"

namespace velk {

namespace {

namespace asio = boost::asio;

asio::awaitable<web::Response> apply(std::shared_ptr<const ForegroundMark> mark, web::Request request,
                                     web::Next next) {
  if (!is_api_call(request.path)) {
    auto task = next(std::move(request));
    co_return co_await std::move(task);
  }
  auto opening = (*mark)(request.headers);
  std::shared_ptr<void> foreground = co_await std::move(opening);
  auto task = next(std::move(request));
  web::Response response = co_await std::move(task);
  foreground.reset();
  if (!response.has_header("cache-control")) response.add_header("cache-control", "private, no-store");
  co_return response;
}

}  // namespace

bool is_api_call(std::string_view path) {
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  return path.starts_with("/api/");
}

web::Middleware api_response_policy(ForegroundMark mark) {
  // Each request's coroutine takes its own handle to this one copy, so the callback stays alive
  // while a call is suspended.
  auto shared = std::make_shared<const ForegroundMark>(std::move(mark));
  return [shared](web::Request request, web::Next next) { return apply(shared, std::move(request), std::move(next)); };
}

}  // namespace velk
