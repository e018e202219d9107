// The student's grades report, read from the intranet's report viewer, and
// the ECTS credits of the teaching units it names. Credits come from the
// cheapest source that has them: the hub's units kept for the student, the
// shared credits cache, the school's fixed table, and last the course
// catalogue (a search for the unit's sheet, then the sheet). What the
// catalogue gives is kept for every student for 30 days.
//
// The grades route's report is kept in the cache for a short while, so that
// repeated visits of the grades page cost no intranet traffic. Every fresh
// read also compares the units that now carry an average with those of the
// previous read and announces each newly graded unit once by web push, and
// records the student's unit codes for the timetable; a fresh read waits
// for any push it sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/grades.hpp"
#include "core/grades_models.hpp"
#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/session/pass_session.hpp"
#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "src/http/client.hpp"
#include "src/context/models.hpp"
#include "src/modules/push.hpp"

namespace velk::modules::grades {

using velk_core::grades::EctsMap;

inline constexpr std::string_view kReportViewerPath = "/OpDotNet/Commun/Assistant/Reporting/MSReportViewer.aspx";
inline constexpr std::string_view kExportFormat = "HTML4.0";
inline constexpr std::string_view kEctsKeyPrefix = "ects:";
inline constexpr std::uint64_t kEctsTtlSeconds = 2592000;  // 30 days
inline constexpr double DEFAULT_ECTS = 3.0;

// The report request's form; the intranet reads it by name, so the order on
// the wire does not matter.
std::vector<std::pair<std::string, std::string>> report_form(std::string_view user_id);

// The catalogue search for one unit code in one catalogue (the code is
// percent-encoded).
std::string search_url(std::string_view pass_base, std::string_view code, std::uint32_t catalogue_id);

// The report as HTML: the report viewer is posted the report request, and
// the export address its page names is read in the HTML 4.0 format. One
// client and cookie jar of its own per call, seeded with the session's
// cookies; `transport` carries only the connection seams.
boost::asio::awaitable<velk_core::Result<std::string, context::models::ApiError>> fetch_grades(
    boost::asio::io_context& io, std::string pass_base, session::UserSession session,
    http::ClientOptions transport = {});

// The "ExportUrlBase" value of the report-viewer page's script, with its
// "\u0026" written back as "&"; none when the page names none.
std::optional<std::string> extract_export_url(std::string_view page);

// The credits of every code; never fails (a unit the catalogue cannot tell
// about gets `DEFAULT_ECTS`). `session_hub` is the hub's credits the
// session kept, read when the cache has no units for the student (a
// restored session on a fresh cache).
boost::asio::awaitable<EctsMap> resolve_ects_map(cache::Cache cache, http::Client client, std::string pass_base,
                                                 session::AuthSession auth, std::string user_id,
                                                 std::vector<std::string> codes,
                                                 std::map<std::string, double> session_hub = {});

// The credits cache, then the fixed table; no intranet request.
boost::asio::awaitable<std::optional<double>> cheap_ects(cache::Cache cache, std::string code);

// Opens the catalogue application for the student's cookies before the
// searches; the answer and any failure are ignored.
boost::asio::awaitable<void> init_fpc_session(http::Client client, session::AuthSession auth, std::string pass_base);

// One unit's credits, looked up in the cache, the table, then the catalogue.
boost::asio::awaitable<double> fetch_ects_for_ue(http::Client client, session::AuthSession auth, cache::Cache cache,
                                                 std::string pass_base, std::string code);

// The element id of the first "AfficheElement('…')" call whose 500-byte
// stretch names the code (letter case ignored).
std::optional<std::string> extract_element_id_from_search(std::string_view page, std::string_view code);

// The credits a unit sheet names: its labelled value (0 to 30), else the
// first number near "ects", "crédit" or "credit" (above 0, at most 30).
std::optional<double> parse_ects_from_fiche(std::string_view page);

// --- the grades route's report ---------------------------------------------

using velk_core::models::GradesReport;

inline constexpr std::uint64_t kSeenTtlSeconds = 34560000;       // 400 days
inline constexpr std::uint64_t kAnnouncedTtlSeconds = 3888000;   // 45 days
inline constexpr std::uint64_t kUeCodesTtlSeconds = 34560000;    // 400 days

// Per-student keys; none of them travels to the remote shared cache.
std::string report_key(std::string_view user_id);                            // "grades:report:{user_id}"
std::string seen_key(std::string_view user_id);                              // "grades:seen:{user_id}"
std::string announced_key(std::string_view user_id, std::string_view code);  // "grades:announced:{user_id}:{code}"
std::string ue_codes_key(std::string_view user_id);                          // "uecodes:{user_id}"

// The message of a newly graded unit.
push::Payload new_grade_payload(std::string_view code);

// What the report works with: the cache, the shared client the catalogue
// is read through, the configuration (the intranet's address, the report's
// lifetime, the push keys), the event loop and the connection seams the
// report's own clients are built with, and the push services' client.
// Built once at start; a copy shares every handle.
struct GradesServices {
  cache::Cache cache;
  http::Client http;
  std::shared_ptr<const context::config::Config> config;
  boost::asio::io_context* io = nullptr;
  std::shared_ptr<const http::ClientOptions> transport = std::make_shared<const http::ClientOptions>();
  // None without an event loop: no messages then.
  std::optional<http::Client> push;

  // Every handle but the push client, which the push module builds.
  static GradesServices of(const context::AppState& state);
};

// The credits of every code with the services' cache, shared client and
// intranet address.
boost::asio::awaitable<EctsMap> resolve_ects_map(const GradesServices& services, session::AuthSession auth,
                                                 std::string user_id, std::vector<std::string> codes,
                                                 std::map<std::string, double> session_hub = {});

// The report read from the intranet, with the credits of every unit it
// names from the cheapest source that knows them.
boost::asio::awaitable<velk_core::Result<GradesReport, context::models::ApiError>> build_report(
    GradesServices services, session::UserSession session);

// Announces the units graded since the previous read, each at most once
// while its mark lives. Never fails.
boost::asio::awaitable<void> detect_new_grades(GradesServices services, std::string user_id, GradesReport report);

// Keeps the unit codes of the report, duplicates included. Never fails.
boost::asio::awaitable<void> remember_user_ue_codes(cache::Cache cache, std::string user_id, GradesReport report);

// The student's report and whether it came from the cache. A fresh one has
// its new grades announced and its codes kept, and is stored unless it holds
// no unit at all. Fails with the intranet's error.
struct LoadedReport {
  GradesReport report;
  bool cached = false;
};
boost::asio::awaitable<velk_core::Result<LoadedReport, context::models::ApiError>> load_report(
    GradesServices services, session::UserSession session);

}  // namespace velk::modules::grades
