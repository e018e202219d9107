/*
 * Connects the grades sync to HTTP: one route stores what is posted to it, the other returns the
 * stored report for the token in the request headers. Outcomes of the sync become status codes
 * here.
 */
#include "src/routes/sync.hpp"

#include <utility>

#include "src/modules/sync.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::sync {

namespace asio = boost::asio;
namespace grades_sync = modules::sync;

namespace {

// Lets scripts on pages of any origin read the answer. It wraps the finished response, so refusals
// carry the header as well as successes.
web::Response with_cors(web::Response response) {
  response.set_header("access-control-allow-origin", "*");
  return response;
}

web::Response ingest_answer(grades_sync::IngestOutcome outcome) {
  switch (outcome) {
    case grades_sync::IngestOutcome::Stored:
      return web::status_only(204);
    case grades_sync::IngestOutcome::BadJson:
      return web::text(400, "bad json");
    case grades_sync::IngestOutcome::UnknownToken:
      return web::text(403, "unknown token");
    case grades_sync::IngestOutcome::Unparsable:
      // Shares the bare 500 after the switch, which sends no explanation.
      break;
  }
  return web::status_only(500);
}

}  // namespace

asio::awaitable<web::Response> api_sync_ingest(const cache::Cache& cache, web::Request request) {
  auto ingesting = grades_sync::ingest(cache, std::move(request.body));
  const auto outcome = co_await std::move(ingesting);
  co_return with_cors(ingest_answer(outcome));
}

asio::awaitable<web::Response> api_sync_grades(const cache::Cache& cache, web::Request request) {
  const auto token = grades_sync::read_sync_token(request.headers);
  if (!token) co_return web::status_only(401);
  auto read = grades_sync::grades(cache, *token);
  const auto report = co_await std::move(read);
  // A token without a report is a normal state, so it gets an empty success, unlike the 401 for no
  // token.
  if (!report) co_return web::status_only(204);
  co_return web::json_answer(200, *report);
}

}  // namespace velk::routes::sync
