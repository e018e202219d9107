/*
 * Puts a thin policy around API calls: the middleware lets other paths straight through and hands
 * the rest to a coroutine, which awaits the user lookup, runs the inner handler and completes the
 * answer's headers. One read-only Policy is shared by all requests.
 */
#include "src/middleware/api_policy.hpp"

namespace velk::middleware {

namespace {

namespace asio = boost::asio;

struct Policy {
  context::pass_priority::PassPriority lanes;
  context::SessionFieldLookup user_id;
};

// The shared pointer is taken by value so that the policy lives as long as the coroutine;
// `request` is only referenced and must outlive it.
asio::awaitable<web::Response> apply(std::shared_ptr<const Policy> policy, web::Request& request, web::Next next) {
  auto lookup = policy->user_id(request);
  std::optional<std::string> user = co_await std::move(lookup);
  std::optional<context::pass_priority::ForegroundGuard> foreground;
  if (user) foreground.emplace(policy->lanes.foreground(*user));
  auto task = next(request);
  web::Response response = co_await std::move(task);
  // Ends the mark as soon as the answer is there. Without a user it is empty and this does
  // nothing; if the handler throws, the destructor releases it.
  foreground.reset();
  if (!response.has_header("cache-control")) response.add_header("cache-control", "private, no-store");
  co_return response;
}

}  // namespace

bool is_api_call(std::string_view path) {
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  return path.starts_with("/api/");
}

web::Middleware api_response_policy(context::pass_priority::PassPriority lanes, context::SessionFieldLookup user_id) {
  auto policy = std::make_shared<const Policy>(Policy{std::move(lanes), std::move(user_id)});
  return [policy](web::Request& request, web::Next&& next) {
    // Other paths go on as they are: no task of this layer's own.
    if (!is_api_call(request.path)) return next(request);
    return apply(policy, request, std::move(next));
  };
}

}  // namespace velk::middleware
