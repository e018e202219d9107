// The search for a student's official attendance sheet: the student's file
// among the files of the school's Moodle attendance course, downloaded with
// the student's own web-service token, its text extracted by a child process
// of the program, its header read and completed with the track's teaching
// units. The outcome is cached per student under "emarg:header:{user_id}".
//
// The token is a credential: it is added only to addresses on the Moodle
// host over https, never follows a redirect off that host, and no address
// carrying it reaches a log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/emargement/header.hpp"
#include "core/emargement/records.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/context/models.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"
#include "src/emargement/emargement_child.hpp"

namespace velk::context {
struct AppState;
}  // namespace velk::context

namespace velk::emargement {

using velk_core::emargement::CourseFile;
using velk_core::emargement::SheetLookup;
using velk_core::emargement::SheetProblem;
using velk_core::emargement::StudentSheet;
using velk_core::emargement::header::SheetHeader;
using ::velk::context::models::ApiError;
using UserSession = ::velk::session::UserSession;

inline constexpr std::string_view kHeaderPrefix = "emarg:header:";
inline constexpr std::string_view kFilesPrefix = "emarg:files:";
inline constexpr std::string_view kFilesLockPrefix = "lock:emarg:files:";

// A sheet is one page; anything larger, announced or received, is refused.
inline constexpr std::size_t kMaxSheetBytes = 8'388'608;
// One fetch of the course contents at a time across the installation; a
// lookup that finds the lock taken waits once, then fetches on its own.
inline constexpr std::uint64_t kFilesLockSeconds = 30;
inline constexpr std::chrono::milliseconds kFilesLockWait{300};
inline constexpr std::uint64_t kFilesTtlSeconds = 3'600;
// How long a lookup without a usable sheet is kept: an hour when the course
// says so, a minute when the failure may pass (a download that timed out or
// met a server error, a child that was killed).
inline constexpr std::uint64_t kMissTtlSeconds = 3'600;
inline constexpr std::uint64_t kTransientTtlSeconds = 60;

std::string header_key(std::string_view user_id);  // "emarg:header:{user_id}"

// What the search reads and asks: the cache, the shared client, the
// settings, and the event loop and test seams its download client is built
// on. Shared handles: a copy duplicates no setting and no secret.
struct LookupServices {
  cache::Cache cache;
  http::Client http;
  std::shared_ptr<const context::config::Config> config;
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<const http::ClientOptions> transport;

  static LookupServices of(const context::AppState& state);
};

struct StudentNames {
  std::string last;
  std::string full;
  friend bool operator==(const StudentNames&, const StudentNames&) = default;
};

// The lookup cached for the student; none when absent or unreadable (an
// unreadable value is logged and then overwritten by the next search).
boost::asio::awaitable<std::optional<SheetLookup>> cached_lookup(cache::Cache cache, std::string user_id);

// The cached lookup, else a search whose outcome is cached: a ready sheet
// for `EMARGEMENT_HEADER_TTL`, another outcome for an hour (a minute when
// its failure may pass). Errors are handed back and never cached.
boost::asio::awaitable<velk_core::Result<SheetLookup, ApiError>> student_sheet(LookupServices search, UserSession session);

// The search itself, without the outcome cache.
struct Resolution {
  SheetLookup lookup;
  bool transient = false;  // unreadable for a reason that may pass
};
boost::asio::awaitable<velk_core::Result<Resolution, ApiError>> resolve_sheet(LookupServices search, UserSession session);

// --- steps ------------------------------------------------------------------
// The steps borrow the Moodle token: it must outlive their awaiting.

// The last name from the display name, else from Moodle's site information.
boost::asio::awaitable<velk_core::Result<StudentNames, ApiError>> student_names(LookupServices search, UserSession session);
// Last and full name from the site information; none when the request, the
// JSON or the last name fails.
boost::asio::awaitable<std::optional<StudentNames>> site_names(http::Client client, std::string moodle_base,
                                                              const std::string& token);

// The attendance course's files, from the cache or fetched under the lock.
boost::asio::awaitable<velk_core::Result<std::vector<CourseFile>, ApiError>> course_files(LookupServices search,
                                                                                          const std::string& token);
boost::asio::awaitable<velk_core::Result<std::vector<CourseFile>, ApiError>> fetch_course_contents(
    http::Client client, std::string moodle_base, const std::string& token, std::int64_t course_id);
// The two web-service answers as these steps read them, from the body
// whatever its status: the names (none when the JSON or the last name
// fails), and the course's files (an error for text that is not JSON, and
// for JSON other than a list, with Moodle's "message" when it gives one).
std::optional<StudentNames> read_site_names(std::string_view body);
velk_core::Result<std::vector<CourseFile>, ApiError> read_course_contents(std::string_view body,
                                                                          std::int64_t course_id);

// The chosen file's header, or why it cannot be had.
struct SheetReading {
  std::variant<SheetHeader, SheetProblem> outcome;
  bool transient = false;
};
boost::asio::awaitable<SheetReading> read_sheet(LookupServices search, CourseFile file, const std::string& token);

// The file's bytes; none when refused, failed, empty or too large.
struct Download {
  std::optional<std::string> bytes;
  bool transient = false;
};
boost::asio::awaitable<Download> download(LookupServices search, std::string fileurl, const std::string& token);

// The sheet text from the extraction child, run on the blocking-work pool.
boost::asio::awaitable<ChildRun> extract(std::string pdf);

// Test seam: the command that extracts a sheet's text for every later
// lookup; empty (the program's case) starts the running executable in its
// child mode.
void set_extraction_command(std::vector<std::string> argv);

// An error as a log field, variant and data: `Http(Timeout: operation timed
// out)`, `ServiceError("no Moodle token")`, `SessionLost`. Any query part
// of an address in the data is cut off, so no token reaches a log.
std::string debug_form(const ApiError& error);

// --- addresses --------------------------------------------------------------

// Whether an address is on the Moodle of `moodle_base` over https (same host
// and port): the only addresses that may carry the token.
bool is_moodle_address(std::string_view moodle_base, std::string_view url);
// `fileurl` with "?token=" or "&token=" and the token.
std::string file_address(std::string_view fileurl, std::string_view token);
// The site-information and course-contents addresses.
std::string site_info_url(std::string_view moodle_base, std::string_view token);
std::string course_contents_url(std::string_view moodle_base, std::string_view token, std::int64_t course_id);

}  // namespace velk::emargement
