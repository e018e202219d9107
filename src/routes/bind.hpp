// The route table's binder for a handler that only needs its own copy of
// the application state.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes {

template <boost::asio::awaitable<web::Response> (*Handler)(AppState, web::Request)>
web::Handler bind_state(const AppState& state) {
  return [state](web::Request request) { return Handler(state, std::move(request)); };
}

}  // namespace velk::routes
