#include "src/auth/session.hpp"

#include <algorithm>
#include <chrono>

namespace velk::auth::session {

std::uint64_t unix_now() {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

namespace {

// Seconds since creation; 0 for a record without a creation time or one
// created later than now.
std::uint64_t elapsed_since(std::uint64_t created_at, std::uint64_t now) {
  return created_at >= 1 && created_at <= now ? now - created_at : 0;
}

}  // namespace

std::uint64_t Lifetime::remaining(const UserSession& session, std::uint64_t now) const {
  std::uint64_t elapsed = elapsed_since(session.created_at, now);
  if (elapsed >= max_age) return 0;
  return std::min(max_age - elapsed, ttl);
}

}  // namespace velk::auth::session
