// The login page's script in a real headless browser, under the real
// content-security policy: the sign-on stream drives the progress display
// and hands the browser over with the token URI-encoded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "src/app/services.hpp"
#include "src/middleware/csp.hpp"
#include "src/app/router.hpp"
#include "src/routes/pages/login.hpp"
#include "src/routes/service_worker.hpp"
#include "src/routes/static_files.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/page_rig.hpp"

namespace {

namespace asio = boost::asio;

// Signs in as a user would, once the service worker has installed and
// taken over: opens the form, fills it, submits it.
constexpr std::string_view kUserScript =
    "navigator.serviceWorker.ready.then(function(){"
    "document.getElementById('btn-sso').click();"
    "document.getElementById('username').value='u';"
    "document.getElementById('password').value='p';"
    "document.getElementById('login-form').requestSubmit();});";

struct Seen {
  std::mutex mutex;
  std::string login_body;
  std::string login_accept;
  std::string handoff_query;
};

// The real login page, with the user's actions appended under the page's
// own nonce (the policy refuses anything else).
asio::awaitable<velk::web::Response> login_with_user(velk::web::Handler index, velk::web::Request request) {
  const std::string nonce = request.nonce.value_or("");
  auto rendering = index(std::move(request));
  velk::web::Response page = co_await std::move(rendering);
  const auto end = page.body.rfind("</body>");
  if (end != std::string::npos) {
    page.body.insert(end, "<script nonce=\"" + nonce + "\">" + std::string(kUserScript) + "</script>\n");
  }
  co_return page;
}

using Pieces = std::vector<std::string>;

asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<Pieces> pieces,
                                                       std::shared_ptr<std::size_t> next) {
  if (*next >= pieces->size()) co_return std::nullopt;
  co_return (*pieces)[(*next)++];
}

// A sign-on stream whose frames are cut across pieces.
asio::awaitable<velk::web::Response> sign_on(std::shared_ptr<Seen> seen, velk::web::Request r) {
  {
    std::lock_guard lock(seen->mutex);
    seen->login_body = r.body;
    seen->login_accept = std::string(r.header("accept").value_or(""));
  }
  auto pieces = std::make_shared<Pieces>(
      Pieces{"data: 1:Authen", "tification CAS...\n\ndata: 2:Chargement du profil...\n", "\ndata: done:a+b/c=\n\n"});
  auto next = std::make_shared<std::size_t>(0);
  velk::web::Response res;
  res.headers.emplace_back("content-type", "text/event-stream");
  res.headers.emplace_back("cache-control", "no-cache");
  res.stream = [pieces, next] { return next_piece(pieces, next); };
  co_return res;
}

asio::awaitable<velk::web::Response> handoff(std::shared_ptr<Seen> seen, velk::web::Request r) {
  std::lock_guard lock(seen->mutex);
  seen->handoff_query = r.query;
  co_return velk::web::html("<!DOCTYPE html><p id=\"handed-over\">ok</p>");
}

TEST(LoginPageInBrowser, StreamDrivesProgressAndHandsOverWithoutPolicyErrors) {
  if (!velk::testing::have_chromium()) GTEST_SKIP() << "chromium is not installed";
  asio::io_context io;
  auto state = velk::context::AppState::new_local(
      velk::context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); }), io,
      [](std::string_view) { return std::optional<std::string>(); });
  auto seen = std::make_shared<Seen>();

  velk::web::Router router;
  auto index = velk::app::router::bound_row(velk::app::build_services(state), "GET", "/");
  router.route("/", "GET", [index](velk::web::Request r) { return login_with_user(index, std::move(r)); });
  router.route("/auth/login-stream", "POST", [seen](velk::web::Request r) { return sign_on(seen, std::move(r)); });
  router.route("/auth/handoff", "GET", [seen](velk::web::Request r) { return handoff(seen, std::move(r)); });
  router.route("/sw.js", "GET", &velk::routes::service_worker::serve);
  router.mount("/static/", velk::routes::static_files::serve_files(velk::routes::static_files::embedded(), "/static/"));
  auto app = velk::app::router::wrap(std::move(router), {velk::middleware::csp::nonce_and_csp({})});
  auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
  ASSERT_TRUE(bound);
  const std::string url = "http://127.0.0.1:" + std::to_string(bound->port) + "/";

  auto handed_over = [&] {
    std::lock_guard lock(seen->mutex);
    return !seen->handoff_query.empty();
  };
  const auto run = velk::testing::run_chromium(io, url, {}, handed_over, "");
  ASSERT_TRUE(run.started);
  SCOPED_TRACE("browser log:\n" + run.log);

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->login_body, "username=u&password=p");
  EXPECT_EQ(seen->login_accept, "text/event-stream");
  EXPECT_EQ(seen->handoff_query, "t=a%2Bb%2Fc%3D");
  // The service worker installed (the user signed in once it was ready),
  // and neither the page nor the worker wrote to the console.
  EXPECT_THAT(velk::testing::console_lines(run.log), ::testing::IsEmpty());
}

// The login page in the page rig: the real page, its sign-on requests
// answered by the test.
class LoginPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto env = [](std::string_view) { return std::optional<std::string>(); };
    state_.emplace(velk::context::AppState::new_local(velk::context::config::Config::from_env(env), rig_.io, env));
    rig_.serve_pages({{"/", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/")}});
    ASSERT_FALSE(rig_.base.empty());
  }
  void TearDown() override { rig_.stop(); }

  bool open(int width = 1280, int height = 900) {
    if (!rig_.start(width, height)) return false;
    rig_.answer_from_fixtures({"/auth/*"});
    rig_.navigate("/");
    return true;
  }

  velk::testing::PageRig rig_;
  std::optional<velk::context::AppState> state_;
};

// A refused sign-in shows the form again with the error, the focus on the
// emptied password field, ready for the next try, whether the refusal is an
// answer or the stream's last word.
TEST_F(LoginPage, RefusedSignInPutsTheFocusBackOnThePassword) {
  OPEN_OR_SKIP(open());
  const std::vector<std::pair<std::string, velk::testing::Answer>> refusals = {
      {"stream", velk::testing::Answer{200, "data: 1:Authentification CAS...\n\ndata: error:Identifiants refusés\n\n",
                                       "text/event-stream"}},
      {"answer", velk::testing::Answer{429, "Trop de tentatives. Réessaie dans une minute.", "text/plain"}},
  };
  rig_.click("#btn-sso");
  for (const auto& [what, refusal] : refusals) {
    SCOPED_TRACE(what);
    rig_.answer_with("/auth/login-stream", refusal);
    rig_.type("#username", "jdoe");
    rig_.type("#password", "faux");
    rig_.eval("document.querySelectorAll('.error').forEach(e => e.remove())");
    rig_.eval("document.getElementById('login-form').requestSubmit()");
    ASSERT_TRUE(rig_.wait_for("!!document.querySelector('.error') && !document.getElementById('login-form').hidden"));
    EXPECT_EQ(rig_.eval("document.activeElement.id"), "password");
    EXPECT_EQ(rig_.eval("document.getElementById('password').value"), "");
    EXPECT_EQ(rig_.eval("document.querySelector('.error').getAttribute('role')"), "alert");
    rig_.clear("#username");
  }
  rig_.expect_no_problems();
}

// Everything the page shows is inside a landmark (its header, its main part,
// its footer), and the engine finds nothing serious at either width, the
// form open or not.
TEST_F(LoginPage, LandmarksAndAccessibleAtBothWidths) {
  OPEN_OR_SKIP(open());
  const std::vector<std::string> landmarks = {"region", "landmark-one-main", "landmark-no-duplicate-banner",
                                              "landmark-no-duplicate-contentinfo"};
  EXPECT_THAT(velk::testing::accessibility_violations(*rig_.browser, false, landmarks), ::testing::IsEmpty());
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('header, main, footer')].map(n => n.className)"),
            nlohmann::json({"login-header", "login-body", "login-footer"}));
  velk::testing::expect_accessible(*rig_.browser, "login", "document.readyState === 'complete'");
  rig_.click("#btn-sso");
  for (const bool dark : {false, true}) {
    EXPECT_THAT(velk::testing::accessibility_violations(*rig_.browser, dark), ::testing::IsEmpty())
        << "form, dark " << dark;
  }
  rig_.expect_no_problems();
}

}  // namespace
