// The policy of API answers: the signed-in user's interactive calls go ahead
// of that user's background intranet work while they run, and API answers
// are never stored by a cache unless the handler says otherwise.
#pragma once

#include <string_view>

#include "src/context/pass_priority.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/message.hpp"

namespace velk::middleware {

// Whether the policy acts: paths under "/api/" (the bare "/api" is not one).
bool is_api_call(std::string_view path);

// The layer. For an API call of a signed-in user (`user_id` gives the
// session's intranet user id) it holds a foreground mark on `lanes` until
// the answer's head is ready (a streamed body goes on without it), and it
// adds "cache-control: private, no-store" to API answers that set none.
web::Middleware api_response_policy(context::pass_priority::PassPriority lanes, context::SessionFieldLookup user_id);

}  // namespace velk::middleware
