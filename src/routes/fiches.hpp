// The course-sheet routes of the hosted configuration: upload and listing
// per teaching unit, download, deletion by the uploader or an
// administrator, and flags.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::fiches {

// Gate: none. The form's boundary is judged from the head before anything
// else, so a request that can never be read is refused whoever sends it;
// only then the session from the head (401), the body, the code, the quota
// and the form.
boost::asio::awaitable<web::Response> api_fiches_upload(const session::SessionStore& sessions, const cache::Cache& cache,
                                                        const context::config::Config& config, web::Request request);
// Gate: session; then 400 for a malformed code.
boost::asio::awaitable<web::Response> api_fiches_list(const cache::Cache& cache, session::UserSession viewer,
                                                      web::Request request);
// Gate: session; then 400 for a malformed id and 404 for an unknown one.
boost::asio::awaitable<web::Response> api_fiches_download(const cache::Cache& cache,
                                                          const context::config::Config& config,
                                                          session::UserSession viewer, web::Request request);
// Gate: session; then as the download, and 403 for anyone but the uploader
// or an administrator.
boost::asio::awaitable<web::Response> api_fiches_delete(const cache::Cache& cache,
                                                        const context::config::Config& config,
                                                        session::UserSession viewer, web::Request request);
// Gate: session; then as the download.
boost::asio::awaitable<web::Response> api_fiches_flag(const cache::Cache& cache, session::UserSession viewer,
                                                      web::Request request);

}  // namespace velk::routes::fiches
