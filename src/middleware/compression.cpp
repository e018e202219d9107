#include "src/middleware/compression.hpp"

#include "src/web/coding.hpp"

namespace velk::middleware::compression {

namespace coding = web::coding;

boost::asio::awaitable<web::Response> compress(web::Request request, web::Next next) {
  const coding::Coding chosen = coding::negotiate(request);
  auto task = next(std::move(request));
  web::Response response = co_await std::move(task);
  if (!coding::compressible(response)) co_return response;
  auto coded = chosen == coding::Coding::Identity ? std::nullopt : coding::encode(chosen, response.payload());
  if (!coded) {
    coding::mark_varying(response);
    co_return response;
  }
  response.own_body(std::move(*coded));
  coding::mark_coded(response, chosen);
  co_return response;
}

}  // namespace velk::middleware::compression
