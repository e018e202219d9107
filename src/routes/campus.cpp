/*
 * Reads the student's home campus from the cached votes and answers it as a one-field JSON object.
 */
#include "src/routes/campus.hpp"

#include <optional>
#include <string>

#include "core/json.hpp"
#include "src/context/telemetry.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::campus {

namespace asio = boost::asio;

asio::awaitable<web::Response> api_user_campus(const cache::Cache& cache, session::UserSession student,
                                               web::Request /*request*/) {
  auto vote = context::telemetry::home_campus(cache, student.user_id);
  std::optional<std::string> campus = co_await std::move(vote);
  velk_core::json::Object answer = velk_core::json::Object::object();
  // Without a campus the field is still sent, as null, so the page can rely on the key: {"campus":
  // "lanmor"} or {"campus": null}.
  answer["campus"] = campus ? velk_core::json::Object(*campus) : velk_core::json::Object(nullptr);
  co_return web::json_answer(200, answer);
}

}  // namespace velk::routes::campus
