// The JSON interface of a student's signature library: list, save, forget
// all, forget one. Only users named in the signature users setting see it;
// everybody else, signed in or not, gets a bare 404 as if it did not exist.
// No answer ever carries a gesture's points: a summary and two drawings
// made here stand for them.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/signature/capture.hpp"
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"
#include "src/emargement/signature/library.hpp"
#include "src/web/message.hpp"

namespace velk::routes::signature {

namespace library = velk::emargement::signature;

// Saves counted per window, and the window's length.
inline constexpr std::uint64_t kSaveQuota = 30;
inline constexpr std::uint64_t kQuotaWindowSeconds = 3600;
inline constexpr std::string_view kWritesKeyPrefix = "signature:writes:";

// The signed-in session when it may use signatures.
boost::asio::awaitable<std::optional<velk::session::UserSession>> allowed_session(context::AppState state,
                                                                                 web::Headers headers);
boost::asio::awaitable<std::optional<std::string>> allowed_user(context::AppState state, web::Headers headers);

// ANY "/api/signature" and ANY "/api/signature/{id}".
boost::asio::awaitable<web::Response> api_signature_route(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_signature_one_route(context::AppState state, web::Request request);

boost::asio::awaitable<web::Response> api_signature_get(context::AppState state, std::string user_id);
boost::asio::awaitable<web::Response> api_signature_put(context::AppState state, std::string user_id, std::string body);
boost::asio::awaitable<web::Response> api_signature_delete(context::AppState state, std::string user_id);
boost::asio::awaitable<web::Response> api_signature_delete_one(context::AppState state, std::string user_id, std::string id);

// The library answer and one gesture's object (keys in byte order).
velk_core::json::Object rendered(const library::SignatureLibrary& lib);
velk_core::json::Object drawn(const library::StoredCapture& stored);
// The refusal answer of a library error.
web::Response refused(const library::StoreError& error);

// The library after saving `capture` for the user, or the refusal.
boost::asio::awaitable<velk_core::Result<library::SignatureLibrary, library::StoreError>> store(
    context::AppState state, std::string user_id, velk_core::signature::capture::SignatureCapture capture);


}  // namespace velk::routes::signature
