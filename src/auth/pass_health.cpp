#include "src/context/request_helpers.hpp"
#include "src/auth/pass_health.hpp"

#include <utility>

#include "src/support/log.hpp"

namespace velk::auth::pass_health {

namespace {

boost::asio::awaitable<web::Response> respond_owned(session::SessionStore store, std::string session_id,
                                                    PassFailure failure, bool local) {
  if (const auto* unreachable = std::get_if<PassFailure::Unreachable>(&failure.value())) {
    support::log::warn("pass_health", "VAZU unreachable: " + unreachable->text);
    co_return web::text(502, std::string(kUnreachableBody));
  }
  if (!session_id.empty()) {
    auto drop = store.del(session_id);
    co_await std::move(drop);
  }
  support::log::info("pass_health", "VAZU session lost — VELK session dropped, asking for a new login");
  web::Response res = web::text(401, std::string(kSessionLostBody));
  res.add_header("Set-Cookie", context::clear_session_cookie(local));
  co_return res;
}

}  // namespace

PassFailure PassFailure::from(context::models::ApiError error) {
  if (error.is_session_lost()) return PassFailure(SessionLost{});
  return PassFailure(Unreachable{error.display()});
}

boost::asio::awaitable<web::Response> respond(const session::SessionStore& store, const std::string& session_id,
                                              PassFailure failure, bool local) {
  return respond_owned(store, session_id, std::move(failure), local);
}

}  // namespace velk::auth::pass_health
