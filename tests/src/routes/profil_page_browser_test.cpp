// The profile page in headless Chromium: the real page handler, static
// files and content-security policy, the JSON routes answered from
// fixtures, and the page's timers run fast (their delays recorded).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/router.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/app/services.hpp"
#include "src/routes/pages/profil.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/page_activity.hpp"
#include "tests/support/page_rig.hpp"
#include "tests/support/edit_config.hpp"
#include "tests/support/fonts.hpp"
#include "tests/support/layout_shift.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using velk::testing::Answer;
using velk::testing::Browser;
using velk::testing::PausedRequest;

// Timers fire after at most 20 ms; the delays asked for are kept in
// `__delays`. What the page reports to analytics is kept in `__tracked`.
constexpr std::string_view kFastTimersAndTracking =
    "(function () {"
    "  var real = window.setTimeout; window.__delays = [];"
    "  window.setTimeout = function (fn, ms) { window.__delays.push(ms | 0);"
    "    return real.call(window, fn, Math.min(ms | 0, 20)); };"
    "  window.__tracked = [];"
    "  window.umami = {track: function (name, data) { window.__tracked.push([name, data || null]); }};"
    "})();";

// The default `read_at` is 09:20 UTC on 12 March 2025, which the cards show as "le 12/03/2025". A
// test passes its own `read_at` to reach another branch: "hier" is no date and gets no date part,
// and a time late in the evening lands on the next day in Paris.
json reading(std::string value, std::string source, std::string read_at = "2025-03-12T09:20:00+00:00") {
  return json{{"value", value}, {"source", source}, {"read_at", read_at}};
}
// Builds one field as the JSON route answers it. A null `read` makes the card say "non renseigné",
// and `tried` then fills its source line. A null `conflict`, the default, means the sources agree
// and the card carries no warning.
json field(json read, std::vector<std::string> tried, json conflict = nullptr) {
  return json{{"reading", read}, {"sources_tried", tried}, {"conflict", conflict}};
}
// A field without a reading. Its `tried` list picks the card's source line: with names it becomes
// "Rien dans : …", and with an empty list "Pas encore cherché.".
json unread(std::vector<std::string> tried) { return field(nullptr, std::move(tried)); }

// The profile most tests start from, with one field for each way a card can look. Nine fields
// become cards, three of them unread (`entry_date`, `exit_date`, `taf_a3`), and two carry a
// conflict (`formation`, `campus`). The spaces around the first name and the markup in `lv2` are
// deliberate: they check trimming and escaping. Tests that need another shape change a copy, so
// the counts they expect follow from this one.
json full_profile() {
  return json{
      {"first_name", " Jeanne "},
      {"last_name", "Dupont"},
      {"formation", field(reading("Ingénieur généraliste", "ParcoursTab"), {"ParcoursTab", "EmargementHeader"},
                          reading("Ingénieur généraliste — apprentissage", "EmargementHeader"))},
      {"year", field(reading("2024 - 2A", "ParcoursTab"), {"ParcoursTab"})},
      {"cursus", field(reading("Classe prépa", "DossierScolarite", "hier"), {"DossierScolarite"})},
      {"campus", field(reading("Lyon", "DossierScolarite"), {"DossierScolarite", "CampusVotes"},
                       reading("Nantes", "CampusVotes"))},
      {"entry_date", unread({"DossierScolarite", "Grimoire", ""})},
      {"exit_date", unread({})},
      {"lv2", field(reading("<img src=x id=injected onerror=alert(1)>", "Grimoire"), {"Grimoire"})},
      {"taf_a2", field(reading("Robotique", "EmargementHeader", "2025-01-31T23:30:00+00:00"), {"EmargementHeader"})},
      {"taf_a3", unread({"EmargementHeader"})},
      {"inscriptions", json::array({json{{"formation", "Ingénieur"}, {"year", 2024}, {"level", "2A"},
                                         {"start", "01/09/2024"}, {"end", "31/08/2025"}},
                                    json{{"formation", "Ingénieur"}, {"year", 2023}, {"level", "1A"},
                                         {"start", "01/09/2023"}, {"end", "31/08/2024"}}})},
      {"built_at", "2025-03-12T09:20:00+00:00"}};
}

// A test first fills `profiles_`, and `feed_` or `saves_` when it needs them, then calls `open()`,
// then drives the page through `click()` and `eval()`. The requests that page makes under `/api/`
// come back to `answer()`, which picks the reply from those members and records the request in
// `seen_`. The members are read at the moment of the request, so a test may change them while the
// page is open.
class ProfilPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // An environment in which each variable is unset, so the configuration does not depend on the
    // machine running the test.
    const auto env = [](std::string_view) { return std::optional<std::string>(); };
    state_.emplace(velk::context::AppState::new_local(velk::context::config::Config::from_env(env), io_, env));
    // The handler is bound to services built from `*state_`, so the state must be in place before
    // this line.
    page_.serve_pages({{"/profil", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/profil")}});
    ASSERT_FALSE(page_.base.empty());
    // By default no calendar link is configured. A test that wants another start replaces this
    // before `open()`.
    feed_ = Answer{200, R"({"configured":false,"url":""})"};
  }

  void TearDown() override { page_.stop(); }

  // Returns false when the browser does not start, which `OPEN_OR_SKIP` handles in the tests.
  // `profiles_` must hold at least one answer by now, because the page asks for the profile as
  // soon as it loads and `answer()` falls back on the last entry.
  bool open(int width = 1100, int height = 900) {
    velk::session::UserSession s;
    s.user_id = "4711";
    s.group_id = "g1";
    page_.sign_in(*state_, "sid", s);
    // The three scripts go in at start, ahead of the navigation below: the timer wrapper has to
    // replace `setTimeout` before the page's own script calls it, or the first delays would be
    // neither recorded nor shortened.
    if (!page_.start(width, height, {std::string(kFastTimersAndTracking), std::string(velk::testing::kLayoutShifts),
                                     std::string(velk::testing::kPageActivity)})) return false;
    browser_ = page_.browser.get();
    // Set up before the navigation, so that the first profile request of the page is already
    // answered from the fixtures.
    browser_->intercept({page_.base + "/api/*"}, [this](const PausedRequest& r) { answer(r); });
    page_.navigate("/profil");
    return true;
  }

  // Chooses the reply by path and, for the calendar address, by method. The request is recorded
  // first, so a held request counts in `seen_` as well.
  void answer(const PausedRequest& r) {
    seen_.push_back(r);
    if (r.path == "/api/profile") {
      // `n` is the zero-based number of this profile request, so `hold_profile_at_ = 5` holds the
      // sixth one. The count goes up even when the request is held.
      const std::size_t n = profile_calls_++;
      if (hold_profile_at_ && n == *hold_profile_at_) {
        // The request stays paused in the browser until the test fulfils it with this id. That
        // lets a test look at the page, or click in it, while an answer is still due.
        held_ = r.id;
        return;
      }
      // Answers are taken in order and the last one repeats. With three entries, the fourth
      // request gets the third entry again, and a single `kBuilding` keeps the page polling for as
      // long as it cares to.
      browser_->fulfil(r.id, n < profiles_.size() ? profiles_[n] : profiles_.back());
    } else if (r.path == "/api/ical/feed" && r.method == "GET") {
      // A negative status stands for a request that fails on the network, with no HTTP answer at
      // all. The saves below follow the same convention.
      feed_.status < 0 ? browser_->fail(r.id) : browser_->fulfil(r.id, feed_);
    } else if (r.path == "/api/ical/feed" || r.path == "/api/ical/feed/forget") {
      if (hold_feed_) {
        held_ = r.id;
        return;
      }
      // Takes the next queued answer, or a plain 500 when the test queued none. The answer is
      // copied out before `erase`, which would invalidate a reference to the front element.
      const Answer a = saves_.empty() ? Answer{500, "", "text/plain"} : saves_.front();
      if (!saves_.empty()) saves_.erase(saves_.begin());
      a.status < 0 ? browser_->fail(r.id) : browser_->fulfil(r.id, a);
    } else if (r.path == "/api/profile/refresh") {
      // A re-read request leaves `profile_calls_` alone, so that counter stays the number of
      // profile reads. `asked()` counts the re-reads.
      browser_->fulfil(r.id, Answer{202, R"({"status":"building"})"});
    } else {
      // The portrait: the intranet has no picture.
      browser_->fulfil(r.id, Answer{404, "Not found", "text/plain"});
    }
  }

  // Counts the recorded requests whose method and path both match exactly, held ones included.
  std::size_t asked(const std::string& method, const std::string& path) const {
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const PausedRequest& r) { return r.method == method && r.path == path; });
  }
  json eval(const std::string& expression) { return browser_->eval(expression); }
  std::string text(const std::string& selector) {
    // A missing element gives no string and so comes back as "", just like an empty one. A test
    // that must tell them apart asks `eval()` for the element itself. The selector lands between
    // double quotes, so it cannot contain any.
    const json v = eval("(document.querySelector(\"" + selector + "\") || {}).textContent");
    return v.is_string() ? v.get<std::string>() : "";
  }
  void click(const std::string& id) { eval("document.getElementById('" + id + "').click()"); }
  // Counts the timers asked for with exactly `ms`. The wrapper records the delay before cutting it
  // to 20 ms, so the page's real intervals can be checked although the test does not wait for
  // them.
  json delays(int ms) { return eval("window.__delays.filter(d => d === " + std::to_string(ms) + ").length"); }
  // Every card of the page as "label|value|source", with the warning when
  // there is one.
  json cards() {
    // The class name comes first, so "field-card empty" is checked along with the texts.
    // `textContent` joins neighbouring elements without a space, which is why the expected
    // warnings run "»À vérifier" together.
    return eval(
        "[...document.querySelectorAll('#profil-root .field-card')].map(c => [c.className, "
        "c.querySelector('.field-label').textContent, c.querySelector('.field-value').textContent, "
        "c.querySelector('.field-source').textContent].concat(c.querySelector('.field-conflict') ? "
        "[c.querySelector('.field-conflict').textContent] : []).join('|'))");
  }
  void expect_no_problems() { page_.expect_no_problems(); }

  velk::testing::PageRig page_;
  // Refers to the context inside `page_`, so `page_` must be declared before it. `state_` works on
  // the same context and, being declared later, is destroyed first.
  asio::io_context& io_ = page_.io;
  std::optional<velk::context::AppState> state_;
  // Null until `open()` has started the browser. The layout test relies on this to open the page
  // once and reload it afterwards.
  Browser* browser_ = nullptr;
  std::vector<PausedRequest> seen_;
  std::vector<Answer> profiles_;
  std::size_t profile_calls_ = 0;
  // The index of the profile request to leave unanswered, or empty to answer them as they come.
  std::optional<std::size_t> hold_profile_at_;
  Answer feed_;
  std::vector<Answer> saves_;
  bool hold_feed_ = false;
  // The id of the request being held, whether for the profile or the calendar address. Empty means
  // that none has arrived yet, so the tests pump the browser until it is filled, and clear it
  // before waiting for another.
  std::string held_;
};

const Answer kBuilding{202, R"({"status":"building"})"};

TEST_F(ProfilPage, PollsWhileBuildingThenShowsEveryFieldWithItsSource) {
  // Two "building" answers and then the profile: three requests, with a 1500 ms wait after each of
  // the first two.
  profiles_ = {kBuilding, kBuilding, Answer{200, full_profile().dump()}};
  OPEN_OR_SKIP(open());
  // The placeholder frames carry the `field-card` class too. Leaving out `.frame` makes the wait
  // end on the nine real cards.
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#profil-root .field-card:not(.frame)').length === 9"));
  EXPECT_EQ(profile_calls_, 3u);
  EXPECT_EQ(delays(1500), 2);
  // Trimmed names, the surname apart; the missing portrait gives way to
  // the initials.
  EXPECT_EQ(eval("document.getElementById('profil-name').innerHTML"), "Jeanne <span class=\"surname\">Dupont</span>");
  EXPECT_EQ(eval("document.getElementById('profil-name').className"), "profil-name");
  EXPECT_TRUE(browser_->wait_for("document.getElementById('profil-portrait').hidden"));
  // The initials come from the trimmed names: " Jeanne " gives J, not a space.
  EXPECT_EQ(eval("[document.getElementById('profil-initials').hidden, "
                 "document.getElementById('profil-initials').textContent]"),
            json({false, "JD"}));
  EXPECT_EQ(text("#profil-meta"), "Ingénieur généraliste • 2024 - 2A");
  EXPECT_EQ(eval("[...document.querySelectorAll('#profil-root h2')].map(h => h.textContent)"),
            json({"Formation", "Scolarité", "Option", "Parcours année par année"}));
  // The sources have French labels on the page. "Grimoire" comes out as it is and the empty source
  // of `entry_date` as "source inconnue", so a source without a label still gives a readable line.
  EXPECT_EQ(cards(),
            json({"field-card|Formation|Ingénieur généraliste|Lu sur onglet Parcours le 12/03/2025|"
                  // The article elides before a vowel.
                  "Désaccord\u00a0: l’en-tête d’émargement indique «\u00a0Ingénieur généraliste — apprentissage"
                  "\u00a0»À vérifier auprès de la scolarité.",
                  "field-card|Année en cours|2024 - 2A|Lu sur onglet Parcours le 12/03/2025",
                  // Not a date: no date part.
                  "field-card|Cursus primo inscription|Classe prépa|Lu sur dossier scolarité",
                  "field-card|Campus courant|Lyon|Lu sur dossier scolarité le 12/03/2025|"
                  "Désaccord\u00a0: le vote de salles indique «\u00a0Nantes\u00a0»À vérifier auprès de la scolarité.",
                  "field-card empty|Date d’entrée|non renseigné|"
                  "Rien dans\u00a0: dossier scolarité, Grimoire, source inconnue.",
                  "field-card empty|Date prévisionnelle de sortie|non renseigné|Pas encore cherché.",
                  "field-card|LV2|<img src=x id=injected onerror=alert(1)>|Lu sur Grimoire le 12/03/2025",
                  // Read late on 31 January in UTC: already 1 February in Paris.
                  "field-card|Affectation TAF A2|Robotique|Lu sur en-tête d’émargement le 01/02/2025",
                  "field-card empty|Affectation TAF A3|non renseigné|Rien dans\u00a0: en-tête d’émargement."}));
  // The `lv2` value holds an `img` tag with this id. Finding no such element shows that the value
  // was written as text and not parsed as HTML.
  EXPECT_EQ(eval("document.getElementById('injected')"), json(nullptr));
  EXPECT_EQ(eval("document.querySelector('#profil-root .field-conflict strong').textContent"), "Désaccord");
  EXPECT_EQ(eval("[...document.querySelectorAll('#profil-root .field-note')].map(n => n.textContent)"),
            json({"L’UE du créneau D vient de ta feuille d’émargement."}));
  // The `now` mark goes to the enrolment of 2024, the year the `year` field reads ("2024 - 2A").
  // The next test takes that reading away and the mark disappears.
  EXPECT_EQ(eval("[...document.querySelectorAll('.inscription')].map(i => i.className + '|' + i.textContent)"),
            json({"inscription now|2024 — 2A01/09/2024 → 31/08/2025", "inscription|2023 — 1A01/09/2023 → 31/08/2024"}));
  EXPECT_EQ(eval("document.getElementById('profil-status')"), json(nullptr));
  EXPECT_EQ(text("#feed-state"), "Aucun lien enregistré.");
  // With no address saved there is nothing to forget, so the button stays hidden.
  EXPECT_EQ(eval("document.getElementById('feed-clear').hidden"), true);
  page_.screenshot("profil");
  expect_no_problems();
}

TEST_F(ProfilPage, NoNameAndNoYearReadMarksNothing) {
  json p = full_profile();
  // Spaces alone must count as no name, just like the empty surname below. Otherwise the heading
  // would be blank instead of "nom non lu".
  p["first_name"] = "  ";
  p["last_name"] = "";
  p["year"] = unread({"ParcoursTab"});
  p["formation"] = unread({});
  profiles_ = {Answer{200, p.dump()}};
  OPEN_OR_SKIP(open());
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('.inscription').length === 2"));
  EXPECT_EQ(text("#profil-name"), "nom non lu");
  EXPECT_EQ(eval("document.getElementById('profil-name').className"), "profil-name unknown");
  EXPECT_TRUE(browser_->wait_for("!document.getElementById('profil-initials').hidden"));
  EXPECT_EQ(text("#profil-initials"), "?");
  // The line joins the formation and the year. With both unread it is empty, with no separator
  // left behind.
  EXPECT_EQ(text("#profil-meta"), "");
  EXPECT_EQ(eval("document.querySelectorAll('.inscription.now').length"), 0);
  // Three fields are unread in the usual fixture (entry date, exit date, TAF A3). Taking away the
  // formation and the year makes five.
  EXPECT_EQ(eval("document.querySelectorAll('#profil-root .field-card.empty').length"), 5);
  expect_no_problems();
}

TEST_F(ProfilPage, PollBudgetIsSharedByEverySequenceSinceTheLastReread) {
  profiles_ = {kBuilding};
  hold_profile_at_ = 5;  // the sixth request waits until the re-read began
  OPEN_OR_SKIP(open());
  // The fifth delay of 1500 ms is asked for after the fifth answer, so the sixth request is the
  // next one to come. The loop below then waits until it has been caught and held.
  ASSERT_TRUE(browser_->wait_for("window.__delays.filter(d => d === 1500).length === 5 && " +
                                 std::string("document.getElementById('profil-status') !== null"), 10s));
  while (held_.empty()) browser_->pump(20ms);
  click("btn-refresh");
  EXPECT_EQ(text("#profil-status"), "Relecture en cours…");
  // The sections' frames hold their space again while it is read.
  EXPECT_EQ(eval("[...document.querySelectorAll('#profil-root > *')].map(n => n.id || n.className)"),
            json({"profil-status", "profil-section frame", "profil-section frame", "profil-section frame",
                  "profil-section frame"}));
  // The old sequence gets its answer after the re-read has begun, so from here two polling
  // sequences run side by side. If each had its own budget, the page would make many more requests
  // than the counts below allow.
  browser_->fulfil(held_, kBuilding);
  // Both sequences spend the fresh budget of 20 and each ends on one more
  // answer: 6 before the re-read, 21 after it.
  ASSERT_TRUE(browser_->wait_for(
      "document.getElementById('profil-status').textContent === "
      "'La lecture prend plus de temps que prévu. Réessaie dans un instant.'", 10s));
  // Both sequences ended: no poll is left to come.
  ASSERT_TRUE(browser_->wait_for("window.__activity.pending(1500) === 0 && window.__activity.pending(1200) === 0 && " +
                                 velk::testing::quiet("/api/profile")));
  // One request on load, 25 after a 1500 ms delay and one after the 1200 ms delay of the re-read
  // make 27.
  EXPECT_EQ(profile_calls_, 27u);
  // Five before the re-read and the shared budget of 20 after it. A budget that the click did not
  // renew would give fewer, one per sequence more.
  EXPECT_EQ(delays(1500), 25);
  EXPECT_EQ(delays(1200), 1);
  EXPECT_EQ(asked("POST", "/api/profile/refresh"), 1u);
  EXPECT_EQ(eval("window.__tracked.filter(t => t[0] === 'profil-refresh').length"), 1);
  expect_no_problems();
}

// A re-read that read nothing: the server answers the profile it kept,
// marked, and the page shows it with a word about the failed re-read.
TEST_F(ProfilPage, AFailedRereadShowsTheKeptProfileAndSaysSo) {
  // The load takes the first answer. After the click, the first poll is told "building" and the
  // second gets the kept profile with the header that marks the failure.
  profiles_ = {Answer{200, full_profile().dump()}, kBuilding,
               Answer{200, full_profile().dump(), "application/json", {{"X-Velk-Reread", "failed"}}}};
  OPEN_OR_SKIP(open());
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#profil-root .field-card:not(.frame)').length === 9"));
  // No status is shown after a normal read, so the one awaited below can come only from the
  // re-read.
  EXPECT_EQ(eval("document.getElementById('profil-status')"), json(nullptr));
  click("btn-refresh");
  EXPECT_EQ(text("#profil-status"), "Relecture en cours…");
  // The frames stand in while it is read again; the profile is back once
  // the page is no longer busy.
  ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#profil-root .field-card:not(.frame)').length === 9 && "
                                 "!document.getElementById('profil-root').hasAttribute('aria-busy') && "
                                 "!!document.getElementById('profil-status')", 10s));
  EXPECT_EQ(text("#profil-status"), "La relecture depuis VAZU a échoué\u00a0: le profil lu précédemment est conservé.");
  EXPECT_EQ(text("#profil-name"), "Jeanne Dupont");
  EXPECT_EQ(profile_calls_, 3u);
  expect_no_problems();
}

TEST_F(ProfilPage, ReadFailuresSayWhatIsMissing) {
  profiles_ = {Answer{500, "boom", "text/plain"}};
  // The calendar address fails on the network while the profile gets a 500: the two parts of the
  // page report their failures separately.
  feed_ = Answer{-1};
  OPEN_OR_SKIP(open());
  ASSERT_TRUE(browser_->wait_for("document.getElementById('profil-name').textContent === 'profil indisponible'"));
  EXPECT_EQ(text("#profil-status"), "Impossible de lire le profil pour le moment.");
  EXPECT_EQ(eval("document.getElementById('profil-name').className"), "profil-name unknown");
  EXPECT_TRUE(browser_->wait_for("document.getElementById('feed-state').textContent === "
                                 "'Lien indisponible pour le moment.'"));
  expect_no_problems();
  // A lost session goes to the login page.
  profiles_ = {Answer{401, "", "text/plain"}};
  profile_calls_ = 0;
  click("btn-refresh");
  EXPECT_TRUE(browser_->wait_for("location.pathname === '/'"));
}

TEST_F(ProfilPage, CalendarAddressSavedAndForgotten) {
  profiles_ = {Answer{200, full_profile().dump()}};
  feed_ = Answer{200, R"({"configured":true,"url":"https://vazu.ecole.example/passcal/getics?login=j&check=1"})"};
  OPEN_OR_SKIP(open());
  ASSERT_TRUE(browser_->wait_for("document.getElementById('feed-state').textContent === "
                                 "'Tes horaires viennent de l’agenda de l’école.'"));
  EXPECT_EQ(eval("[document.getElementById('feed-url').value, document.getElementById('feed-clear').hidden]"),
            json({"https://vazu.ecole.example/passcal/getics?login=j&check=1", false}));
  // The message and its class together: "bad" for a refusal, "good" for a success, neither while
  // the answer is awaited.
  auto say = [&] { return eval("[document.getElementById('feed-say').textContent, "
                               "document.getElementById('feed-say').className]"); };

  eval("document.getElementById('feed-url').value = '   '");
  click("feed-save");
  EXPECT_EQ(say(), json({"Colle d’abord le lien.", "feed-say bad"}));
  // A field of spaces is refused in the page, without asking the server.
  EXPECT_EQ(asked("POST", "/api/ical/feed"), 0u);

  // Verifying: both buttons wait for the answer.
  const std::string address = "https://vazu.ecole.example/passcal/getics?login=jdupont&check=abc";
  // The spaces around the address are there to be trimmed. Both the body sent and the field after
  // the save must hold the bare address.
  eval("document.getElementById('feed-url').value = ' " + address + " '");
  hold_feed_ = true;
  click("feed-save");
  // Holding the answer freezes the page between the click and the result, the one moment at which
  // the disabled buttons and the "Vérification" message can be checked without a race.
  ASSERT_TRUE(browser_->wait_for("document.getElementById('feed-save').disabled"));
  while (held_.empty()) browser_->pump(20ms);
  EXPECT_EQ(say(), json({"Vérification du lien…", "feed-say"}));
  EXPECT_EQ(eval("document.getElementById('feed-clear').disabled"), true);
  // The save is the last request recorded, so `back()` is its body. The double braces make an
  // object with one member, where single ones would make an array of two strings.
  EXPECT_EQ(json::parse(seen_.back().body), json({{"url", address}}));
  hold_feed_ = false;
  // Answers the held request directly, so `saves_` is still empty when the cases below begin to
  // fill it.
  browser_->fulfil(held_, Answer{200, R"({"events":1,"ok":true})"});
  held_.clear();
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('feed-save').disabled"));
  EXPECT_EQ(say(), json({"Lien enregistré : 1 créneau lu.", "feed-say good"}));
  EXPECT_EQ(eval("document.getElementById('feed-url').value"), address);

  struct Case {
    const char* what;
    Answer answer;
    std::string said;
    std::string kind;
  };
  // French uses the singular for zero as well as one, hence "0 créneau lu" beside "2 créneaux
  // lus". A refusal shows the server's own text when there is one. A 200 without `ok` counts as a
  // failure, as do a body that is not JSON and a lost connection.
  const std::vector<Case> cases = {
      {"two events", Answer{200, R"({"events":2,"ok":true})"}, "Lien enregistré : 2 créneaux lus.", "feed-say good"},
      {"zero events", Answer{200, R"({"events":0,"ok":true})"}, "Lien enregistré : 0 créneau lu.", "feed-say good"},
      {"refused with its text",
       Answer{400, R"({"error":"Cette adresse ne répond pas. Vérifie qu'elle est complète.","ok":false})"},
       "Cette adresse ne répond pas. Vérifie qu'elle est complète.", "feed-say bad"},
      {"ok missing", Answer{200, R"({"events":3})"}, "Enregistrement impossible.", "feed-say bad"},
      {"unreadable", Answer{502, "<html>oops</html>", "text/html"}, "Enregistrement impossible.", "feed-say bad"},
      {"network", Answer{-1}, "Enregistrement impossible.", "feed-say bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    saves_ = {c.answer};
    // Three cases in a row end on the same message. Without blanking it first, the wait below
    // could be met by the text of the case before.
    eval("document.getElementById('feed-say').textContent = ''");
    click("feed-save");
    // Waits for the final message: not the blank one, not the one shown while verifying, and with
    // the button enabled again so that the next case's click takes effect.
    ASSERT_TRUE(browser_->wait_for("document.getElementById('feed-say').textContent.length > 0 && "
                                   "document.getElementById('feed-say').textContent !== 'Vérification du lien…' && "
                                   "!document.getElementById('feed-save').disabled"));
    EXPECT_EQ(say(), json({c.said, c.kind}));
  }

  saves_ = {Answer{200, R"({"ok":true})"}};
  click("feed-clear");
  ASSERT_TRUE(browser_->wait_for("document.getElementById('feed-say').textContent === 'Lien oublié.'"));
  // The forget request is the last one seen, so the page empties the field and changes the state
  // line by itself, without asking for the address again.
  EXPECT_EQ(seen_.back().path, "/api/ical/feed/forget");
  EXPECT_EQ(seen_.back().body, "{}");
  EXPECT_EQ(text("#feed-state"), "Aucun lien enregistré.");
  EXPECT_EQ(eval("[document.getElementById('feed-url').value, document.getElementById('feed-clear').hidden]"),
            json({"", true}));
  // Counts and flags only: the address never reaches analytics.
  EXPECT_EQ(eval("window.__tracked.filter(t => t[0] === 'profil-setting').map(t => t[1].setting + ':' + t[1].action)"),
            json({"agenda:save", "agenda:save", "agenda:save", "agenda:clear"}));
  // "passcal" occurs in each address this test handles, so searching the whole record for it
  // covers the other events too.
  EXPECT_THAT(eval("JSON.stringify(window.__tracked)").get<std::string>(), Not(HasSubstr("passcal")));
  expect_no_problems();
}

// While the profile is read, its sections' frames hold their space: what
// the student can already use (the calendar address and its button) does
// not move when a usual profile arrives, on a desktop's window as on a
// phone, whatever fonts the machine lays the page out with, on a processor
// four times slower; one with what no frame can foresee (a disagreement, a
// long value, a second year) still shifts the page less than the browser's
// own threshold of a poor page.
class ProfilLayout : public ProfilPage, public ::testing::WithParamInterface<velk::testing::FontSet> {};

TEST_P(ProfilLayout, NothingMovesWhenTheProfileArrives) {
  // The fonts are given through the browser's environment, so they must be set before `open()`
  // starts it.
  page_.browser_env = {velk::testing::only_fonts(GetParam(), page_.folder())};
  // The usual profile is the full one without what the frames cannot foresee: no disagreement, a
  // short second language, an entry date that was read and a single enrolment.
  json usual = full_profile();
  usual["campus"]["conflict"] = nullptr;
  usual["formation"]["conflict"] = nullptr;
  usual["lv2"] = field(reading("Espagnol", "Grimoire"), {"Grimoire"});
  usual["entry_date"] = field(reading("01/09/2023", "DossierScolarite"), {"DossierScolarite"});
  usual["inscriptions"].erase(1);
  // The tops of the two calendar controls, rounded to whole pixels so that a fraction of a pixel
  // does not count as a move.
  const std::string rects =
      "['feed-url', 'feed-save'].map(id => Math.round(document.getElementById(id).getBoundingClientRect().top))";
  const std::string painted(velk::testing::kPainted);
  struct Case {
    const char* what;
    json profile;
    int width, height;
    bool still;
  };
  const Case cases[] = {{"usual, desktop", usual, 1280, 900, true},
                        {"usual, phone", usual, 390, 844, true},
                        {"unforeseen, desktop", full_profile(), 1280, 900, false},
                        {"unforeseen, phone", full_profile(), 390, 844, false}};
  const std::string fonts = "-" + GetParam().name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    profiles_ = {Answer{200, c.profile.dump()}};
    // Each pass holds the first profile request of its own page load. The counter goes back to
    // zero for that, and `held_` is emptied because the id left from the previous pass would end
    // the wait below at once.
    profile_calls_ = 0;
    hold_profile_at_ = 0;
    held_.clear();
    // The first pass starts the browser and slows its processor. Later ones resize the window and
    // reload, in that order, so that the page is laid out at the new width from its start.
    if (!browser_) {
      OPEN_OR_SKIP(open(c.width, c.height));
      browser_->slow_processor(velk::testing::kSlowProcessor);
    } else {
      browser_->set_viewport(c.width, c.height);
      browser_->reload();
    }
    while (held_.empty()) browser_->pump(20ms);
    // The frames have to be on screen before the positions are taken, or the later comparison
    // would not start from what the student sees.
    ASSERT_TRUE(page_.wait_for(painted));
    const json before = eval(rects);
    if (c.still) page_.screenshot("profil-frames-" + std::to_string(c.width) + fonts);
    browser_->fulfil(held_, profiles_[0]);
    ASSERT_TRUE(page_.wait_for("document.querySelectorAll('#profil-root .field-card:not(.frame)').length === 9"));
    ASSERT_TRUE(page_.wait_for(painted));
    // An exact match is asked of the usual profile alone. The limit on the total shift, below,
    // holds for both kinds.
    if (c.still) {
      EXPECT_EQ(eval(rects), before) << eval("window.__shifts");
    }
    const double shifted = eval("window.__shifted").get<double>();
    EXPECT_LT(shifted, 0.1) << eval("window.__shifts");
    // Keeps the measured shift in the test report even when it passes, under names such as
    // `layout_shift_usual_1280`.
    RecordProperty(std::string("layout_shift_") + (c.still ? "usual_" : "full_") + std::to_string(c.width),
                   std::to_string(shifted));
    page_.screenshot(std::string("profil-") + (c.still ? "usual-" : "full-") + std::to_string(c.width) + fonts);
  }
  hold_profile_at_.reset();
  expect_no_problems();
}

// One run of the layout test per font set, named after it. GoogleTest wants these names unique and
// made of letters, digits and underscores, which binds the names in `font_sets()`.
INSTANTIATE_TEST_SUITE_P(FontSets, ProfilLayout, ::testing::ValuesIn(velk::testing::font_sets()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProfilPage, AccessibleAtBothWidthsInBothSchemes) {
  profiles_ = {Answer{200, full_profile().dump()}};
  OPEN_OR_SKIP(open());
  // The expression tells the check when the page is ready: the nine real cards have replaced the
  // frames.
  velk::testing::expect_accessible(*browser_, "profil",
                                   "document.querySelectorAll('#profil-root .field-card:not(.frame)').length === 9");
  expect_no_problems();
}

// The page itself, without a browser.
TEST(ProfilPageRoute, SignedInOnlyWithThePortraitAndThePageStyle) {
  velk::testing::HostedApp app;
  // The placeholder of the address field is built on this setting. The test sets it before asking
  // for the page and looks for it in the body below.
  velk::testing::edit_config(app.state).pass_url = "https://vazu.ecole.example";
  const auto page = app.call("GET", "/profil", {{"Cookie", app.sign_in("4711")}});
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>VELK - Profil</title>"));
  EXPECT_THAT(page.body, HasSubstr("src=\"/api/annuaire/photo/4711\""));
  EXPECT_THAT(page.body, HasSubstr("<a href=\"/profil\" class=\"sidebar-link active\">"));
  EXPECT_THAT(page.body, HasSubstr("placeholder=\"https://vazu.ecole.example/passcal/getics?login="));
  EXPECT_THAT(page.body, Not(HasSubstr("apple-mobile-web-app")));
  EXPECT_THAT(page.body, HasSubstr("/static/manifest.json"));
  // The page's style block after the session ping, inside the head; the
  // service worker registered at the end of the main script.
  const auto ping = page.body.find("session-ping.js");
  const auto style = page.body.find("<style nonce=");
  const auto head_end = page.body.find("</head>");
  // `find` gives `npos`, the largest value there is, for a text it does not find. A missing ping
  // or style block therefore fails these comparisons instead of slipping through.
  EXPECT_LT(ping, style);
  EXPECT_LT(style, head_end);
  EXPECT_THAT(page.body, HasSubstr("if ('serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js');\n"
                                   "</script>\n</body>"));
  // A cookie for a session the server does not know is sent to the login page. The JSON routes
  // answer a bare 401 in that case, and the page's script does the redirect.
  const auto gone = app.call("GET", "/profil", {{"Cookie", "velk_session=gone"}});
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.header("location"), "/");
}

}  // namespace
