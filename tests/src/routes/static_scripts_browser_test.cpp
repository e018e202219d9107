// The client scripts every page runs, at work in headless Chromium on a
// page of the shell: the session keep-alive on a clock of the test's own,
// the stale-page bar, do-not-track, the queue that waits for the analytics
// service, the traits that leave the page, and the address reduction the
// analytics service applies to every payload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/page_rig.hpp"
#include "tests/support/shell_page.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velk::testing::Answer;

// Time and visibility in the test's hands: `__clock.advance(ms)` runs the
// intervals that fall due, `__show(visible)` tells the page it was hidden
// or shown, and `__pings` holds one entry per keep-alive request, `done`
// once the script has read its answer.
constexpr std::string_view kClockAndVisibility = R"js((function () {
  var now = 1700000000000, next = 1, timers = [];
  Date.now = function () { return now; };
  window.setInterval = function (f, ms) { timers.push({id: next, f: f, ms: ms, due: now + ms}); return next++; };
  window.clearInterval = function (id) { timers = timers.filter(function (t) { return t.id !== id; }); };
  window.__clock = {
    advance: function (ms) {
      var end = now + ms;
      for (;;) {
        var due = timers.filter(function (t) { return t.due <= end; }).sort(function (a, b) { return a.due - b.due; })[0];
        if (!due) break;
        now = due.due;
        due.due += due.ms;
        due.f();
      }
      now = end;
    },
    intervals: function () { return timers.map(function (t) { return t.ms; }); }
  };
  var hidden = false;
  Object.defineProperty(document, 'visibilityState', {configurable: true,
    get: function () { return hidden ? 'hidden' : 'visible'; }});
  window.__show = function (visible) { hidden = !visible; document.dispatchEvent(new Event('visibilitychange')); };
  var pageFetch = window.fetch;
  window.__pings = [];
  window.fetch = function (input) {
    var answer = pageFetch.apply(this, arguments);
    if (String(input).indexOf('/api/session/ping') !== -1) {
      var ping = {done: false};
      window.__pings.push(ping);
      var settle = function () { setTimeout(function () { ping.done = true; }, 0); };
      answer.then(settle, settle);
    }
    return answer;
  };
})();)js";

// The analytics service, arriving when the test says: events and
// identifications in `window.velkSent` as [name or "identify", data].
constexpr std::string_view kLateService =
    "window.velkSent = [];"
    "window.__serviceArrives = function () { window.umami = {"
    "  track: function (name, data) { window.velkSent.push([name, data || null]); },"
    "  identify: function (data) { window.velkSent.push(['identify', data]); } }; };";

class ScriptsInBrowser : public ::testing::Test, public velk::testing::PageRig {
 protected:
  void SetUp() override {
    if (!velk::testing::have_browser()) GTEST_SKIP() << "chromium is not installed";
    serve_pages({{"/page", &velk::testing::shell_page}});
    ASSERT_FALSE(base.empty());
    answer_with("/api/session/ping", Answer{204, ""});
  }
  void TearDown() override { stop(); }

  // Opens the shell page with the given scripts run before the page's own.
  void open(const std::vector<std::string>& init_scripts) {
    ASSERT_TRUE(start(1280, 900, init_scripts));
    answer_from_fixtures({"/api/*"});
    navigate("/page");
  }
  int pings() { return eval("window.__pings.length").get<int>(); }
  bool pings_read(int count) {
    return wait_for("window.__pings.length === " + std::to_string(count) + " && window.__pings.every(p => p.done)");
  }
};

TEST_F(ScriptsInBrowser, KeepAliveKeepsItsGapAndStopsForGoodOnARefusal) {
  open({std::string(velk::testing::kTrackRecorder), std::string(kClockAndVisibility)});
  // Visible at start: one ping at once, a write carrying the page's token.
  ASSERT_TRUE(pings_read(1));
  ASSERT_EQ(asked("/api/session/ping").size(), 1u);
  EXPECT_EQ(asked("/api/session/ping")[0].method, "POST");
  EXPECT_EQ(asked("/api/session/ping")[0].headers["x-csrf-token"], "token");
  EXPECT_EQ(eval("__clock.intervals()"), json({300000}));

  // Away and back twice within the minute: no second ping. Hidden, the
  // timer stops; shown, it runs again.
  eval("__show(false)");
  EXPECT_EQ(eval("__clock.intervals()"), json::array());
  eval("__clock.advance(30000); __show(true)");
  eval("__show(false); __clock.advance(29000); __show(true)");
  EXPECT_EQ(pings(), 1);
  EXPECT_EQ(eval("__clock.intervals()"), json({300000}));
  // Past the minute, showing the page pings again, and so does the timer.
  eval("__show(false); __clock.advance(2000); __show(true)");
  ASSERT_TRUE(pings_read(2));
  eval("__clock.advance(300000)");
  ASSERT_TRUE(pings_read(3));

  // A refusal stops the script: no timer, no ping on showing the page.
  answer_with("/api/session/ping", Answer{401, ""});
  eval("__clock.advance(300000)");
  ASSERT_TRUE(pings_read(4));
  EXPECT_EQ(eval("__clock.intervals()"), json::array());
  eval("__clock.advance(600000); __show(false); __show(true); __clock.advance(600000)");
  EXPECT_EQ(pings(), 4);
  EXPECT_EQ(asked("/api/session/ping").size(), 4u);
  // The first outcome only is reported.
  EXPECT_EQ(eval("velkTracked.filter(e => e.name === 'session-ping').map(e => e.data)"), json({{{"kept", true}}}));
  expect_no_problems();
}

TEST_F(ScriptsInBrowser, AFirstRefusalIsReportedAsNotKept) {
  answer_with("/api/session/ping", Answer{403, ""});
  open({std::string(velk::testing::kTrackRecorder), std::string(kClockAndVisibility)});
  ASSERT_TRUE(pings_read(1));
  EXPECT_EQ(eval("__clock.intervals()"), json::array());
  EXPECT_EQ(eval("velkTracked.filter(e => e.name === 'session-ping').map(e => e.data)"), json({{{"kept", false}}}));
  expect_no_problems();
}

TEST_F(ScriptsInBrowser, ARefusedStaleTokenShowsOneBar) {
  answer_with("/api/refused", Answer{403, "{}", "application/json", {{"X-CSRF-Refused", "1"}}});
  answer_with("/api/forbidden", Answer{403, "{}"});
  open({});
  // A refusal for another reason shows nothing.
  EXPECT_EQ(eval("fetch('/api/forbidden', {method: 'POST'}).then(r => r.status)"), 403);
  EXPECT_EQ(eval("document.querySelectorAll('#velk-stale').length"), 0);
  // Two refused writes, one bar; the caller still gets its answer.
  EXPECT_EQ(eval("fetch('/api/refused', {method: 'POST'}).then(r => r.status)"), 403);
  EXPECT_EQ(eval("fetch('/api/refused', {method: 'PUT'}).then(r => r.status)"), 403);
  EXPECT_EQ(eval("[...document.querySelectorAll('#velk-stale')].map(b => [b.getAttribute('role'),"
                 " b.querySelector('span').textContent, b.querySelector('button').textContent])"),
            json({{"alert", "Cette page a été ouverte il y a trop longtemps.", "Recharger"}}));
  // Writes carry the token, reads do not.
  for (const auto& r : asked("/api/refused")) {
    EXPECT_EQ(r.headers.count("x-csrf-token") ? r.headers.at("x-csrf-token") : "", "token") << r.method;
  }
  eval("fetch('/api/read').then(r => r.status)");
  ASSERT_EQ(asked("/api/read").size(), 1u);
  EXPECT_EQ(asked("/api/read")[0].headers.count("x-csrf-token"), 0u);
  screenshot("stale-bar-1280");
  browser->set_viewport(390, 800);
  // Once the sidebar has slid away, as a phone shows the page.
  ASSERT_TRUE(wait_for("document.getElementById('sidebar').getBoundingClientRect().right <= 0"));
  screenshot("stale-bar-390");
  // Its button reloads the page.
  eval("document.querySelector('#velk-stale button').click()");
  ASSERT_TRUE(wait_for("document.readyState === 'complete' && !document.getElementById('velk-stale')"));
  expect_no_problems();
}

TEST_F(ScriptsInBrowser, DoNotTrackSendsNothingAndThePageStillWorks) {
  open({"Object.defineProperty(Navigator.prototype, 'doNotTrack', {get: () => '1'});", std::string(kLateService),
        "window.__serviceArrives();"});
  ASSERT_TRUE(wait_for("document.readyState === 'complete'"));
  eval("velkTrack('planning-week', {dir: 'next'}); velkIdentify({campus: 'sud'})");
  // The page's own calls still go out.
  EXPECT_EQ(eval("fetch('/api/session/ping', {method: 'POST'}).then(r => r.status)"), 204);
  EXPECT_EQ(eval("window.velkSent"), json::array());
  expect_no_problems();
}

TEST_F(ScriptsInBrowser, EventsWaitInOrderForTheServiceAndTheFiftyFirstIsDropped) {
  open({std::string(kLateService)});
  ASSERT_TRUE(wait_for("document.readyState === 'complete'"));
  eval("for (let i = 1; i <= 60; i++) velkTrack('e-' + i, {i: i})");
  eval("__serviceArrives(); velkTrack('after')");
  const json sent = eval("velkSent.map(e => e[0])");
  ASSERT_EQ(sent.size(), 51u) << sent.dump();  // fifty held, then the new one
  EXPECT_EQ(sent.back(), "after");
  // The page's own first events, then the test's from the first, in order,
  // up to the fiftieth held.
  std::size_t first = 0;
  while (first < sent.size() && sent[first] != "e-1") ++first;
  ASSERT_LT(first, sent.size());
  for (std::size_t i = 0; i < first; ++i) {
    EXPECT_THAT(sent[i].get<std::string>(), ::testing::AnyOf("identify", "app-open", "page-timing", "api-timing",
                                                             "session-ping"));
  }
  for (std::size_t i = first; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i], "e-" + std::to_string(i - first + 1));
  expect_no_problems();
}

// What leaves the page about the student: the page's traits, never an id
// (nor, with it, who the student is).
TEST_F(ScriptsInBrowser, TraitsLeaveWithoutTheStudentsId) {
  open({std::string(kLateService), "window.__serviceArrives();"});
  ASSERT_TRUE(wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(eval("velkSent.filter(e => e[0] === 'identify').map(e => e[1])"),
            json({{{"campus", "nord"}, {"ical", false}, {"push", false}, {"display", "browser"}}}));
  // Traits holding only the id send nothing; with a campus, only the campus.
  eval("velkSent.length = 0; velkIdentify({id: '42'}); velkIdentify({id: '42', campus: 'sud'})");
  EXPECT_EQ(eval("velkSent"), json::array({json::array({"identify", {{"campus", "sud"}}})}));
  expect_no_problems();
}

TEST_F(ScriptsInBrowser, PayloadAddressesLoseTheirQueryFragmentAndToken) {
  open({});
  ASSERT_TRUE(wait_for("document.readyState === 'complete'"));
  const std::string here = base;
  struct Case {
    const char* name;
    std::string payload;  // a JavaScript expression
    json expected;
  };
  const std::vector<Case> cases = {
      {"query and fragment", "{url: '" + here + "/grades?year=2#s1', title: 'Notes'}",
       json{{"url", "/grades"}, {"title", "Notes"}}},
      {"a calendar token", "{url: '" + here + "/ical/abc123?x=1'}", json{{"url", "/ical/:token"}}},
      {"a deeper calendar path stays", "{url: '/ical/abc/def'}", json{{"url", "/ical/abc/def"}}},
      {"same-origin referrer", "{url: '/planning', referrer: '" + here + "/ical/tok#x'}",
       json{{"url", "/planning"}, {"referrer", "/ical/:token"}}},
      {"foreign referrer", "{url: '/carte?room=1', referrer: 'https://search.test/?q=velk'}",
       json{{"url", "/carte"}, {"referrer", "https://search.test/?q=velk"}}},
      {"empty referrer", "{url: '/', referrer: ''}", json{{"url", "/"}, {"referrer", ""}}},
      {"no address", "{website: 'w'}", json{{"website", "w"}}},
      {"not a payload", "null", nullptr},
      {"a text", "'plain'", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval("velkBeforeSend('event', " + c.payload + ")"), c.expected) << c.name;
  }
  // A copy: the service's own record is left as it came.
  EXPECT_EQ(eval("(() => { const p = {url: '/grades?x=1'}; velkBeforeSend('event', p); return p.url; })()"),
            "/grades?x=1");
  expect_no_problems();
}

}  // namespace
