// The associations' JSON routes of the hosted configuration: every signed-in
// student lists the associations and reads the events of the active ones;
// administrators register and remove them.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/modules/assos.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::assos {

// The body of POST "/api/admin/assos"; `active` left out (or null) is true.
struct AssoUpsertBody {
  std::string slug;
  std::string name;
  std::string color;
  std::string ical_url;
  std::optional<bool> active;

  static constexpr std::string_view json_name = "AssoUpsertBody";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("slug", &AssoUpsertBody::slug), field("name", &AssoUpsertBody::name),
                      field("color", &AssoUpsertBody::color), field("ical_url", &AssoUpsertBody::ical_url),
                      field("active", &AssoUpsertBody::active)};
  }
};

// Gate: session.
boost::asio::awaitable<web::Response> api_assos_list(const cache::Cache& cache, web::Request request);
// Gate: session. `reader` is the associations' feed reader, built once
// with the services.
boost::asio::awaitable<web::Response> api_assos_events(const cache::Cache& cache,
                                                       const modules::assos::FeedReader& reader, web::Request request);
// Gate: session then body; the administrator check after the body is
// decoded.
boost::asio::awaitable<web::Response> api_admin_assos_upsert(const cache::Cache& cache,
                                                             const context::config::Config& config,
                                                             session::UserSession admin, web::Request request);
// Gate: session; 403 for anyone who is not an administrator.
boost::asio::awaitable<web::Response> api_admin_assos_delete(const cache::Cache& cache,
                                                             const context::config::Config& config,
                                                             session::UserSession admin, web::Request request);

}  // namespace velk::routes::assos
