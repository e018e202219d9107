// The school directory for the portal's pages: GET /api/annuaire/search
// answers one of the two directories, whole or searched (read by
// `modules::annuaire::list_directory`), and GET /api/annuaire/photo/{id_objet}
// serves one person's photo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/web/message.hpp"

namespace velk::routes::annuaire {

using velk::modules::annuaire::AnnuaireEntry;

inline constexpr std::uint64_t kPhotoSeconds = 604800;
inline constexpr std::uint64_t kNoPhotoSeconds = 86400;
inline constexpr std::size_t kMaxTermChars = 64;
// No portrait comes near this; a bigger answer is not a photo.
inline constexpr std::size_t kPhotoBodyCap = 5 * 1024 * 1024;

std::string photo_key(std::string_view id_objet);  // "photo_url:{id_objet}"

boost::asio::awaitable<web::Response> api_annuaire_search(context::AppState state, web::Request request);

// The client photos are fetched with, and the one host they may come from.
// Photo addresses are read from a shared cache that other installations
// write, and the intranet's pages may name any host: only the intranet's own
// host is fetched, without following redirects.
struct PhotoProxy {
  std::optional<http::Client> client;  // none without an event loop: no photos
  std::string host;
};
PhotoProxy photo_proxy(const context::AppState& state);

// The photo at `address` as the answer: 200 with its bytes, an image type
// (JPEG when the upstream one is not a plain image type) and a week of
// private caching; 404 for another host, a failed fetch or an error status;
// 502 for a body too big to be a photo.
boost::asio::awaitable<web::Response> proxy_photo(const PhotoProxy& proxy, std::string address);

boost::asio::awaitable<web::Response> api_annuaire_photo(context::AppState state, web::Request request, PhotoProxy proxy);

// The handlers for the route table, each holding its own copy of the state.

}  // namespace velk::routes::annuaire
