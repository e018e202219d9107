// The course-sheet routes of the hosted configuration: upload and listing
// per teaching unit, download, deletion by the uploader or an
// administrator, and flags.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::fiches {

boost::asio::awaitable<web::Response> api_fiches_upload(const context::AppState& state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_list(const context::AppState& state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_download(const context::AppState& state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_delete(const context::AppState& state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_flag(const context::AppState& state, web::Request request);

}  // namespace velk::routes::fiches
