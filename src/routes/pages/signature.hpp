// "/signature": where a student who may sign records the gestures their
// attendance sheets are signed with. The page's script samples the pen and
// shows only what the signature API answers.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct SignatureTemplate {
  PageShell shell;
  std::uint32_t version = 1;         // the capture format
  std::uint32_t max_points = 8000;   // the most points one capture may hold
  std::uint32_t max_captures = 5;    // the size of a library
};

// GET and HEAD give the page; any other method a bare 404.
// Gate: visitor.
boost::asio::awaitable<web::Response> signature_page_route(const context::PageServices& services,
                                                           std::optional<SignedIn> who, web::Request request);

// The page, with "no-store"; a bare 404 to anyone who may not sign.
boost::asio::awaitable<web::Response> signature_page(const context::PageServices& services, std::optional<SignedIn> who,
                                                     web::Request request);

}  // namespace velk::routes::pages
