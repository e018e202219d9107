// The sync page in a real headless browser under the real policy: its first
// poll finds a report and shows it, every value as text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "core/grades_models.hpp"
#include "src/modules/sync.hpp"
#include "src/routes/sync.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_rig.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/hosted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace sync = velk::routes::sync;
namespace grades_sync = velk::modules::sync;
using ::testing::HasSubstr;
using ::testing::Not;

velk_core::models::GradesReport hostile_report() {
  velk_core::models::GradesReport r;
  r.gpa = 3.5;
  r.total_ects = 12;
  velk_core::models::UeGrades a;
  a.ue_code = "INF110<img src=x id=injected>";
  a.weighted_average = 12.5;
  a.letter_grade = "B<b>";
  a.ects = 6;
  velk_core::models::UeGrades b;
  b.ue_code = "MTS110";
  b.is_rattrapage = true;
  b.ects = 6;
  r.ues = {a, b};
  return r;
}

// Serves the hosted stack; every page visit finds a report already sent
// under the token it hands out.
asio::awaitable<velk::web::Response> seeding(std::shared_ptr<const velk::web::App> inner, velk::cache::Cache cache,
                                             velk::web::Request request) {
  const bool page = request.path == "/sync";
  auto handling = inner->handle(request);
  velk::web::Response response = co_await std::move(handling);
  if (page) {
    const std::string set(response.header("set-cookie").value_or(""));
    const std::string token = set.substr(10, set.find(';') - 10);
    auto store = cache.set(grades_sync::grades_key(token), hostile_report(), 60);
    co_await std::move(store);
  }
  co_return response;
}

struct SyncInBrowser : ::testing::Test {
  velk::testing::HostedServer server;
  std::string base;

  void SetUp() override {
    if (!velk::testing::have_chromium()) GTEST_SKIP() << "chromium is not installed";
    auto inner = velk::app::build_router(server.state, nullptr);
    auto app = std::make_shared<velk::web::App>();
    app->body_limit = inner->body_limit;
    app->handle = [inner, cache = server.state.cache](velk::web::Request r) {
      return seeding(inner, cache, std::move(r));
    };
    auto bound = velk::web::serve(server.io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }
};

TEST_F(SyncInBrowser, FirstPollShowsTheReportAsTextWithoutConsoleErrors) {
  const auto run = velk::testing::run_chromium(server.io, base + "/sync", {"--dump-dom"}, [] { return false; });
  ASSERT_TRUE(run.started);
  SCOPED_TRACE("browser log:\n" + run.log);
  EXPECT_THAT(run.out, HasSubstr("Dernière synchro reçue."));
  EXPECT_THAT(run.out, HasSubstr("INF110&lt;img src=x id=injected&gt;"));
  EXPECT_THAT(run.out, HasSubstr("B&lt;b&gt;"));
  EXPECT_THAT(run.out, HasSubstr("12.50/20"));
  EXPECT_THAT(run.out, HasSubstr("(ratt.)"));
  EXPECT_THAT(run.out, Not(HasSubstr("id=\"injected\"")));
  EXPECT_THAT(velk::testing::console_lines(run.log), ::testing::IsEmpty());
}

TEST_F(SyncInBrowser, Screenshot) {
  velk::testing::expect_screenshot(server.io, base + "/sync", "900,900", "sync");
}

// The engine finds nothing serious on the page with its report, at either
// width in either scheme; and as no Part names the page's colours, every
// one of them reads in the default palettes too (the accent as text, the
// bookmarklet and the badges under white).
TEST(SyncPageAccessibility, AccessibleAtBothWidthsInBothSchemes) {
  velk::testing::PageRig rig;
  auto state = velk::context::AppState::new_local(velk::context::config::Config{}, rig.io,
                                                  [](std::string_view) { return std::optional<std::string>(); });
  state.local = false;
  state.cache = velk::cache::Cache::in_memory();
  state.sessions = velk::session::SessionStore(state.cache, velk::session::Lifetime{});
  auto inner = velk::app::build_router(state, nullptr);
  auto app = std::make_shared<velk::web::App>();
  app->body_limit = inner->body_limit;
  app->handle = [inner, cache = state.cache](velk::web::Request r) { return seeding(inner, cache, std::move(r)); };
  rig.serve(app);
  OPEN_OR_SKIP(rig.start(1280, 900));
  rig.navigate("/sync");
  const std::string shown = "document.body.textContent.includes('Dernière synchro reçue.')";
  ASSERT_TRUE(rig.wait_for(shown));
  velk::testing::expect_accessible(*rig.browser, "sync", shown);
  for (const bool dark : {false, true}) {
    EXPECT_THAT(velk::testing::default_contrast_violations(*rig.browser, dark, {"main"}), ::testing::IsEmpty())
        << (dark ? "dark" : "light");
  }
  rig.expect_no_problems();
}

}  // namespace
