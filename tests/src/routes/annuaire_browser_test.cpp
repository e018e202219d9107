// The directory page in a real headless browser (the real page handler,
// static files and content-security policy) against fixture answers: a
// whole directory drawn 50 cards at a time and filtered here, the deep link
// and the intranet's search, the polling of a directory being read with its
// budget, and the busy, refreshing and failure states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/router.hpp"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/app/services.hpp"
#include "src/routes/pages/annuaire.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_activity.hpp"
#include "tests/support/page_rig.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using velk::testing::Answer;

// A tracked event as the page's record shows it: [name, data].
json ev(const char* name, json data = nullptr) { return json::array({json(name), std::move(data)}); }

constexpr std::string_view kSearch = "/api/annuaire/search";
constexpr std::string_view kNetworkText = "Connexion perdue — VAZU ou le réseau ne répond pas. Réessaie.";

// The poll's two seconds become ten milliseconds, so that a whole budget
// of polls runs within the test.
constexpr std::string_view kFastPolls =
    "(function () { var real = window.setTimeout; window.setTimeout = function (fn, ms) {"
    "  var rest = Array.prototype.slice.call(arguments, 2);"
    "  return real.apply(window, [fn, ms === 2000 ? 10 : ms].concat(rest)); }; })();";

json entry(std::string name, std::string email, std::string id, std::string group = "") {
  return json{{"name", name}, {"email", email}, {"id_objet", id}, {"group", group}};
}

// `count` plain entries "Nom 000"…, ids from 1000.
json plain(int count, int from = 0) {
  json out = json::array();
  for (int i = from; i < from + count; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%03d", i);
    out.push_back(entry(std::string("Nom ") + n, std::string("nom.") + n + "@brenvor.fr", std::to_string(1000 + i)));
  }
  return out;
}

json directory(json entries, bool complete, json total_pages = nullptr, bool refreshing = false) {
  return json{{"mode", "directory"}, {"entries", entries},        {"complete", complete},
              {"refreshing", refreshing}, {"total_pages", total_pages}, {"notice", nullptr},
              {"group_id", "g1"}};
}

// As the page's encodeURIComponent writes it.
std::string uri_component(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string png() {
  std::ifstream in(std::string(VELK_FIXTURES) + "/../../static/icons/icon-192.png", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AnnuairePage : public velk::testing::PageInBrowser {
 protected:
  bool open_annuaire(const std::string& query = "", std::vector<std::string> init = {}) {
    page("/annuaire", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/annuaire"));
    init.emplace_back(velk::testing::kPageActivity);
    return open("/annuaire" + query, 1280, 1000, init);
  }
  static std::string key(const std::string& query) { return std::string(kSearch) + "?" + query; }
  json events(const std::string& prefix = "annuaire-") {
    return eval("window.velkTracked.filter(e => e.name.startsWith(" + json(prefix).dump() +
                ")).map(e => [e.name, e.data])");
  }
  json cards(const std::string& what = "n.querySelector('.person-name').textContent") {
    return eval("[...document.querySelectorAll('#annuaire-all-grid .person-card')].map(n => " + what + ")");
  }
  int card_count() { return static_cast<int>(cards().size()); }
  void choose(const std::string& dir) {
    eval("(() => { const s = document.getElementById('annuaire-dir-select'); s.value = '" + dir +
         "'; s.dispatchEvent(new Event('change')); })()");
  }
};

TEST_F(AnnuairePage, WholeDirectoryCardsPagesAndLocalFilter) {
  json list = plain(120);
  list.push_back(entry("zoé Martin", "zoe.martin@brenvor.fr", "501", "2A G1"));
  list.push_back(entry("Émile Zola", "emile.zola@brenvor.fr", "502", "3A"));
  list.push_back(entry("Ada Lovelace", "pas une adresse", "abc"));
  list.push_back(entry("<img src=x id=injected onerror=alert(1)>", "x\"y@brenvor.fr", "../1"));
  answer_with(key("dir=134"), Answer{200, directory(list, true).dump()});
  answer_with("/api/annuaire/photo/1000", Answer{200, png(), "image/png"});
  OPEN_OR_SKIP(open_annuaire());
  ASSERT_TRUE(browser->wait_for("!document.getElementById('annuaire-all-section').hidden"));
  EXPECT_TRUE(hidden("#annuaire-loader"));
  EXPECT_TRUE(hidden("#annuaire-notice"));
  EXPECT_TRUE(hidden("#annuaire-load-all"));
  EXPECT_EQ(card_count(), 50);
  EXPECT_EQ(text("#all-title"), "Étudiants — 50 / 124");
  EXPECT_EQ(text("#annuaire-load-more"), "Voir plus (50 suivants)");
  // French order: accents and case do not push a name to the end.
  const json first = cards();
  EXPECT_EQ(json(std::vector<json>(first.begin(), first.begin() + 4)),
            json({"<img src=x id=injected onerror=alert(1)>", "Ada Lovelace", "Émile Zola", "Nom 000"}));
  EXPECT_EQ(first[49], "Nom 046");
  EXPECT_EQ(eval("document.getElementById('injected')"), json());

  // Photos only for digit ids, from our route; a failed one leaves initials.
  const std::string photo = "(() => { const i = n.querySelector('img'); return i ? i.getAttribute('src') + ' ' + "
                            "i.loading + ' ' + i.alt : n.querySelector('.person-initials').textContent; })()";
  const json photos = cards(photo);
  EXPECT_EQ(photos[0], "<S");
  EXPECT_EQ(photos[1], "AL");
  EXPECT_EQ(photos[3], "/api/annuaire/photo/1000 lazy Nom 000");
  ASSERT_TRUE(browser->wait_for("document.querySelector('img.person-photo')?.naturalWidth > 0"));
  EXPECT_TRUE(queries("/api/annuaire/photo/abc").empty());
  EXPECT_TRUE(queries("/api/annuaire/photo/../1").empty());
  ASSERT_TRUE(browser->wait_for("[...document.querySelectorAll('.person-card')][2]."
                                 "querySelector('.person-initials')?.textContent === 'ÉZ'"));
  // Mail links only for plain addresses, named by the part before "@".
  const json mails = cards("(() => { const a = n.querySelector('a.person-email'); return a ? a.getAttribute('href') + "
                           "' ' + a.textContent : '-'; })()");
  EXPECT_EQ(mails[0], "-");
  EXPECT_EQ(mails[1], "-");
  EXPECT_EQ(mails[2], "mailto:emile.zola@brenvor.fr emile.zola");
  EXPECT_EQ(text(".person-card:nth-child(3) .person-group"), "3A");

  click("#annuaire-load-more");
  EXPECT_EQ(card_count(), 100);
  EXPECT_EQ(text("#annuaire-load-more"), "Voir plus (24 suivants)");
  click("#annuaire-load-more");
  EXPECT_EQ(card_count(), 124);
  EXPECT_TRUE(hidden("#annuaire-load-more"));
  EXPECT_EQ(text("#all-title"), "Étudiants — 124 / 124");

  // Filtered here, on every word against the name and the address.
  type("#annuaire-search-input", "zola");
  ASSERT_TRUE(browser->wait_for("document.querySelectorAll('.person-card').length === 1"));
  EXPECT_EQ(cards(), json({"Émile Zola"}));
  EXPECT_EQ(text("#all-title"), "Résultats — 1 / 1");
  type("#annuaire-search-input", " EMILE.ZOLA@");
  ASSERT_TRUE(browser->wait_for("window.velkTracked.filter(e => e.name === 'annuaire-search').length === 2"));
  EXPECT_EQ(card_count(), 1);
  type("#annuaire-search-input", " ada");
  ASSERT_TRUE(browser->wait_for("!document.getElementById('annuaire-empty').hidden"));
  EXPECT_TRUE(hidden("#annuaire-all-section"));
  EXPECT_EQ(text("#annuaire-empty"), "Aucun résultat");
  clear("#annuaire-search-input");
  ASSERT_TRUE(browser->wait_for("document.querySelectorAll('.person-card').length === 50"));
  EXPECT_EQ(queries(std::string(kSearch)).size(), 1u);  // never asked again

  // A click on an address is counted (its opening is kept from the test).
  eval("document.addEventListener('click', e => e.preventDefault())");
  click("a.person-email");
  EXPECT_EQ(events(), json::array({ev("annuaire-more", json{{"shown", 100}}), ev("annuaire-more", json{{"shown", 124}}),
                            ev("annuaire-search", json{{"dir", "134"}, {"local", true}, {"results", 1}}),
                            ev("annuaire-search", json{{"dir", "134"}, {"local", true}, {"results", 1}}),
                            ev("annuaire-search", json{{"dir", "134"}, {"local", true}, {"results", 0}}),
                            ev("annuaire-search", json{{"dir", "134"}, {"local", true}, {"results", 124}}),
                            ev("annuaire-mail", json{{"dir", "134"}})}));
  const std::string everything = eval("JSON.stringify(window.velkTracked)").get<std::string>();
  EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr("zola")));
  screenshot("annuaire");
  expect_no_problems();
}

TEST_F(AnnuairePage, DeepLinkAndTheIntranetSearch) {
  // 100 characters, one of them outside the basic plane: the first 64 are
  // the term, counted as characters.
  std::string q = "\xF0\x9F\x98\x80";  // one emoji
  while (q.size() < 4 + 99) q += "e";
  const std::string sixty_four = q.substr(0, 4 + 63);
  json found = json{{"mode", "search"},
                    {"entries", json::array({entry("Hélène Dupont", "helene.dupont@brenvor.fr", "77"),
                                             entry("Bernard Helen", "", "78")})},
                    {"complete", false}, {"refreshing", false}, {"notice", nullptr}, {"group_id", "g1"}};
  answer_with(std::string(kSearch), Answer{200, found.dump()});
  OPEN_OR_SKIP(open_annuaire("?dir=133&q=" + uri_component(q)));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('annuaire-all-section').hidden"));
  EXPECT_EQ(eval("document.getElementById('annuaire-dir-select').value"), "133");
  EXPECT_EQ(eval("Array.from(document.getElementById('annuaire-search-input').value).length"), 64);
  const auto first = queries(std::string(kSearch));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "dir=133&q=" + uri_component(sixty_four));

  // The intranet's own matches are shown as they came (it folds accents).
  browser->navigate(base + "/annuaire?dir=999&q=helene");
  ASSERT_TRUE(browser->wait_for("!document.getElementById('annuaire-all-section').hidden"));
  EXPECT_EQ(queries(std::string(kSearch)).back(), "dir=134&q=helene");
  EXPECT_EQ(eval("document.getElementById('annuaire-dir-select').value"), "134");
  EXPECT_EQ(cards(), json({"Bernard Helen", "Hélène Dupont"}));
  EXPECT_EQ(text("#all-title"), "Résultats — 2 / 2");
  EXPECT_FALSE(hidden("#annuaire-load-all"));
  EXPECT_EQ(text("#annuaire-notice"), "Résultats de recherche.");
  EXPECT_TRUE(hidden("#annuaire-loader"));

  // Typing asks the intranet again (after the longer pause), not the page;
  // one character is too few.
  clear("#annuaire-search-input");
  type("#annuaire-search-input", "d");
  ASSERT_TRUE(browser->wait_for(velk::testing::timers_of(450)));
  EXPECT_EQ(eval(velk::testing::fetches_to(kSearch)), 1);
  EXPECT_EQ(queries(std::string(kSearch)).size(), 2u);
  json noticed = found;
  noticed["notice"] = "Résultats trouvés dans l'annuaire.";
  answer_with(std::string(kSearch), Answer{200, noticed.dump()});
  type("#annuaire-search-input", "up");
  ASSERT_TRUE(browser->wait_for("window.velkTracked.some(e => e.name === 'annuaire-search')"));
  ASSERT_TRUE(browser->wait_for("document.getElementById('annuaire-notice').textContent === "
                                 "\"Résultats trouvés dans l'annuaire.\""));
  EXPECT_EQ(queries(std::string(kSearch)).back(), "dir=134&q=dup");
  EXPECT_TRUE(hidden("#annuaire-loader"));

  // The whole directory, asked without a term.
  answer_with(key("dir=134"), Answer{200, directory(plain(3), true).dump()});
  click("#annuaire-load-all");
  ASSERT_TRUE(browser->wait_for("document.querySelectorAll('.person-card').length === 3"));
  EXPECT_EQ(queries(std::string(kSearch)).back(), "dir=134");
  EXPECT_EQ(eval("document.getElementById('annuaire-search-input').value"), "");
  EXPECT_TRUE(hidden("#annuaire-load-all"));
  EXPECT_EQ(text("#all-title"), "Étudiants — 3 / 3");
  EXPECT_EQ(events(), json::array({ev("annuaire-search", json{{"dir", "134"}, {"local", false}}),
                            ev("annuaire-load-all", json{{"dir", "134"}})}));
  set_offline(true);
  ASSERT_TRUE(browser->wait_for("!document.getElementById('offline-banner').hidden"));
  set_offline(false);
  ASSERT_TRUE(browser->wait_for("document.getElementById('offline-banner').hidden"));
  expect_no_problems();
}

TEST_F(AnnuairePage, PartlyReadDirectoryIsPolledWithinItsBudget) {
  const std::string k = key("dir=134");
  hold(k);
  OPEN_OR_SKIP(open_annuaire("", {std::string(kFastPolls)}));
  ASSERT_TRUE(wait_held(k));
  EXPECT_FALSE(hidden("#annuaire-loader"));
  EXPECT_EQ(eval("document.getElementById('annuaire-loader-bar').style.width"), "5%");
  EXPECT_EQ(text("#annuaire-loader-msg"), "Chargement de l'annuaire…");
  // The first page, with no page count yet: no estimate.
  hold(k);
  release(k, Answer{200, directory(plain(20), false).dump()});
  ASSERT_TRUE(wait_held(k));
  EXPECT_EQ(text("#annuaire-loader-msg"), "Chargement étudiants… 20");
  EXPECT_EQ(eval("document.getElementById('annuaire-loader-bar').style.width"), "5%");
  EXPECT_EQ(card_count(), 20);
  // Five pages of 20 expected; then every answer stays partial.
  answer_with(k, Answer{200, directory(plain(60), false, 5).dump()});
  hold(k);
  release(k, Answer{200, directory(plain(40), false, 5).dump()});
  ASSERT_TRUE(wait_held(k));
  EXPECT_EQ(text("#annuaire-loader-msg"), "Chargement étudiants… 40 sur environ 100");
  EXPECT_EQ(eval("document.getElementById('annuaire-loader-bar').style.width"), "40%");
  // 60 held: 50 cards, and the ones asked for more are kept by the polls.
  hold(k);
  release(k);
  ASSERT_TRUE(wait_held(k));
  EXPECT_EQ(card_count(), 50);
  EXPECT_EQ(text("#annuaire-load-more"), "Voir plus (10 suivants)");
  click("#annuaire-load-more");
  release(k);
  // The load, then 90 polls, and no more.
  ASSERT_TRUE(wait_asked(std::string(kSearch), 91));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('annuaire-notice').hidden"));
  EXPECT_EQ(text("#annuaire-notice"),
            "Le chargement de l'annuaire prend plus longtemps que prévu. Ce qui a été lu est affiché ci-dessous ; "
            "recharge la page pour reprendre.");
  EXPECT_TRUE(hidden("#annuaire-loader"));
  EXPECT_EQ(card_count(), 60);
  // No poll is left to come.
  EXPECT_EQ(eval("window.__activity.pending(2000)"), 0);
  EXPECT_EQ(eval(velk::testing::fetches_to(kSearch)), 91);
  EXPECT_EQ(queries(std::string(kSearch)).size(), 91u);
  expect_no_problems();
}

TEST_F(AnnuairePage, BusyRefreshingAndFailures) {
  answer_with(key("dir=134"), Answer{502, "", "text/plain"});
  OPEN_OR_SKIP(open_annuaire("", {std::string(kFastPolls)}));
  ASSERT_TRUE(browser->wait_for("!document.getElementById('annuaire-empty').hidden"));
  EXPECT_EQ(text("#annuaire-empty"), "HTTP 502");
  EXPECT_TRUE(hidden("#annuaire-loader"));

  // The account reads the directory elsewhere: the page waits for it; a
  // failed poll stops the polling and says why.
  const std::string staff = key("dir=133");
  json busy = json{{"mode", "busy"}, {"entries", json::array()}, {"complete", false}, {"refreshing", false},
                   {"notice", nullptr}, {"group_id", "g1"}};
  hold(staff);
  choose("133");
  ASSERT_TRUE(wait_held(staff));
  hold(staff);
  release(staff, Answer{200, busy.dump()});
  ASSERT_TRUE(wait_held(staff));
  EXPECT_EQ(text("#annuaire-notice"), "Ton compte VAZU est déjà en train de lire l'annuaire.");
  EXPECT_TRUE(hidden("#annuaire-loader"));
  EXPECT_TRUE(hidden("#annuaire-empty"));
  EXPECT_TRUE(hidden("#annuaire-load-all"));
  release(staff, Answer{-1});
  ASSERT_TRUE(browser->wait_for("!document.getElementById('annuaire-empty').hidden"));
  EXPECT_EQ(text("#annuaire-empty"), kNetworkText);
  EXPECT_TRUE(hidden("#annuaire-notice"));
  EXPECT_EQ(eval("window.__activity.pending(2000)"), 0);
  EXPECT_EQ(eval(velk::testing::fetches_to(kSearch)), 3);
  EXPECT_EQ(queries(std::string(kSearch)).size(), 3u);

  // A failed poll with cards shown keeps them.
  const std::string students = key("dir=134");
  hold(students);
  choose("134");
  ASSERT_TRUE(wait_held(students));
  hold(students);
  release(students, Answer{200, directory(plain(2), false).dump()});
  ASSERT_TRUE(wait_held(students));
  EXPECT_EQ(card_count(), 2);
  release(students, Answer{-1});
  ASSERT_TRUE(browser->wait_for("document.getElementById('annuaire-loader').hidden"));
  EXPECT_EQ(eval("window.__activity.pending(2000)"), 0);
  EXPECT_EQ(card_count(), 2);
  EXPECT_TRUE(hidden("#annuaire-empty"));
  EXPECT_TRUE(hidden("#annuaire-notice"));

  // A complete copy being rebuilt in the background says so.
  answer_with(staff, Answer{200, directory(plain(3), true, 1, true).dump()});
  choose("133");
  ASSERT_TRUE(browser->wait_for("document.querySelectorAll('.person-card').length === 3"));
  EXPECT_EQ(text("#annuaire-notice"), "Annuaire à jour en cours de reconstruction en arrière-plan.");
  EXPECT_EQ(text("#all-title"), "Personnels — 3 / 3");
  EXPECT_TRUE(hidden("#annuaire-empty"));
  EXPECT_TRUE(hidden("#annuaire-load-more"));
  EXPECT_EQ(events(), json::array({ev("annuaire-dir", json{{"dir", "133"}}), ev("annuaire-dir", json{{"dir", "134"}}),
                            ev("annuaire-dir", json{{"dir", "133"}})}));
  expect_no_problems();

  answer_with(students, Answer{401});
  choose("134");
  ASSERT_TRUE(browser->wait_for("location.pathname === '/'"));
}

// The page's own style rules sit in its head (a style element in the body
// is invalid HTML) and still apply; the engine finds nothing serious on the
// drawn directory at either width, in either scheme.
TEST_F(AnnuairePage, StylesInTheHeadAndAccessibleAtBothWidths) {
  json list = plain(3);
  list.push_back(entry("zoé Martin", "zoe.martin@brenvor.fr", "501", "2A G1"));
  answer_with(key("dir=134"), Answer{200, directory(list, true).dump()});
  OPEN_OR_SKIP(open_annuaire());
  const std::string drawn = "document.querySelectorAll('#annuaire-all-grid .person-card').length === 4";
  ASSERT_TRUE(browser->wait_for(drawn));
  EXPECT_EQ(eval("document.body.querySelectorAll('style').length"), 0);
  EXPECT_EQ(eval("document.head.querySelectorAll('style').length"), 1);
  EXPECT_EQ(eval("getComputedStyle(document.querySelector('.annuaire-loader-track')).height"), "6px");
  velk::testing::expect_accessible(*browser, "annuaire", drawn);
  expect_no_problems();
}

}  // namespace
