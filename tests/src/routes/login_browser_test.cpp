// The login page's script in a real headless browser, under the real
// content-security policy: the sign-on stream drives the progress display
// and hands the browser over with the token URI-encoded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/csp.hpp"
#include "src/router.hpp"
#include "src/routes/pages/login.hpp"
#include "src/service_worker.hpp"
#include "src/static_files.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChromium = "/usr/bin/chromium";

// Signs in as a user would: opens the form, fills it, submits it.
constexpr std::string_view kUserScript =
    "document.getElementById('btn-sso').click();"
    "document.getElementById('username').value='u';"
    "document.getElementById('password').value='p';"
    "document.getElementById('login-form').requestSubmit();";

struct Seen {
  std::mutex mutex;
  std::string login_body;
  std::string login_accept;
  std::string handoff_query;
};

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  asio::io_context io;
  auto state = velk::AppState::new_local(
      velk::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); }), io,
      [](std::string_view) { return std::optional<std::string>(); });
  auto seen = std::make_shared<Seen>();
  const auto static_root = std::filesystem::path(VELK_FIXTURES) / ".." / ".." / "static";

  velk::web::Router router;
  auto index = velk::routes::pages::bind_index(state);
  router.route("/", "GET", [index](velk::web::Request r) { return login_with_user(index, std::move(r)); });
  router.route("/auth/login-stream", "POST", [seen](velk::web::Request r) { return sign_on(seen, std::move(r)); });
  router.route("/auth/handoff", "GET", [seen](velk::web::Request r) { return handoff(seen, std::move(r)); });
  router.route("/sw.js", "GET", &velk::service_worker::serve);
  router.mount("/static/", velk::static_files::serve_directory(static_root, "/static/"));
  auto app = velk::router::wrap(std::move(router), {velk::csp::nonce_and_csp({})});
  auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
  ASSERT_TRUE(bound);
  const std::string url = "http://127.0.0.1:" + std::to_string(bound->port) + "/";

  const auto dir = std::filesystem::temp_directory_path() / ("velk-chromium-" + std::to_string(bound->port));
  std::filesystem::create_directories(dir);
  const auto log_file = dir / "stderr.txt";
  const std::string profile = "--user-data-dir=" + (dir / "profile").string();
  // The browser runs in a process group of its own, so that the test can
  // end it with all its children once the page has handed over.
  const pid_t browser = fork();
  ASSERT_GE(browser, 0);
  if (browser == 0) {
    setpgid(0, 0);
    const int err = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_WRONLY);
    dup2(err, 2);
    dup2(null, 1);
    execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
          "--v=0", "--virtual-time-budget=5000", profile.c_str(), "--dump-dom", url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(browser, browser);
  auto handed_over = [&] {
    std::lock_guard lock(seen->mutex);
    return !seen->handoff_query.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  bool exited = false;
  while (!handed_over() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(50ms);
    if (waitpid(browser, &status, WNOHANG) == browser) {
      exited = true;
      break;
    }
  }
  // Console lines of the page arrive before the navigation they cause.
  io.run_for(500ms);
  if (!exited) {
    kill(-browser, SIGKILL);
    waitpid(browser, &status, 0);
  }
  const std::string log = read(log_file);
  std::filesystem::remove_all(dir);
  SCOPED_TRACE("browser log:\n" + log);

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->login_body, "username=u&password=p");
  EXPECT_EQ(seen->login_accept, "text/event-stream");
  EXPECT_EQ(seen->handoff_query, "t=a%2Bb%2Fc%3D");
  // The service worker's own install (it caches a library this tree does
  // not ship) is not the page's concern.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CONSOLE") == std::string::npos || line.find("/sw.js") != std::string::npos ||
        line.find("Cache.addAll()") != std::string::npos) {
      continue;
    }
    EXPECT_THAT(line, Not(HasSubstr("Content Security Policy")));
    EXPECT_THAT(line, Not(HasSubstr("Uncaught")));
  }
}

}  // namespace
