// Signing out: the session goes, and with it what the server keeps for its
// student alone (the grades report), so that the next one signed in on the
// machine never sees it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/session/session.hpp"

namespace velk::auth {

// The cache keys kept for one student alone. The modules above this floor
// own them, so the wiring names them.
using StudentKeys = std::function<std::vector<std::string>(std::string_view user_id)>;

struct SignOut {
  session::SessionStore sessions;
  cache::Cache cache;
  StudentKeys student_keys;
};

// Drops the student's own keys when the record of `session_id` can be read,
// then the session itself, readable or not.
boost::asio::awaitable<void> sign_out(const SignOut& services, std::string session_id);

}  // namespace velk::auth
