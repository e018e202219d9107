// The service worker script, carried in the program and served at "/sw.js".
#pragma once

#include <string_view>

#include "src/web/message.hpp"

namespace velk::routes::service_worker {

// Changing the script's cache name retires every older offline copy in the
// browsers at their next activation.
inline constexpr std::string_view kCacheName = "velk-v69";

std::string_view script();

// 200 "application/javascript" with the script, coded as the request
// negotiates from copies made once; the request's body is not read.
boost::asio::awaitable<web::Response> serve(web::Request request);

}  // namespace velk::routes::service_worker
