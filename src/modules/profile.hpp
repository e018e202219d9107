// The student's own administrative record, read from the intranet's
// directory application: the record's object id (its GObjet) from the record
// entry page, then three tabs of the record (enrolment path, student record,
// calendar export), which fill a fresh `StudentProfile`. This is background
// work: every request first waits for the student's turn on the background
// lane, so the student's own pages go first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/emargement/header.hpp"
#include "core/profile.hpp"
#include "core/rfc3339.hpp"
#include "src/cache/cache.hpp"
#include "src/context/app_state.hpp"
#include "src/context/pass_priority.hpp"
#include "src/http/client.hpp"
#include "src/session/pass_session.hpp"
#include "src/session/session.hpp"

namespace velk::modules::profile {

using velk_core::profile::StudentProfile;

enum class RecordTab { Parcours, Dossier, ExportIcs };

struct TabAddress {
  std::string_view path;
  std::uint32_t onglet;      // IdOnglet
  std::string_view trailer;  // what follows the IdAnnDos value
};

TabAddress tab_address(RecordTab tab);

// The record's object id in a page: the first "GObjet=" followed by a UUID,
// either written in any letter case; the id as found.
std::optional<std::string> find_gobjet(std::string_view page);

// What one profile build needs besides the lane.
struct Reader {
  http::Client client;
  session::AuthSession auth;
  std::string pass_base;
};

// One GET with the student's cookies after the lane's turn; absent on a
// transport failure or a lost session (logged at INFO).
boost::asio::awaitable<std::optional<std::string>> get_text(Reader reader, std::string url,
                                                            context::pass_priority::BackgroundLane lane);

std::string tab_url(std::string_view pass_base, std::string_view user_id, std::string_view gobjet, RecordTab tab);

boost::asio::awaitable<std::optional<std::string>> fetch_tab(Reader reader, std::string user_id, std::string gobjet,
                                                             RecordTab tab, context::pass_priority::BackgroundLane lane);

// Opens the directory application's frames in the student's session; every
// answer and failure is ignored.
boost::asio::awaitable<void> prime_annuaire_frameset(Reader reader, context::pass_priority::BackgroundLane lane);

boost::asio::awaitable<std::optional<std::string>> fetch_gobjet(Reader reader, std::string user_id,
                                                                context::pass_priority::BackgroundLane lane);

// The profile from the three tabs; absent when the record id or one of the
// first two tabs cannot be read. `export_host` is the school domain the
// personal calendar address must be on; `prime` opens the directory frames
// first (the caller leaves it unset while the student's directory scan
// session is open). `now` gives the build time.
boost::asio::awaitable<std::optional<StudentProfile>> fetch_profile(Reader reader, std::string user_id,
                                                                    std::string login, std::string export_host,
                                                                    context::pass_priority::BackgroundLane lane, bool prime,
                                                                    std::function<std::string()> now = velk_core::rfc3339::utc_now);

// --- the profile build ------------------------------------------------------------
//
// Reading the record takes up to nine intranet pages, so no request ever
// waits for it: a detached build reads them one at a time on the student's
// background lane, stores the profile for a day and, on the way, remembers the
// calendar address found on the export tab. A cache lock keeps one build per
// student; a build that read nothing leaves a short failure mark so that the
// page's polls stop starting builds against a session that cannot be read.

inline constexpr std::uint64_t kProfileSeconds = 86400;
inline constexpr std::uint64_t kLockSeconds = 120;
// Long enough to outlast a visit's polls (20 × 1.5 s), short enough that a
// student who signs in again soon is read again.
inline constexpr std::uint64_t kFailedSeconds = 60;

std::string profile_key(std::string_view user_id);  // "profile:v5:{user_id}"
std::string lock_key(std::string_view user_id);     // "profilelock:{user_id}"
std::string failed_key(std::string_view user_id);   // "profile:failed:{user_id}"
// Set while a re-read the student asked for runs: the stored profile is
// kept meanwhile, but not answered as if it were the new one.
std::string rereading_key(std::string_view user_id);  // "profile:rereading:{user_id}"

// What the build takes from outside the record: the header of the student's
// attendance sheet when one is known (the sheet feature's lookup; unset, no
// header) and the clock that stamps the profile.
struct BuildServices {
  std::function<boost::asio::awaitable<std::optional<velk_core::emargement::header::SheetHeader>>(cache::Cache,
                                                                                                  std::string)>
      sheet_header;
  std::function<std::string()> now = &velk_core::rfc3339::utc_now;
};

// A build has been started (or one runs already).
struct Building {};
// The last build read nothing, a moment ago.
struct BuildFailed {};
// The stored profile, kept because the re-read asked for a moment ago read
// nothing.
struct RereadFailed {
  StudentProfile kept;
};
using ProfileOutcome = std::variant<StudentProfile, Building, BuildFailed, RereadFailed>;

// Built once at start; a copy shares every handle.
struct ProfileService {
  cache::Cache cache;
  // The shared client the record's pages are read through.
  http::Client http;
  // Whose turn it is on the intranet: the build waits for the student's own
  // pages.
  context::pass_priority::PassPriority priority;
  std::string pass_base;
  BuildServices services;

  static ProfileService of(const context::AppState& state, BuildServices services);

  // Building while a re-read runs; else the stored profile (with the news
  // that the last re-read failed, when it did); else the failure mark; else
  // a build started.
  boost::asio::awaitable<ProfileOutcome> stored_or_build(session::UserSession session) const;
  // Marks a re-read, drops the failure mark (asking again is the student's
  // way out of a failed read) and starts a build. The stored profile stays
  // until the build stores a new one.
  boost::asio::awaitable<void> rebuild(session::UserSession session) const;

  // The build itself: lock, record, remembered feed, sheet header, store,
  // unlock. Ends without effect when another build of the student holds the
  // lock. Never fails and never drops the student's server session.
  boost::asio::awaitable<void> run_build(session::UserSession session) const;
  // Starts `run_build` detached on `executor` with copies of everything it
  // needs; returns at once.
  void spawn_build(session::UserSession session, boost::asio::any_io_executor executor) const;
};

}  // namespace velk::modules::profile
