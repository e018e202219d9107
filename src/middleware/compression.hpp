// The compression layer: answers go out in the coding negotiated from the
// request's "accept-encoding" (the codings themselves are web/coding's).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/web/coding.hpp"
#include "src/web/message.hpp"

namespace velk::middleware::compression {

// The layer, in the form the stack runs without a frame of its own (see
// middleware/around): the coding is negotiated once, kept in the request
// for the handlers that hold coded copies, and applied to the answer.
struct Compression {
  web::coding::Coding before(web::Request& request) const;
  void after(web::coding::Coding chosen, web::Response& response) const;
};

}  // namespace velk::middleware::compression
