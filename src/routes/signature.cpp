#include "src/routes/signature.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "core/emargement/signing.hpp"
#include "core/signature/svg.hpp"
#include "src/context/request_helpers.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"
#include "src/web/answers.hpp"
#include "src/web/router.hpp"

namespace velk::routes::signature {

namespace asio = boost::asio;
using velk_core::Unit;
namespace json = velk_core::json;
namespace signing = velk_core::emargement::signing;
using velk_core::signature::capture::SignatureCapture;

namespace {

constexpr std::string_view kLog = "velk::routes::signature";

// The check's result, or none when the task did not complete.
using Checked = std::optional<velk_core::Result<Unit, signing::SignError>>;

// The gesture check is CPU-heavy: it runs on the blocking-work pool and the
// request resumes on its own loop when it is done.
asio::awaitable<Checked> usable(SignatureCapture capture) {
  auto check = support::blocking::run(
      [capture = std::move(capture)]() -> Checked {
        try {
          return signing::check_usable(capture);
        } catch (const std::exception& e) {
          support::log::error(kLog, "signature: checking the gesture panicked", {{"error", e.what()}});
        } catch (...) {
          support::log::error(kLog, "signature: checking the gesture panicked", {{"error", "unknown"}});
        }
        return std::nullopt;
      },
      Checked());
  co_return co_await std::move(check);
}

web::Response unusable(std::string message) {
  json::Object body = {{"error", "unusable"}, {"message", std::move(message)}};
  return web::json_answer(422, body);
}

std::int64_t saturating_add(std::int64_t now, std::uint64_t ttl) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t sum = 0;
  if (ttl > static_cast<std::uint64_t>(kMax) || __builtin_add_overflow(now, static_cast<std::int64_t>(ttl), &sum)) {
    return kMax;
  }
  return sum;
}

std::string writes_key(std::string_view user_id) { return std::string(kWritesKeyPrefix) + std::string(user_id); }

// Counts one save; false past the quota. A store failure counts as 0.
asio::awaitable<bool> within_write_quota(context::AppState state, std::string user_id) {
  auto incr = state.cache.incr_with_ttl(writes_key(user_id), kQuotaWindowSeconds);
  const std::uint64_t count = co_await std::move(incr);
  co_return count <= kSaveQuota;
}

web::Response library_answer(const emargement::signature::SignatureLibrary& lib) {
  return web::no_store(web::json_answer(200, rendered(lib)));
}

}  // namespace

asio::awaitable<std::optional<velk::session::UserSession>> allowed_session(context::AppState state, web::Headers headers) {
  auto read = context::get_user_session(std::move(headers), state.sessions);
  std::optional<velk::session::UserSession> session = co_await std::move(read);
  if (!session) co_return std::nullopt;
  for (const auto& item : state.config->signature_users) {
    if (item == "*" || item == session->user_id) co_return session;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> allowed_user(context::AppState state, web::Headers headers) {
  auto read = allowed_session(std::move(state), std::move(headers));
  auto session = co_await std::move(read);
  if (!session) co_return std::nullopt;
  co_return std::move(session->user_id);
}

json::Object drawn(const emargement::signature::StoredCapture& stored) {
  const auto& c = stored.capture;
  const auto s = c.summarize();
  json::Object summary = {{"duration_ms", s.duration_ms}, {"has_pressure", s.has_pressure},
                          {"height", s.height},           {"mean_interval_ms", s.mean_interval_ms},
                          {"peak_speed", s.peak_speed},   {"pen_down_ms", s.pen_down_ms},
                          {"points", s.points},           {"strokes", s.strokes},
                          {"width", s.width}};
  return json::Object{{"captured_at", stored.captured_at},
                      {"expires_at", stored.expires_at},
                      {"id", stored.id()},
                      {"pointer_type", c.pointer_type},
                      {"summary", std::move(summary)},
                      {"trace_svg", velk_core::signature::svg::render_trace_svg(c)},
                      {"velocity_svg", velk_core::signature::svg::render_velocity_svg(c)}};
}

json::Object rendered(const emargement::signature::SignatureLibrary& lib) {
  json::Object signatures = json::Object::array();
  for (const auto& stored : lib.captures) signatures.push_back(drawn(stored));
  return json::Object{{"expired", lib.expired},
                      {"max", emargement::signature::kLibrarySize},
                      {"signatures", std::move(signatures)},
                      {"stored", !lib.captures.empty()}};
}

web::Response refused(const emargement::signature::StoreError& error) {
  int status = 503;
  if (error.kind == emargement::signature::StoreError::Capture) status = 422;
  if (error.kind == emargement::signature::StoreError::TooMany) status = 409;
  json::Object body = {{"error", std::string(error.token())}, {"message", error.display_text()}};
  return web::json_answer(status, body);
}

asio::awaitable<velk_core::Result<emargement::signature::SignatureLibrary, emargement::signature::StoreError>> store(context::AppState state,
                                                                                        std::string user_id,
                                                                                        SignatureCapture capture) {
  if (auto valid = capture.validate(); !valid) {
    co_return velk_core::err(emargement::signature::StoreError{emargement::signature::StoreError::Capture, valid.error()});
  }
  const auto& keyring = state.config->signature_keys;
  if (!keyring) co_return velk_core::err(emargement::signature::StoreError{emargement::signature::StoreError::NoKey});
  const std::int64_t now = emargement::signature::unix_now();
  auto read = emargement::signature::load(state.cache, user_id, keyring);
  emargement::signature::SignatureLibrary lib = co_await std::move(read);
  emargement::signature::StoredCapture stored{std::move(capture), now, saturating_add(now, state.config->signature_ttl)};
  if (auto admitted = lib.admit(std::move(stored)); !admitted) co_return velk_core::err(admitted.error());
  auto put = emargement::signature::write(state.cache, user_id, lib, keyring, now);
  auto written = co_await std::move(put);
  if (!written) co_return velk_core::err(written.error());
  co_return lib;
}

asio::awaitable<web::Response> api_signature_get(context::AppState state, std::string user_id) {
  auto read = emargement::signature::load(state.cache, std::move(user_id), state.config->signature_keys);
  auto lib = co_await std::move(read);
  co_return library_answer(lib);
}

asio::awaitable<web::Response> api_signature_put(context::AppState state, std::string user_id, std::string body) {
  auto parsed = json::from_string<SignatureCapture>(body);
  if (!parsed) {
    support::log::debug(kLog, "signature payload rejected", {{"error", parsed.error().message}});
    co_return web::text(400, "Capture illisible.");
  }
  auto counted = within_write_quota(state, user_id);
  if (!co_await std::move(counted)) co_return web::text(429, "Trop d'enregistrements d'affilée.");
  if (auto valid = parsed->validate(); !valid) {
    co_return refused(emargement::signature::StoreError{emargement::signature::StoreError::Capture, valid.error()});
  }
  auto check = usable(*parsed);
  Checked checked = co_await std::move(check);
  if (!checked) co_return unusable("Vérification du geste impossible.");
  if (!*checked) {
    const std::string text = checked->error().display_text();
    support::log::info(kLog, "signature: the gesture cannot be signed with", {{"error", text}});
    co_return unusable("Ce geste n'a pas pu être modélisé : " + text + " Réessaie en signant plus posément.");
  }
  auto save = store(state, user_id, std::move(*parsed));
  auto saved = co_await std::move(save);
  if (!saved) co_return refused(saved.error());
  co_return library_answer(*saved);
}

asio::awaitable<web::Response> api_signature_delete(context::AppState state, std::string user_id) {
  // The save counter is kept: forgetting everything must not open a fresh
  // window of expensive gesture checks.
  auto gone = state.cache.del(emargement::signature::trace_key(user_id));
  co_await std::move(gone);
  co_return library_answer(emargement::signature::SignatureLibrary{});
}

asio::awaitable<web::Response> api_signature_delete_one(context::AppState state, std::string user_id, std::string id) {
  auto forget = emargement::signature::forget_one(state.cache, std::move(user_id), state.config->signature_keys, std::move(id));
  auto lib = co_await std::move(forget);
  co_return library_answer(lib);
}

asio::awaitable<web::Response> api_signature_route(context::AppState state, web::Request request) {
  auto access = allowed_user(state, request.headers);
  std::optional<std::string> user = co_await std::move(access);
  if (!user) co_return web::status_only(404);
  // Read only for a user let in: the 404 above is given from the head.
  auto reading = web::read_body(request);
  auto refused = co_await std::move(reading);
  if (refused) co_return std::move(*refused);
  const std::string& method = request.method;
  if (method == "GET" || method == "HEAD") {
    auto task = api_signature_get(std::move(state), std::move(*user));
    co_return co_await std::move(task);
  }
  if (method == "POST") {
    auto task = api_signature_put(std::move(state), std::move(*user), std::move(request.body));
    co_return co_await std::move(task);
  }
  if (method == "DELETE") {
    auto task = api_signature_delete(std::move(state), std::move(*user));
    co_return co_await std::move(task);
  }
  co_return web::status_only(404);
}

asio::awaitable<web::Response> api_signature_one_route(context::AppState state, web::Request request) {
  auto access = allowed_user(state, request.headers);
  std::optional<std::string> user = co_await std::move(access);
  if (!user || request.method != "DELETE") co_return web::status_only(404);
  std::string id(request.param("id"));
  auto task = api_signature_delete_one(std::move(state), std::move(*user), std::move(id));
  co_return co_await std::move(task);
}

}  // namespace velk::routes::signature
