// The policy of API answers: the signed-in user's interactive calls go ahead
// of that user's background intranet work while they run, and API answers
// are never stored by a cache unless the handler says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/web/message.hpp"

namespace velk {

// Whether the policy acts: paths under "/api/" (the bare "/api" is not one).
bool is_api_call(std::string_view path);

// Opens the foreground mark of the request's signed-in user and returns it;
// the mark closes when the returned handle is dropped. Null without a session.
using ForegroundMark = std::function<boost::asio::awaitable<std::shared_ptr<void>>(const web::Headers&)>;

// The layer: holds the mark until the answer's head is ready (a streamed
// body goes on without it), and adds "cache-control: private, no-store" to
// API answers that set none.
web::Middleware api_response_policy(ForegroundMark mark);

}  // namespace velk
