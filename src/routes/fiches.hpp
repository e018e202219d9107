// The course-sheet routes of the hosted configuration: upload and listing
// per teaching unit, download, deletion by the uploader or an
// administrator, and flags.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::fiches {

inline constexpr std::uint64_t kFicheUploadsPerWindow = 10;
inline constexpr std::uint64_t kFicheUploadWindowSeconds = 86'400;

// At most 64 ASCII letters, digits and '-'.
bool is_fiche_id(std::string_view id);
// The download name: the title's ASCII letters, digits, '-', '_' and '.',
// or "file" when none is left.
std::string download_name(std::string_view title);

boost::asio::awaitable<web::Response> api_fiches_upload(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_list(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_download(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_delete(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_fiches_flag(context::AppState state, web::Request request);


}  // namespace velk::routes::fiches
