// GET /api/grades: the signed-in student's grades report with the ECTS
// credits of its units, kept in the cache for a short while so that repeated
// visits of the grades page cost no intranet traffic.
//
// Every fresh read also compares the units that now carry an average with
// those of the previous read and announces each newly graded unit once by
// web push, and records the student's unit codes for the timetable. All of it
// runs inside the request: a fresh answer waits for any push it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/grades_models.hpp"
#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"
#include "src/context/models.hpp"
#include "src/modules/push.hpp"
#include "src/web/message.hpp"

namespace velk::routes::grades {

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
modules::push::Payload new_grade_payload(std::string_view code);

// The report read from the intranet, with the credits of every unit it
// names from the cheapest source that knows them.
boost::asio::awaitable<velk_core::Result<GradesReport, context::models::ApiError>> build_report(
    context::AppState state, velk::session::UserSession session);

// Announces the units graded since the previous read, each at most once
// while its mark lives. Never fails.
boost::asio::awaitable<void> detect_new_grades(context::AppState state, std::string user_id, GradesReport report);

// Keeps the unit codes of the report, duplicates included. Never fails.
boost::asio::awaitable<void> remember_user_ue_codes(context::AppState state, std::string user_id, GradesReport report);

boost::asio::awaitable<web::Response> api_grades(context::AppState state, web::Request request);

}  // namespace velk::routes::grades
