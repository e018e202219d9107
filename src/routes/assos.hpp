// The associations' JSON routes of the hosted configuration: every signed-in
// student lists the associations and reads the events of the active ones;
// administrators register and remove them.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/modules/assos.hpp"
#include "src/web/message.hpp"

namespace velk::context {
struct AppState;
}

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

boost::asio::awaitable<web::Response> api_assos_list(context::AppState state, web::Request request);
// `reader` is the associations' feed reader, built once with the services.
boost::asio::awaitable<web::Response> api_assos_events(context::AppState state,
                                                       const modules::assos::FeedReader& reader, web::Request request);
boost::asio::awaitable<web::Response> api_admin_assos_upsert(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_admin_assos_delete(context::AppState state, web::Request request);

}  // namespace velk::routes::assos
