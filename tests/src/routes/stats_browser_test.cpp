// The statistics page in headless Chromium under the real content-security
// policy, against fixture answers: an empty year first, the scan followed
// until it ends, then the year drawn (cards, podium, unit bars, kinds,
// rooms); and a scan that never starts, after which the page stops asking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "src/app/router.hpp"
#include "src/routes/static_files.hpp"
#include "src/middleware/csp.hpp"
#include "src/routes/pages/stats.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/page_rig.hpp"
#include "velk/templates.hpp"

namespace {

namespace asio = boost::asio;
namespace pages = velk::routes::pages;

// A year with no events, under the same keys as full_year(). The statistics route gives it as its
// first answer while stats_calls starts at 0, so the page takes its empty-year path before
// anything is drawn.
constexpr std::string_view kEmptyYear = R"({"total_hours":0.0,"total_events":0,"weeks_covered":0,"top_teachers":[],)"
    R"("ue_hours":[],"event_type_hours":[],"top_rooms":[],"busiest_day":["—",0.0],"avg_weekly_hours":0.0,)"
    R"("longest_day":["—",0.0],"longest_gap_minutes":0,"longest_gap_date":"","earliest_start":"—","latest_end":"—",)"
    R"("most_common_day":["—",0],"friday_5pm_rate":0.0,"zero_course_streak_days":0,)"
    R"("missing_ue":{"slots":0,"hours":0.0},"missing_teacher":{"slots":0,"hours":0.0},)"
    R"("missing_room":{"slots":0,"hours":0.0},"missing_type":{"slots":0,"hours":0.0},"ue_from_sheet":false})";

// 16 units (one past the chart's 15), one without a code and a long title.
std::string full_year() {
  std::string ues;
  for (int i = 0; i < 16; ++i) {
    if (i) ues += ",";
    if (i == 1) {
      // This unit comes second with 30.0 hours, between 40.0 and 38.0, so the list is not in
      // falling order. The test expects it as the second label, which holds only if the page keeps
      // the order it was sent.
      ues += R"(["Projet d'ingénierie des systèmes embarqués communicants",30.0,""])";
    } else {
      // For i = 2 this adds ["Unité 2",38.0,"UE2"]. The hours fall by one per unit, down to 25.0
      // at i = 15.
      ues += R"(["Unité )" + std::to_string(i) + R"(",)" + std::to_string(40 - i) + R"(.0,"UE)" + std::to_string(i) +
             R"("])";
    }
  }
  // The figures agree with each other: 300 + 200 hours by kind plus 12.5 without a kind make
  // 512.5, and 20 weeks at 25.625 hours give the same total. Change one and the expected cards,
  // hero figure and chart values must follow.
  return R"({"total_hours":512.5,"total_events":300,"weeks_covered":20,)"
         R"("top_teachers":[["Marie Curie",40.0],["Louis Pasteur",30.0],["Ada",20.0],["Blaise Pascal",10.0]],)"
         R"("ue_hours":[)" + ues + R"(],)"
         R"("event_type_hours":[["CM",300.0,["CM","Cours"]],["TD",200.0,["TD1","TD2"]]],)"
         R"("top_rooms":[["A101",50],["B202",10]],"busiest_day":["Lundi",120.5],"avg_weekly_hours":25.625,)"
         R"("longest_day":["12/03/2025",9.5],"longest_gap_minutes":180,"longest_gap_date":"12/03/2025",)"
         R"("earliest_start":"08h00","latest_end":"19h00","most_common_day":["Lundi",20],"friday_5pm_rate":25.0,)"
         R"("zero_course_streak_days":14,"missing_ue":{"slots":4,"hours":6.0},"missing_teacher":{"slots":3,"hours":4.5},)"
         R"("missing_room":{"slots":80,"hours":100.0},"missing_type":{"slots":2,"hours":12.5},"ue_from_sheet":true})";
}

// Names chosen to try the matching of teachers to staff. "Marie CURIE" differs from the year's
// "Marie Curie" only in case and must win over the longer "Marie Curie Sklodowska"; "Louis" must
// not serve for "Louis Pasteur", nor "Ada Lovelace" for "Ada". Blaise Pascal has no entry at all.
constexpr std::string_view kStaff = R"({"complete":true,"entries":[)"
    R"({"email":"","group":"","id_objet":"11","name":"Marie Curie Sklodowska","photo_url":""},)"
    R"({"email":"","group":"","id_objet":"12","name":"Marie CURIE","photo_url":""},)"
    R"({"email":"","group":"","id_objet":"13","name":"Louis","photo_url":""},)"
    R"({"email":"","group":"","id_objet":"14","name":"Ada Lovelace","photo_url":""}],)"
    R"("group_id":"133","mode":"directory","notice":null,"refreshing":false,"total_pages":null})";

// Waits for the drawn year, then reports what the page shows.
constexpr std::string_view kProbe = R"js(
(function () {
  function probe() {
    var ue = window.Chart && Chart.getChart('ue-chart');
    var names = document.querySelectorAll('.podium .teacher-name');
    if (!ue || names.length < 3) { setTimeout(probe, 100); return; }
    var kind = Chart.getChart('kind-chart');
    var q = {
      cards: Array.prototype.map.call(document.querySelectorAll('.stat-card .stat-value'),
                                      function (n) { return n.textContent; }).join('|'),
      hero: document.querySelector('.stats-hero .figure').textContent,
      bars: String(ue.data.datasets[0].data.length),
      height: ue.canvas.parentNode.style.height,
      label0: ue.data.labels[0], label1: ue.data.labels[1],
      colours: ue.data.datasets[0].backgroundColor.slice(0, 3).join(' '),
      ueTitle: ue.canvas.closest('section').querySelector('h2').textContent,
      podium: Array.prototype.map.call(names, function (n) { return n.textContent; }).join('|'),
      ranks: Array.prototype.map.call(document.querySelectorAll('.podium .teacher-card'),
                                      function (n) { return n.className; }).join('|'),
      photos: Array.prototype.map.call(document.querySelectorAll('.teacher-card'), function (n) {
        var img = n.querySelector('img');
        return img ? img.getAttribute('src') : n.querySelector('.teacher-avatar').textContent;
      }).join('|'),
      kinds: kind.data.labels.join('|') + '=' + kind.data.datasets[0].backgroundColor.join(' '),
      rooms: Array.prototype.map.call(document.querySelectorAll('.bar-row'), function (n) {
        return n.querySelector('.bar-label').textContent + ':' + n.querySelector('.bar').style.width;
      }).join('|'),
      notes: document.querySelectorAll('.stats-note').length,
      formats: [0.5, 1.5, 2, 2.999, 3.0833333].map(velkStats.fmtHours).join('|'),
      progress: document.getElementById('scan-progress').className
    };
    fetch('/report?' + new URLSearchParams(q));
  }
  probe();
})();
)js";

// What the routes answer and what they were asked, shared between the handlers and the test. The
// counters rise before they are compared, so a test that sets stats_calls to 1 gets the full year
// on the first request.
struct Fixture {
  std::mutex mutex;
  std::string report;
  int stats_calls = 0;
  int status_calls = 0;
  bool scan_runs = true;  // else every status answer is idle
  // The status answers that say the scan runs (counted from 1).
  int scan_from = 2, scan_to = 3;
  int staff_status = 200;  // 502: the server could not reach VAZU
};

// Reads the app's own icon to serve as a portrait. If the file cannot be opened the result is an
// empty string, not an error, so a wrong path would show as a broken image.
std::string photo_bytes() {
  std::ifstream in(std::string(VELK_FIXTURES) + "/../../static/icons/icon-192.png", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The request is taken by value because an asio awaitable starts its body only when awaited, by
// which time a reference to the caller's argument could dangle.
asio::awaitable<velk::web::Response> page(bool probe, velk::web::Request request) {
  pages::StatsTemplate t;
  t.shell.page = pages::kStatsHead;
  t.shell.scripts.nonce = request.nonce.value_or("");
  t.shell.csrf_token = "token";
  std::string out;
  velk::context::templates::render_stats(out, t);
  if (probe) {
    const auto end = out.rfind("</body>");
    // The probe is an inline script, so it carries the same nonce as the page's own scripts to run
    // under the content-security policy. It goes before the last closing body tag; without that
    // tag, rfind gives npos and insert throws.
    out.insert(end, "<script nonce=\"" + t.shell.scripts.nonce + "\">" + std::string(kProbe) + "</script>\n");
  }
  co_return velk::web::html(std::move(out));
}

// The page and its routes, answered from `fx`, as the program serves them.
std::shared_ptr<const velk::web::App> stats_app(std::shared_ptr<Fixture> fx) {
  velk::web::Router router;
  router.route("/stats", "GET", [](velk::web::Request r) { return page(true, std::move(r)); });
  // The same page without the probe, for tests that look at it themselves and need no report.
  router.route("/look", "GET", [](velk::web::Request r) { return page(false, std::move(r)); });
  router.route("/api/stats", "GET", [f = fx](velk::web::Request) -> asio::awaitable<velk::web::Response> {
    std::lock_guard lock(f->mutex);
    // The lock lasts until the coroutine returns. There is no co_await under it, so the handler
    // cannot suspend while holding the mutex.
    co_return velk::web::json_text(200, ++f->stats_calls == 1 ? std::string(kEmptyYear) : full_year());
  });
  router.route("/api/scan/status", "GET", [f = fx](velk::web::Request) -> asio::awaitable<velk::web::Response> {
    std::lock_guard lock(f->mutex);
    // Requests are counted even when no scan runs, which is how a test learns how often the page
    // asked. With the default bounds 2 and 3, the answers are idle, scanning, scanning, then idle
    // from the fourth on.
    const int n = ++f->status_calls;
    // Idle at first (the page-load follower), then running, then done.
    if (!f->scan_runs || n < f->scan_from || n > f->scan_to) co_return velk::web::json_text(200, R"({"phase":"idle","pct":0,"message":""})");
    co_return velk::web::json_text(200, R"({"phase":"scanning","pct":40,"message":"Semaine 4/10"})");
  });
  router.route("/api/annuaire/search", "GET", [f = fx](velk::web::Request) -> asio::awaitable<velk::web::Response> {
    // Read without the lock, since tests set it before the server starts and do not change it
    // afterwards.
    if (f->staff_status != 200) {
      co_return velk::web::text(f->staff_status, "VAZU est momentanément injoignable, réessaie dans un instant.");
    }
    co_return velk::web::json_text(200, std::string(kStaff));
  });
  // Whatever the id, the picture is the same; a test tells the portraits apart by the address in
  // the src attribute.
  router.route("/api/annuaire/photo/{id}", "GET", [](velk::web::Request) -> asio::awaitable<velk::web::Response> {
    velk::web::Response r = velk::web::status_only(200);
    r.headers.emplace_back("Content-Type", "image/png");
    r.body = photo_bytes();
    co_return r;
  });
  // The probe sends its findings as a query string, kept here undecoded. A report that is no
  // longer empty is the sign that the year has been drawn.
  router.route("/report", "GET", [f = fx](velk::web::Request r) -> asio::awaitable<velk::web::Response> {
    std::lock_guard lock(f->mutex);
    f->report = r.query;
    co_return velk::web::status_only(204);
  });
  // The keep-alive script of the shell posts here. Without this route it would get an error
  // answer, while the tests expect a clean browser console.
  router.route("/api/session/ping", "POST", [](velk::web::Request) -> asio::awaitable<velk::web::Response> {
    co_return velk::web::status_only(204);
  });
  router.mount("/static/", velk::routes::static_files::serve_files(velk::routes::static_files::embedded(), "/static/"));
  // The middleware wraps the whole router, so the page meets the policy in the browser, and a
  // script or style it blocks is logged to the console that the tests check.
  return velk::app::router::wrap(std::move(router), {velk::middleware::csp::nonce_and_csp({})});
}

struct StatsPageInBrowser : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<Fixture> fx = std::make_shared<Fixture>();
  std::string base;

  void SetUp() override {
    if (!velk::testing::have_chromium()) GTEST_SKIP() << "chromium is not installed";
    auto app = stats_app(fx);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the address is
    // then built from the port actually bound.
    auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }
};

TEST_F(StatsPageInBrowser, FollowsTheScanThenDrawsTheYear) {
  // Takes the fixture's mutex, which is not recursive. The test may therefore lock it for its own
  // checks only after run_chromium has returned.
  auto reported = [&] {
    std::lock_guard lock(fx->mutex);
    return !fx->report.empty();
  };
  const auto run = velk::testing::run_chromium(io, base + "/stats", {}, reported, "60000");
  ASSERT_TRUE(run.started);
  SCOPED_TRACE("browser log:\n" + run.log);
  std::lock_guard lock(fx->mutex);
  ASSERT_FALSE(fx->report.empty());
  auto r = velk::testing::query_map(fx->report);
  EXPECT_EQ(fx->stats_calls, 2);  // the empty year, then the redraw once the scan ended
  // 512.5 hours rounded to whole hours, where the first card keeps the minutes and reads 512h30.
  EXPECT_EQ(r["hero"], "513h");
  // Minutes are rounded to the nearest: 25.625 hours are 25 hours and 37.5 minutes, shown as
  // 25h38.
  EXPECT_EQ(r["cards"], "512h30|300|20|25h38|Lundi (120h30)|12/03/2025 (9h30)");
  EXPECT_EQ(r["bars"], "15");
  EXPECT_EQ(r["height"], "468px");  // 15 × 28 + 48
  EXPECT_EQ(r["label0"], "UE0 · Unité 0");
  EXPECT_EQ(r["label1"], "Projet d'ingénierie des systèmes embarqu…");
  // The middle bar is grey because its unit has no code; its neighbours UE0 and UE2 take the main
  // colour.
  EXPECT_EQ(r["colours"], "#009688 #9aa0a6 #009688");
  EXPECT_EQ(r["ueTitle"], "Volume horaire par UE");
  // Second, first, third; the single-word name gets no photo.
  EXPECT_EQ(r["podium"], "Louis Pasteur|Marie Curie|Ada");
  EXPECT_EQ(r["ranks"], "teacher-card teacher-rank-1|teacher-card teacher-rank-0|teacher-card teacher-rank-2");
  // Podium cards come first, then the fourth teacher. Marie Curie gets entry 12, the exact name
  // but for case; the others have no full match and fall back to their initials.
  EXPECT_EQ(r["photos"], "LP|/api/annuaire/photo/12|A|BP");
  // The third slice is not in event_type_hours: the page adds it from the 12.5 hours of
  // missing_type, in the same grey as the unit without a code.
  EXPECT_EQ(r["kinds"], "CM|TD|Type non renseigné=#009688 #7c5cff #9aa0a6");
  // Scaled against the 80 rooms that are not given.
  EXPECT_EQ(r["rooms"], "A101:62.5%|B202:12.5%|Salle non renseignée:100%");
  EXPECT_EQ(r["notes"], "2");
  // Rounding to minutes must carry into the hour: 2.999 hours are 179.94 minutes, so 180, shown as
  // 3h and not 2h60. 3.0833333 hours are 185 minutes, and the 5 is padded to 3h05.
  EXPECT_EQ(r["formats"], "30 min|1h30|2h|3h|3h05");
  EXPECT_EQ(r["progress"], "scan-progress");
  EXPECT_THAT(velk::testing::console_lines(run.log), ::testing::IsEmpty());
}

TEST_F(StatsPageInBrowser, StopsAskingWhenNoScanStarts) {
  fx->scan_runs = false;
  // The condition is never met, so the browser is not stopped early and the page has its chance to
  // go on asking.
  const auto run = velk::testing::run_chromium(io, base + "/look", {"--dump-dom"}, [] { return false; }, "90000");
  ASSERT_TRUE(run.started);
  SCOPED_TRACE("browser log:\n" + run.log);
  std::lock_guard lock(fx->mutex);
  EXPECT_EQ(fx->stats_calls, 1);
  // An exact count: a page that polled without end, or gave up sooner, would fail here. The single
  // statistics request above shows that idle answers alone bring no redraw.
  EXPECT_EQ(fx->status_calls, 16);
  EXPECT_THAT(velk::testing::console_lines(run.log), ::testing::IsEmpty());
}

TEST_F(StatsPageInBrowser, Screenshot) {
  fx->stats_calls = 1;  // straight to the drawn year
  // With each status answer idle, the fixture reports no running scan that could change the
  // picture.
  fx->scan_runs = false;
  velk::testing::expect_screenshot(io, base + "/look", "1100,1400", "stats");
}

// The engine finds nothing serious on the drawn year, at either width in
// either scheme.
TEST(StatsPageAccessibility, AccessibleAtBothWidthsInBothSchemes) {
  velk::testing::PageRig rig;
  auto fx = std::make_shared<Fixture>();
  // Later requests get the full year too, so the page may be loaded again for another width or
  // scheme and still be drawn.
  fx->stats_calls = 1;  // straight to the drawn year
  fx->scan_runs = false;
  rig.serve(stats_app(fx));
  OPEN_OR_SKIP(rig.start(1280, 1000));
  rig.navigate("/look");
  const std::string drawn = "!document.getElementById('stats-body').hidden && "
                            "document.querySelectorAll('.teacher-card').length >= 3";
  ASSERT_TRUE(rig.wait_for(drawn));
  velk::testing::expect_accessible(*rig.browser, "stats", drawn);
  rig.expect_no_problems();
}

// The year is drawn while a scan runs; the redraws the scan brings (every
// fifth answer, then its end) keep the podium on screen, the same cards
// with the same photos, at every moment.
TEST(StatsPageScan, TheRedrawsOfARunningScanKeepThePodium) {
  velk::testing::PageRig rig;
  auto fx = std::make_shared<Fixture>();
  fx->stats_calls = 1;  // the year drawn at once
  // Status answers 1 to 5 say the scan runs and the sixth is idle. Five is the least that reaches
  // the redraw on the fifth answer, and the sixth then brings the one at the end.
  fx->scan_from = 1;
  fx->scan_to = 5;
  rig.serve(stats_app(fx));
  OPEN_OR_SKIP(rig.start(1280, 1000));
  rig.navigate("/look");
  ASSERT_TRUE(rig.wait_for("document.querySelectorAll('.podium .teacher-card').length === 3"));
  // Each change the page makes is looked at before anything is painted.
  rig.eval(R"js((() => {
    window.firstCards = Array.from(document.querySelectorAll('.teacher-card'));
    window.podiumGone = 0;
    new MutationObserver(() => {
      if (!document.querySelector('.podium .teacher-card img')) window.podiumGone++;
    }).observe(document.body, {childList: true, subtree: true});
  })())js");
  // The fifth running answer and the scan's end: two more readings.
  const auto redrawn = [&] {
    std::lock_guard lock(fx->mutex);
    return fx->stats_calls >= 3;
  };
  // The deadline ends the loop if the page never asks again; the assertion after it then fails
  // instead of the test hanging.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!redrawn() && std::chrono::steady_clock::now() < end) rig.browser->pump(std::chrono::milliseconds(50));
  ASSERT_TRUE(redrawn());
  ASSERT_TRUE(rig.wait_for("!document.getElementById('scan-progress').classList.contains('active')"));
  ASSERT_TRUE(rig.wait_for("document.querySelectorAll('.stats-section').length >= 4"));
  EXPECT_EQ(rig.eval("window.podiumGone"), 0);
  // Compares the elements themselves with ===, not their content. A redraw that rebuilt identical
  // cards would fail, because the new nodes would not be the ones saved in firstCards.
  EXPECT_EQ(rig.eval("(() => { const now = Array.from(document.querySelectorAll('.teacher-card'));"
                     " return now.length === firstCards.length && now.every((c, i) => c === firstCards[i]); })()"),
            true);
  rig.expect_no_problems();
}

// A year still empty: the scan paragraph, unless the server said that VAZU
// cannot be read (here, for the staff index), when no scan can fill it.
TEST(StatsPageScan, AnEmptyYearSaysWhetherTheScanCanRun) {
  struct Case {
    int staff_status;
    const char* shown;
  };
  for (const Case c : {Case{200, "Scan de ton année en cours… reviens dans 2-3 minutes, les stats sont en train de "
                                  "se calculer."},
                       Case{502, "VAZU est injoignable : le scan de ton année reprendra quand il répondra. Reviens un "
                                 "peu plus tard."}}) {
    SCOPED_TRACE(c.staff_status);
    // Each case has its own rig and fixture, so stats_calls starts at 0 again and the first answer
    // is the empty year.
    velk::testing::PageRig rig;
    auto fx = std::make_shared<Fixture>();
    fx->scan_runs = false;
    fx->staff_status = c.staff_status;
    rig.serve(stats_app(fx));
    OPEN_OR_SKIP(rig.start(1280, 1000));
    rig.navigate("/look");
    ASSERT_TRUE(rig.wait_for("!!document.querySelector('#stats-body .stats-empty')"));
    // Both the year and the staff index are in.
    ASSERT_TRUE(rig.wait_for("performance.getEntriesByType('resource').some(e => e.name.includes('/api/annuaire/"
                             "search') && e.responseEnd > 0)"));
    // Read only after the staff answer is in: with a 502 the sentence depends on that answer, and
    // an earlier look could find the scan paragraph.
    EXPECT_EQ(rig.text("#stats-body .stats-empty"), c.shown);
  }
}

}  // namespace
