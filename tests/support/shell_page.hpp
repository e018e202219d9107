// A signed-in page of the shell alone (head with the client scripts, the
// sidebar and its logout link, the worker's registration) around a title,
// for tests of what every page carries.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"
#include "velk/templates.hpp"

namespace velk::testing {

inline boost::asio::awaitable<web::Response> shell_page(web::Request request) {
  routes::pages::PageShell shell;
  shell.page = routes::pages::kPlanningHead;
  shell.scripts.nonce = request.nonce.value_or("");
  shell.csrf_token = "token";
  shell.campus = "nord";
  std::string out;
  context::templates::render_shell_head(out, shell);
  out += "</head>\n<body>\n";
  context::templates::render_shell_frame(out, shell);
  out += "<main class=\"main-content\"><h1 class=\"page-title\">Planning</h1></main>\n";
  context::templates::render_shell_service_worker(out, shell.scripts);
  out += "</body>\n</html>\n";
  co_return web::html(std::move(out));
}

}  // namespace velk::testing
