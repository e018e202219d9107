// The school directory for the portal's pages: GET /api/annuaire/search
// answers one of the two directories, whole or searched (read by
// `modules::annuaire::list_directory`), and GET /api/annuaire/photo/{id_objet}
// serves one person's photo (the directory module's memo and proxy).
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/annuaire.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::annuaire {

inline constexpr std::size_t kMaxTermChars = 64;

// Gate: session; then 400 for a repeated parameter, an unknown directory or
// a term too long.
boost::asio::awaitable<web::Response> api_annuaire_search(const session::SessionStore& sessions,
                                                          const context::Mode& mode,
                                                          const modules::annuaire::DirectoryServices& directory,
                                                          session::UserSession session, web::Request request);

// Gate: none. The path's id is judged before the session: 400 "Invalid ID",
// then 401; then the photo.
boost::asio::awaitable<web::Response> api_annuaire_photo(const session::SessionStore& sessions,
                                                         const context::Mode& mode,
                                                         const modules::annuaire::DirectoryServices& directory,
                                                         const modules::annuaire::PhotoProxy& proxy,
                                                         web::Request request);

// A fetched photo as the answer: 200 with its bytes, its type and a week of
// private caching; 404 when it could not be had; 502 for a body too big to
// be a photo. The phones' photo route answers the same way.
web::Response photo_answer(velk_core::Result<modules::annuaire::Photo, modules::annuaire::PhotoMiss> photo);

}  // namespace velk::routes::annuaire
