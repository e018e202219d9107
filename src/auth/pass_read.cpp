/*
 * Prepares and performs intranet reads: `cookie_get` builds the request, `fetch` sends it and
 * decodes the body, and `query_value` escapes values for the address.
 */
#include "src/auth/pass_read.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "src/http/body_text.hpp"

namespace velk::auth::pass_read {

http::Request cookie_get(std::string url, const session::AuthSession& auth) {
  http::Request r;
  r.url = std::move(url);
  if (!auth.cookie_header_str().empty()) r.headers.emplace_back("Cookie", auth.cookie_header_str());
  return r;
}

boost::asio::awaitable<velk_core::Result<http::Response, http::Error>> fetch(http::Client client,
                                                                             http::Request request) {
  auto send = client.send(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) co_return velk_core::err(std::move(answer.error()));
  // The decoded text replaces the raw body, so callers must not decode it again.
  answer->body = http::body_text(*answer);
  co_return std::move(*answer);
}

// For example, "a&b=1" becomes "a%26b%3D1".
std::string query_value(std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

}  // namespace velk::auth::pass_read
