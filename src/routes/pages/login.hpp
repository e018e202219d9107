// The login page at "/": the streamed sign-on's form, or straight on to
// the planning for a browser that is still signed in.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/context/config.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

// Answers are never cached: a cached login page would outlive the sign-in
// it leads to.
inline constexpr std::string_view kLoginCacheControl = "no-store, no-cache, must-revalidate, max-age=0";

// 303 "/planning" when the cookie names a stored session; the login page
// otherwise, a stale cookie included.
boost::asio::awaitable<web::Response> index(const context::config::Config& config, std::optional<SignedIn> who, web::Request request);


}  // namespace velk::routes::pages
