// One start of the program as far as its session goes: the session store
// over the sealed files in `dir` with the given key provider, the restore
// the start runs, then what the test does with the store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "src/cache/cache.hpp"
#include "src/session/session.hpp"
#include "src/support/blocking.hpp"
#include "tests/fakes/run.hpp"

namespace velk::testing {

inline session::UserSession signed_in_student() {
  session::UserSession s;
  s.auth = session::AuthSession(session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  s.user_id = "42";
  s.created_at = session::unix_now();
  return s;
}

class SessionStart {
 public:
  SessionStart(std::shared_ptr<const session::local_session::KeyProvider> key, const std::filesystem::path& dir)
      : store_(session::open_persistent(session::SessionStore(cache::Cache::in_memory(), session::Lifetime{}), dir,
                                        std::move(key), io_)) {
    fakes::run(io_, store_.restored());
  }
  // The sealed copy is written on the blocking-work pool: its tasks let go
  // of the loop before the loop goes.
  ~SessionStart() { support::blocking::drain(); }
  SessionStart(const SessionStart&) = delete;
  SessionStart& operator=(const SessionStart&) = delete;

  std::optional<session::UserSession> session(const std::string& id) { return fakes::run(io_, store_.get(id)); }
  // The signed-in user of that session, "(none)" without one.
  std::string user(const std::string& id) {
    auto found = session(id);
    return found ? found->user_id : "(none)";
  }
  void sign_in(const std::string& id) { fakes::run(io_, store_.set(id, signed_in_student())); }

 private:
  boost::asio::io_context io_;
  session::SessionStore store_;
};

}  // namespace velk::testing
