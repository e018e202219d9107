// The week and event-detail routes served on a loopback port against the
// fake intranet, with the services the program wires for them and a signed-in
// student's session ready to store.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/models.hpp"
#include "core/schedule_diff.hpp"
#include "src/context/app_state.hpp"
#include "src/http/client.hpp"
#include "src/schedule/week.hpp"
#include "src/session/session.hpp"
#include "src/web/router.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/agenda_routes.hpp"

namespace velk::testing {

// Puts the two schedule routes on a loopback port and lets a test call them as a browser would.
// SetUp fills the fake agenda, the service hooks and a session held in memory, then serve mounts
// the routes over pointers to this fixture's own state and services. A test calls sign_in when it
// needs the session stored, sends requests with get, then inspects the answer, the cache, the
// requests the fake saw or the calls the hooks noted. Server, client and cache work share one
// io_context, which runs during each helper's call.
class WeekRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    agenda_.knobs()->week_page = velk::fakes::FakeAgenda::padded(velk::testing::agenda_fixture("week.html"));
    agenda_.knobs()->default_detail = velk::testing::agenda_fixture("detail.html");
    state_.use_transport(fake_.client_options({}));
    services_.bridge_setup = bridge_.setup();
    // A fixed day, Wednesday 18 September 2024, keeps results from depending on when the test
    // runs.
    services_.today = [] { return std::string("20240918"); };
    services_.shared_fetch = {3, std::chrono::milliseconds(10)};
    // As the program wires it: cached weeks' answers are kept.
    services_.answers = std::make_shared<velk::schedule::WeekAnswers>();
    // Moodle is read as the program reads it.
    services_.moodle_courses = velk::schedule::WeekServices::of(state_).moodle_courses;
    // Stands in for the real recording: it notes how many events each call received and stores
    // nothing, so a call with three events appends 3.
    services_.record_group_codes = [this](velk::schedule::Handles, velk::session::UserSession,
                                          velk::schedule::SharedEvents events) {
      group_code_weeks_.push_back(events->size());
      return noop();
    };
    // Keeps the week key and the number of snapshots per call, in call order; the snapshots
    // themselves are dropped.
    services_.detect_schedule_changes = [this](velk::schedule::Handles, std::string, std::string week_key,
                                               std::vector<velk_core::schedule_diff::EventSnapshot> snaps) {
      detections_.emplace_back(std::move(week_key), snaps.size());
      return noop();
    };
    session_.auth =
        velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});
    session_.asp_token = "tok";
    session_.user_id = "12345";
    session_.group_id = "678";
    serve();
  }

  static boost::asio::awaitable<void> noop() { co_return; }

  // The fatal assertion leaves only this function, but a fatal failure during SetUp also makes
  // GoogleTest skip the test body.
  void serve() {
    auto router = std::make_shared<velk::web::Router>();
    for (const char *path : {"/api/planning/events", "/api/event/detail"}) {
      router->route(path, "GET", velk::testing::schedule_row(&state_, &services_, "GET", path));
    }
    base_ = velk::testing::serve_router(io_, router);
    ASSERT_FALSE(base_.empty());
  }

  void sign_in() { velk::fakes::run(io_, state_.sessions.set("sid", session_)); }

  // The cookie names the session id that sign_in stores under; without that call it points to a
  // session this fixture never saved.
  velk::http::Response get(const std::string &target, bool with_cookie = true) {
    velk::http::Request r;
    r.url = base_ + target;
    if (with_cookie) r.headers.emplace_back("Cookie", "velk_session=sid");
    auto task = client_.send(std::move(r));
    auto out = velk::fakes::run(io_, std::move(task));
    EXPECT_TRUE(out.ok());
    return std::move(*out);
  }

  velk_core::json::Value body_of(const velk::http::Response &r) { return velk_core::json::Value::parse(r.body); }

  template <class T>
  std::optional<T> cached(const std::string &key) {
    return velk::fakes::run(io_, state_.cache.get<T>(key));
  }
  std::vector<std::string> members(const std::string &key) {
    return velk::fakes::run(io_, state_.cache.set_members(key));
  }

  std::vector<velk::fakes::Recorded> agenda_requests() {
    return fake_.requests_to(velk::fakes::FakeAgenda::kHost, velk::fakes::FakeAgenda::kAgendaPath);
  }

  // Declared first so that it outlives the state and client built on it.
  boost::asio::io_context io_;
  velk::fakes::FakeServer fake_;
  velk::fakes::FakeAgenda agenda_{fake_};
  velk::context::AppState state_ = velk::context::AppState::new_local(
      velk::testing::agenda_config(), io_, [](std::string_view) { return std::optional<std::string>(); });
  velk::schedule::WeekServices services_;
  velk::fakes::CountingBridge bridge_;
  velk::session::UserSession session_;
  std::vector<std::size_t> group_code_weeks_;
  std::vector<std::pair<std::string, std::size_t>> detections_;
  // Redirects are not followed, so a test sees the route's own redirect answer.
  velk::http::Client client_{io_, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string base_;
};

}  // namespace velk::testing
