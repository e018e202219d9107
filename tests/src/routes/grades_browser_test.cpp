// The grades page in a real headless browser (the real page handler, static
// files and content-security policy) against fixture reports: the summary
// and its bar, the units by school year, the standard-scale view, the
// what-if simulator with its tracking, and the report's failure states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/router.hpp"

#include <nlohmann/json.hpp>

#include "src/app/services.hpp"
#include "src/routes/pages/grades.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_activity.hpp"
#include "tests/support/page_rig.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using velk::testing::Answer;

// A tracked event as the page's record shows it: [name, data].
json ev(const char* name, json data = nullptr) { return json::array({json(name), std::move(data)}); }

json unit(std::string code, json average, std::string letter, double coeff, std::string std_letter, double std_coeff,
          double ects, bool resit = false, json evaluations = json::array()) {
  return json{{"ue_code", code},          {"is_rattrapage", resit},   {"evaluations", evaluations},
              {"weighted_average", average}, {"letter_grade", letter}, {"gpa_coeff", coeff},
              {"std_letter_grade", std_letter}, {"std_gpa_coeff", std_coeff}, {"ects", ects}};
}

json report(json ues, double gpa, double std_gpa, double total_ects) {
  return json{{"ues", ues}, {"gpa", gpa}, {"std_gpa", std_gpa}, {"total_ects", total_ects}, {"student_name", ""}};
}

// Six units over the school years: a later digit that differs (INFO1305),
// an ungraded unit, a resit pass, a digit 4 and a code without capitals.
// Graded points: 3.8×6 + 0×4 + 2.5×3 + 3.5×2 + 4×1 = 41.3 over 16 ECTS.
json main_report() {
  json partiel = json::array({json{{"subject", "Partiel"}, {"grade", 15.5}, {"coefficient", 2.0}},
                              json{{"subject", "TP noté"}, {"grade", nullptr}, {"coefficient", 1.0}}});
  json hostile = json::array(
      {json{{"subject", "<img src=x id=injected onerror=alert(1)>"}, {"grade", 12.0}, {"coefficient", 1.0}}});
  return report(json::array({unit("MAT101", 15.5, "B", 3.8, "A", 4.0, 6, false, partiel),
                             unit("INFO1305", 8.0, "Fx", 0, "D", 1.0, 4),
                             unit("ELEC205", nullptr, "—", 0, "—", 0, 5),
                             unit("GEST310", 9.0, "E", 2.5, "C-", 1.7, 3, true),
                             unit("LV4-ANG", 12.0, "C", 3.5, "B+", 3.33, 2, false, hostile),
                             unit("sport", 18.0, "A", 4.0, "A", 4.0, 1)}),
                41.3 / 16, 43.76 / 16, 21);
}

class GradesPage : public velk::testing::PageInBrowser {
 protected:
  bool open_grades(const json& body) {
    page("/grades", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/grades"));
    answer_with("/api/grades", Answer{200, body.dump()});
    return open("/grades", 1280, 1000, {std::string(velk::testing::kPageActivity)});
  }
  // The page's own events (the analytics and timing ones left out).
  json page_events() {
    return eval("window.velkTracked.filter(e => e.name.startsWith('grades-')).map(e => [e.name, e.data])");
  }
  json all(const std::string& selector, const std::string& what = "n.textContent") {
    return eval("[...document.querySelectorAll(" + json(selector).dump() + ")].map(n => " + what + ")");
  }
};

TEST_F(GradesPage, SummarySemestersAndStandardView) {
  OPEN_OR_SKIP(open_grades(main_report()));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  EXPECT_TRUE(hidden("#loading"));
  EXPECT_EQ(text(".summary-figure"), "2.58 / 4.0");
  EXPECT_EQ(text(".ects-line"), "12 / 21 ECTS validés180 requis");
  EXPECT_EQ(eval("document.querySelector('.ects-fill').style.width"), "6.7%");
  EXPECT_EQ(eval("document.querySelector('.ects-failed').style.width"), "2.2%");
  EXPECT_EQ(eval("document.querySelector('.ects-failed').title"), "4 ECTS en échec — récupérables au rattrapage");
  EXPECT_EQ(text(".ects-caption"), "7% du diplôme · 4 ECTS en échec");
  EXPECT_EQ(all("#summary-card .grade-pills .badge", "n.className + ':' + n.textContent"),
            json({"badge badge-A:1 A", "badge badge-B:1 B", "badge badge-C:1 C", "badge badge-E:1 E",
                  "badge badge-Fx:1 Fx"}));

  // The school year is the digit after the first capitals a digit follows.
  EXPECT_EQ(all(".semester-section:not(.standard-view)",
                "n.dataset.semester + '|' + n.querySelector('.semester-stats').textContent + '|' + "
                "[...n.querySelectorAll('.ue-row .ue-code')].map(c => c.textContent).join(',')"),
            json({"1A|Moy. 12.50/20KELD 2.2810 ECTS|MAT101,INFO1305", "2A|Moy. --/20KELD --5 ECTS|ELEC205",
                  "3A|Moy. 9.00/20KELD 2.503 ECTS|GEST310 (ratt.)", "Autre|Moy. 14.00/20KELD 3.673 ECTS|LV4-ANG,sport"}));
  EXPECT_EQ(all("section[data-semester='1A'] tbody tr", "[...n.children].map(c => c.textContent).join('|')"),
            json({"MAT101|15.50|B|6.0", "Partiel|15.50|coeff 2|", "TP noté|--|coeff 1|", "INFO1305|8.00|Fx|4.0"}));
  EXPECT_EQ(all(".ue-letter .badge", "n.className"),
            json({"badge letter-B", "badge letter-Fx", "badge letter-none", "badge letter-E", "badge letter-C",
                  "badge letter-A"}));
  EXPECT_EQ(all(".semester-section thead th"), json({"UE", "Moyenne", "KELD", "ECTS", "UE", "Moyenne", "KELD", "ECTS",
                                                     "UE", "Moyenne", "KELD", "ECTS", "UE", "Moyenne", "KELD", "ECTS"}));

  // The standard scale, after the units.
  EXPECT_EQ(text(".standard-view h3"), "Et dans une autre école ça donnerait quoi ?");
  EXPECT_EQ(text(".standard-view .summary-figure"), "2.73 / 4.0");
  EXPECT_EQ(eval("document.querySelector('.std-delta').className + ':' + document.querySelector('.std-delta').textContent"),
            "std-delta delta-up:+0.15 vs KELD");
  EXPECT_EQ(all(".standard-view .badge", "n.className + ':' + n.textContent"),
            json({"badge badge-A:2 A", "badge badge-Bplus:1 B+", "badge badge-Cminus:1 C-", "badge badge-D:1 D"}));
  EXPECT_EQ(eval("document.getElementById('semesters-container').lastElementChild.classList.contains('standard-view')"),
            true);

  // Outside text stays text.
  EXPECT_EQ(eval("document.getElementById('injected')"), json());
  EXPECT_EQ(all(".eval-subject").size(), 3u);

  EXPECT_EQ(all("#gpa-explainer h4"), json({"Barème Brenvor", "Barème Standard"}));
  EXPECT_EQ(text("#gpa-explainer summary"), "Comment sont calculés les GPA ?");
  click("#gpa-explainer summary");
  ASSERT_TRUE(browser->wait_for("document.getElementById('gpa-explainer').open && "
                                "window.velkTracked.some(e => e.name === 'grades-scale-open')"));
  EXPECT_EQ(page_events(), json::array({ev("grades-view", json{{"ues", 6}}), ev("grades-scale-open")}));
  screenshot("grades");
  expect_no_problems();
}

TEST_F(GradesPage, SimulatorWhatIfCasesAndTracking) {
  OPEN_OR_SKIP(open_grades(main_report()));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('simulator').hidden"));
  EXPECT_EQ(all(".sim-row", "n.querySelector('.sim-code').textContent + '|' + n.querySelector('.sim-ects').textContent"),
            json({"INFO1305|4 ECTS · échec", "ELEC205|5 ECTS"}));
  const auto readout = [&] {
    return eval("['.sim-gpa', '.sim-gpa-delta', '.sim-diploma', '.sim-ects-delta'].map(s => { const n = "
                "document.querySelector(s); return n.textContent + (n.classList.contains('sim-up') ? '↑' : '') + "
                "(n.classList.contains('sim-down') ? '↓' : ''); }).join(' ')");
  };
  EXPECT_EQ(readout(), "2.58 +0.00 7% +0 ECTS");
  click(".sim-summary");
  ASSERT_TRUE(browser->wait_for("document.querySelector('.sim-block').open"));

  struct Case {
    const char* typed;
    const char* expected;
  };
  // "12,5" is 12.5 (C 3.5): 58.8 over 21 ECTS; 25 is held to 20 (A);
  // below zero is 0 (F); something that is no number is no hypothesis.
  for (const Case& c : {Case{"12,5", "2.80 +0.22↑ 9% +5 ECTS↑"}, Case{"25", "2.92 +0.34↑ 9% +5 ECTS↑"},
                        Case{"-3", "1.97 -0.61↓ 7% +0 ECTS"}, Case{"abc", "2.58 +0.00 7% +0 ECTS"},
                        Case{"16.9", "2.87 +0.29↑ 9% +5 ECTS↑"}}) {
    SCOPED_TRACE(c.typed);
    clear(".sim-note");
    type(".sim-note", c.typed);
    EXPECT_EQ(readout(), c.expected);
  }
  clear(".sim-note");
  EXPECT_EQ(readout(), "2.58 +0.00 7% +0 ECTS");
  // Typing is reported after the pause, with its kind only.
  const std::string notes = "window.velkTracked.filter(e => e.name === 'grades-sim-change').length";
  // Every pause of the typing so far has run out.
  ASSERT_TRUE(browser->wait_for(notes + " >= 1 && " + velk::testing::timers_of(1200), 5s));
  const json after_typing = eval(notes);
  type(".sim-note", "8");
  EXPECT_EQ(eval(notes), after_typing);  // not at once
  ASSERT_TRUE(browser->wait_for(notes + " > " + after_typing.dump(), 5s));
  clear(".sim-note");
  ASSERT_TRUE(browser->wait_for("window.__activity.pending(1200) === 0", 5s));

  // A resit pass counts as E (2.5) and validates: 51.3 over 16 ECTS.
  const json before_resit = eval(notes);
  click(".sim-resit");
  EXPECT_EQ(eval(notes), before_resit.get<int>() + 1);  // at once
  EXPECT_EQ(readout(), "3.21 +0.63↑ 9% +4 ECTS↑");
  type(".sim-note", "10");  // D 3.0: 66.3 over 21
  EXPECT_EQ(readout(), "3.16 +0.58↑ 12% +9 ECTS↑");
  click(".sim-reset");
  EXPECT_EQ(readout(), "2.58 +0.00 7% +0 ECTS");
  EXPECT_EQ(eval("document.querySelector('.sim-note').value + '|' + document.querySelector('.sim-resit').checked"),
            "|false");
  // The reset also dropped the pending typing report.
  EXPECT_EQ(eval("window.__activity.pending(1200)"), 0);
  EXPECT_EQ(eval(notes), before_resit.get<int>() + 1);
  const json kinds = eval("window.velkTracked.filter(e => e.name === 'grades-sim-change').map(e => e.data.kind)");
  EXPECT_EQ(kinds.back(), "rattrapage");
  for (std::size_t i = 0; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "note");
  EXPECT_EQ(eval("window.velkTracked.filter(e => e.name.startsWith('grades-') && e.name !== 'grades-sim-change')"
                 ".map(e => [e.name, e.data])"),
            json::array({ev("grades-view", json{{"ues", 6}}), ev("grades-sim-open"), ev("grades-sim-reset")}));
  const std::string everything = eval("JSON.stringify(window.velkTracked)").get<std::string>();
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr("12,5")));
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr("16.9")));
  screenshot("grades-simulator");
  expect_no_problems();
}

// The school weighs some exams by a half: the coefficient is shown as the
// report gives it, with a French decimal comma, and a whole one bare.
TEST_F(GradesPage, CoefficientsKeepTheirHalves) {
  auto evaluation = [](const char* subject, json grade, double coefficient) {
    return json{{"subject", subject}, {"grade", grade}, {"coefficient", coefficient}};
  };
  const json res = json::array({evaluation("Partiel", 13.0, 1.5), evaluation("Projet", 14.0, 2.0),
                                evaluation("Quiz", nullptr, 0.25)});
  const json mts = json::array({evaluation("Partiel", 11.5, 1.5), evaluation("TD", 12.0, 1.0)});
  OPEN_OR_SKIP(open_grades(report(json::array({unit("RES110", 13.57, "C", 3.5, "B+", 3.33, 5, false, res),
                                                unit("MTS110", 11.7, "D", 3.0, "B", 3.0, 4, false, mts)}),
                                  3.28, 3.18, 9)));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  EXPECT_EQ(all(".eval-row", "n.querySelector('.eval-subject').textContent + '|' + "
                             "n.querySelector('.eval-coeff').textContent"),
            json({"Partiel|coeff 1,5", "Projet|coeff 2", "Quiz|coeff 0,25", "Partiel|coeff 1,5", "TD|coeff 1"}));
  screenshot("grades-coefficients");
  expect_no_problems();
}

TEST_F(GradesPage, ReportStatesAndFailures) {
  // 170 validated and 20 failed ECTS: the red share stops at the bar's end.
  OPEN_OR_SKIP(open_grades(report(json::array({unit("MAT101", 17.0, "A", 4.0, "A", 4.0, 170),
                                                unit("PHY101", 3.0, "F", 0, "F", 0, 20)}),
                                  3.58, 3.58, 190)));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  EXPECT_EQ(eval("document.querySelector('.ects-fill').style.width"), "94.4%");
  EXPECT_EQ(eval("document.querySelector('.ects-failed').style.width"), "5.6%");
  EXPECT_EQ(text(".ects-caption"), "94% du diplôme · 20 ECTS en échec");
  EXPECT_EQ(text(".std-delta"), "+0.00 vs KELD");
  EXPECT_FALSE(hidden("#simulator"));  // the failed unit can be resat

  struct Case {
    const char* name;
    Answer answer;
    const char* shown;  // the element shown in place of the report
    const char* text;
  };
  const json all_graded = report(json::array({unit("MAT101", 12.0, "C", 3.5, "B+", 3.33, 6)}), 3.5, 3.33, 6);
  const Case cases[] = {
      {"no unit", Answer{200, report(json::array(), 0, 0, 0).dump()}, "#empty", "Aucune note disponible."},
      {"refusal with a text", Answer{502, "VAZU ne répond pas", "text/plain"}, "#error", "VAZU ne répond pas"},
      {"refusal without text", Answer{500, "", "text/plain"}, "#error", "Erreur lors du chargement"},
      {"network failure", Answer{-1}, "#error", "Connexion perdue — VAZU ou le réseau ne répond pas. Réessaie."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with("/api/grades", c.answer);
    browser->reload();
    ASSERT_TRUE(browser->wait_for("!document.querySelector(" + json(c.shown).dump() + ").hidden"));
    EXPECT_TRUE(hidden("#loading"));
    EXPECT_EQ(text(c.shown), c.text);
    EXPECT_TRUE(hidden("#content"));
  }
  // Every unit graded and none failed: no simulator at all.
  answer_with("/api/grades", Answer{200, all_graded.dump()});
  browser->reload();
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  EXPECT_TRUE(hidden("#simulator"));
  EXPECT_EQ(eval("document.querySelector('.ects-failed')"), json());
  EXPECT_EQ(text(".ects-caption"), "3% du diplôme");
  set_offline(true);
  ASSERT_TRUE(browser->wait_for("!document.getElementById('offline-banner').hidden"));
  EXPECT_EQ(text("#offline-banner"), "Hors ligne — données en cache");
  set_offline(false);
  ASSERT_TRUE(browser->wait_for("document.getElementById('offline-banner').hidden"));
  expect_no_problems();

  answer_with("/api/grades", Answer{401});
  browser->reload();
  ASSERT_TRUE(browser->wait_for("location.pathname === '/'"));
}

// The report the service worker gave from its store, in place of an answer
// the server could not get from VAZU: the banner says that it is the last
// reading and when it was made, offline too.
TEST_F(GradesPage, AStoredReportSaysWhenItWasRead) {
  OPEN_OR_SKIP(open_grades(main_report()));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  EXPECT_TRUE(hidden("#offline-banner"));  // a fresh answer says nothing
  answer_with("/api/grades", Answer{200, main_report().dump(), "application/json",
                                    {{"X-Velk-Read-At", "2025-03-10T09:05:00"}}});
  browser->reload();
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('offline-banner').hidden"));
  EXPECT_EQ(text("#offline-banner"), "VAZU injoignable — données de la dernière lecture, le 10/03/2025 à 9h05");
  set_offline(true);
  ASSERT_TRUE(browser->wait_for("document.getElementById('offline-banner').textContent.startsWith('Hors ligne')"));
  EXPECT_EQ(text("#offline-banner"), "Hors ligne — données en cache, lues le 10/03/2025 à 9h05");
  set_offline(false);
  ASSERT_TRUE(browser->wait_for("document.getElementById('offline-banner').textContent.startsWith('VAZU')"));
  EXPECT_FALSE(hidden("#offline-banner"));
  expect_no_problems();
}

// The shell around a long page in a short window: the menu's links keep
// their height (the menu scrolls instead), and the menu's column reaches the
// page's end in a full-page picture.
TEST_F(GradesPage, SidebarHoldsOnAShortWindowAndRunsThePageLength) {
  OPEN_OR_SKIP(open_grades(main_report()));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  const std::string heights = "[...document.querySelectorAll('.sidebar-link')].map(a => a.getBoundingClientRect().height)";
  const json tall = eval(heights);
  browser->set_viewport(1100, 320);
  ASSERT_TRUE(browser->wait_for("innerHeight === 320"));
  EXPECT_EQ(eval(heights), tall);
  EXPECT_EQ(eval("(() => { const n = document.querySelector('.sidebar-nav'); return n.scrollHeight > n.clientHeight; })()"),
            true);
  screenshot("grades-short");

  // Colours of the full-page picture, read back through a canvas.
  const json shot = browser->call("Page.captureScreenshot", json{{"format", "png"}, {"captureBeyondViewport", true}});
  const json colours = eval(
      "(async () => { const img = new Image(); img.src = 'data:image/png;base64," + shot.value("data", "") +
      "'; await img.decode(); const c = document.createElement('canvas'); c.width = img.width; "
      "c.height = img.height; const g = c.getContext('2d'); g.drawImage(img, 0, 0); "
      "const at = (x, y) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)].join(','); "
      "const sidebar = document.querySelector('.sidebar').getBoundingClientRect().width; "
      "return {height: img.height, top: at(10, 10), bottom: at(10, img.height - 10), "
      "beside: at(sidebar + 5, img.height - 10)}; })()");
  ASSERT_GT(colours["height"].get<int>(), 1000);
  EXPECT_EQ(colours["bottom"], colours["top"]);
  EXPECT_NE(colours["bottom"], colours["beside"]);
  expect_no_problems();
}

// The engine finds nothing serious on the report, the simulator open, at
// either width in either scheme.
TEST_F(GradesPage, AccessibleAtBothWidthsInBothSchemes) {
  OPEN_OR_SKIP(open_grades(main_report()));
  const std::string drawn = "!document.getElementById('content').hidden";
  ASSERT_TRUE(browser->wait_for(drawn));
  velk::testing::expect_accessible(*browser, "grades", drawn);
  expect_no_problems();
}

// The colours the page chooses itself read in the palette every student
// gets, not only when more contrast is asked for: each grade's badge under
// its white letter, on both scales, and the menu's entry of the page.
TEST_F(GradesPage, GradeColoursMarksAndTheBannerReadInTheDefaultPalettes) {
  const char* keld[] = {"A", "B", "C", "D", "E", "Fx", "F", "—"};
  const char* standard[] = {"A", "B+", "B", "B-", "C+", "C", "C-", "D", "F"};
  json ues = json::array();
  for (int i = 0; i < 9; ++i) {
    ues.push_back(unit("UE" + std::to_string(100 + i), 10.0 + i, keld[i % 8], 3.0, standard[i], 2.0, 2, i == 4));
  }
  // A stored report: the banner is shown.
  page("/grades", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/grades"));
  answer_with("/api/grades", Answer{200, report(ues, 3.0, 2.0, 18).dump(), "application/json",
                                    {{"X-Velk-Read-At", "2025-03-10T09:05:00"}}});
  OPEN_OR_SKIP(open("/grades", 1280, 1000, {std::string(velk::testing::kPageActivity)}));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('content').hidden"));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('offline-banner').hidden"));
  EXPECT_EQ(all(".summary-card .badge, .standard-view .badge", "n.className.replace('badge ', '')").size(), 16u);
  EXPECT_EQ(all(".ue-resit").size(), 1u);
  for (const bool dark : {false, true}) {
    EXPECT_THAT(velk::testing::default_contrast_violations(*browser, dark, {".badge", "[class*='letter-']",
                                                                           ".sidebar-link.active", ".ue-resit",
                                                                           "#offline-banner"}),
                ::testing::IsEmpty())
        << (dark ? "dark" : "light");
  }
  expect_no_problems();
}

}  // namespace
