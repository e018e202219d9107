// The compression layer: answers go out in the coding negotiated from the
// request's "accept-encoding" (the codings themselves are web/coding's).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/web/message.hpp"

namespace velk::middleware::compression {

// The layer.
boost::asio::awaitable<web::Response> compress(web::Request request, web::Next next);

}  // namespace velk::middleware::compression
