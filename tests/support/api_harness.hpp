// A signed-in student and a handler called the way the router calls it:
// the desktop state (in memory, no settings from the environment), one
// session under the cookie "velk_session=sid", and requests built in place.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/context/app_state.hpp"
#include "src/web/message.hpp"
#include "tests/fakes/run.hpp"

namespace velk::testing {

inline context::config::EnvLookup no_env() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

struct ApiHarness {
  boost::asio::io_context io;
  std::optional<context::AppState> state;

  explicit ApiHarness(const std::function<void(context::config::Config&)>& tweak = {}) { make_state(tweak); }

  void make_state(const std::function<void(context::config::Config&)>& tweak = {}) {
    auto config = context::config::Config::from_env(no_env());
    if (tweak) tweak(config);
    state.emplace(context::AppState::new_local(config, io, no_env()));
  }

  // Stores the session under `id` (the cookie's value).
  void sign_in(session::UserSession session, const std::string& id = "sid") {
    if (session.created_at == 0) session.created_at = session::unix_now();
    fakes::run(io, state->sessions.set(id, std::move(session)));
  }
  void sign_in(const std::string& user_id, const std::string& group_id) {
    session::UserSession s;
    s.user_id = user_id;
    s.group_id = group_id;
    sign_in(std::move(s));
  }

  static web::Request request(std::string method, std::string target, std::optional<std::string> session = "sid") {
    web::Request r;
    r.method = std::move(method);
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.target = std::move(target);
    if (session) r.headers.emplace_back("Cookie", "velk_session=" + *session);
    return r;
  }
  static web::Request json_request(std::string method, std::string target, std::string body,
                                   std::optional<std::string> session = "sid") {
    web::Request r = request(std::move(method), std::move(target), std::move(session));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }

  // The route table's row for `method` at `pattern`, bound to the services
  // of the current state under its gate, answering `r`.
  web::Response route(std::string_view method, std::string_view pattern, web::Request r) {
    const app::Services services = app::build_services(*state);
    return fakes::run(io, app::router::bound_row(services, method, pattern)(std::move(r)));
  }

  template <class Handler>
  web::Response call(Handler handler, web::Request r) {
    return fakes::run(io, handler(*state, std::move(r)));
  }

  template <class T>
  T await(boost::asio::awaitable<T> task) {
    return fakes::run(io, std::move(task));
  }
};

}  // namespace velk::testing
