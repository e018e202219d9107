/*
 * Guards requests in two stages: a check of where the request comes from, for a few fixed paths,
 * then a comparison of tokens for writes that are not exempt. Only the second stage needs the
 * session, so only it waits on the lookup. The other half hands out the tokens that are compared:
 * page_token finds the session and token_for returns its token, making one if needed.
 */
#include "src/middleware/csrf.hpp"

#include "core/csrf.hpp"
#include "src/middleware/csp.hpp"
#include "src/support/log.hpp"
#include "src/context/request_helpers.hpp"
#include "src/support/random_id.hpp"

namespace velk::middleware::csrf {

namespace {

constexpr std::string_view kLog = "velk::middleware::csrf";

namespace asio = boost::asio;

// A missing or unreadable header is not held against the request, nor are values such as
// "same-origin" and "none".
bool browser_says_foreign(const web::Headers& headers) {
  auto site = context::readable_header(headers, "sec-fetch-site");
  return site && (*site == "same-site" || *site == "cross-site");
}

// The body runs only once awaited, and the view is not copied until then, so the text must live
// on. The guard passes constants of static lifetime.
asio::awaitable<web::Response> refused(std::string_view message) { co_return refuse(message); }

// A write that is neither safe nor exempt: the token it presents against
// the session's.
asio::awaitable<web::Response> check(std::shared_ptr<const context::SessionFieldLookup> session_token, web::Request& request,
                                     web::Next next) {
  auto lookup = (*session_token)(request);
  std::optional<std::string> stored = co_await std::move(lookup);
  auto presented = context::readable_header(request.headers, "x-csrf-token");
  const auto decision = velk_core::csrf::decide(request.method, request.path, stored, presented);
  if (decision == velk_core::csrf::Decision::Refused) {
    support::log::warn(kLog, "write refused: no proof it came from a VELK page",
              {{"method", request.method}, {"path", request.path}, {"presented", presented ? "true" : "false"}});
    co_return refuse(kTokenMessage);
  }
  auto task = next(request);
  co_return co_await std::move(task);
}

}  // namespace

asio::awaitable<std::string> token_for(session::SessionStore store, std::string session_id,
                                       session::UserSession session) {
  // A session that already has a token costs no store access here.
  if (!session.csrf_token.empty()) co_return session.csrf_token;
  std::string token = support::random_id::random_uuid_base64();
  session.csrf_token = token;
  auto writing = store.update(session_id, std::move(session));
  co_await std::move(writing);
  // Reads back what the store now holds instead of trusting the local value, since another page
  // may have written in between. Without a usable record the local token is returned.
  auto reading = store.get(std::move(session_id));
  auto stored = co_await std::move(reading);
  if (stored && !stored->csrf_token.empty()) co_return stored->csrf_token;
  co_return token;
}

asio::awaitable<std::string> page_token(session::SessionStore store, web::Headers headers) {
  auto id = context::get_session_id(headers);
  if (!id) co_return std::string();
  // The id is copied here because it is moved into token_for further down.
  auto reading = store.get(*id);
  auto session = co_await std::move(reading);
  if (!session) co_return std::string();
  auto making = token_for(std::move(store), std::move(*id), std::move(*session));
  co_return co_await std::move(making);
}

std::optional<std::string_view> foreign_by_provenance(std::string_view path, const web::Headers& headers) {
  if (path == "/auth/logout" || path == "/auth/handoff" || path == "/api/pair/poll") {
    if (browser_says_foreign(headers)) return kProvenanceMessage;
    return std::nullopt;
  }
  // This path is judged by comparing "origin" with "host", not by "sec-fetch-site".
  if (path == "/auth/login-stream" &&
      velk_core::csrf::origin_is_foreign(context::readable_header(headers, "origin"), context::readable_header(headers, "host"))) {
    return kProvenanceMessage;
  }
  return std::nullopt;
}

web::Response refuse(std::string_view message) {
  web::Response response = web::text(403, std::string(message));
  response.set_header("cache-control", "no-store");
  response.set_header("x-csrf-refused", "1");
  return response;
}

web::Middleware guard(context::SessionFieldLookup csrf_token) {
  auto shared = std::make_shared<const context::SessionFieldLookup>(std::move(csrf_token));
  return [shared](web::Request& request, web::Next&& next) {
    // Comes first, so that the checks below and the handlers see "/" and never an empty path.
    if (request.path.empty()) request.path = "/";
    // Runs before the test for safe methods, so a GET to one of these paths is judged as well.
    if (auto message = foreign_by_provenance(request.path, request.headers)) return refused(*message);
    // Reads and exempt paths go on as they are: no task of this layer's own.
    if (velk_core::csrf::is_safe_method(request.method) || velk_core::csrf::is_exempt(request.path)) {
      return next(request);
    }
    return check(shared, request, std::move(next));
  };
}

}  // namespace velk::middleware::csrf
