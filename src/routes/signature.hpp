// The JSON interface of a student's signature library: list, save, forget
// all, forget one. Only users named in the signature users setting see it;
// everybody else, signed in or not, gets a bare 404 as if it did not exist.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/emargement/signature/store.hpp"
#include "src/web/message.hpp"

namespace velk::routes::signature {

// ANY "/api/signature": GET and HEAD list, POST saves, DELETE forgets all.
boost::asio::awaitable<web::Response> api_signature_route(const context::AppState& state,
                                                          const ::velk::emargement::signature::SignatureStore& store,
                                                          web::Request request);
// ANY "/api/signature/{id}": DELETE forgets one.
boost::asio::awaitable<web::Response> api_signature_one_route(const context::AppState& state,
                                                              const ::velk::emargement::signature::SignatureStore& store,
                                                              web::Request request);

}  // namespace velk::routes::signature
