/*
 * Turns the profile service's outcomes into answers the profile page can poll on. Reading gives
 * the profile, a failure or "building"; refreshing asks for a rebuild and gives "building" at
 * once, so the client learns the result from a later read.
 */
#include "src/routes/profile.hpp"

#include <string>
#include <utility>

#include "core/json.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::profile {

namespace asio = boost::asio;
namespace profiles_module = modules::profile;
using ::velk::session::UserSession;

namespace {

constexpr std::string_view kBuilding = R"({"status":"building"})";
constexpr std::string_view kUnavailable = "Impossible de lire le profil pour le moment.";
// On the kept profile, when the re-read asked for read nothing.
constexpr std::string_view kRereadHeader = "x-velk-reread";

}  // namespace

asio::awaitable<web::Response> api_profile(const profiles_module::ProfileService& profiles, UserSession session,
                                           web::Request /*request*/) {
  auto asking = profiles.stored_or_build(std::move(session));
  profiles_module::ProfileOutcome outcome = co_await std::move(asking);
  if (auto* stored = std::get_if<velk_core::profile::StudentProfile>(&outcome)) co_return web::json_answer(200, *stored);
  // A failed re-read still has the earlier profile to show, so it stays a 200 with the same kind
  // of body. The header alone tells the client that the data was not renewed.
  if (auto* kept = std::get_if<profiles_module::RereadFailed>(&outcome)) {
    auto answer = web::json_answer(200, kept->kept);
    answer.set_header(std::string(kRereadHeader), "failed");
    co_return answer;
  }
  if (std::holds_alternative<profiles_module::BuildFailed>(outcome)) co_return web::text(502, std::string(kUnavailable));
  // What remains once the three outcomes above are ruled out is a build under way; a new
  // alternative in the variant would land here too.
  co_return web::json_text(202, std::string(kBuilding));
}

asio::awaitable<web::Response> api_profile_refresh(const profiles_module::ProfileService& profiles,
                                                   UserSession session, web::Request /*request*/) {
  // The rebuild's result is not looked at: the answer is the same 202 whatever it gives.
  auto rebuilding = profiles.rebuild(std::move(session));
  co_await std::move(rebuilding);
  co_return web::json_text(202, std::string(kBuilding));
}

}  // namespace velk::routes::profile
