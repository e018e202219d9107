// The cross-site request guard: refuses the requests that another web page
// could make in the student's name. The decision is the core library's; this
// layer reads the request, logs and answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/context/request_helpers.hpp"
#include "src/web/message.hpp"

namespace velk::middleware::csrf {

inline constexpr std::string_view kProvenanceMessage = "Cette action doit partir de VELK, pas d'un autre site.";
inline constexpr std::string_view kTokenMessage =
    "Cette page a été ouverte il y a trop longtemps. Recharge-la, puis recommence.";

// The provenance message for the four endpoints that act before any session
// token exists, when the browser says the request came from another site.
std::optional<std::string_view> foreign_by_provenance(std::string_view path, const web::Headers& headers);

// 403 with the message, "no-store" and "x-csrf-refused: 1".
web::Response refuse(std::string_view message);

// The layer; `csrf_token` gives the stored session's token, and is asked
// only for writes that need one.
web::Middleware guard(context::SessionFieldLookup csrf_token);

// The session's token, made and stored first when the record has none. When
// two pages race to give a session its first token, the one read back from
// the store wins; a failed write still gives the page a token (its next
// write is refused, and the reload that the refusal asks for mends it).
boost::asio::awaitable<std::string> token_for(session::SessionStore store, std::string session_id,
                                              session::UserSession session);

// The token a page carries: empty without a stored session.
boost::asio::awaitable<std::string> page_token(session::SessionStore store, web::Headers headers);

}  // namespace velk::middleware::csrf
