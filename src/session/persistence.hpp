// The desktop program's sealed copy of the current session: at most one
// "session-<id>.sealed" file in the data directory, rewritten whenever the
// store writes the session, deleted when it is ended, read back at launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/session/session.hpp"
#include "src/session/local_session.hpp"
#include "src/support/blocking.hpp"

namespace velk::session {

// Ids that may name a file: 1 to 64 of A-Z, a-z, 0-9 and '-'.
bool is_persistable_id(std::string_view id);

// Forgotten ids remembered so that a late rewrite cannot bring them back;
// only the most recent ones matter (the race lasts one request).
inline constexpr std::size_t kMaxTombstones = 4096;

class Persistence {
 public:
  Persistence(std::filesystem::path dir, std::shared_ptr<const local_session::KeyProvider> key);

  const std::filesystem::path& dir() const { return dir_; }
  const std::shared_ptr<const local_session::KeyProvider>& key() const { return key_; }

  // (id, path) of every sealed file with a valid id, in directory order.
  std::vector<std::pair<std::string, std::filesystem::path>> sealed_files() const;

  // Seals the session as the only sealed file, deleting every other one. A
  // new session (sign-in, pairing, restore): clears a forgotten mark.
  void save(std::string_view id, const UserSession& session);
  // The same for a rewrite of a live session (update, slide), which does
  // nothing once the id has been forgotten: a logout racing a ping must not
  // leave a file behind.
  void save_existing(std::string_view id, const UserSession& session);
  // Deletes the id's sealed file and marks the id as forgotten.
  void forget(std::string_view id);
  // Deletes the temporary files that a write interrupted by the end of an
  // earlier run left behind; anything but a regular file under such a name
  // is reported and left alone. Run once, at launch.
  void remove_stale_temporaries() const;

  // The session the restore at launch puts back, and its id.
  struct Restored {
    std::string id;
    UserSession session;
  };
  // The file work of the restore at launch: clears stale temporaries, then
  // opens each sealed file with the sealing key and, when that key does not
  // open it, with the program's other keys. The live session written last
  // comes back (each save stamps its file with a time of last change in
  // nanoseconds, later than any before it); one sealed under another key is
  // sealed again under the sealing key at once, after which the other keys
  // are retired. A file that can be no session, or whose session has
  // expired, is deleted; one that no key at hand opens is kept until its
  // session has surely expired (its last write older than the maximum age),
  // so that the key that sealed it can still open it at a later launch; one
  // that cannot be read (an I/O or permission error) is kept. Each file
  // passed over gets one log line saying what was done with it. Without a
  // key nothing is read and every file is kept; without a sealed file the
  // key is not asked for (the other keys are retired all the same).
  std::optional<Restored> take_back(const Lifetime& lifetime, std::uint64_t now) const;

  // Where the store queues this persistence's file work: off the event
  // loop, one step at a time, in the order the store asked for them.
  const support::blocking::Queue& queue() const { return queue_; }

 private:
  std::filesystem::path file_for(std::string_view id) const;
  bool save_locked(std::string_view id, const UserSession& session) const;  // under lock_
  bool is_forgotten(std::string_view id) const;                       // under lock_

  std::filesystem::path dir_;
  std::shared_ptr<const local_session::KeyProvider> key_;
  // Listing, deleting and sealing run as one step, so overlapping saves never
  // share a temporary file and a forget cannot fall between them.
  mutable std::mutex lock_;
  support::blocking::Queue queue_ = support::blocking::new_queue();
  std::unordered_set<std::string> forgotten_;
  std::deque<std::string> forgotten_order_;
  // The stamp of the last file written or found, in nanoseconds since the
  // epoch (under lock_).
  mutable std::int64_t last_stamp_ = 0;
};

}  // namespace velk::session
