/*
 * Turns a failed intranet call into the answer a route gives. `from` sorts the error into one of
 * two cases, and `respond` logs the case and picks the status, deleting the session record only
 * when the intranet has lost the student.
 */
#include "src/auth/pass_health.hpp"

#include <utility>

#include "src/support/log.hpp"

namespace velk::auth::pass_health {

namespace {

constexpr std::string_view kLog = "velk::auth::pass_health";

boost::asio::awaitable<PassAnswer> respond_owned(session::SessionStore store, std::string session_id,
                                                 PassFailure failure) {
  if (const auto* unreachable = std::get_if<PassFailure::Unreachable>(&failure.value())) {
    support::log::warn(kLog, "VAZU unreachable: " + unreachable->text);
    co_return PassAnswer{502, kUnreachableBody, false};
  }
  if (!session_id.empty()) {
    auto drop = store.del(session_id);
    co_await std::move(drop);
  }
  support::log::info(kLog, "VAZU session lost — VELK session dropped, asking for a new login");
  co_return PassAnswer{401, kSessionLostBody, true};
}

}  // namespace

PassFailure PassFailure::from(context::models::ApiError error) {
  if (error.is_session_lost()) return PassFailure(SessionLost{});
  return PassFailure(Unreachable{error.display()});
}

// This is a plain function, not a coroutine: the references are copied into the parameters of
// `respond_owned` during the call, before the caller's objects can go away.
boost::asio::awaitable<PassAnswer> respond(const session::SessionStore& store, const std::string& session_id,
                                           PassFailure failure) {
  return respond_owned(store, session_id, std::move(failure));
}

}  // namespace velk::auth::pass_health
