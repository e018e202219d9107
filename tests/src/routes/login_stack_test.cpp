// The sign-in road as the window drives it, through the whole server: the
// host check, the local token guard, compression, the security layers, the
// cross-site guard and the registered login, handoff and logout handlers,
// against the fake school and intranet.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "src/support/blocking.hpp"
#include "src/session/persistence.hpp"
#include "src/app/startup.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/intranet.hpp"
#include "tests/fakes/key_provider.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/school.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using velk::fakes::FakeIntranet;
using velk::fakes::FakeSchool;

struct LoginThroughTheStackTest : ::testing::Test {
  // The sealed copy is written on the blocking-work pool: its tasks let go
  // of the loop before the loop goes.
  ~LoginThroughTheStackTest() override { velk::support::blocking::drain(); }
  asio::io_context io;
  velk::fakes::FakeServer fake;
  FakeSchool school{fake, std::string(VELK_FIXTURES) + "/sso"};
  FakeIntranet intranet{fake};
  velk::testing::TempDir temp;
  std::optional<velk::context::AppState> state;
  velk::http::Client browser{io, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string origin;

  void SetUp() override {
    velk::context::config::Config config;
    config.pass_url = intranet.pass_base();
    config.addresses.pass_base = intranet.pass_base();
    config.addresses.hub_base = intranet.hub_base();
    config.addresses.cas_base = std::string("https://") + FakeSchool::kCasHost;
    config.addresses.idp_base = std::string("https://") + FakeSchool::kIdpHost;
    state.emplace(velk::context::AppState::new_local(config, io, [](std::string_view) { return std::optional<std::string>{}; }));
    state->use_transport(fake.client_options({}));
    state->sessions = std::move(state->sessions)
                          .with_persistence(temp.path(), std::make_shared<velk::fakes::FakeKeyProvider>());
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto bound = velk::web::serve(io, "127.0.0.1", 0, velk::app::build_app(*state, port));
    ASSERT_TRUE(bound);
    port->store(bound->port);
    origin = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  // What the window's pages send: the launch token as a cookie, the page's
  // own origin, and compressed answers welcome.
  velk::http::Response send(velk::http::Request r, const std::string& session_cookie = "") {
    r.url = origin + r.url;
    std::string cookies = "velk_local=" + *state->local_token;
    if (!session_cookie.empty()) cookies += "; " + session_cookie;
    r.headers.emplace_back("Cookie", cookies);
    r.headers.emplace_back("Accept-Encoding", "gzip, br, zstd");
    r.headers.emplace_back("Sec-Fetch-Site", "same-origin");
    auto task = browser.send(std::move(r));
    auto out = velk::fakes::run(io, std::move(task));
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? std::move(*out) : velk::http::Response{};
  }
  template <class T>
  T await(asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
};

TEST_F(LoginThroughTheStackTest, FormToFramesToHandoffToSignedInSession) {
  velk::http::Request login;
  login.method = "POST";
  login.url = "/auth/login-stream";
  login.headers.emplace_back("Accept", "text/event-stream");
  login.headers.emplace_back("Origin", origin);
  login.form = {{"username", school.username}, {"password", school.password}};
  const auto stream = send(std::move(login));
  ASSERT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  // Progress frames reach the page as they are written, never compressed.
  EXPECT_FALSE(stream.header("content-encoding"));
  EXPECT_TRUE(stream.header("content-security-policy"));
  const std::string body = stream.body;
  const std::string steps =
      "data: 1:Authentification CAS...\n\ndata: 2:Chargement du profil...\n\ndata: 3:Initialisation agenda...\n\n"
      "data: 4:Chargement iCal + Moodle...\n\ndata: 5:Finalisation...\n\ndata: done:";
  ASSERT_TRUE(body.starts_with(steps)) << body;
  ASSERT_TRUE(body.ends_with("\n\n"));
  const std::string token = body.substr(steps.size(), body.size() - steps.size() - 2);
  ASSERT_EQ(token.size(), 36u);

  velk::http::Request handoff;
  handoff.url = "/auth/handoff?t=" + token;
  const auto landed = send(std::move(handoff));
  EXPECT_EQ(landed.status, 303);
  EXPECT_EQ(landed.header("location"), "/planning");
  const std::string cookie(landed.header("set-cookie").value_or(""));
  ASSERT_TRUE(cookie.starts_with("velk_session=")) << cookie;
  const std::string id = cookie.substr(13, cookie.find(';') - 13);

  const auto record = await(state->sessions.get(id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "12345");
  EXPECT_EQ(record->asp_token, FakeIntranet::kAspToken);
  EXPECT_EQ(state->sessions.persistence()->sealed_files().size(), 1u);

  // Where the hand-over sends the student: the planning page, signed in.
  velk::http::Request planning;
  planning.url = "/planning";
  const auto page = send(std::move(planning), "velk_session=" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"week-label\""), std::string::npos);

  // A page of another site cannot start a sign-in in the window's name.
  velk::http::Request foreign;
  foreign.method = "POST";
  foreign.url = "/auth/login-stream";
  foreign.headers.emplace_back("Origin", "https://evil.example");
  foreign.form = {{"username", school.username}, {"password", school.password}};
  EXPECT_EQ(send(std::move(foreign)).status, 403);

  velk::http::Request logout;
  logout.url = "/auth/logout";
  const auto out = send(std::move(logout), "velk_session=" + id);
  EXPECT_EQ(out.status / 100, 3);
  EXPECT_FALSE(await(state->sessions.get(id)));
  EXPECT_EQ(state->sessions.persistence()->sealed_files().size(), 0u);
}

}  // namespace
