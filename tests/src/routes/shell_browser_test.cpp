// A signed-in page's shell in a real headless browser, under the real
// content-security policy, with the client files compiled into the program:
// the map and chart libraries load and work, the mobile menu opens and
// closes, and the service worker installs with its offline copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "src/middleware/csp.hpp"
#include "src/app/router.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/routes/service_worker.hpp"
#include "src/routes/static_files.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/page_rig.hpp"
#include "tests/support/png_pixels.hpp"
#include "tests/support/shell_page.hpp"
#include "velk/templates.hpp"

namespace {

namespace asio = boost::asio;
namespace pages = velk::routes::pages;

// Uses both libraries and the menu as a page would, then reports what it
// saw once the service worker is ready.
constexpr std::string_view kPageScript = R"js(
(function () {
  var seen = {leaflet: L.version, chart: Chart.version};
  var map = L.map('map').setView([48.8566, 2.3522], 16);
  L.marker([48.8566, 2.3522]).addTo(map);
  new Chart(document.getElementById('chart'), {
    type: 'bar',
    data: {labels: ['CM', 'TD', 'TP'], datasets: [{label: 'h', data: [12, 8, 5]}]},
    options: {animation: false}
  });
  seen.bars = String(Chart.getChart('chart').data.datasets[0].data.length);
  var burger = document.getElementById('hamburger');
  var sidebar = document.getElementById('sidebar');
  var overlay = document.getElementById('sidebar-overlay');
  function menu() {
    return [sidebar.classList.contains('open'), overlay.classList.contains('open'),
            burger.getAttribute('aria-expanded')].join(',');
  }
  burger.click();
  seen.opened = menu();
  overlay.click();
  seen.closed = menu();
  if (!window.velkReport) return;
  navigator.serviceWorker.ready
    .then(function () { return caches.open('velk-v69'); })
    .then(function (cache) { return cache.keys(); })
    .then(function (keys) {
      seen.cached = keys.map(function (k) { return new URL(k.url).pathname; }).sort().join(' ');
      return fetch('/report?' + new URLSearchParams(seen));
    });
})();
)js";

struct Seen {
  std::mutex mutex;
  std::string report;
  std::map<std::string, int> static_answers;  // path to status
};

pages::PageShell test_shell(std::string nonce) {
  pages::PageShell shell;
  shell.page = pages::kCarteHead;
  shell.scripts.nonce = std::move(nonce);
  shell.csrf_token = "token";
  shell.campus = "paris";
  return shell;
}

// The map page's head and frame around a map, a chart and the script.
asio::awaitable<velk::web::Response> page(bool report, velk::web::Request request) {
  const pages::PageShell shell = test_shell(request.nonce.value_or(""));
  const std::string nonce = "<script nonce=\"" + shell.scripts.nonce + "\"";
  std::string out;
  velk::context::templates::render_shell_head(out, shell);
  out += "</head>\n<body>\n";
  velk::context::templates::render_shell_frame(out, shell);
  out += "<main class=\"main-content\"><div id=\"map\" style=\"height:320px\"></div>"
         "<div style=\"height:240px\"><canvas id=\"chart\"></canvas></div></main>\n";
  out += nonce + " src=\"/static/leaflet.js\"></script>\n" + nonce + " src=\"/static/chart.min.js\"></script>\n";
  out += nonce + ">\n";
  if (report) out += "window.velkReport = true;\n";
  velk::context::templates::render_shell_menu(out, shell);
  out += kPageScript;
  out += "</script>\n";
  velk::context::templates::render_shell_service_worker(out, shell.scripts);
  out += "</body>\n</html>\n";
  co_return velk::web::html(std::move(out));
}

asio::awaitable<velk::web::Response> record_static(std::shared_ptr<Seen> seen, velk::web::Handler files,
                                                   velk::web::Request request) {
  const std::string path = request.path;
  auto serving = files(std::move(request));
  velk::web::Response res = co_await std::move(serving);
  std::lock_guard lock(seen->mutex);
  seen->static_answers[path] = res.status;
  co_return res;
}

asio::awaitable<velk::web::Response> report(std::shared_ptr<Seen> seen, velk::web::Request request) {
  std::lock_guard lock(seen->mutex);
  seen->report = request.query;
  co_return velk::web::status_only(204);
}

struct ShellInBrowser : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::string base;

  void SetUp() override {
    if (!velk::testing::have_chromium()) GTEST_SKIP() << "chromium is not installed";
    velk::web::Router router;
    router.route("/page", "GET", [](velk::web::Request r) { return page(true, std::move(r)); });
    router.route("/look", "GET", [](velk::web::Request r) { return page(false, std::move(r)); });
    router.route("/report", "GET", [s = seen](velk::web::Request r) { return report(s, std::move(r)); });
    router.route("/sw.js", "GET", &velk::routes::service_worker::serve);
    auto files = velk::routes::static_files::serve_files(velk::routes::static_files::embedded(), "/static/");
    router.mount("/static/", [s = seen, files](velk::web::Request r) { return record_static(s, files, std::move(r)); });
    auto app = velk::app::router::wrap(std::move(router), {velk::middleware::csp::nonce_and_csp({})});
    auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }
};

TEST_F(ShellInBrowser, LibrariesMenuAndServiceWorkerWorkWithoutConsoleErrors) {
  auto reported = [&] {
    std::lock_guard lock(seen->mutex);
    return !seen->report.empty();
  };
  const auto run = velk::testing::run_chromium(io, base + "/page", {}, reported, "");
  ASSERT_TRUE(run.started);
  SCOPED_TRACE("browser log:\n" + run.log);

  std::lock_guard lock(seen->mutex);
  const auto r = velk::testing::query_map(seen->report);
  EXPECT_EQ(r.count("leaflet") ? r.at("leaflet") : "", "1.9.4");
  EXPECT_EQ(r.count("chart") ? r.at("chart") : "", "4.4.1");
  EXPECT_EQ(r.count("bars") ? r.at("bars") : "", "3");
  EXPECT_EQ(r.count("opened") ? r.at("opened") : "", "true,true,true");
  EXPECT_EQ(r.count("closed") ? r.at("closed") : "", "false,false,false");
  // The worker's pre-cache, complete before it became active.
  EXPECT_EQ(r.count("cached") ? r.at("cached") : "",
            "/static/chart.min.js /static/manifest.json /static/style.css");
  // The map's style sheet finds its marker images beside it.
  for (const char* path : {"/static/leaflet.css", "/static/leaflet.js", "/static/images/marker-icon.png",
                           "/static/images/marker-shadow.png"}) {
    EXPECT_EQ(seen->static_answers.count(path) ? seen->static_answers.at(path) : 0, 200) << path;
  }
  for (const auto& [path, status] : seen->static_answers) EXPECT_EQ(status, 200) << path;
  EXPECT_THAT(velk::testing::console_lines(run.log), ::testing::IsEmpty());
}

TEST_F(ShellInBrowser, Screenshot) {
  velk::testing::expect_screenshot(io, base + "/look", "1100,760", "shell");
}

// A shell page alone, signed in, in the page rig.
class ShellPage : public velk::testing::PageInBrowser {
 protected:
  // Opens the page with the browser's requests kept, from the first one.
  bool open_keeping_requests(int width, int height) {
    serve_pages({{"/planning", &velk::testing::shell_page}});
    if (base.empty()) return false;
    sign_in(*state_, "sid", student());
    if (!start(width, height)) return false;
    browser->keep_events("Network.requestWillBeSent");
    navigate("/planning");
    return true;
  }
};

// The page declares the program's own icon, which the browser takes; it
// never asks for /favicon.ico (a 404 and a console error on every page).
TEST_F(ShellPage, DeclaresItsIconAndNeverAsksForFavicon) {
  OPEN_OR_SKIP(open_keeping_requests(1280, 900));
  std::vector<std::string> asked;
  while (asked.empty() || !asked.back().ends_with("/static/icons/icon-192.png")) {
    const auto sent = browser->wait_event("Network.requestWillBeSent");
    if (sent.is_null()) break;
    asked.push_back(sent["request"].value("url", ""));
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.back().ends_with("/static/icons/icon-192.png")) << ::testing::PrintToString(asked);
  for (const auto& url : asked) EXPECT_FALSE(url.ends_with("/favicon.ico")) << url;
  EXPECT_EQ(eval("fetch(document.querySelector('link[rel=\"icon\"]').href)"
                 ".then(r => r.status + ' ' + r.headers.get('content-type'))"),
            "200 image/png");
  expect_no_problems();
}

// At a phone's width the closed sidebar leaves nothing down the window's
// left edge: the first pixels of every row are the page's own background.
TEST_F(ShellPage, ClosedSidebarLeavesNoStripAtPhoneWidth) {
  OPEN_OR_SKIP(open_keeping_requests(390, 844));
  ASSERT_TRUE(wait_for("document.getElementById('sidebar').getBoundingClientRect().right <= 0 && "
                       "document.getAnimations().length === 0"));
  const auto shot = screenshot("shell-390");
  const auto pixels = velk::testing::read_png_file(shot.string());
  ASSERT_TRUE(pixels);
  for (const std::uint32_t y : {200u, 500u, 800u}) {
    const auto page_colour = pixels->at(195, y);
    for (std::uint32_t x = 0; x < 12; ++x) EXPECT_EQ(pixels->at(x, y), page_colour) << "x " << x << ", y " << y;
  }
  expect_no_problems();
}

// The engine finds nothing serious in the shell (its bars and sidebar), at
// either width in either scheme.
TEST_F(ShellPage, AccessibleAtBothWidthsInBothSchemes) {
  OPEN_OR_SKIP(open_keeping_requests(1280, 900));
  velk::testing::expect_accessible(*browser, "shell", "document.readyState === 'complete'");
  expect_no_problems();
}

}  // namespace
