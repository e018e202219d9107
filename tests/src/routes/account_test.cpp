/*
 * Calls the course and whoami routes through the application's route table, against a fake Moodle.
 * `sign_in` stores a session under "sid", the requests carry that id in their cookie, and `route`
 * builds the services from the current state and runs the handler to its end. The tests count
 * Moodle calls and read the cached text to tell fresh answers from stored ones. After `make_state`
 * a test has to sign in again, since the old state is replaced.
 */
#include "src/routes/account.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/context/app_state.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/moodle.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/school.hpp"

namespace {

using velk::fakes::FakeMoodle;
using velk::fakes::run;

// An empty list leaves VELK_ADMINS unset, and any other variable is reported unset too, so a test
// does not depend on the machine's environment.
velk::context::config::EnvLookup env_with_admins(std::string admins) {
  return [admins](std::string_view name) -> std::optional<std::string> {
    if (name == "VELK_ADMINS" && !admins.empty()) return admins;
    return std::nullopt;
  };
}

struct AccountRoutesTest : ::testing::Test {
  boost::asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::fakes::FakeSchool school{fake, std::string(VELK_FIXTURES) + "/sso"};
  FakeMoodle moodle{fake, school};
  std::optional<velk::context::AppState> state;

  void SetUp() override { make_state(""); }
  void make_state(std::string admins) {
    auto config = velk::context::config::Config::from_env(env_with_admins(admins));
    config.addresses.moodle_base = moodle.base();
    // The admin list arrives with the config; the lookup passed here has no variables set.
    state.emplace(velk::context::AppState::new_local(config, io, env_with_admins("")));
    state->use_transport(fake.client_options({}));
  }
  void sign_in(std::string token, std::string user = "1001") {
    velk::session::UserSession s;
    s.user_id = std::move(user);
    s.group_id = "77";
    s.moodle_token = std::move(token);
    // Created now: a session made long ago would have a single second left.
    s.created_at = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    run(io, state->sessions.set("sid", s));
  }
  velk::web::Response get(bool with_session = true) {
    velk::web::Request r;
    r.method = "GET";
    r.path = "/api/moodle/courses";
    if (with_session) r.headers.emplace_back("Cookie", "velk_session=sid");
    return route("GET", "/api/moodle/courses", std::move(r));
  }
  velk::web::Response whoami() {
    velk::web::Request r;
    r.method = "GET";
    r.path = "/api/whoami";
    r.headers.emplace_back("Cookie", "velk_session=sid");
    return route("GET", "/api/whoami", std::move(r));
  }
  // The route table's row, with the services of the current state.
  velk::web::Response route(std::string_view method, std::string_view pattern, velk::web::Request r) {
    const velk::app::Services services = velk::app::build_services(*state);
    return run(io, velk::app::router::bound_row(services, method, pattern)(std::move(r)));
  }
  std::size_t moodle_calls() { return fake.requests_to(FakeMoodle::kHost, "/webservice/rest/server.php").size(); }
  // Keyed by the session's user id, not by the id that Moodle gives.
  std::optional<std::string> cached() { return run(io, state->cache.get_raw("moodle:1001")); }
};

TEST_F(AccountRoutesTest, CoursesAreReadOnceADayAndAnsweredInByteOrder) {
  EXPECT_EQ(get(false).status, 401);
  sign_in(FakeMoodle::kToken);
  const auto first = get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body,
            R"({"courses":[{"fullname":"Algorithmique","id":7,"shortname":"INF101","viewurl":"https://moodle.test/course/view.php?id=7"},)"
            R"({"fullname":"Analyse","id":9,"shortname":"MAT201","viewurl":"https://moodle.test/course/view.php?id=9"}]})");
  // One call for the site information, which has the Moodle user id, and one for the courses. The
  // repeated request below adds none, so it is answered from the cache.
  EXPECT_EQ(moodle_calls(), 2u);
  // The stored text keeps the record's own order.
  ASSERT_TRUE(cached());
  EXPECT_TRUE(cached()->starts_with(R"([{"id":7,"fullname":"Algorithmique","shortname":"INF101","viewurl":)"));
  EXPECT_EQ(get().body, first.body);
  EXPECT_EQ(moodle_calls(), 2u);
}

TEST_F(AccountRoutesTest, MissingTokenOrUserIdReportsAndCachesNothing) {
  // With a list already cached, the missing token is still reported: the token is checked before
  // the cache.
  run(io, state->cache.set_local("moodle:1001", "[]", 600));
  sign_in("");
  EXPECT_EQ(get().body, R"({"courses":[],"error":"No Moodle token"})");

  // Otherwise the stored list would be answered and Moodle not asked.
  run(io, state->cache.del("moodle:1001"));
  sign_in(FakeMoodle::kToken);
  // Only an integer userid counts: 42.0, "42", a missing field and a body that is not JSON are
  // refused, and with nothing cached the next request asks Moodle again.
  for (const char* info : {R"({"errorcode":"invalidtoken"})", R"({"userid":42.0})", R"({"userid":"42"})", "<html>"}) {
    moodle.site_info_body = info;
    EXPECT_EQ(get().body, R"({"courses":[],"error":"Failed to get Moodle user ID"})") << info;
    EXPECT_FALSE(cached()) << info;
  }
  // A failed course read after a good site answer is an empty list, kept.
  moodle.site_info_body = R"({"userid":42})";
  moodle.courses_body = R"({"exception":"x"})";
  EXPECT_EQ(get().body, R"({"courses":[]})");
  EXPECT_EQ(cached(), "[]");
  const auto calls = moodle_calls();
  EXPECT_EQ(get().body, R"({"courses":[]})");
  EXPECT_EQ(moodle_calls(), calls);
}

TEST_F(AccountRoutesTest, WhoamiComparesTheUserIdExactly) {
  sign_in("t", "1001");
  EXPECT_EQ(whoami().body, R"({"group_id":"77","is_admin":false,"user_id":"1001"})");
  // The list is split at the comma and the space before 1001 is dropped.
  make_state("999, 1001");
  sign_in("t", "1001");
  EXPECT_EQ(whoami().body, R"({"group_id":"77","is_admin":true,"user_id":"1001"})");
  // The session's id gets no such trimming: with its trailing space it is another user.
  sign_in("t", "1001 ");
  EXPECT_EQ(whoami().body, R"({"group_id":"77","is_admin":false,"user_id":"1001 "})");
}

}  // namespace
