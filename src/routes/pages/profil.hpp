// GET /profil: what the portal has read about the student, field by field
// with its source, and the student's own calendar address. The page's
// script polls the profile while it is built in the background.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct ProfilTemplate {
  PageShell shell;
  std::string user_id;       // the intranet's user id is also the portrait's directory id
  std::string feed_example;  // the calendar field's placeholder
};

// An example address of the school's calendar export on the intranet's
// host, with the two parameters a real one carries.
std::string feed_example(std::string_view pass_url);

// 303 "/" without a live session.
boost::asio::awaitable<web::Response> profil_page(const context::PageServices& services, SignedIn who, web::Request request);


}  // namespace velk::routes::pages
