// The whole server (route table and middleware stack) in its hosted form,
// served on 127.0.0.1, with outgoing calls routed to a fake and signed-in
// sessions at hand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "src/context/app_state.hpp"
#include "src/app/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/edit_config.hpp"

namespace velk::testing {

struct HostedServer {
  boost::asio::io_context io;
  fakes::FakeServer fake;
  context::AppState state = make_state();
  std::string base;
  http::Client client{io, {.redirects = http::RedirectPolicy::none()}};

  context::AppState make_state() {
    auto s = context::AppState::new_local(context::config::Config{}, io, [](std::string_view) { return std::optional<std::string>(); });
    s.local = false;
    s.cache = cache::Cache::in_memory();
    s.sessions = session::SessionStore(s.cache, session::Lifetime{});
    s.use_transport(fake.client_options({}));
    velk::testing::edit_config(s).pass_url = "https://pass.vazu.test";
    velk::testing::edit_config(s).addresses.pass_base = "https://vazu.test";
    velk::testing::edit_config(s).addresses.hub_base = "https://hub.test";
    return s;
  }

  // Serves the state as it stands (settings changed before this count).
  void start() {
    auto bound = web::serve(io, "127.0.0.1", 0, app::build_router(state, nullptr));
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  // Stores a session and answers its id; its cross-site token is "csrf-" + id.
  std::string sign_in(std::string id, std::string user_id, std::string username = "jdupont") {
    session::UserSession s;
    s.auth = session::AuthSession(session::AuthSessionInner{{{"ASP.NET_SessionId", "abc"}}, "ASP.NET_SessionId=abc",
                                                      "https://vazu.test"});
    s.asp_token = "asp-" + id;
    s.user_id = std::move(user_id);
    s.group_id = "g31";
    s.username = std::move(username);
    s.csrf_token = "csrf-" + id;
    auto task = state.sessions.set(id, std::move(s));
    fakes::run(io, std::move(task));
    return id;
  }

  std::optional<session::UserSession> session(const std::string& id) {
    auto task = state.sessions.get(id);
    return fakes::run(io, std::move(task));
  }

  // A call as the session's page makes it (cookie and cross-site token);
  // no session id: an anonymous call.
  http::Response call(std::string method, std::string path, std::optional<std::string> session_id = {},
                      std::optional<std::string> json = {}, std::string content_type = "application/json") {
    http::Request r;
    r.method = std::move(method);
    r.url = base + path;
    if (session_id) {
      r.headers.emplace_back("Cookie", "velk_session=" + *session_id);
      r.headers.emplace_back("x-csrf-token", "csrf-" + *session_id);
    }
    if (json) {
      r.body = std::move(json);
      r.content_type = std::move(content_type);
    }
    auto task = client.send(std::move(r));
    auto out = fakes::run(io, std::move(task));
    if (!out) {
      ADD_FAILURE() << path << ": " << out.error().message;
      return {};
    }
    return std::move(*out);
  }

  template <class T>
  std::optional<T> cached(std::string key) {
    auto task = state.cache.get<T>(std::move(key));
    return fakes::run(io, std::move(task));
  }
};

}  // namespace velk::testing
