#include "src/app/service_worker.hpp"

#include <string>

namespace velk::service_worker {

namespace detail {
extern const std::string_view kScript;  // static/sw.js, made at configure time
}  // namespace detail

std::string_view script() { return detail::kScript; }

boost::asio::awaitable<web::Response> serve(web::Request) {
  web::Response res;
  res.set_header("content-type", "application/javascript");
  res.body = std::string(script());
  co_return res;
}

}  // namespace velk::service_worker
