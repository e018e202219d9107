// The planning page in a real headless browser: the real page handler,
// static files and content-security policy, the JSON routes answered from
// fixtures, a browser in New York and a clock fixed on Wednesday 12 March
// 2025, 10:20 in Paris.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/router.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "src/app/services.hpp"
#include "src/middleware/csp.hpp"
#include "src/routes/pages/planning.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/fonts.hpp"
#include "tests/support/layout_shift.hpp"
#include "tests/support/page_activity.hpp"
#include "tests/support/page_rig.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velk::testing::Answer;
using velk::testing::Browser;
using velk::testing::PausedRequest;

// Goes into the configuration, the content-security policy and the interception patterns. The
// three must agree, or the page's calls to the hub would be blocked by the policy or would not get
// their fixtures.
constexpr std::string_view kHub = "https://hub.test";
// Wednesday 12 March 2025, 10:20 in Paris (09:20 UTC); 05:20 in New York.
constexpr std::string_view kClock =
    "(function () {"
    "  var Real = Date; var fixed = Real.UTC(2025, 2, 12, 9, 20, 0);"
    "  class Fixed extends Real {"
    "    constructor(...a) { if (a.length) super(...a); else super(fixed); }"
    "    static now() { return fixed; }"
    "  }"
    "  window.Date = Fixed;"
    "})();";

// One course in the shape the page reads: date as YYYYMMDD, times as text, and the optional fields
// null or empty until a test fills them in.
json event(std::string id, std::string date, std::string start, std::string end, std::string title) {
  json e{{"id", id}, {"date", date}, {"start", start}, {"title", title}, {"subtitle", nullptr},
         {"event_type", nullptr}, {"color", nullptr}, {"location", nullptr}, {"teachers", json::array()},
         {"moodle_url", nullptr}, {"ue_code", ""}, {"learners", json::array()}};
  // An empty end becomes null, the case of a course whose end is not known, as "Sans fin" below.
  e["end"] = end.empty() ? json(nullptr) : json(end);
  return e;
}

// The fixture week around "today".
json this_week() {
  json events = json::array();
  // Two hours from 08:00, the first hour of the grid: the reference for the scale of one pixel a
  // minute, with a dark colour that calls for white text.
  auto analyse = event("e1", "20250310", "08:00", "10:00", "Analyse");
  analyse["color"] = "#1e88e5";
  analyse["subtitle"] = "CM";
  analyse["event_type"] = "CM";
  events.push_back(analyse);
  // Times with seconds, and a start 30 minutes before the grid's first hour.
  events.push_back(event("e2", "20250310", "07:30:00", "09:00:00", "Réveil matinal"));
  // Fifteen minutes would be too low a tile to read, so this one gets the default height; its
  // white background also calls for dark text.
  auto short_one = event("e3", "20250311", "13:30", "13:45", "Point court");
  short_one["color"] = "#ffffff";
  short_one["subtitle"] = "Salle 3";
  events.push_back(short_one);
  // Thirty minutes give 30 pixels, room for the title alone: the subtitle is there to prove that
  // it is left out.
  auto quiz = event("e4", "20250311", "14:00", "14:30", "Quiz");
  quiz["subtitle"] = "hidden at this height";
  events.push_back(quiz);
  // Runs from 09:45 to 11:15, around the fixed 10:20, so the dashboard takes it as the current
  // course. It is also the one with every optional field the dialog uses.
  auto thermo = event("e5", "20250312", "09:45", "11:15", "Thermodynamique");
  thermo["subtitle"] = "TD G2";
  thermo["event_type"] = "TD";
  thermo["location"] = "B204";
  thermo["color"] = "#8e24aa";
  thermo["moodle_url"] = "https://moodle.test/course/view.php?id=7";
  thermo["ue_code"] = "PHY101";
  events.push_back(thermo);
  auto english = event("e6", "20250312", "11:30", "12:30", "Anglais");
  english["location"] = "A12";
  english["color"] = "#43a047";
  events.push_back(english);
  auto project = event("e7", "20250312", "14:00", "16:00", "Projet");
  project["color"] = "#fb8c00";
  events.push_back(project);
  // Values from outside that must stay inert: markup in the title, a script as the link, and a
  // colour that carries a second CSS declaration.
  auto hostile = event("e8", "20250313", "10:00", "12:00", "<img src=x id=injected onerror=alert(1)>");
  hostile["moodle_url"] = "javascript:alert(1)";
  hostile["color"] = "red;background:url(x)";
  events.push_back(hostile);
  events.push_back(event("e9", "20250314", "10:00", "", "Sans fin"));
  // A Saturday course, which belongs in a weekend column.
  events.push_back(event("e10", "20250315", "09:00", "12:00", "Partiel"));
  return json{{"events", events}};
}

// A week with a single course on its Monday, 10:00 to 12:00. The title is what tells the tests
// which week, and which answer for it, is on the screen.
json one_event_week(const std::string& monday, const std::string& title) {
  return json{{"events", json::array({event("w" + monday, monday, "10:00", "12:00", title)})}};
}

// Shared set-up for the page's tests. SetUp registers the page and the default answers but opens
// nothing, so a test can still change answers, holds or the session before it calls open().
class PlanningPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the hub's address is configured; any other name reads as unset.
    const auto env = [](std::string_view name) -> std::optional<std::string> {
      if (name == "VELK_HUB_BASE") return std::string(kHub);
      return std::nullopt;
    };
    state_.emplace(velk::context::AppState::new_local(velk::context::config::Config::from_env(env), io_, env));
    velk::middleware::csp::Origins origins;
    origins.hub = std::string(kHub);
    // Serves the application's own row for GET /planning, with the policy naming the hub, so the
    // tests go through the real handler and its gates.
    rig_.serve_pages({{"/planning", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/planning")}}, origins);
    ASSERT_FALSE(base_.empty());

    // Answers are keyed by the Monday of each week. The weeks on either side of the shown one are
    // needed as well, because the page fetches them in advance.
    week("20250310", this_week());
    week("20250303", one_event_week("20250303", "Semaine d'avant"));
    week("20250317", one_event_week("20250317", "Semaine d'après"));
    week("20250324", one_event_week("20250324", "Dans deux semaines"));
    week("20250331", one_event_week("20250331", "Dans trois semaines"));
    // No association events unless a test puts some here, so tile counts start from the ten
    // courses.
    answers_["/api/assos/events"] = Answer{200, "[]"};
  }

  void TearDown() override { rig_.stop(); }

  // Replaces the whole answer for that Monday. It may also be called once the page is open, for a
  // week the page has not asked for yet.
  void week(const std::string& monday, const json& body) {
    answers_["/api/planning/events?date=" + monday] = Answer{200, body.dump()};
  }

  // Stores the session, starts the server's loop and the browser, and
  // opens the page.
  bool open(velk::session::UserSession session, int width = 1280, int height = 1000) {
    rig_.sign_in(*state_, "sid", session);
    // The clock comes first among the scripts, since the page must see the fixed date from its
    // first line. False means the rig did not start; callers hand the result to OPEN_OR_SKIP.
    if (!rig_.start(width, height,
                    {std::string(kClock), std::string(velk::testing::kTrackRecorder),
                     std::string(velk::testing::kPageActivity), std::string(velk::testing::kLayoutShifts)})) {
      return false;
    }
    // Set before the page loads. A page that read the browser's own zone would take the time for
    // 05:20 and find no current course.
    browser_->set_timezone("America/New_York");
    if (slow_) browser_->slow_processor(velk::testing::kSlowProcessor);
    // Interception has to be in place before navigating, or the page's first requests would miss
    // the fixtures. The page itself and its static files are not matched and come from the real
    // server.
    rig_.answer_from_fixtures({"/api/*", std::string(kHub) + "/*"});
    rig_.navigate("/planning");
    return true;
  }

  // The calendar address is filled in, so the page has no reason to look for one; the tests of
  // that search clear ical_url first.
  static velk::session::UserSession student() {
    velk::session::UserSession s;
    s.user_id = "42";
    s.group_id = "g1";
    s.username = "jdoe";
    s.ical_url = "https://feed.test/jdoe.ics";
    return s;
  }

  // Lets go a request held under this key. Without `with` it gets the answer registered at that
  // time; with it, the one given, which is how a late and outdated answer is played.
  void release(const std::string& key, std::optional<Answer> with = std::nullopt) {
    rig_.release(key, std::move(with));
  }
  // The query of each request to the path, in the order they came. A request with no query gives
  // an empty string, so ElementsAre("") means asked exactly once.
  std::vector<std::string> asked(const std::string& path) const { return rig_.queries(path); }

  json eval(const std::string& expression) { return rig_.eval(expression); }
  // textContent includes text that is not displayed, so whether an element is visible has to be
  // checked apart, through `hidden` or a class.
  std::string text(const std::string& id) {
    const json v = eval("document.getElementById('" + id + "').textContent");
    return v.is_string() ? v.get<std::string>() : "";
  }
  void click(const std::string& selector) { rig_.click(selector); }
  // The tile whose title reads `title`, as {top, height, background, color, lines}.
  json tile(const std::string& title) {
    // dump() turns the title into a quoted and escaped JavaScript string, which the title made of
    // markup needs. `background` is the computed colour and `inline` what the page itself set, so
    // a refused colour can be told from a default one; null when no tile has the title.
    return eval(
        "(() => { const t = [...document.querySelectorAll('.event-tile')].find(e => "
        "e.querySelector('.event-title').textContent === " + json(title).dump() +
        "); if (!t) return null; const s = getComputedStyle(t); return {top: t.style.top, height: t.style.height, "
        "background: s.backgroundColor, color: s.color, inline: t.style.background, day: t.parentElement.dataset.date, "
        "lines: [...t.children].map(c => c.className + ':' + c.textContent)}; })()");
  }
  // Called last in a test, so that it covers everything the page did until then.
  void expect_no_problems() { rig_.expect_no_problems(); }

  // Declared first: the references below bind to its parts and state_ is built on its io_context,
  // so it has to be constructed before them and destroyed after them.
  velk::testing::PageRig rig_;
  asio::io_context& io_ = rig_.io;
  std::optional<velk::context::AppState> state_;
  std::string& base_ = rig_.base;
  std::unique_ptr<Browser>& browser_ = rig_.browser;
  std::map<std::string, Answer>& answers_ = rig_.answers;
  // Keys of requests to keep waiting until release(). A request made during loading must be listed
  // here before open().
  std::set<std::string>& hold_ = rig_.fixtures.hold;
  // Requests caught so far, with method, headers and body, for the tests that check what was sent
  // and not only that it was.
  std::vector<PausedRequest>& seen_ = rig_.seen;
  bool slow_ = false;  // the page's processor four times slower
};

TEST_F(PlanningPage, WeekGridGeometryColoursDashboardAndPrefetch) {
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  // The label runs from Monday to Saturday, although the grid below it also has a Sunday column.
  EXPECT_EQ(text("week-label"), "10 mars — 15 mars");
  EXPECT_EQ(eval("[...document.querySelectorAll('.day-column')].map(c => c.className + '|' + "
                 "c.querySelector('.day-name').textContent + '|' + c.querySelector('.day-slots').dataset.date)"),
            json({"day-column|Lundi|2025-03-10", "day-column|Mardi|2025-03-11", "day-column|Mercredi|2025-03-12",
                  "day-column|Jeudi|2025-03-13", "day-column|Vendredi|2025-03-14",
                  "day-column weekend|Samedi|2025-03-15", "day-column weekend|Dimanche|2025-03-16"}));
  // Today is Wednesday in Paris, whatever the browser's own zone says.
  EXPECT_EQ(eval("[...document.querySelectorAll('.day-header.today .day-name')].map(e => e.textContent)"),
            json({"Mercredi"}));
  // Thirteen labels, 8h to 20h: the first one is the zero from which the tiles' tops are counted.
  EXPECT_EQ(eval("[...document.querySelectorAll('.hour-label')].map(e => e.textContent).join(' ')"),
            "8h 9h 10h 11h 12h 13h 14h 15h 16h 17h 18h 19h 20h");

  // Every line of a tile at the title's strength: its colour leaves no
  // room to fade the subtitle or the time.
  EXPECT_EQ(eval("[...document.querySelectorAll('.event-tile:not(.asso-event) *')]"
                 ".filter(n => getComputedStyle(n).opacity !== '1').length"),
            0);
  const json analyse = tile("Analyse");
  // One pixel a minute from 8h: 08:00 gives 0, and the 120 minutes to 10:00 give 120 pixels.
  EXPECT_EQ(analyse["top"], "0px");
  EXPECT_EQ(analyse["height"], "120px");
  // #1e88e5 is 30, 136, 229; times 1.1 that is 33, 149.6 and 251.9, rounded to 33, 150 and 252.
  EXPECT_EQ(analyse["background"], "rgb(33, 150, 252)");  // dark: each component × 1.1
  EXPECT_EQ(analyse["color"], "rgb(255, 255, 255)");
  EXPECT_EQ(analyse["lines"], json({"event-title:Analyse", "event-subtitle:CM", "event-time:8h00 - 10h00 · CM"}));
  // 07:30 is 30 minutes before the grid's start. A course is not pulled back to the top, unlike an
  // association's event.
  EXPECT_EQ(tile("Réveil matinal")["top"], "-30px");
  const json light = tile("Point court");  // 15 minutes: the default height, title and subtitle
  EXPECT_EQ(light["height"], "55px");
  EXPECT_EQ(light["background"], "rgb(217, 217, 217)");
  EXPECT_EQ(light["color"], "rgb(26, 26, 26)");
  EXPECT_EQ(light["lines"], json({"event-title:Point court", "event-subtitle:Salle 3", "event-time:13h30 - 13h45"}));
  const json quiz = tile("Quiz");  // 30 minutes: 30 pixels, the title only
  EXPECT_EQ(quiz["height"], "30px");
  EXPECT_EQ(quiz["lines"], json({"event-title:Quiz"}));
  const json open_ended = tile("Sans fin");
  EXPECT_EQ(open_ended["height"], "55px");
  // With no subtitle the time is the second line, and with no end it gives the start alone.
  EXPECT_EQ(open_ended["lines"][1], "event-time:10h00");
  EXPECT_EQ(tile("Partiel")["day"], "2025-03-15");
  // Outside text stays text; a colour that is not #RRGGBB is not applied.
  const json hostile = tile("<img src=x id=injected onerror=alert(1)>");
  ASSERT_TRUE(hostile.is_object());
  // json() is null: the markup in the title created no element in the page.
  EXPECT_EQ(eval("document.getElementById('injected')"), json());
  EXPECT_EQ(hostile["inline"], "");

  // The dashboard, about today in Paris.
  EXPECT_EQ(eval("document.querySelector('#dash-current-value a').href"), "https://moodle.test/course/view.php?id=7");
  EXPECT_EQ(eval("document.querySelector('#dash-current-value a').rel"), "noopener noreferrer");
  // The link's text and the course code are two elements, and textContent joins them with nothing
  // between.
  EXPECT_EQ(text("dash-current-value"), "ThermodynamiquePHY101");
  EXPECT_EQ(eval("document.querySelector('#dash-current-value .dash-ue-code').textContent"), "PHY101");
  // From 10:20 to the end at 11:15.
  EXPECT_EQ(text("dash-current-meta"), "TD G2 · 55min restantes");
  EXPECT_EQ(eval("document.getElementById('dash-current').classList.contains('active')"), true);
  EXPECT_EQ(text("dash-next-value"), "Anglais");
  // From 10:20 to 11:30 is 70 minutes, written 1h10; the room closes the line.
  EXPECT_EQ(text("dash-next-meta"), "11h30 · dans 1h10 · A12");
  EXPECT_EQ(text("dash-stats-value"), "3 cours");
  // Wednesday's three courses: 1h30 + 1h + 2h = 4h30. The pause is the quarter of an hour between
  // the current course's end at 11:15 and the next one at 11:30.
  EXPECT_EQ(text("dash-stats-meta"), "4h30 de cours · pause à 11h15");

  // The week on each side is fetched once, after the shown one.
  ASSERT_TRUE(rig_.wait_asked("/api/planning/events", 3));
  ASSERT_TRUE(rig_.wait_asked("/api/assos/events", 1));
  // Once the path is quiet no request is still under way, so the exact list checked next is final
  // and a surplus fetch would show in it.
  ASSERT_TRUE(browser_->wait_for(velk::testing::quiet("/api/planning/events")));
  EXPECT_THAT(asked("/api/planning/events"), ElementsAre("date=20250310", "date=20250303", "date=20250317"));
  EXPECT_THAT(asked("/api/assos/events"), ElementsAre(""));
  rig_.screenshot("planning-week");
  click("#btn-next");
  // `?.` makes the condition false, and not an error, while the grid has no tile.
  ASSERT_TRUE(browser_->wait_for("document.querySelector('.event-title')?.textContent === \"Semaine d'après\""));
  EXPECT_EQ(text("week-label"), "17 mars — 22 mars");
  // Still three requests: the week of 17 March had been fetched in advance, and showing it asks
  // for nothing more.
  EXPECT_EQ(asked("/api/planning/events").size(), 3u);  // drawn from memory
  click("#btn-today");
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  EXPECT_EQ(asked("/api/planning/events").size(), 3u);
  expect_no_problems();
}

TEST_F(PlanningPage, StaleWeekAnswersAreDroppedAndFailuresExplained) {
  // The two weeks are held so that the test decides the order of their answers: the one asked for
  // last comes back first.
  hold_ = {"/api/planning/events?date=20250324", "/api/planning/events?date=20250331"};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  click("#btn-next");  // 17 March, from memory
  click("#btn-next");  // 24 March: held
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('planning-loader').hidden"));
  EXPECT_EQ(eval("document.getElementById('week-label').classList.contains('loading')"), true);
  EXPECT_NE(text("planning-loader-msg"), "");
  // While the answer is awaited the bar stops short of its end, which keeps a slow request from
  // looking finished.
  ASSERT_TRUE(browser_->wait_for("document.getElementById('planning-loader-bar').style.width === '70%'"));
  click("#btn-next");  // 31 March: held too
  release("/api/planning/events?date=20250331");
  ASSERT_TRUE(browser_->wait_for("document.querySelector('.event-title')?.textContent === 'Dans trois semaines'"));
  EXPECT_EQ(text("planning-loader-msg"), "Prêt !");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('planning-loader').hidden"));
  // The late answer for 24 March neither replaces the grid nor is kept: the
  // week shows what the later prefetch brought.
  release("/api/planning/events?date=20250324", Answer{200, one_event_week("20250324", "Périmé").dump()});
  // The late answer and the prefetch must both be over before the grid is read; checked earlier,
  // the grid would look right simply because nothing had arrived yet.
  ASSERT_TRUE(browser_->wait_for(velk::testing::quiet("/api/planning/events")));
  EXPECT_EQ(eval("[...document.querySelectorAll('.event-title')].map(e => e.textContent)"),
            json({"Dans trois semaines"}));
  const auto weeks_asked = asked("/api/planning/events");
  // Asked for twice: by the click, whose answer was dropped, and by the prefetch around 31 March.
  // Had the late answer been kept, the second request would not have been needed.
  EXPECT_EQ(std::count(weeks_asked.begin(), weeks_asked.end(), "date=20250324"), 2);
  click("#btn-prev");
  ASSERT_TRUE(browser_->wait_for("document.querySelector('.event-title')?.textContent === 'Dans deux semaines'"));

  // A refusal shows the server's text, a lost connection a sentence of ours;
  // the next good answer clears either.
  answers_["/api/planning/events?date=20250407"] = Answer{502, "VAZU ne répond pas", "text/plain"};
  answers_["/api/planning/events?date=20250414"] = Answer{-1, ""};
  answers_["/api/planning/events?date=20250421"] = Answer{503, "", "text/plain"};
  click("#btn-today");
  // Four weeks after 10 March is 7 April, the first of the failing weeks.
  for (int i = 0; i < 4; ++i) click("#btn-next");  // 7 April
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('planning-error').hidden"));
  EXPECT_EQ(text("planning-error"), "VAZU ne répond pas");
  // The earlier week's tiles are gone, so an error is never shown above courses of another week.
  EXPECT_EQ(eval("document.querySelectorAll('.event-tile').length"), 0);
  ASSERT_TRUE(browser_->wait_for("document.getElementById('planning-loader').hidden"));
  click("#btn-next");
  // Waits for the new wording: the error element is already visible from the week before, so its
  // visibility would prove nothing.
  ASSERT_TRUE(browser_->wait_for("document.getElementById('planning-error').textContent.startsWith('Connexion')"));
  EXPECT_EQ(text("planning-error"), "Connexion perdue — VAZU ou le réseau ne répond pas. Réessaie.");
  click("#btn-next");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('planning-error').textContent === 'HTTP 503'"));
  week("20250428", one_event_week("20250428", "Retour"));
  click("#btn-next");
  ASSERT_TRUE(browser_->wait_for("document.querySelector('.event-title')?.textContent === 'Retour'"));
  EXPECT_EQ(eval("document.getElementById('planning-error').hidden"), true);
  EXPECT_EQ(text("planning-error"), "");
  expect_no_problems();
}

// Weeks the service worker gave from its store because the server could
// not reach VAZU: the week is drawn and the banner gives the oldest reading
// the page shows.
TEST_F(PlanningPage, StoredWeeksSayWhenTheyWereRead) {
  // Only the headers are added; the bodies set in SetUp stay. The two readings differ, 7:45 and
  // 9:00, so that the banner can be seen to choose the older one.
  answers_["/api/planning/events?date=20250310"].headers = {{"X-Velk-Read-At", "2025-03-10T07:45:00"}};
  answers_["/api/assos/events"].headers = {{"X-Velk-Read-At", "2025-03-10T09:00:00"}};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(rig_.wait_for("document.querySelectorAll('.event-tile').length > 0"));
  ASSERT_TRUE(rig_.wait_for("!document.getElementById('offline-banner').hidden"));
  EXPECT_EQ(text("offline-banner"), "VAZU injoignable — données de la dernière lecture, le 10/03/2025 à 7h45");
  expect_no_problems();
}

TEST_F(PlanningPage, LostSessionGoesToLogin) {
  // Replaced before open(), because the page asks for the current week as soon as it loads.
  answers_["/api/planning/events?date=20250310"] = Answer{401, "", "text/plain"};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("location.pathname === '/'"));
}

TEST_F(PlanningPage, DayModeNavigationSwipeAndWidthSwitch) {
  // At 400 pixels the page shows one day at a time, so only Wednesday's three courses have tiles.
  OPEN_OR_SKIP(open(student(), 400, 800));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 3"));
  auto shown_days = [&] {
    return eval("[...document.querySelectorAll('.day-slots')].map(s => s.dataset.date)");
  };
  EXPECT_EQ(shown_days(), json({"2025-03-12"}));
  click("#btn-prev");
  click("#btn-prev");
  // Read straight after the clicks: moving inside a loaded week needs no request, so there is
  // nothing to wait for.
  EXPECT_EQ(shown_days(), json({"2025-03-10"}));
  click("#btn-prev");  // Monday to the previous week's Sunday
  EXPECT_EQ(shown_days(), json({"2025-03-09"}));
  // The day shown is Sunday 9 March, yet the label still names its week from Monday to Saturday.
  EXPECT_EQ(text("week-label"), "3 mars — 8 mars");
  click("#btn-today");
  EXPECT_EQ(shown_days(), json({"2025-03-12"}));
  // Sunday of next week, then on to the Monday after: that week is fetched.
  for (int i = 0; i < 11; ++i) click("#btn-next");
  // 12 March plus 11 days. That Sunday has no course, so the column's date is checked and not a
  // tile.
  EXPECT_EQ(shown_days(), json({"2025-03-23"}));
  click("#btn-next");
  EXPECT_EQ(shown_days(), json({"2025-03-24"}));
  ASSERT_TRUE(browser_->wait_for("document.querySelector('.event-title')?.textContent === 'Dans deux semaines'"));
  const auto weeks_asked = asked("/api/planning/events");
  // The whole walk asked for this week once, however many days were stepped through on the way.
  EXPECT_EQ(std::count(weeks_asked.begin(), weeks_asked.end(), "date=20250324"), 1);

  // A horizontal swipe of 60 pixels or more moves one day; a short one
  // does not.
  browser_->call("Emulation.setTouchEmulationEnabled", json{{"enabled", true}, {"maxTouchPoints", 1}});
  // The page listens passively, so a touch command may return before the
  // page has handled it: a listener added after the page's counts the
  // gestures the page is done with.
  eval("window.__touchEnds = 0; document.getElementById('days-grid').addEventListener('touchend',"
       " () => { window.__touchEnds += 1; }, {passive: true}); true");
  // Gestures sent so far, compared with the page's own count of finished ones after each swipe.
  int gestures = 0;
  // Plays one touch from the middle of the grid, moved by dx and dy, and returns when the page has
  // handled it. A failing ASSERT in here leaves the lambda only, not the test.
  auto swipe = [&](int dx, int dy) {
    // From a point of the grid, wherever an earlier gesture scrolled it.
    const json at = eval(
        "(() => { const g = document.getElementById('days-grid'); g.scrollIntoView(); const r = g.getBoundingClientRect();"
        " return [Math.round(r.left + r.width / 2), Math.round(r.top + 120)]; })()");
    ASSERT_TRUE(at.is_array());
    const int x = at[0].get<int>();
    const int y = at[1].get<int>();
    browser_->call("Input.dispatchTouchEvent",
                   json{{"type", "touchStart"}, {"touchPoints", json::array({json{{"x", x}, {"y", y}}})}});
    browser_->call("Input.dispatchTouchEvent",
                   json{{"type", "touchMove"},
                        {"touchPoints", json::array({json{{"x", x + dx}, {"y", y + dy}}})}});
    // The protocol wants an empty list of points when the finger is lifted; the page knows the
    // distance from the move before it.
    browser_->call("Input.dispatchTouchEvent", json{{"type", "touchEnd"}, {"touchPoints", json::array()}});
    ++gestures;
    ASSERT_TRUE(browser_->wait_for("window.__touchEnds === " + std::to_string(gestures)));
  };
  swipe(80, 10);  // to the right: the day before
  EXPECT_EQ(shown_days(), json({"2025-03-23"}));
  // 50 pixels are under the limit of 60, so the day stays.
  swipe(-50, 0);
  EXPECT_EQ(shown_days(), json({"2025-03-23"}));
  // 70 pixels to the left go on to the next day; the 20 pixels of vertical drift do not cancel the
  // swipe.
  swipe(-70, 20);
  EXPECT_EQ(shown_days(), json({"2025-03-24"}));

  // Crossing 768 pixels changes the view.
  browser_->set_viewport(1024, 800);
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.day-column').length === 7"));
  // 768 itself still belongs to the day view: the week needs a wider window. Neither change
  // reloads the page.
  browser_->set_viewport(768, 800);
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.day-column').length === 1"));
  expect_no_problems();
}

TEST_F(PlanningPage, EventDialogShowsDetailRosterAndPhotos) {
  // Deliberately untidy: spaces around a name, an empty teacher, the same learner in two spellings
  // and a blank one. The location and the room's identifier differ, since the link to the map
  // carries both.
  answers_["/api/event/detail?id=e5&date=20250312"] = Answer{
      200, json{{"teachers", {"  Marie Curie ", "", "Paul Langevin"}},
                {"location", "B204"},
                {"room_id", "R 204"},
                {"description", "ignored"},
                {"learners", {"Alice  Martin", "alice martin", "Émile Zola", "Bob Durand", " "}}}
               .dump()};
  // The roster names two people where the detail lists more, so the counts tell which source is on
  // display; Bob has no identifier for a photo.
  answers_["/api/event/roster?id=e5&date=20250312"] =
      Answer{200, json{{"ok", true}, {"members", {{{"name", "Alice Martin"}, {"id_objet", "123"}},
                                                  {{"name", "Bob Durand"}, {"id_objet", nullptr}}}}}
                      .dump()};
  answers_["/api/event/detail?id=e8&date=20250313"] = Answer{500, "boom", "text/plain"};
  hold_ = {"/api/event/detail?id=e6&date=20250312"};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  // The click lands on the title inside the tile and bubbles up, as a user's click on the text
  // would.
  eval("[...document.querySelectorAll('.event-title')].find(e => e.textContent === 'Thermodynamique').click()");
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('event-modal').classList.contains('hidden')"));
  EXPECT_EQ(text("modal-title"), "Thermodynamique — TD G2");
  EXPECT_EQ(text("modal-time"), "9h45 - 11h15");
  EXPECT_EQ(text("modal-type"), "TD");
  EXPECT_EQ(eval("document.getElementById('modal-moodle').href"), "https://moodle.test/course/view.php?id=7");
  EXPECT_EQ(eval("document.getElementById('modal-moodle-row').hidden"), false);
  // The title, time, type and link came with the week. Teachers come with the detail, a second
  // request, hence the wait.
  ASSERT_TRUE(browser_->wait_for("document.querySelector('#modal-teacher a')"));
  // getAttribute gives the link as written, while `href` would put the server's address, with its
  // changing port, in front.
  EXPECT_EQ(eval("[...document.querySelectorAll('#modal-teacher a')].map(a => a.getAttribute('href') + '|' + "
                 "a.textContent)"),
            json({"/annuaire?dir=133&q=Marie%20Curie|Marie Curie", "/annuaire?dir=133&q=Paul%20Langevin|Paul Langevin"}));
  EXPECT_EQ(text("modal-teacher"), "Marie Curie, Paul Langevin");
  EXPECT_EQ(eval("document.querySelector('#modal-location a').getAttribute('href')"),
            "/carte?room=R%20204&code=B204&date=20250312");
  EXPECT_EQ(text("modal-location"), "B204 — voir sur la carte");
  EXPECT_EQ(text("modal-desc"), "");
  // The roster: cleaned, one "Alice Martin", French order, folded.
  EXPECT_EQ(text("roster-toggle"), "3 inscrits");
  EXPECT_EQ(eval("document.getElementById('roster-people').hidden"), true);
  click("#roster-toggle");
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.roster-person').length === 2"));
  EXPECT_EQ(eval("document.getElementById('roster-toggle').getAttribute('aria-expanded')"), "true");
  // Unfolding asks for the roster, whose two members replace the three names from the detail.
  EXPECT_EQ(text("roster-toggle"), "2 inscrits");
  EXPECT_THAT(asked("/api/event/roster"), ElementsAre("id=e5&date=20250312"));
  // The photo fails (404 here): the initials take its place.
  ASSERT_TRUE(browser_->wait_for("!document.querySelector('.roster-photo')"));
  // The initials and the name are separate elements, so their texts run together: "AM" then "Alice
  // Martin".
  EXPECT_EQ(eval("[...document.querySelectorAll('.roster-person')].map(p => p.textContent)"),
            json({"AMAlice Martin", "BDBob Durand"}));
  EXPECT_THAT(asked("/api/annuaire/photo/123"), ElementsAre(""));
  click("#roster-toggle");
  EXPECT_EQ(eval("document.getElementById('roster-toggle').getAttribute('aria-expanded')"), "false");
  click("#modal-close");
  EXPECT_EQ(eval("document.getElementById('event-modal').classList.contains('hidden')"), true);

  // A second opening reads the detail from memory.
  eval("[...document.querySelectorAll('.event-title')].find(e => e.textContent === 'Thermodynamique').click()");
  // Read without waiting, since no request is needed. The count is back to three because the
  // dialog starts again from the detail's names.
  EXPECT_EQ(text("roster-toggle"), "3 inscrits");
  EXPECT_THAT(asked("/api/event/detail"), ElementsAre("id=e5&date=20250312"));
  // A click on the backdrop closes it.
  eval("document.getElementById('event-modal').dispatchEvent(new MouseEvent('click', {bubbles: true}))");
  EXPECT_EQ(eval("document.getElementById('event-modal').classList.contains('hidden')"), true);

  // A failed detail: "—" for teachers and location, no link to a script.
  eval("document.querySelectorAll('.day-slots')[3].querySelector('.event-tile').click()");
  EXPECT_EQ(text("modal-title"), "<img src=x id=injected onerror=alert(1)>");
  EXPECT_EQ(eval("document.getElementById('modal-moodle-row').hidden"), true);
  ASSERT_TRUE(browser_->wait_for("document.getElementById('modal-teacher').textContent === '—'"));
  EXPECT_EQ(text("modal-location"), "—");
  EXPECT_EQ(eval("document.getElementById('modal-roster').hidden"), true);

  // A detail that arrives after the dialog moved on is not applied.
  eval("[...document.querySelectorAll('.event-title')].find(e => e.textContent === 'Anglais').click()");
  // The detail is held, so the place shown is the one the week already gave, and the teachers are
  // a waiting text.
  EXPECT_EQ(text("modal-location"), "A12");
  EXPECT_EQ(text("modal-teacher"), "Chargement...");
  eval("[...document.querySelectorAll('.event-title')].find(e => e.textContent === 'Thermodynamique').click()");
  // Registered before the release, which sends whatever answer the key has at that moment.
  answers_["/api/event/detail?id=e6&date=20250312"] =
      Answer{200, json{{"teachers", {"Quelqu'un d'autre"}}, {"location", "Z9"}}.dump()};
  release("/api/event/detail?id=e6&date=20250312");
  // Waits until the late answer has reached the page; without this the checks below could pass
  // before it came.
  ASSERT_TRUE(browser_->wait_for(velk::testing::quiet("/api/event/detail")));
  EXPECT_EQ(text("modal-title"), "Thermodynamique — TD G2");
  EXPECT_EQ(text("modal-teacher"), "Marie Curie, Paul Langevin");

  // What was tracked says what kind of event was opened and how many
  // names the roster held, never a title, a name or a place.
  const json tracked = rig_.tracked();
  EXPECT_THAT(tracked, ::testing::Contains(json({"planning-event-open", {{"type", "TD"}, {"ue", "PHY101"}, {"moodle", true}}})));
  // Three, the detail's count at the moment of the click, and not the two members that the roster
  // brings later.
  EXPECT_THAT(tracked, ::testing::Contains(json({"planning-roster-expand", {{"count", 3}}})));
  for (const char* secret : {"Thermodynamique", "Anglais", "Curie", "Langevin", "Alice", "Durand", "Zola", "B204", "A12",
                             "jdoe", "injected"}) {
    // Searching the whole dump finds a word in any field of any event, including fields added
    // later.
    EXPECT_EQ(tracked.dump().find(secret), std::string::npos) << secret;
  }
  expect_no_problems();
}

// Tab reaches each tile, named by what it shows; Enter and Space open
// the dialog, Escape closes it and gives the focus back to the tile.
TEST_F(PlanningPage, TilesOpenAndCloseFromTheKeyboardAlone) {
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  // Gives the title of the focused tile, or null when the focus is on something else, so it can be
  // compared with any title.
  const std::string focused =
      "document.activeElement.classList.contains('event-tile') ? "
      "document.activeElement.querySelector('.event-title').textContent : null";
  // Presses Tab from wherever the focus is until the named tile has it. The limit of 60 turns a
  // tile that cannot be reached into a failure and not an endless loop.
  const auto tab_to = [&](const std::string& title) {
    for (int i = 0; i < 60; ++i) {
      rig_.key("Tab", 9);
      if (eval(focused) == json(title)) return true;
    }
    return false;
  };
  const std::string dialog_open = "!document.getElementById('event-modal').classList.contains('hidden')";

  ASSERT_TRUE(tab_to("Analyse"));
  // The name follows the tile's lines: title, subtitle, then the time with the type. The type is
  // "CM" as well, hence its two appearances.
  EXPECT_EQ(eval("[document.activeElement.getAttribute('role'), document.activeElement.getAttribute('aria-label')]"),
            json({"button", "Analyse CM 8h00 - 10h00 · CM"}));
  rig_.key("Enter", 13);
  ASSERT_TRUE(browser_->wait_for(dialog_open));
  EXPECT_EQ(text("modal-title"), "Analyse — CM");
  EXPECT_EQ(eval("document.getElementById('event-modal').contains(document.activeElement)"), true);
  rig_.key("Escape", 27);
  ASSERT_TRUE(browser_->wait_for("!(" + dialog_open + ")"));
  EXPECT_EQ(eval(focused), "Analyse");

  // On from the same tile, in the grid's order; Space opens, and does not
  // scroll the page.
  ASSERT_TRUE(tab_to("Thermodynamique"));
  EXPECT_EQ(eval("document.activeElement.getAttribute('aria-label')"), "Thermodynamique TD G2 9h45 - 11h15 · TD");
  // Read after the tabbing, since moving the focus may itself scroll the page; only what Space
  // does is compared.
  const json scrolled = eval("document.scrollingElement.scrollTop");
  rig_.key(" ", 32);
  ASSERT_TRUE(browser_->wait_for(dialog_open));
  EXPECT_EQ(text("modal-title"), "Thermodynamique — TD G2");
  EXPECT_EQ(eval("document.scrollingElement.scrollTop"), scrolled);
  rig_.key("Escape", 27);
  ASSERT_TRUE(browser_->wait_for("!(" + dialog_open + ")"));
  EXPECT_EQ(eval(focused), "Thermodynamique");
  // Counts the tiles that break one of three rules: in the tab order, announced as a button, and
  // named. All ten must keep them, not only the two opened above.
  EXPECT_EQ(eval("[...document.querySelectorAll('.event-tile')].filter(t => t.tabIndex !== 0 || "
                   "t.getAttribute('role') !== 'button' || !t.getAttribute('aria-label')).length"),
            json(0));
  rig_.screenshot("planning-tile-focus");
  // A phone's day view: its tiles are reached the same way.
  browser_->set_viewport(390, 844);
  // In the narrow layout the sidebar moves off the left edge. Waiting for that keeps the tabbing
  // and the pictures out of the change of layout.
  ASSERT_TRUE(browser_->wait_for("document.getElementById('sidebar').getBoundingClientRect().right <= 0"));
  ASSERT_TRUE(tab_to("Thermodynamique"));
  rig_.key("Enter", 13);
  ASSERT_TRUE(browser_->wait_for(dialog_open));
  rig_.screenshot("planning-dialog-390");
  rig_.key("Escape", 27);
  ASSERT_TRUE(browser_->wait_for("!(" + dialog_open + ")"));
  EXPECT_EQ(eval(focused), "Thermodynamique");
  rig_.screenshot("planning-tile-focus-390");
  expect_no_problems();
}

// A tile is named by the lines it shows, in their order, so that a speech
// user can say what they see; a tile too short for its time names it after
// them. Association tiles the same, their date after what they show.
TEST_F(PlanningPage, TileNamesBeginWithWhatTheTileShows) {
  // An eleventh tile, from an association, starting before the grid's first hour.
  answers_["/api/assos/events"] =
      Answer{200, json::array({{{"date", "20250312"}, {"start", "07:30"}, {"end", "09:00"}, {"title", "Petit-déj"},
                                {"location", "Hall"}, {"asso_name", "BDE"}, {"asso_slug", "bde"}}})
                      .dump()};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 11"));
  const json names = eval(
      "Object.fromEntries([...document.querySelectorAll('.event-tile')].map(t => "
      "[t.querySelector('.event-title').textContent, t.getAttribute('aria-label')]))");
  EXPECT_EQ(names["Point court"], "Point court Salle 3 13h30 - 13h45");
  // The tile shows its title only, so the time comes after a comma, as something said but not
  // seen. "Point court" shows its time and has no comma.
  EXPECT_EQ(names["Quiz"], "Quiz, 14h00 - 14h30");
  EXPECT_EQ(names["Sans fin"], "Sans fin 10h00");
  EXPECT_EQ(names["Petit-déj"], "BDE Petit-déj Hall, 12/03 7h30 - 9h00");
  // Every tile: its name starts with its visible text, as the browser lays
  // it out (lines joined by a space).
  EXPECT_EQ(eval("[...document.querySelectorAll('.event-tile')].filter(t => "
                 "!t.getAttribute('aria-label').startsWith(t.innerText.replace(/\\s*\\n\\s*/g, ' ').trim()))"
                 ".map(t => t.innerText + ' / ' + t.getAttribute('aria-label'))"),
            json::array());
  expect_no_problems();
}

// Open, the dialog keeps the keyboard inside: Tab past its last control
// comes back to its first, Shift+Tab from the first goes to the last; shut,
// it gives the focus back to its tile.
TEST_F(PlanningPage, DialogKeepsTheFocusInsideUntilItCloses) {
  // One teacher, a location and two learners, so that the dialog has links and a roster button to
  // move between besides its close button.
  answers_["/api/event/detail?id=e5&date=20250312"] =
      Answer{200, json{{"location", "B204"}, {"teachers", json::array({"M. Curie"})}, {"description", ""},
                       {"learners", json::array({"Alice Martin", "Bob Durand"})}}
                      .dump()};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  // The tile is focused first and opened by key, because it is the element that must get the focus
  // back at the end.
  eval("[...document.querySelectorAll('.event-tile')].find(t => "
       "t.querySelector('.event-title').textContent === 'Thermodynamique').focus()");
  rig_.key("Enter", 13);
  const std::string dialog_open = "!document.getElementById('event-modal').classList.contains('hidden')";
  ASSERT_TRUE(browser_->wait_for(dialog_open));
  // The dialog's controls once its detail arrived: the close button first.
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('modal-moodle-row').hidden && "
                                 "!document.getElementById('modal-roster').hidden"));
  const std::string inside = "document.querySelector('#event-modal .modal-content').contains(document.activeElement)";
  // The id where there is one, else the text, since links made from the detail may have no id.
  const std::string focused = "document.activeElement.id || document.activeElement.textContent";
  EXPECT_EQ(eval(focused), "modal-close");
  std::vector<std::string> round;
  for (int i = 0; i < 8; ++i) {
    rig_.key("Tab", 9);
    EXPECT_EQ(eval(inside), true) << "after " << i + 1 << " Tab";
    round.push_back(eval(focused).get<std::string>());
  }
  // It went round: the close button came back.
  EXPECT_THAT(round, ::testing::Contains("modal-close"));
  // No key is pressed here: the last of the eight Tabs must itself have ended on the close button.
  // A dialog with another number of controls needs another number of Tabs.
  ASSERT_TRUE(browser_->wait_for("document.activeElement.id === 'modal-close'"));
  // The last argument adds Shift: from the first control the focus must go to another one inside,
  // not out of the dialog.
  rig_.key("Tab", 9, true);
  EXPECT_EQ(eval(inside), true);
  EXPECT_NE(eval(focused), "modal-close");
  rig_.key("Escape", 27);
  ASSERT_TRUE(browser_->wait_for("!(" + dialog_open + ")"));
  EXPECT_EQ(eval("document.activeElement.querySelector('.event-title')?.textContent"), "Thermodynamique");
  expect_no_problems();
}

// The accessibility engine finds nothing serious on the week, the day view
// and the open dialog, in both schemes, the contrast judged as a user who
// asks for more would see it.
TEST_F(PlanningPage, AccessibleAtBothWidthsInBothSchemes) {
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  // The expression tells when the page is drawn. It asks for more than zero tiles, not ten,
  // because the narrow view has only three.
  velk::testing::expect_accessible(*browser_, "planning", "document.querySelectorAll('.event-tile').length > 0");
  eval("document.querySelector('.event-tile').click()");
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('event-modal').classList.contains('hidden')"));
  for (const bool dark : {false, true}) {
    EXPECT_THAT(velk::testing::accessibility_violations(*browser_, dark), IsEmpty()) << "dialog, dark " << dark;
  }
  expect_no_problems();
}

TEST_F(PlanningPage, AssociationOverlaySwitchIsRemembered) {
  // Three cases: a timed event before 8h, one with no times and an unusable colour and link, and
  // one on the Monday after, which must not appear in this week.
  answers_["/api/assos/events"] = Answer{
      200, json::array({{{"date", "20250312"}, {"start", "07:30"}, {"end", "09:00"}, {"title", "Petit-déj BDE"},
                         {"location", "Hall"}, {"description", "Viennoiseries"}, {"url", "https://bde.test/e/1"},
                         {"asso_name", "BDE"}, {"asso_slug", "bde"}, {"asso_color", "#ff5722"}},
                        {{"date", "20250313"}, {"start", nullptr}, {"end", nullptr}, {"title", "Journée sport"},
                         {"location", nullptr}, {"description", nullptr}, {"url", "javascript:alert(1)"},
                         {"asso_name", "BDS"}, {"asso_slug", "bds"}, {"asso_color", "red;x:url(y)"}},
                        {{"date", "20250317"}, {"start", "18:00"}, {"end", "20:00"}, {"title", "Semaine suivante"},
                         {"asso_name", "BDA"}, {"asso_slug", "bda"}, {"asso_color", "#000000"}}})
               .dump()};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.asso-event').length === 2"));
  EXPECT_EQ(eval("document.getElementById('btn-toggle-assos').classList.contains('active')"), true);
  const json breakfast = tile("Petit-déj BDE");
  // A course at 07:30 would sit at -30px; an association's event is held at the top and keeps its
  // full height, 90 pixels for 90 minutes.
  EXPECT_EQ(breakfast["top"], "0px");  // 07:30, kept at the top
  EXPECT_EQ(breakfast["height"], "90px");
  EXPECT_EQ(breakfast["lines"], json({"asso-badge:BDE", "event-title:Petit-déj BDE", "event-subtitle:Hall"}));
  // The second colour is not of the #RRGGBB form, so the property is left unset and reads as an
  // empty string.
  EXPECT_EQ(eval("[...document.querySelectorAll('.asso-event')].map(t => t.style.getPropertyValue('--asso-color'))"),
            json({"#ff5722", ""}));
  const json sport = tile("Journée sport");
  EXPECT_EQ(sport["top"], "0px");
  // Without times there is no duration to measure, so the tile has a fixed height at the top of
  // its day.
  EXPECT_EQ(sport["height"], "40px");

  eval("[...document.querySelectorAll('.asso-event .event-title')].find(e => e.textContent === 'Petit-déj BDE')"
       ".click()");
  EXPECT_EQ(text("modal-time"), "12/03 7h30 - 9h00");
  EXPECT_EQ(text("modal-type"), "BDE");
  EXPECT_EQ(text("modal-location"), "Hall");
  EXPECT_EQ(text("modal-teacher"), "—");
  EXPECT_EQ(text("modal-desc"), "Viennoiseries");
  EXPECT_EQ(eval("document.getElementById('modal-moodle').href"), "https://bde.test/e/1");
  EXPECT_EQ(text("modal-moodle"), "Ouvrir l'événement");
  click("#modal-close");
  eval("[...document.querySelectorAll('.asso-event .event-title')].find(e => e.textContent === 'Journée sport')"
       ".click()");
  // The dialog is reused, so what the breakfast filled in must go: this event has no place,
  // description or usable link, and the last two rows are hidden again.
  EXPECT_EQ(text("modal-time"), "13/03 (journée)");
  EXPECT_EQ(text("modal-location"), "—");
  EXPECT_EQ(eval("document.getElementById('modal-desc-row').hidden"), true);
  EXPECT_EQ(eval("document.getElementById('modal-moodle-row').hidden"), true);
  click("#modal-close");

  click("#btn-toggle-assos");
  EXPECT_EQ(eval("document.querySelectorAll('.asso-event').length"), 0);
  // The switch removes the association tiles only; the ten courses stay.
  EXPECT_EQ(eval("document.querySelectorAll('.event-tile').length"), 10);
  EXPECT_EQ(eval("localStorage.getItem('velk.assoShown')"), "0");
  EXPECT_EQ(eval("document.getElementById('btn-toggle-assos').classList.contains('active')"), false);
  browser_->reload();
  // Waits for both sources to finish. Otherwise the absence of association tiles could mean merely
  // that their answer had not come yet.
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10 && " +
                                 velk::testing::quiet("/api/assos/events") + " && " +
                                 velk::testing::quiet("/api/planning/events")));
  EXPECT_EQ(eval("document.querySelectorAll('.asso-event').length"), 0);
  click("#btn-toggle-assos");
  // Back at once, without a wait: the events had been loaded even while the switch kept them
  // hidden.
  EXPECT_EQ(eval("document.querySelectorAll('.asso-event').length"), 2);
  EXPECT_EQ(eval("localStorage.getItem('velk.assoShown')"), "1");
  expect_no_problems();
}

TEST_F(PlanningPage, CalendarLinkPromptAndFailure) {
  answers_["/api/ical/token"] = Answer{200, R"({"url":"/ical/tok123.ics"})"};
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  // The real prompt and alert would stop the page's script until someone answered. These keep
  // their arguments for the test, and null is what a cancelled prompt returns.
  eval("window.prompt = (m, v) => { window.seenPrompt = [m, v]; return null; };"
       "window.alert = (m) => { window.seenAlert = m; };");
  click("#btn-export-ical");
  ASSERT_TRUE(browser_->wait_for("window.seenPrompt"));
  // The server answers with a path; the page must offer a full address, as the link is pasted into
  // another application.
  EXPECT_EQ(eval("window.seenPrompt"),
            json({"Copiez ce lien et ajoutez-le comme calendrier dans Google Calendar / Apple Calendar :\n\n"
                  "(Google Calendar : Autres agendas → A partir de l'URL)",
                  base_ + "/ical/tok123.ics"}));
  answers_["/api/ical/token"] = Answer{500, "no", "text/plain"};
  click("#btn-export-ical");
  ASSERT_TRUE(browser_->wait_for("window.seenAlert"));
  EXPECT_EQ(eval("window.seenAlert"), "Erreur lors de la génération du lien iCal");
  expect_no_problems();
}

TEST_F(PlanningPage, CalendarAddressFoundThroughTheHub) {
  // The hub is another origin, so its answer needs this header for the browser to let the page
  // read it.
  answers_["/passtools/export-ics/ws-getICSlocation.php"] =
      Answer{200, R"({"yes":true,"answer":"https://vazu.test/feed/jdoe.ics"})", "application/json",
             {{"Access-Control-Allow-Origin", "*"}}};
  answers_["/api/ical/feed"] = Answer{200, R"({"ok":true})"};
  auto s = student();
  s.ical_url.clear();
  OPEN_OR_SKIP(open(s));
  ASSERT_TRUE(rig_.wait_asked("/api/ical/feed", 1));
  ASSERT_TRUE(browser_->wait_for(velk::testing::quiet("/api/ical/feed")));
  // Pointers into seen_ hold only until the vector grows, so they are used before anything more is
  // asked of the page.
  const PausedRequest* hub = nullptr;
  const PausedRequest* feed = nullptr;
  for (const auto& r : seen_) {
    if (r.path == "/passtools/export-ics/ws-getICSlocation.php") hub = &r;
    if (r.path == "/api/ical/feed") feed = &r;
  }
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->url.rfind(std::string(kHub), 0), 0u);
  EXPECT_EQ(hub->method, "POST");
  // The login is the student's username at the school's mail domain, form-encoded: %40 is the @
  // sign.
  EXPECT_EQ(hub->body, "login=jdoe%40etu.ecole.example");
  EXPECT_EQ(hub->headers.at("content-type"), "application/x-www-form-urlencoded");
  // The session cookie and the CSRF token belong to our server and must not go to the hub; the
  // post to our own feed route below does carry the token.
  EXPECT_EQ(hub->headers.count("cookie"), 0u);
  EXPECT_EQ(hub->headers.count("x-csrf-token"), 0u);
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(json::parse(feed->body), json({{"url", "https://vazu.test/feed/jdoe.ics"}}));
  EXPECT_EQ(feed->headers.count("x-csrf-token"), 1u);
  EXPECT_EQ(eval("document.getElementById('ical-manual').hidden"), true);
  // The hub's answer was enough, so neither the server's own search nor the manual form was
  // needed.
  EXPECT_TRUE(asked("/api/ical/discover").empty());
  expect_no_problems();
}

TEST_F(PlanningPage, CalendarAddressAskedForWhenNothingFindsIt) {
  answers_["/passtools/export-ics/ws-getICSlocation.php"] =
      Answer{200, R"({"yes":false})", "application/json", {{"Access-Control-Allow-Origin", "*"}}};
  // Both searches fail, the hub's and then the server's, which leaves the form as the last resort.
  answers_["/api/ical/discover"] = Answer{200, R"({"ok":false})"};
  answers_["/api/ical/feed"] =
      Answer{400, R"({"error":"Cette adresse ne répond pas. Vérifie qu'elle est complète.","ok":false})"};
  auto s = student();
  s.ical_url.clear();
  OPEN_OR_SKIP(open(s));
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('ical-manual').hidden"));
  EXPECT_THAT(asked("/api/ical/discover"), ElementsAre(""));
  EXPECT_TRUE(asked("/api/ical/feed").empty());
  // The spaces around the address must be gone from what is posted. requestSubmit() fires the
  // submit event the page listens to, which submit() would not.
  eval("document.getElementById('ical-manual-url').value = '  https://vazu.test/x.ics  ';"
       "document.getElementById('ical-manual-form').requestSubmit();");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('ical-manual-msg').textContent !== ''"));
  EXPECT_EQ(text("ical-manual-msg"), "Cette adresse ne répond pas. Vérifie qu'elle est complète.");
  // Searched from the end to get the latest post to the route.
  const auto posted = std::find_if(seen_.rbegin(), seen_.rend(), [](const auto& r) { return r.path == "/api/ical/feed"; });
  ASSERT_NE(posted, seen_.rend());
  EXPECT_EQ(json::parse(posted->body), json({{"url", "https://vazu.test/x.ics"}}));
  answers_["/api/ical/feed"] = Answer{400, "not json", "text/plain"};
  eval("document.getElementById('ical-manual-form').requestSubmit();");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('ical-manual-msg').textContent.startsWith('Cette adresse n')"));
  EXPECT_EQ(text("ical-manual-msg"), "Cette adresse n'a pas pu être enregistrée.");
  // The connection itself fails this time, so there is no answer to quote and the page uses its
  // own sentence about the network.
  answers_["/api/ical/feed"] = Answer{-1, ""};
  eval("document.getElementById('ical-manual-form').requestSubmit();");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('ical-manual-msg').textContent.startsWith('Réseau')"));
  EXPECT_EQ(text("ical-manual-msg"), "Réseau indisponible, réessaie.");
  expect_no_problems();
}

TEST_F(PlanningPage, PushButtonOnlyWhereTheServerOffersPush) {
  OPEN_OR_SKIP(open(student()));
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.event-tile').length === 10"));
  ASSERT_TRUE(rig_.wait_asked("/api/push/vapid-public-key", 1));
  EXPECT_THAT(asked("/api/push/vapid-public-key"), ElementsAre(""));  // answered 404
  ASSERT_TRUE(browser_->wait_for(velk::testing::quiet("/api/push/vapid-public-key")));
  // Checked once the request is over, since the button has to stay hidden after the refusal and
  // not only before it.
  EXPECT_EQ(eval("document.getElementById('btn-push').hidden"), true);
  // The page asks for the key while loading, hence the reload after the answer changes.
  answers_["/api/push/vapid-public-key"] = Answer{
      200, R"({"enabled":true,"key":"BEl62iUYgUivxIkv69yViEuiBIa-Ib9-SkvMeAtA3LFgDzkrxZJjSgSnfckjBJuBkr3qBUYIHBQFLXYp5Nksh8U"})"};
  browser_->reload();
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('btn-push').hidden"));
  EXPECT_EQ(eval("document.getElementById('btn-push').title"), "Activer les notifications");
  // Push is offered but not yet turned on, so the button is shown unpressed.
  EXPECT_EQ(eval("document.getElementById('btn-push').getAttribute('aria-pressed')"), "false");
  expect_no_problems();
}

// Nothing on the page moves while it loads, on a desktop's window as on a
// phone, whatever fonts lay it out, on a processor four times slower: the
// loader's space is kept once the week is drawn, and the banner asking for
// the calendar address takes the loader's place, whether it comes before or
// after the week.
class PlanningLayout : public PlanningPage, public ::testing::WithParamInterface<velk::testing::FontSet> {};

TEST_P(PlanningLayout, NothingMovesWhileTheWeekLoads) {
  // Set before open(), which starts the browser: the fonts and the slower processor cannot wait
  // until the page is loading.
  rig_.browser_env = {velk::testing::only_fonts(GetParam(), rig_.folder())};
  slow_ = true;
  // The hub and the server both find no address, so the banner is sure to appear in every case.
  answers_["/passtools/export-ics/ws-getICSlocation.php"] =
      Answer{200, R"({"yes":false})", "application/json", {{"Access-Control-Allow-Origin", "*"}}};
  answers_["/api/ical/discover"] = Answer{200, R"({"ok":false})"};
  auto s = student();
  s.ical_url.clear();
  // Within this test the name hides the fixture's week() method.
  const std::string week = "/api/planning/events?date=20250310";
  // The week on a desktop, Wednesday alone on a phone.
  const auto drawn = [](int width) {
    return "document.querySelectorAll('.event-tile').length === " + std::string(width > 768 ? "10" : "3") +
           " && document.getElementById('planning-loader').hidden && " + velk::testing::timers_of(400);
  };
  const std::string banner = "!document.getElementById('ical-manual').hidden";
  struct Case {
    int width, height;
    bool banner_first;
  };
  for (const Case c : {Case{1280, 900, true}, Case{1280, 900, false}, Case{390, 844, true}, Case{390, 844, false}}) {
    const std::string what = std::to_string(c.width) + (c.banner_first ? ", banner first" : ", week first");
    SCOPED_TRACE(what);
    // Holds the answer that must come second, before the page loads, which fixes the order of
    // banner and week whatever the machine's speed.
    rig_.hold(c.banner_first ? week : "/api/ical/discover");
    // Only the first case starts a browser. The later ones resize and reload it, and the reload
    // runs the recording scripts anew, so each case starts from zero.
    if (!browser_) {
      OPEN_OR_SKIP(open(s, c.width, c.height));
    } else {
      browser_->set_viewport(c.width, c.height);
      browser_->reload();
    }
    if (c.banner_first) {
      ASSERT_TRUE(browser_->wait_for(banner));
      release(week);
      ASSERT_TRUE(browser_->wait_for(drawn(c.width)));
    } else {
      ASSERT_TRUE(browser_->wait_for(drawn(c.width)));
      release("/api/ical/discover");
      ASSERT_TRUE(browser_->wait_for(banner));
    }
    // Shifts are noticed when a frame is drawn, so the total is read only after the last change
    // has been painted.
    ASSERT_TRUE(browser_->wait_for(std::string(velk::testing::kPainted)));
    const double shifted = eval("window.__shifted").get<double>();
    // On failure the list of shifts is printed beside the total, to show what moved.
    EXPECT_LT(shifted, 0.1) << eval("window.__shifts");
    // Kept in the test report even when the limit is met, so a slow growth can be seen.
    RecordProperty("layout_shift_" + std::to_string(c.width) + (c.banner_first ? "_banner_first" : "_week_first"),
                   std::to_string(shifted));
    rig_.screenshot("planning-loaded-" + std::to_string(c.width) + "-" + GetParam().name);
  }
  expect_no_problems();
}

// One run for each font set. The suffix is the set's name, which GoogleTest needs to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(FontSets, PlanningLayout, ::testing::ValuesIn(velk::testing::font_sets()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
