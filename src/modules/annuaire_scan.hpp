// The school directory as the portal answers it: one of the two directories,
// whole or searched, kept whole in the cache.
//
// Reading a whole directory costs one intranet request per grid page, so each
// directory is kept whole in the cache for a week and answered from there. A
// missing directory is answered with its page 1 at once while a detached scan
// reads the rest and publishes what it has so far; an old copy is answered
// while a detached refresh reads it again. Claimed cache keys (`ScanSlot`)
// allow one scan per directory and one directory read per student at a time,
// since the intranet keeps one result grid per intranet session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/context/app_state.hpp"
#include "src/context/pass_priority.hpp"
#include "src/http/client.hpp"
#include "src/modules/annuaire.hpp"
#include "src/session/session.hpp"

namespace velk::modules::annuaire {

inline constexpr std::uint64_t kSlotSeconds = 900;
inline constexpr std::uint64_t kDirectorySeconds = 604800;
inline constexpr std::uint64_t kProgressSeconds = 900;
inline constexpr std::uint64_t kFreshAfterCompleteSeconds = 21600;
inline constexpr std::uint64_t kFreshOtherwiseSeconds = 3600;

// Cache keys of the directory.
std::string directory_key(std::string_view dir);       // "annuaire:{dir}"
std::string first_scan_key(std::string_view dir);      // "annuaire:{dir}:p1"
std::string page_count_key(std::string_view dir);      // "annuaire_pages:{dir}"
std::string fresh_key(std::string_view dir);           // "annuaire_fresh:{dir}"
std::string refresh_key(std::string_view dir);         // "annuaire_refresh:{dir}"
std::string directory_slot_key(std::string_view dir);  // "annuaire_lock:{dir}"
std::string user_slot_key(std::string_view user_id);   // "annuaire_scan_session:{user_id}"

// What the directory feature works with: the cache that keeps the
// directories and the slots, the shared client and the intranet's origin,
// and whose turn it is on the intranet (scans wait for the student's own
// pages). Built once at start; a copy shares every handle.
struct DirectoryServices {
  cache::Cache cache;
  http::Client http;
  std::string pass_base;
  context::pass_priority::PassPriority priority;

  static DirectoryServices of(const context::AppState& state);
};

// The student's way into the directory: the services' client and intranet
// origin with the session's cookies.
Reader reader_for(const DirectoryServices& services, const session::UserSession& session);

// What a directory request is answered with.
struct Listing {
  std::optional<std::uint64_t> total_pages;  // only while a first scan runs
  std::vector<AnnuaireEntry> entries;
  std::string group_id;
  std::string mode;  // "directory", "search" or "busy"
  std::optional<std::string> notice;
  bool complete = false;
  bool refreshing = false;
};

// A cache key this process has claimed. Dropping it releases the key by a
// detached deletion on the executor it was taken on, not awaited; a key whose
// holder vanished frees itself when it expires.
class ScanSlot {
 public:
  // A slot when the key was absent and is now held; none when it is held
  // already or the cache failed.
  static boost::asio::awaitable<std::optional<ScanSlot>> take(cache::Cache cache, std::string key,
                                                              std::uint64_t seconds);

  ScanSlot(ScanSlot&& other) noexcept;
  ScanSlot& operator=(ScanSlot&& other) noexcept;
  ScanSlot(const ScanSlot&) = delete;
  ScanSlot& operator=(const ScanSlot&) = delete;
  ~ScanSlot();

  const std::string& key() const { return key_; }

 private:
  ScanSlot(cache::Cache cache, std::string key, boost::asio::any_io_executor executor)
      : cache_(std::move(cache)), key_(std::move(key)), executor_(std::move(executor)) {}
  void release() noexcept;

  cache::Cache cache_;
  std::string key_;
  boost::asio::any_io_executor executor_;  // empty once moved from
};

// Whether the student has a directory read under way (the profile build
// keeps off the directory's pages meanwhile).
boost::asio::awaitable<bool> session_scan_running(cache::Cache cache, std::string user_id);

// Stores a finished scan: the whole directory unless it is empty, or
// incomplete with a copy already there; then the freshness mark.
boost::asio::awaitable<void> publish(cache::Cache cache, std::string dir, ScanOutcome outcome);

// Starts a detached refresh when the copy's freshness mark is gone and both
// slots can be claimed; true when it started one.
boost::asio::awaitable<bool> refresh_if_stale(DirectoryServices services, session::UserSession session, std::string dir);

// Starts the detached first scan of a directory from its page 1; the slots
// are released when it ends.
void spawn_scan(const DirectoryServices& services, const session::UserSession& session, std::string dir,
                DirectoryPage1 page1, std::vector<ScanSlot> slots, boost::asio::any_io_executor executor);

// `dir` for the student: the cached copy (searched for `term` when it is not
// empty), the first scan's progress, "busy" while the student's grid is in
// use, the intranet's own search, or page 1 of a cold directory with its
// scan started. Fails with the intranet's error when that search or that
// page 1 cannot be read.
boost::asio::awaitable<Outcome<Listing>> list_directory(DirectoryServices services, session::UserSession session,
                                                        std::string dir, std::string term);

}  // namespace velk::modules::annuaire
