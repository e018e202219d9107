// The attendance page in headless Chromium: the real page handler, static
// files and content-security policy, the attendance routes answered from
// fixtures. The states of the status lines, the week cards and their
// downloads, the pairing dialog (its rows, answers, failures and focus
// trap) and, for a student who may sign, the signature strip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/router.hpp"

#include <nlohmann/json.hpp>

#include "src/app/services.hpp"
#include "src/emargement/download.hpp"
#include "src/web/message.hpp"
#include "src/routes/pages/emargement.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_activity.hpp"
#include "tests/support/page_rig.hpp"
#include "tests/support/edit_config.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using velk::testing::Answer;
using velk::testing::PausedRequest;

// Analytics reach a recording service in place of the outside one; the
// scan poll's 10 s wait is shortened (and counted).
constexpr std::string_view kRecorders = R"js(
window.umami = {track: function (name, data) {
  (window.__tracked = window.__tracked || []).push(data === undefined ? name : name + ' ' + JSON.stringify(data));
}, identify: function () {}};
(function () {
  var real = window.setTimeout;
  window.__polls = 0;
  window.setTimeout = function (f, ms) {
    if (ms === 10000) { window.__polls += 1; ms = 5; }
    return real.call(window, f, ms);
  };
})();
)js";

// A data URL lets the preview images load without a request of their own, which the rig would
// otherwise have to answer.
constexpr std::string_view kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
// Serves as both title and key of a gap. Inserted as markup it would create an element with the id
// "injected", which the dialog test looks for.
constexpr std::string_view kHostile = "<img src=x id=injected onerror=alert(1)>";

// One entry of the weeks answer. The page formats the total itself, so "4:30" is drawn as "4 h
// 30", and partial adds "total incomplet" to the card.
json week(int number, std::string monday, std::string friday, std::string key, int slots, std::string total,
          bool partial) {
  return json{{"friday", friday}, {"key", key},     {"monday", monday}, {"partial", partial},
              {"slots", slots},   {"total", total}, {"week", number}};
}

// One course title of the planning with its pairing state. The code is the one in force, mine
// tells whether this student gave it, and shared is the one proposed by others: by classmates when
// voters is above zero, by the VELK team when it's zero. The two typed flags mark codes written by
// hand instead of picked from the sheet.
json gap(std::string title, std::string key, int slots, bool answered, std::string code, bool mine, bool typed,
         std::string shared, bool shared_typed, int voters) {
  return json{{"answered", answered}, {"code", code},   {"key", key},       {"mine", mine},
              {"shared", shared},     {"shared_typed", shared_typed},     {"slots", slots},
              {"title", title},       {"typed", typed}, {"voters", voters}};
}

// The four gaps cover the states a row can start in here: two unanswered, one answered through
// classmates, one answered by the student against a different team proposal. The unanswered ones
// hold 2 + 1 = 3 slots, the figure the opener shows.
json open_gap() { return gap("Projet transverse", "projet transverse", 2, false, "", false, false, "", false, 0); }
json hostile_gap() { return gap(std::string(kHostile), std::string(kHostile), 1, false, "", false, false, "", false, 0); }
json shared_gap() { return gap("Algèbre", "algebre", 4, true, "ALG1", false, false, "ALG1", false, 3); }
json typed_gap() { return gap("Atelier", "atelier", 1, true, "XYZ9", true, true, "ABC1", true, 0); }

// The course list holds one entry with a label, one without, and one whose code is a blank. The
// dialog offers the first two and leaves out the blank one, while PRJ2 is also named in the status
// line as lacking a title.
json ready_sheet() {
  return json{{"status", "ready"},
              {"campus", "Brest"},
              {"composed", false},
              {"filename", "RUVORAV_Lou.pdf"},
              {"header", {{"campus", "Brest"}, {"contract", ""}, {"first_name", "Lou"}, {"formation", "FISE"},
                          {"last_name", "RUVORAV"}, {"taf", "DCL"}, {"ue", json::array()}}},
              {"ue", json::array({json{{"code", "ALG1"}, {"label", "Algèbre linéaire"}},
                                  json{{"code", "PRJ2"}, {"label", ""}}, json{{"code", " "}, {"label", "vide"}}})},
              {"ue_shared", true},
              {"unlabelled", json::array({"PRJ2"})}};
}

// The full answer used by most tests: a sheet, two weeks, one undated slot and the four gaps.
// Tests that need more, such as a signature, add it to their own copy.
json ready_answer() {
  return json{{"scanning", false},
              {"sheet", ready_sheet()},
              {"undated", 1},
              {"ue_gaps", json::array({open_gap(), hostile_gap(), shared_gap(), typed_gap()})},
              {"weeks", json::array({week(11, "10/03/2025", "14/03/2025", "20250310", 3, "4:30", false),
                                     week(12, "17/03/2025", "21/03/2025", "20250317", 1, "20:05", true)})}};
}

// Only the user id varies, since it's what decides whether the signature parts are shown.
velk::session::UserSession student(std::string user_id) {
  velk::session::UserSession s;
  s.user_id = std::move(user_id);
  s.group_id = "g1";
  s.username = "lruvorav";
  return s;
}

// Each test sets the fixture answers, opens the page and reads the result from the browser's
// document. The page is served by the real router, while its own /api/ requests are answered from
// rig_.answers or rig_.responder. Answers have to be set before open() or reload(), because the
// page asks for its weeks as it loads.
class AttendancePage : public ::testing::Test {
 protected:
  // The environment lookup returns nothing for every name, so the configuration doesn't vary with
  // the machine that runs the tests.
  void SetUp() override {
    const auto env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    state_.emplace(velk::context::AppState::new_local(velk::context::config::Config::from_env(env), rig_.io, env));
    // Only the user "signer" may sign. The tests choose between the two kinds of page by the id
    // they give to open().
    velk::testing::edit_config(*state_).signature_users = {"signer"};
  }

  // Returns false when the browser can't be opened or the page never finishes loading. On success
  // the first weeks answer has been handled, so the caller may read the document at once.
  bool open(const std::string& user_id, int width = 1280, int height = 1000) {
    std::vector<std::pair<std::string, velk::web::Handler>> pages{
        {"/emargement", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/emargement")}};
    // What a window opened on a sheet reads (the page's own requests are
    // answered from fixtures, not a window's): the server's refusals.
    pages.emplace_back("/api/emargement/20250310.pdf", [](velk::web::Request) -> boost::asio::awaitable<velk::web::Response> {
      co_return velk::web::text(503, std::string(velk::emargement::kNoConversion));
    });
    pages.emplace_back("/api/emargement/20250317.xlsx", [](velk::web::Request) -> boost::asio::awaitable<velk::web::Response> {
      co_return velk::web::text(500, std::string(velk::emargement::kFillFailed));
    });
    rig_.serve_pages(std::move(pages));
    rig_.answers["/api/session/ping"] = Answer{204, ""};
    // The two scripts travel with the opening because they have to replace the timer and analytics
    // functions before the page uses them. Installed later, they would miss the first poll.
    if (!rig_.open(*state_, "sid", student(user_id), "/emargement", {"/api/*"}, width, height,
                   {std::string(kRecorders), std::string(velk::testing::kPageActivity)})) {
      return false;
    }
    // The page hides its loading box once an answer is handled, whether it brought weeks or an
    // error, so the same wait serves the failure cases.
    return rig_.wait_for("document.getElementById('em-loading').classList.contains('hidden')");
  }

  // Replaces the answer for the requests to come. A page already drawn doesn't change until it
  // polls or reloads.
  void weeks(const json& body) { rig_.answers["/api/emargement/weeks"] = Answer{200, body.dump()}; }
  // Loads the page again and waits for the new answer to be drawn.
  bool reload() {
    rig_.browser->reload();
    return rig_.wait_for("document.getElementById('em-loading').classList.contains('hidden')");
  }
  // The status lines as "class|title|detail".
  json status_lines() {
    // Flattens each child of the status block to one string, so that a whole block compares with
    // one list. A child without the em-line class is the link to the signature page, and gives its
    // text and target instead of a title and detail.
    return rig_.eval("[...document.querySelectorAll('#em-status > *')].map(l => l.classList.contains('em-line') ? "
                     "l.className.replace('em-line ', '') + '|' + l.querySelector('strong').textContent + '|' + "
                     "l.querySelector('.em-detail').textContent : 'link|' + l.textContent + '|' + l.getAttribute('href'))");
  }
  // The recorder creates its list at the first event, hence the empty list when nothing was
  // tracked. A reload starts a new window and so a new list.
  json tracked() { return rig_.eval("window.__tracked || []"); }
  // Parses the bodies of the pairing requests in the order the rig lists them. Tests use the size
  // to prove that nothing was sent, and back() for the latest answer.
  std::vector<json> posted_pairings() {
    std::vector<json> out;
    for (const auto& r : rig_.asked("/api/emargement/ue-pairing")) out.push_back(json::parse(r.body));
    return out;
  }

  // The Monday of the browser's week, as the planning names it.
  std::string this_monday() {
    // Computed in the browser so that it shares the clock and time zone of the page. getDay()
    // counts from Sunday as 0, so (day + 6) % 7 is the distance back to Monday: 0 for a Monday, 2
    // for a Wednesday, 6 for a Sunday. The Date constructor handles a day of the month that falls
    // below 1.
    return rig_.eval("(() => { const n = new Date(); const m = new Date(n.getFullYear(), n.getMonth(), n.getDate() -"
                     " (n.getDay() + 6) % 7); return '' + m.getFullYear() + String(m.getMonth() + 1).padStart(2, '0')"
                     " + String(m.getDate()).padStart(2, '0'); })()").get<std::string>();
  }

  // Declared before state_, which is built on rig_.io. Members are destroyed in reverse order, so
  // the state goes first and the rig outlives it.
  velk::testing::PageRig rig_;
  std::optional<velk::context::AppState> state_;
};

TEST_F(AttendancePage, ScanningPollsThirtyTimesThenSaysItTakesLonger) {
  // The answer never stops saying that the planning is being read, so only the page's own budget
  // can end the polling.
  weeks(json{{"scanning", true}, {"sheet", nullptr}, {"undated", 0}, {"weeks", json::array()}});
  OPEN_OR_SKIP(open("student"));
  EXPECT_EQ(status_lines(), json({"warn|Lecture du planning|la page se remplit toute seule"}));
  // The recorder cuts each 10 s wait to 5 ms, so thirty polls fit well inside the 20 s limit. Both
  // conditions are needed: the count shows that the budget was used, the text that the page has
  // noticed.
  ASSERT_TRUE(rig_.wait_for("window.__polls === 30 && document.querySelector('.em-empty') && "
                            "document.querySelector('.em-empty').textContent.indexOf('plus longtemps') > 0", 20s));
  // No poll is left to come.
  ASSERT_TRUE(rig_.wait_for("window.__activity.pending(10000) === 0 && " +
                            velk::testing::quiet("/api/emargement/weeks")));
  // One request at load plus thirty polls makes 31. The count is taken both in the browser and at
  // the rig, so a request lost between the two would show.
  EXPECT_EQ(rig_.eval(velk::testing::fetches_to("/api/emargement/weeks")), 31);
  EXPECT_EQ(rig_.asked("/api/emargement/weeks").size(), 31u);
  EXPECT_EQ(rig_.text(".em-empty"),
            "La lecture de ton planning prend plus longtemps que prévu. Recharge la page pour reprendre.");
  EXPECT_EQ(rig_.text("#em-gaps"), "");
  rig_.expect_no_problems();
}

// A reading that cannot reach VAZU: the week of the planning the page asks
// for is refused as the server refuses when VAZU cannot be reached, and the
// empty week box says so, through the polls and past their budget.
TEST_F(AttendancePage, ScanningWhileVazuIsUnreachableSaysSo) {
  weeks(json{{"scanning", true}, {"sheet", nullptr}, {"undated", 0}, {"weeks", json::array()}});
  // Only the planning request fails. The weeks route keeps answering that the scan is under way,
  // so the message has to come from combining the two answers.
  rig_.answers["/api/planning/events"] =
      Answer{502, "VAZU est momentanément injoignable, réessaie dans un instant.", "text/plain; charset=utf-8"};
  OPEN_OR_SKIP(open("student"));
  const std::string unreachable =
      "VAZU est injoignable : ton planning sera lu quand il répondra. Recharge la page un peu plus tard.";
  // Dumping the text as JSON gives a quoted and escaped JavaScript string literal, fit to be
  // placed in the expression.
  ASSERT_TRUE(rig_.wait_for("document.querySelector('.em-empty') && document.querySelector('.em-empty').textContent"
                            " === " + json(unreachable).dump()));
  // The failure doesn't stop the polls: the page still goes through its thirty, and the message
  // must be the same afterwards instead of giving way to the one about a long reading.
  ASSERT_TRUE(rig_.wait_for("window.__polls === 30", 20s));
  ASSERT_TRUE(rig_.wait_for("window.__activity.pending(10000) === 0 && " +
                            velk::testing::quiet("/api/emargement/weeks")));
  EXPECT_EQ(rig_.asked("/api/emargement/weeks").size(), 31u);
  EXPECT_EQ(rig_.text(".em-empty"), unreachable);
  EXPECT_EQ(status_lines(), json({"warn|Lecture du planning|VAZU injoignable, elle reprendra quand il répondra"}));
  // Asked once, for the week of today.
  EXPECT_EQ(rig_.queries("/api/planning/events"), std::vector<std::string>{"date=" + this_monday()});
}

TEST_F(AttendancePage, ScanningGivesWayToTheWeeksAndPollingStops) {
  int calls = 0;
  // Returning nullopt leaves a request to the fixed answers, so only the weeks route is scripted
  // here. The first call says the scan is running and the later ones bring the weeks.
  rig_.responder = [&calls](const PausedRequest& r) -> std::optional<Answer> {
    if (r.path != "/api/emargement/weeks") return std::nullopt;
    if (++calls == 1) {
      return Answer{200, json{{"scanning", true}, {"sheet", nullptr}, {"undated", 0}, {"weeks", json::array()}}.dump()};
    }
    return Answer{200, ready_answer().dump()};
  };
  OPEN_OR_SKIP(open("student"));
  ASSERT_TRUE(rig_.wait_for("document.querySelectorAll('.em-week').length === 2"));
  // No poll is left to come.
  ASSERT_TRUE(rig_.wait_for("window.__activity.pending(10000) === 0 && " +
                            velk::testing::quiet("/api/emargement/weeks")));
  // One request at load and one poll. A third would mean that a timer was set again after the
  // weeks had arrived.
  EXPECT_EQ(rig_.eval(velk::testing::fetches_to("/api/emargement/weeks")), 2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(status_lines(), json({"warn|1 créneau sans date|en fin de feuille, date à compléter",
                                  "ok|Fiche|Brest · DCL · liste d'UE reprise d'une fiche de ton TAF · "
                                  "intitulé manquant pour PRJ2"}));
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-week')].map(c => c.textContent)"),
            json({"S1110/03/2025 → 14/03/20253 créneaux · 4 h 30PDFExcel",
                  "S1217/03/2025 → 21/03/20251 créneau · 20 h 05total incompletPDFExcel"}));
  // The card links download the week's sheet; a click is counted, unsigned.
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-week a')].map(a => a.getAttribute('href'))"),
            json({"/api/emargement/20250310.pdf", "/api/emargement/20250310.xlsx", "/api/emargement/20250317.pdf",
                  "/api/emargement/20250317.xlsx"}));
  rig_.answers["/api/emargement/20250317.xlsx"] =
      Answer{200, "PK", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
  // A capturing listener on the document cancels the browser's own navigation but lets the event
  // go on to the page, which still counts the click. The fetch below then asks for the link's
  // address by itself.
  rig_.eval("document.addEventListener('click', e => e.preventDefault(), true)");
  rig_.click(".em-week:nth-child(2) a:nth-child(2)");
  EXPECT_EQ(rig_.eval("fetch(document.querySelector('.em-week:nth-child(2) a:nth-child(2)').href).then(r => r.status)"),
            200);
  EXPECT_EQ(rig_.asked("/api/emargement/20250317.xlsx").size(), 1u);
  // Each tracked entry is already a string holding JSON, and dumping the list escapes its quotes
  // once more, hence the backslashes in the expected text.
  EXPECT_THAT(tracked().dump(), ::testing::HasSubstr(R"(emargement-export {\"format\":\"xlsx\",\"signed\":false})"));
  rig_.expect_no_problems();
}

// A sheet the server cannot make: the window opened on it is closed, the
// card says the server's own words and the other format has the focus, one
// click away; a click on the same link tries again.
TEST_F(AttendancePage, ARefusedDownloadSaysWhyBesideTheOtherFormat) {
  weeks(ready_answer());
  OPEN_OR_SKIP(open("student"));
  ASSERT_TRUE(rig_.wait_for("document.querySelectorAll('.em-week').length === 2"));
  // Sends a real mouse press and release through the DevTools protocol, which Chromium treats as a
  // user's gesture and so lets open a window. The centre of the link is given in viewport
  // coordinates, so the link has to be in view.
  const auto press = [this](const std::string& selector) {
    const json box = rig_.eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                               ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      rig_.browser->call("Input.dispatchMouseEvent", json{{"type", type}, {"x", box[0]}, {"y", box[1]},
                                                          {"button", "left"}, {"clickCount", 1}});
    }
  };
  // Counts the browser's open pages. The download opens a second one, so a count of 1 after a
  // refusal shows that it was closed again.
  const auto pages = [this] {
    const json targets = rig_.browser->call_in("", "Target.getTargets");
    int n = 0;
    for (const auto& t : targets["targetInfos"]) n += t["type"] == "page";
    return n;
  };
  struct Case {
    std::string card, link, said, focused;
  };
  // Each case asks for the format that its handler in open() refuses, a PDF for one week and an
  // Excel file for the other. The focus must then be on the link to the remaining format.
  const Case cases[] = {
      {"20250310", "a[href$='.pdf']", std::string(velk::emargement::kNoConversion), "Excel"},
      {"20250317", "a[href$='.xlsx']", std::string(velk::emargement::kFillFailed), "PDF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    const std::string card = ".em-week[data-key='" + c.card + "']";
    press(card + " " + c.link);
    // The refusal element may not exist yet. The empty object stands in for it, so the expression
    // is simply false until it appears instead of throwing.
    ASSERT_TRUE(rig_.wait_for("(document.querySelector(\"" + card + " .em-refused\") || {}).textContent === " +
                              json(c.said).dump()));
    EXPECT_EQ(rig_.eval("document.activeElement.textContent"), c.focused);
    EXPECT_EQ(rig_.eval("document.querySelector(\"" + card + " .em-refused\").getAttribute('role')"), "status");
    EXPECT_EQ(pages(), 1);
  }
  EXPECT_THAT(tracked().dump(), ::testing::HasSubstr(R"(emargement-export {\"format\":\"pdf\",\"signed\":false})"));
  rig_.screenshot("emargement-refused");
  // Asked again, the card's word goes until the new answer comes.
  press(".em-week[data-key='20250310'] a[href$='.pdf']");
  // Read straight after the press, with no wait, to catch the moment before the second refusal
  // arrives. The text would be the same both times, so the hidden flag is what tells the old
  // message from the new one.
  EXPECT_EQ(rig_.eval("document.querySelector(\".em-week[data-key='20250310'] .em-refused\").hidden"), true);
  ASSERT_TRUE(rig_.wait_for("!document.querySelector(\".em-week[data-key='20250310'] .em-refused\").hidden"));
  rig_.expect_no_problems();
}

TEST_F(AttendancePage, SheetStatesAndLoadFailures) {
  // A null sheet without a scan adds no status line of its own, so the undated slots are the only
  // one left.
  weeks(json{{"scanning", false}, {"sheet", nullptr}, {"undated", 2}, {"weeks", json::array()}});
  OPEN_OR_SKIP(open("student"));
  EXPECT_EQ(status_lines(), json({"warn|2 créneaux sans date|en fin de feuille, date à compléter"}));
  EXPECT_EQ(rig_.text("#em-weeks"), "Aucune semaine de cours dans ton planning.");

  // The answer holds only the fields that vary; the loop adds the rest. The sheet gives the first
  // status line and the composed header the second, and each pair takes a different branch of
  // both.
  const struct {
    std::string name;
    json answer;
    json lines;
  } cases[] = {
      {"not published, composed",
       {{"composed", {{"campus", "Brest"}, {"formation", "FISE"}, {"status", "ready"}, {"taf", "DCL"},
                      {"ue_empty", true}, {"ue_shared", false}}},
        {"sheet", {{"status", "not_published"}, {"searched_name", "Lou RUVORAV"}, {"folders", json::array()}}}},
       json({"warn|Aucune fiche sur Moodle|cherchée au nom de Lou RUVORAV",
             "made|En-tête reconstitué par VELK|repris de ton dossier VAZU, ce n'est pas la fiche de la scolarité — "
             "Brest · DCL · FISE · liste d'UE à écrire à la main"})},
      {"unreadable, refused",
       {{"composed", {{"missing", json::array({"la TAF (aucune source ne l'a écrit)"})}, {"status", "refused"}}},
        {"sheet", {{"status", "unreadable"}, {"reason", "not_pdf"}, {"campus", ""}, {"filename", "x.docx"}}}},
       json({"warn|Fiche illisible|format non lu (pdf seulement) — en-tête à écrire à la main",
             "warn|En-tête impossible à reconstituer|ton dossier VAZU ne dit pas la TAF (aucune source ne l'a écrit) "
             "—\nà écrire à la main"})},
      {"not published, no profile",
       {{"composed", {{"status", "no_profile"}}},
        {"sheet", {{"status", "not_published"}, {"searched_name", ""}, {"folders", json::array()}}}},
       json({"warn|Aucune fiche sur Moodle|cherchée au nom de — — en-tête non pré-rempli",
             "warn|Dossier VAZU pas encore lu|lecture lancée, recharge dans une minute"})},
  };
  // The page stays open and is reloaded for each case, so a line left from an earlier case can't
  // survive into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = c.answer;
    answer["scanning"] = false;
    answer["undated"] = 0;
    answer["weeks"] = json::array();
    answer["ue_gaps"] = json::array({open_gap()});  // no ready sheet: no opener
    weeks(answer);
    ASSERT_TRUE(reload());
    EXPECT_EQ(status_lines(), c.lines);
    EXPECT_EQ(rig_.text("#em-gaps"), "");
  }
  // Asked once, by the no-profile answer (the last one drawn), and answered.
  ASSERT_TRUE(rig_.wait_for(velk::testing::quiet("/api/profile")));
  EXPECT_EQ(rig_.eval(velk::testing::fetches_to("/api/profile")), 1);
  EXPECT_EQ(rig_.asked("/api/profile").size(), 1u);

  // The body of a failed answer is shown after the fixed words. When it's empty, as for the 502
  // below, the status code takes its place.
  rig_.answers["/api/emargement/weeks"] = Answer{500, "boom", "text/plain"};
  ASSERT_TRUE(reload());
  EXPECT_EQ(rig_.text("#em-error"), "Impossible de charger les semaines : boom");
  EXPECT_EQ(rig_.eval("document.getElementById('em-error').hidden"), false);
  rig_.answers["/api/emargement/weeks"] = Answer{502, "", "text/plain"};
  ASSERT_TRUE(reload());
  EXPECT_EQ(rig_.text("#em-error"), "Impossible de charger les semaines : HTTP 502");
  rig_.expect_no_problems();

  // A 401 sends the student to the home page. The browser is reloaded directly because reload()
  // would wait for the loading box of a page that is being left. This comes last, since no later
  // step could use the attendance page.
  rig_.answers["/api/emargement/weeks"] = Answer{401, "", "text/plain"};
  rig_.browser->reload();
  EXPECT_TRUE(rig_.wait_for("location.pathname === '/'"));
}

TEST_F(AttendancePage, PairingDialogRowsAnswersAndFocusTrap) {
  weeks(ready_answer());
  OPEN_OR_SKIP(open("student"));
  // The opener counts only the unanswered gaps: two titles, and 2 + 1 = 3 slots between them. The
  // answered ones wait in the fold of the dialog.
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-gap-open > *')].map(n => n.textContent)"),
            json({"2 intitulés sans code UE", "3 créneaux partiront avec une colonne vide", "›"}));
  EXPECT_EQ(rig_.eval("document.getElementById('em-pair').classList.contains('hidden')"), true);

  // The rows: open ones in the list, answered ones in the fold.
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('#em-pair-open > li')].map(r => r.id)"),
            json({"em-gap-projet-transverse", "em-gap--img-src-x-id-injected-onerror-alert-1-"}));
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('#em-pair-answered > li')].map(r => r.id)"),
            json({"em-gap-algebre", "em-gap-atelier"}));
  EXPECT_EQ(rig_.text("#em-pair-done-sum"), "2 intitulés déjà appariés");
  // A title holding markup is text.
  EXPECT_EQ(rig_.eval("document.getElementById('injected')"), json());
  EXPECT_EQ(rig_.text("#em-pair-open > li:nth-child(2) .em-pair-title span"), std::string(kHostile));
  EXPECT_EQ(rig_.eval("document.querySelector('#em-pair-open > li:nth-child(2) select').getAttribute('data-title')"),
            std::string(kHostile));
  // A template whose ID is replaced for each row. The helper works on a copy, so the template can
  // be used again.
  const std::string options = "[...document.querySelector('#ID select').options].map(o => o.value + '=' + o.text)";
  auto options_of = [&](const std::string& id) {
    std::string expression = options;
    expression.replace(expression.find("ID"), 2, id);
    return rig_.eval(expression);
  };
  // An unanswered row starts on the empty value, then lists the codes of the sheet and the entry
  // for writing one. The course with the blank code isn't offered.
  EXPECT_EQ(options_of("em-gap-projet-transverse"),
            json({"=— aucun —", "ALG1=ALG1 — Algèbre linéaire", "PRJ2=PRJ2", "--ecrire--=— écrire un code —"}));
  // With a shared answer the empty value means following the classmates, so leaving the column
  // blank needs a value of its own, "--aucun-code--".
  EXPECT_EQ(options_of("em-gap-algebre"),
            json({"=3 camarades : ALG1", "--aucun-code--=— laisser vide —", "ALG1=ALG1 — Algèbre linéaire",
                  "PRJ2=PRJ2", "--ecrire--=— écrire un code —"}));
  // A hand-written code carries a "~" in its value, which keeps it apart from the codes of the
  // sheet. With no voters the proposal is credited to the team.
  EXPECT_EQ(options_of("em-gap-atelier"),
            json({"=équipe VELK : ABC1 — écrit à la main", "--aucun-code--=— laisser vide —",
                  "~XYZ9=XYZ9 — écrit à la main", "ALG1=ALG1 — Algèbre linéaire", "PRJ2=PRJ2",
                  "--ecrire--=— écrire un code —"}));
  // Each select also keeps in data-stood the value that was in force when it was drawn, so its
  // current value can be compared with it.
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-pair-row select')].map(s => s.value + '|' + s.dataset.stood)"),
            json({"|", "|", "|", "~XYZ9|~XYZ9"}));
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-pair-row .em-note')].map(n => n.textContent)"),
            json({"", "", "Répondu par 3 camarades depuis leur fiche.",
                  "Ton code, écrit à la main. L'équipe VELK propose ABC1, écrit à la main."}));

  // Opening: the first select gets the focus; Tab and Shift+Tab stay inside.
  rig_.eval("document.querySelector('.em-gap-open').focus()");
  rig_.click(".em-gap-open");
  EXPECT_EQ(rig_.eval("document.getElementById('em-pair').classList.contains('hidden')"), false);
  // The selects have no id to compare, so a focus inside a row is named by its list item.
  // Elsewhere the element's own id is used, or its tag name when it has none.
  const std::string focused = "document.activeElement.closest('li') ? document.activeElement.closest('li').id : "
                              "document.activeElement.id || document.activeElement.tagName";
  EXPECT_EQ(rig_.eval(focused), "em-gap-projet-transverse");
  // Close, two selects and the fold's summary (the fold is closed).
  for (const char* expected : {"em-gap--img-src-x-id-injected-onerror-alert-1-", "em-pair-done-sum", "em-pair-close",
                               "em-gap-projet-transverse"}) {
    rig_.key("Tab", 9);
    EXPECT_EQ(rig_.eval(focused), expected);
  }
  // From the first select, Shift+Tab must wrap back to the close button, the start of the dialog,
  // and then on to the fold's summary, its last stop.
  rig_.key("Tab", 9, true);
  EXPECT_EQ(rig_.eval(focused), "em-pair-close");
  rig_.key("Tab", 9, true);
  EXPECT_EQ(rig_.eval(focused), "em-pair-done-sum");

  // A code of the sheet: posted, and the row moves among the answered.
  json after = ready_answer()["ue_gaps"];
  after[0] = gap("Projet transverse", "projet transverse", 2, true, "ALG1", true, false, "", false, 0);
  rig_.answers["/api/emargement/ue-pairing"] = Answer{200, json{{"ue_gaps", after}}.dump()};
  // Setting a select's value by script fires no event, so the change event is dispatched by hand
  // to start the save.
  rig_.eval("(() => { const s = document.querySelector('#em-gap-projet-transverse select'); s.value = 'ALG1'; "
            "s.dispatchEvent(new Event('change')); })()");
  ASSERT_TRUE(rig_.wait_for("document.querySelectorAll('#em-pair-answered > li').length === 3"));
  EXPECT_EQ(posted_pairings(), std::vector<json>{json({{"title", "Projet transverse"}, {"code", "ALG1"}, {"blank", false}})});
  // The row has moved into the fold, which must be opened, or the focus that follows the row would
  // land on something hidden.
  EXPECT_EQ(rig_.eval("document.getElementById('em-pair-done').open"), true);
  EXPECT_EQ(rig_.eval(focused), "em-gap-projet-transverse");
  EXPECT_EQ(rig_.text("#em-pair-done-sum"), "3 intitulés déjà appariés");
  EXPECT_EQ(rig_.text("#em-gap-projet-transverse .em-note"), "Ton choix, pris sur ta fiche.");
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-gap-open > *')].map(n => n.textContent)"),
            json({"1 intitulé sans code UE", "1 créneau partiront avec une colonne vide", "›"}));

  // A typed code: checked on the spot, then refused by the server.
  const std::string row = "#em-gap--img-src-x-id-injected-onerror-alert-1-";
  // Choosing this entry sends nothing. It reveals the text field of the row and moves the focus
  // there, which the insertText call below relies on.
  rig_.eval("(() => { const s = document.querySelector('" + row + " select'); s.value = '--ecrire--'; "
            "s.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(rig_.eval("document.querySelector('" + row + " .em-write').classList.contains('hidden')"), false);
  EXPECT_EQ(rig_.eval("document.activeElement === document.querySelector('" + row + " input')"), true);
  // The capitals are only a matter of style: the field keeps what was typed, and the request below
  // carries "ab-12" in lower case.
  EXPECT_EQ(rig_.eval("getComputedStyle(document.querySelector('" + row + " input')).textTransform"), "uppercase");
  EXPECT_EQ(rig_.eval("document.querySelector('" + row + " input').maxLength"), 32);
  // The space inside the code breaks the rule for its characters, so the page refuses it itself.
  // Spaces around a code are different: they are trimmed before the check.
  rig_.browser->call("Input.insertText", json{{"text", "ab 1"}});
  rig_.key("Enter", 13);
  EXPECT_EQ(rig_.text(row + " .em-note"), "Un code UE : lettres, chiffres, tiret ou souligné, 32 caractères au plus.");
  EXPECT_EQ(rig_.eval("document.querySelector('" + row + " .em-note').classList.contains('em-bad')"), true);
  EXPECT_EQ(posted_pairings().size(), 1u);  // nothing sent
  // The code passes the page's check this time, so the refusal can only come from the server, and
  // its words are shown in the row as they are.
  rig_.answers["/api/emargement/ue-pairing"] = Answer{409, "ce code n'est pas sur ta fiche", "text/plain"};
  rig_.eval("document.querySelector('" + row + " input').value = ' ab-12 '");
  rig_.key("Enter", 13);
  ASSERT_TRUE(rig_.wait_for("document.querySelector('" + row + " .em-note').textContent === "
                            "\"ce code n'est pas sur ta fiche\""));
  EXPECT_EQ(posted_pairings().back(), json({{"title", std::string(kHostile)}, {"code", "ab-12"}, {"typed", true}}));
  // After the refusal the select goes back to the empty value it had before, so the row doesn't
  // show a code that wasn't saved.
  EXPECT_EQ(rig_.eval("document.querySelector('" + row + " select').value"), "");
  // Escape in the field gives up the code only; Escape again closes the
  // dialog, and the focus goes back to the opener.
  rig_.eval("(() => { const s = document.querySelector('" + row + " select'); s.value = '--ecrire--'; "
            "s.dispatchEvent(new Event('change')); })()");
  // The first Escape is used up by the field and must not reach the dialog as well. The focus
  // stays in the same row, so the second one has the dialog to act on.
  rig_.key("Escape", 27);
  EXPECT_EQ(rig_.eval("document.querySelector('" + row + " .em-write').classList.contains('hidden')"), true);
  EXPECT_EQ(rig_.eval("document.getElementById('em-pair').classList.contains('hidden')"), false);
  EXPECT_EQ(rig_.eval(focused), row.substr(1));
  rig_.key("Escape", 27);
  EXPECT_EQ(rig_.eval("document.getElementById('em-pair').classList.contains('hidden')"), true);
  EXPECT_EQ(rig_.eval("document.activeElement.classList.contains('em-gap-open')"), true);
  // The backdrop closes it too.
  rig_.click(".em-gap-open");
  rig_.click("#em-pair");
  EXPECT_EQ(rig_.eval("document.getElementById('em-pair').classList.contains('hidden')"), true);

  const std::string events = tracked().dump();
  // The figure covers all four gaps of the answer, the two already paired included, not the two
  // that the opener counts.
  EXPECT_THAT(events, ::testing::HasSubstr(R"(emargement-pairing-open {\"gaps\":4})"));
  EXPECT_THAT(events, ::testing::HasSubstr(R"(emargement-pairing-save {\"answer\":\"code\"})"));
  EXPECT_THAT(events, ::testing::Not(::testing::HasSubstr("Projet")));  // no title is ever sent
  rig_.expect_no_problems();

  rig_.click(".em-gap-open");
  rig_.screenshot("emargement-dialog");
}

TEST_F(AttendancePage, SignatureStripPreviewsAndWithdrawsOnAnUnusableGesture) {
  json answer = ready_answer();
  // A third week lets each strip have its own outcome: images for the first, a 500 for the second
  // and a 422 for the third.
  answer["weeks"].push_back(week(13, "24/03/2025", "28/03/2025", "20250324", 2, "3:00", false));
  // The expiry is in seconds since 1970 and falls on midnight UTC of 1 January 2026. That is 01:00
  // the same day in Paris, but still 31 December in zones west of Greenwich.
  answer["signature"] = {{"count", 2}, {"expires_at", 1767225600}, {"stored", true}};
  weeks(answer);
  const json images = {{"images", json::array({json{{"src", kPng}, {"width", 300}, {"height", 100}},
                                               json{{"src", kPng}, {"width", 300}, {"height", 100}}})},
                       {"lines", 5}};
  rig_.answers["/api/emargement/20250310/signature"] = Answer{200, images.dump()};
  rig_.answers["/api/emargement/20250317/signature"] = Answer{500, "Signature impossible à générer.", "text/plain"};
  rig_.answers["/api/emargement/20250324/signature"] = Answer{422, "Le tracé ne se laisse pas reproduire.", "text/plain"};
  OPEN_OR_SKIP(open("signer"));
  // The zone is set once the browser is open, so the page drawn by open() may show the date of
  // another zone. The reload draws it again in the right one.
  rig_.browser->set_timezone("Europe/Paris");
  ASSERT_TRUE(reload());
  EXPECT_EQ(rig_.text(".em-sig-link"), "Signature manuscrite ›");
  EXPECT_EQ(status_lines().back(), "ok|Signature|2 gestes · jusqu'au 01/01/2026 — gérer");
  EXPECT_EQ(rig_.eval("document.querySelector('#em-sig-line a').getAttribute('href')"), "/signature");
  // The adjacent sibling selector requires each strip to come directly after its own card, so a
  // strip placed elsewhere wouldn't be counted.
  ASSERT_EQ(rig_.eval("document.querySelectorAll('.em-week + .em-sig-strip').length"), 3);
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-sig-strip')][0].textContent"), "AperçuPDF signéeExcel signée");
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-sig-strip a')].slice(0, 2).map(a => a.getAttribute('href'))"),
            json({"/api/emargement/20250310.pdf?signer=1", "/api/emargement/20250310.xlsx?signer=1"}));

  // Preview: asked once, images 7rem high with their line numbers.
  rig_.eval("document.querySelector('[aria-controls=\"em-sig-20250310\"]').click()");
  ASSERT_TRUE(rig_.wait_for("document.querySelectorAll('#em-sig-20250310 img').length === 2"));
  // The height is read as computed pixels: 7rem at the default root size of 16px is 112px,
  // whatever the size in the answer. The alternative text counts the lines from 1.
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('#em-sig-20250310 img')].map(i => i.alt + '|' + "
                      "getComputedStyle(i).height)"),
            json({"Signature de la ligne 1|112px", "Signature de la ligne 2|112px"}));
  EXPECT_EQ(rig_.text("[aria-controls=\"em-sig-20250310\"]"), "Masquer l'aperçu");
  // The first click hides the preview and the second shows it again. The request count must stay
  // at 1, as the images already received are used again.
  rig_.eval("document.querySelector('[aria-controls=\"em-sig-20250310\"]').click()");
  rig_.eval("document.querySelector('[aria-controls=\"em-sig-20250310\"]').click()");
  EXPECT_EQ(rig_.asked("/api/emargement/20250310/signature").size(), 1u);

  // Any other failure: the message, and that strip loses its signed links.
  rig_.eval("document.querySelector('[aria-controls=\"em-sig-20250317\"]').click()");
  ASSERT_TRUE(rig_.wait_for("document.getElementById('em-sig-20250317').textContent === 'Signature impossible à générer.'"));
  EXPECT_EQ(rig_.eval("document.getElementById('em-sig-20250317').classList.contains('em-bad')"), true);
  // Only the strip that failed loses its two links. The first week, already previewed, and the
  // third, not asked yet, keep theirs.
  EXPECT_EQ(rig_.eval("[...document.querySelectorAll('.em-sig-strip')].map(s => s.querySelectorAll('a').length)"),
            json({2, 0, 2}));
  rig_.screenshot("emargement-signature");

  // 422: signing leaves the whole page.
  rig_.eval("document.querySelector('[aria-controls=\"em-sig-20250324\"]').click()");
  ASSERT_TRUE(rig_.wait_for("document.querySelectorAll('.em-sig-strip').length === 0"));
  EXPECT_EQ(rig_.eval("document.getElementById('em-sig-line')"), json());
  const json lines = status_lines();
  // The size is checked first because it's unsigned: with fewer than two lines, the subtraction
  // below would wrap round to a huge index.
  ASSERT_GE(lines.size(), 2u);
  // The warning repeats the server's words and is followed by the link for adding another
  // signature, so the student can go on from there. The week cards and their unsigned downloads
  // stay.
  EXPECT_EQ(lines[lines.size() - 2], "warn|Signature inutilisable|Le tracé ne se laisse pas reproduire.");
  EXPECT_EQ(lines.back(), "link|✎ Ajouter une signature|/signature");
  EXPECT_EQ(rig_.eval("document.querySelectorAll('.em-week').length"), 3);
  const std::string events = tracked().dump();
  EXPECT_THAT(events, ::testing::HasSubstr("emargement-signature-preview"));

  // An expired library offers a new gesture, with no strip.
  answer["signature"] = {{"expired", true}, {"stored", false}};
  weeks(answer);
  ASSERT_TRUE(reload());
  EXPECT_EQ(status_lines().back(), "link|✎ Signature expirée — en ajouter une|/signature");
  EXPECT_EQ(rig_.eval("document.querySelectorAll('.em-sig-strip').length"), 0);
  rig_.expect_no_problems();
}

TEST_F(AttendancePage, NarrowScreenAndNoSignatureForOthers) {
  json answer = ready_answer();
  // The answer claims a stored signature, yet this user isn't in signature_users. The absence of
  // strip, link and line therefore comes from the user's right, not from missing data.
  answer["signature"] = {{"count", 1}, {"expires_at", 1767225600}, {"stored", true}};  // not for this student
  weeks(answer);
  OPEN_OR_SKIP(open("student", 420, 900));
  EXPECT_EQ(rig_.eval("document.querySelectorAll('.em-sig-strip, .em-sig-link, #em-sig-line').length"), 0);
  // The computed value lists the size of each column separated by spaces, so counting the parts
  // gives the number of columns: two at this width.
  EXPECT_EQ(rig_.eval("getComputedStyle(document.querySelector('.em-week')).gridTemplateColumns.split(' ').length"), 2);
  rig_.screenshot("emargement-narrow");
  rig_.expect_no_problems();
}

// The engine finds nothing serious on the weeks with the signature strip,
// at either width in either scheme.
TEST_F(AttendancePage, AccessibleAtBothWidthsInBothSchemes) {
  json answer = ready_answer();
  answer["signature"] = {{"count", 2}, {"expires_at", 1767225600}, {"stored", true}};
  weeks(answer);
  OPEN_OR_SKIP(open("signer"));
  // The condition also requires a strip. The loading box alone could be hidden on a page without
  // any, and the check would then pass without having looked at the signature controls.
  velk::testing::expect_accessible(*rig_.browser, "emargement",
                                   "document.getElementById('em-loading').classList.contains('hidden') && "
                                   "document.querySelectorAll('.em-sig-strip').length > 0");
  rig_.expect_no_problems();
}

}  // namespace
