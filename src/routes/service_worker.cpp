/*
 * Looks the worker script up in the embedded files once and answers requests from one prepared
 * copy of it.
 */
#include "src/routes/service_worker.hpp"

#include <string>

#include "src/routes/static_files.hpp"
#include "src/web/static_body.hpp"

namespace velk::routes::service_worker {

// The same text as the client files' copy, "/static/sw.js".
std::string_view script() {
  static const std::string_view text = [] {
    const static_files::File* file = static_files::find(static_files::embedded(), "sw.js");
    return file != nullptr ? file->body : std::string_view();
  }();
  return text;
}

boost::asio::awaitable<web::Response> serve(web::Request request) {
  // Built on the first request and then shared. The text behind it comes from the embedded files,
  // which live as long as the program.
  static web::static_body::Prepared prepared(script(), {{"content-type", "application/javascript"}});
  web::Response res;
  prepared.answer(res, request);
  co_return res;
}

}  // namespace velk::routes::service_worker
