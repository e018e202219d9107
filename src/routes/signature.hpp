// The JSON interface of a student's signature library: list, save, forget
// all, forget one. Only users named in the signature users setting see it;
// everybody else, signed in or not, gets a bare 404 as if it did not exist.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "src/emargement/signature/store.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::signature {

// ANY "/api/signature": GET and HEAD list, POST saves, DELETE forgets all.
// Gate: visitor; the body is read only once the caller is let in, so that
// the 404 comes from the head.
boost::asio::awaitable<web::Response> api_signature_route(const emargement::signature::SignatureStore& store,
                                                          std::optional<gates::SignedIn> who, web::Request request);
// ANY "/api/signature/{id}": DELETE forgets one. Gate: visitor.
boost::asio::awaitable<web::Response> api_signature_one_route(
    const emargement::signature::SignatureStore& store, std::optional<gates::SignedIn> who,
    web::Request request);

}  // namespace velk::routes::signature
