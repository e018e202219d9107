// Plain reads of intranet pages with a student's intranet cookies, through
// the shared client (which keeps no cookies of its own: the session's cookie
// text goes in a "Cookie" header on every request).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/session/pass_session.hpp"
#include "src/http/client.hpp"

namespace velk::auth::pass_read {

// A GET of `url` carrying the session's cookie header text (none when the
// session has no cookie).
http::Request cookie_get(std::string url, const session::AuthSession& auth);

// Sends `request` and gives the answer with its body decoded to UTF-8 text
// (from the answer's charset; malformed sequences replaced). The status is
// not looked at.
boost::asio::awaitable<velk_core::Result<http::Response, http::Error>> fetch(http::Client client,
                                                                             http::Request request);

// A value made fit for a query string: everything but the unreserved
// characters percent-encoded, so that a code or an id read from a page or a
// shared cache entry cannot add parameters or change the address.
std::string query_value(std::string_view value);

}  // namespace velk::auth::pass_read
