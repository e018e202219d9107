/*
 * Ends a session: reads its record, deletes the student's cache entries one by one, then deletes
 * the session.
 */
#include "src/auth/sign_out.hpp"

#include <utility>

namespace velk::auth {

boost::asio::awaitable<void> sign_out(const SignOut& services, std::string session_id) {
  // Read before anything is deleted, because the record's user id names the keys.
  auto load = services.sessions.get(session_id);
  const auto record = co_await std::move(load);
  if (record && services.student_keys) {
    std::vector<std::string> keys = services.student_keys(record->user_id);
    for (std::string& key : keys) {
      auto drop = services.cache.del(std::move(key));
      co_await std::move(drop);
    }
  }
  auto drop = services.sessions.del(std::move(session_id));
  co_await std::move(drop);
}

}  // namespace velk::auth
