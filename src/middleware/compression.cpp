/*
 * Negotiates a coding on the way in and applies it to compressible answers on the way out.
 */
#include "src/middleware/compression.hpp"


namespace velk::middleware::compression {

namespace coding = web::coding;

coding::Coding Compression::before(web::Request& request) const { return coding::negotiate(request); }

void Compression::after(coding::Coding chosen, web::Response& response) const {
  if (!coding::compressible(response)) return;
  auto coded = chosen == coding::Coding::Identity ? std::nullopt : coding::encode(chosen, response.payload());
  // Identity and an encoding without result both keep the body, still marked as varying with the
  // request.
  if (!coded) {
    coding::mark_varying(response);
    return;
  }
  response.own_body(std::move(*coded));
  coding::mark_coded(response, chosen);
}

}  // namespace velk::middleware::compression
