/*
 * Checks the export of the grades report and the lookup of credits against a fake intranet, then
 * the text parsers behind them on plain strings. The report is a POST to the viewer, whose page
 * holds the address that a second request exports. Credits are taken from the hub's cached units,
 * then the credits cache, then a built-in table, and only then from a catalogue search followed by
 * the element's sheet. The keep_ helpers set up those cache layers before a lookup, and
 * cached_ects shows afterwards what the lookup itself stored.
 */
#include "src/modules/grades.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/hub.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/fakes/intranet_records.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/records_test.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace grades = velk::modules::grades;
using velk::fakes::FakeRecords;
using velk::fakes::FakeServer;
using velk::fakes::Page;
using velk::fakes::Pairs;
using velk::fakes::Recorded;
using velk::context::models::ApiError;


struct GradesTest : velk::testing::RecordsTest {

  // Passes the fake's client options instead of the shared client, and the user id as well,
  // because the report form names the student it is for.
  velk_core::Result<std::string, ApiError> report() {
    velk::session::UserSession session;
    session.auth = velk::fakes::student_cookies();
    session.user_id = "12345";
    return velk::fakes::run(io, grades::fetch_grades(io, vazu.pass_base(), session, fake.client_options()));
  }
  // The user id only selects the hub entry hub:ue:12345; credits are cached per unit code, without
  // a user.
  grades::EctsMap resolve(std::vector<std::string> codes) {
    return velk::fakes::run(io, grades::resolve_ects_map(cache, client, vazu.pass_base(), velk::fakes::student_cookies(), "12345",
                                                         std::move(codes)));
  }
  std::optional<double> cached_ects(const std::string& code) {
    return velk::fakes::run(io, cache.get<double>("ects:" + code));
  }
  // Writes the same key that the lookup reads, so a value put here stands for one found by an
  // earlier lookup.
  void keep_ects(const std::string& code, double value) {
    velk::fakes::run(io, cache.set("ects:" + code, value, 3600));
  }
  void keep_hub_units(const std::vector<velk_core::hub::HubUe>& units) {
    velk::fakes::run(io, cache.set("hub:ue:12345", units, 3600));
  }
  std::vector<Recorded> searches() const { return fake.requests_to(FakeRecords::kHost, FakeRecords::kResultsPath); }
  bool logged(const std::string& line) const { return velk::fakes::has_line(capture, line); }
};

// The code follows the AfficheElement call, as the extractor needs: it takes the id from the call
// and looks for the code in the text after it.
std::string search_page(const std::string& element, const std::string& code) {
  return "<a onclick=\"AfficheElement('" + element + "')\">UE : UE-" + code + " - Unité</a>";
}

TEST_F(GradesTest, ReportIsPostedThenExportedWithTheViewersCookie) {
  vazu.exported = Page{"<html>Evaluation INF110 - Informatique</html>"};
  auto html = report();
  ASSERT_TRUE(html.ok()) << html.error().display();
  EXPECT_EQ(*html, "<html>Evaluation INF110 - Informatique</html>");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/OpDotNet/Commun/Assistant/Reporting/MSReportViewer.aspx");
  // Sorted on both sides, so the order in which the fields are sent does not matter.
  Pairs form = requests[0].form;
  std::sort(form.begin(), form.end());
  EXPECT_EQ(form, (Pairs{{"ApplicationAccess", "142"},
                         {"BaseContentType", "30"},
                         {"BaseObjectId", "134"},
                         {"EntityIds", "12345"},
                         {"EntityType", "26"},
                         {"ReportType", "ANNUAIRE"},
                         {"ViewId", "134"}}));
  EXPECT_EQ(requests[0].header("Cookie"), velk::fakes::kStudentCookie);

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/OpDotNet/Reserved.ReportViewerWebControl.axd?ReportSession=rs&Format=HTML4.0");
  // The export needs the student's cookie and the one set by the viewer's answer. Each is searched
  // for separately because their order in the header is not fixed.
  const std::string cookie = requests[1].header("Cookie");
  EXPECT_NE(cookie.find(velk::fakes::kStudentCookie), std::string::npos) << cookie;
  EXPECT_NE(cookie.find(FakeRecords::kReportCookie), std::string::npos) << cookie;

  EXPECT_TRUE(logged("INFO Grades step 1: POST https://vazu.test/OpDotNet/Commun/Assistant/Reporting/MSReportViewer.aspx "
                     "(user_id=12345)"));
  // The export address's query holds the report session: it stays out of the log.
  EXPECT_TRUE(logged("INFO Grades step 2: GET export URL: https://vazu.test/OpDotNet/Reserved.ReportViewerWebControl.axd"));
  // 6 characters of opening tag, 32 of text and 7 of closing tag make 45.
  EXPECT_TRUE(logged("INFO Grades step 2: got 45 chars"));
}

TEST_F(GradesTest, ReportFailuresAreTold) {
  struct Case {
    const char* name;
    Page viewer;
    Page exported;
    std::string expected;  // the error's display text
    std::size_t requests;
  };
  // Used wherever the viewer is at fault, so that a good export page cannot be the cause of the
  // error.
  const Page fine{"<html>rapport</html>"};
  // The request counts tell where the work stopped: 1 means that no export was attempted, which
  // also holds for the address on another host, and 2 that the export itself failed. An
  // unreachable viewer is tried repeatedly, up to 11 requests. The export case copies vazu.viewer
  // here, before the loop starts to overwrite it.
  const Case cases[] = {
      {"no export key", Page{"<script>var r={};</script>"}, fine,
       "Service error: Could not find ExportUrlBase in grades page", 1},
      {"empty export value", Page{R"("ExportUrlBase":"")"}, fine, "Service error: Unusable ExportUrlBase in grades page", 1},
      {"absolute export value", Page{R"("ExportUrlBase":"https://elsewhere.test/x?F=")"}, fine,
       "Service error: Unusable ExportUrlBase in grades page", 1},
      {"viewer says the session is gone", Page::lost(), fine, "VAZU session lost", 1},
      {"export says the session is gone", vazu.viewer, Page{"Session variable does not exists"}, "VAZU session lost", 2},
      {"viewer unreachable", Page::broken(), fine, "HTTP error", 11},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    vazu.viewer = c.viewer;
    vazu.exported = c.exported;
    auto html = report();
    ASSERT_FALSE(html.ok()) << c.name;
    // Only the start is compared, since the transport error carries further detail after "HTTP
    // error".
    EXPECT_TRUE(html.error().display().starts_with(c.expected)) << c.name << ": " << html.error().display();
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
  }
}

TEST(GradesExportUrl, KeyValueIsTakenUpToItsQuote) {
  struct Case {
    std::string page;
    std::optional<std::string> expected;
  };
  // The key must be followed by a colon and a quote with no space between. An empty value is
  // returned as an empty string, not as nullopt, which lets the caller tell "Unusable" from "Could
  // not find". Escaped ampersands are decoded, a value without a closing quote counts as absent,
  // and the first of two keys wins.
  const Case cases[] = {
      {R"(x"ExportUrlBase":"/a?b=1\u0026c=2\u0026F=","y")", "/a?b=1&c=2&F="},
      {R"("ExportUrlBase":"")", ""},
      {R"("ExportUrlBase": "/spaced")", std::nullopt},
      {R"("ExportUrlBase":"/unclosed)", std::nullopt},
      {R"("ExportUrlBase":"/first" "ExportUrlBase":"/second")", "/first"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grades::extract_export_url(c.page), c.expected) << c.page;
}

TEST_F(GradesTest, CreditsComeFromHubThenCacheThenTableThenCatalogue) {
  velk_core::hub::HubUe hub_unit;
  hub_unit.code = "HUB10";
  hub_unit.ects = 6;
  keep_hub_units({hub_unit});
  keep_ects("HUB10", 2);  // the hub wins over the credits cache
  keep_ects("CAC20", 4);
  // INF110 is in the school's table; SHT30 and NUL40 need the catalogue.
  vazu.searches[{"SHT30", 70}] = Page{search_page("900", "SHT30"), 200, {}, 100ms};
  vazu.sheets["900"] = Page{FakeRecords::sheet_page("Unité", "", "2,5")};
  // All six catalogues answer without a match, which is what turns NUL40 into the default of 3.
  for (const auto id : {70u, 281u, 159u, 275u, 249u, 105u}) {
    vazu.searches[{"NUL40", id}] = Page{"<html>aucun résultat</html>", 200, {}, 100ms};
  }

  const auto map = resolve({"HUB10", "CAC20", "INF110", "SHT30", "NUL40"});
  EXPECT_EQ(map, (grades::EctsMap{{"CAC20", 4}, {"HUB10", 6}, {"INF110", 6}, {"NUL40", 3}, {"SHT30", 2.5}}));

  // What the catalogue gave is kept for everyone; the hub's value is not.
  EXPECT_EQ(cached_ects("SHT30"), 2.5);
  EXPECT_EQ(cached_ects("NUL40"), 3.0);
  // Still the 2 stored at the start, although the lookup answered 6: the hub's value belongs to
  // one student and must not replace the shared one.
  EXPECT_EQ(cached_ects("HUB10"), 2.0);
  EXPECT_EQ(cached_ects("INF110"), std::nullopt);

  // Two units needed the catalogue, but the portal is opened once for both.
  EXPECT_EQ(fake.requests_to(FakeRecords::kHost, FakeRecords::kPortalPath).size(), 1u);
  const auto sent = searches();
  // One search for SHT30, which stops at its first hit, and six for NUL40.
  ASSERT_EQ(sent.size(), 7u);
  for (const auto& r : sent) {
    const std::string code = velk::fakes::query_param(r, "strRecherche");
    EXPECT_TRUE(code == "SHT30" || code == "NUL40") << r.target;
    EXPECT_EQ(r.header("Cookie"), velk::fakes::kStudentCookie);
  }
  // The two lookups interleave, so the search is looked for anywhere in the list instead of at a
  // fixed position.
  EXPECT_NE(std::find_if(sent.begin(), sent.end(),
                         [](const Recorded& r) {
                           return r.target ==
                                  "/OpDotNet/Eplug/FPC/Offre/PaveCatalogue/resultSearch.aspx?strRecherche=SHT30"
                                  "&intIdCatalogue=70";
                         }),
            sent.end());
  const auto sheet = fake.requests_to(FakeRecords::kHost, FakeRecords::kSheetPath);
  ASSERT_EQ(sheet.size(), 1u);
  EXPECT_EQ(sheet[0].header("Cookie"), "");
  // Both units were looked up at the same time.
  EXPECT_EQ(fake.max_in_flight(), 2u);
  EXPECT_TRUE(logged("INFO FPC: found element ID 900 for SHT30 in catalog 70"));
  EXPECT_TRUE(logged("INFO ECTS for SHT30: 2.5 (source: fiche)"));
  EXPECT_TRUE(logged("WARN FPC: no element ID found for NUL40 in any catalog"));
  EXPECT_TRUE(logged("INFO ECTS for NUL40: 3 (source: default)"));
}

// A repeated code gives one entry, and an empty list gives an empty map without even opening the
// portal.
TEST_F(GradesTest, NoCatalogueRequestWhenNothingIsMissing) {
  keep_ects("CAC20", 4);
  EXPECT_EQ(resolve({}), grades::EctsMap{});
  EXPECT_EQ(resolve({"CAC20", "INF110", "CAC20"}), (grades::EctsMap{{"CAC20", 4}, {"INF110", 6}}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GradesTest, ServicesGiveTheCacheClientAndIntranetOfTheLookups) {
  velk::context::config::Config config;
  config.addresses.pass_base = vazu.pass_base();
  auto state = velk::context::AppState::new_local(config, io, [](std::string_view) { return std::optional<std::string>(); });
  // Has to come before the lookup, so that the state's client talks to the fake server.
  state.use_transport(fake.client_options());
  vazu.searches[{"STA10", 70}] = Page{search_page("31", "STA10")};
  vazu.sheets["31"] = Page{FakeRecords::sheet_page("Unité", "", "5")};
  const auto map = velk::fakes::run(
      io, grades::resolve_ects_map(grades::GradesServices::of(state), velk::fakes::student_cookies(), "12345",
                                   {"STA10", "INF110"}));
  EXPECT_EQ(map, (grades::EctsMap{{"INF110", 6}, {"STA10", 5}}));
  // The state has its own cache, apart from the fixture's, so cached_ects would look in the wrong
  // place.
  EXPECT_EQ(velk::fakes::run(io, state.cache.get<double>("ects:STA10")), 5.0);
  EXPECT_EQ(searches().size(), 1u);
}

TEST_F(GradesTest, DefaultIsKeptOnlyWhenTheCatalogueReallyAnswered) {
  struct Case {
    const char* name;
    std::function<void(FakeRecords&)> arrange;
    bool kept;
    std::size_t searches;
  };
  // The catalogues are searched in the order 70, 281, 159, 275, 249, 105. A lost session ends the
  // search at once. An unreachable catalogue does not, but it leaves open whether the unit exists
  // there, so the default is not stored. A match in 281 ends the search after two, even when the
  // page writes the code in lower case. A sheet that arrives without credits is a real answer, and
  // the default is then kept.
  const Case cases[] = {
      {"lost session at the first catalogue", [](FakeRecords& v) { v.searches[{"XYZ10", 70}] = Page::lost(); }, false,
       1},
      {"one catalogue unreachable", [](FakeRecords& v) { v.searches[{"XYZ10", 159}] = Page::broken(); }, false, 6},
      {"sheet unreachable",
       [](FakeRecords& v) {
         v.searches[{"XYZ10", 281}] = Page{search_page("77", "xyz10")};
         v.sheets["77"] = Page::broken();
       },
       false, 2},
      {"sheet without credits",
       [](FakeRecords& v) {
         v.searches[{"XYZ10", 281}] = Page{search_page("77", "XYZ10")};
         v.sheets["77"] = Page{FakeRecords::sheet_page("Unité")};
       },
       true, 2},
      {"unknown everywhere", [](FakeRecords&) {}, true, 6},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    vazu.searches.clear();
    vazu.sheets.clear();
    // Some cases store the default, and the next one would then be answered from the cache without
    // a search.
    velk::fakes::run(io, cache.del("ects:XYZ10"));
    c.arrange(vazu);
    const double value = velk::fakes::run(
        io, grades::fetch_ects_for_ue(client, velk::fakes::student_cookies(), cache, vazu.pass_base(), "XYZ10"));
    EXPECT_EQ(value, 3.0) << c.name;
    EXPECT_EQ(cached_ects("XYZ10").has_value(), c.kept) << c.name;
    // An unreachable page is requested several times in a row with the same target. Counting only
    // changes of target turns 70, 281, 159, 159, 275, 249, 105 into 6 searches.
    std::size_t distinct = 0;
    std::string last;
    for (const auto& r : searches()) {
      if (r.target != last) ++distinct;
      last = r.target;
    }
    EXPECT_EQ(distinct, c.searches) << c.name;
  }
  EXPECT_TRUE(logged("WARN ECTS for XYZ10: search hit a lost session, not caching the default"));
}

TEST(GradesElementSearch, FirstCallWhoseStretchNamesTheCode) {
  // Longer than the 500 bytes examined after a call, so text behind it is out of that call's
  // reach.
  const std::string far(520, ' ');
  struct Case {
    std::string page;
    std::string code;
    std::optional<std::string> expected;
  };
  // In the first page the stretch after call 1 holds OTHER10 and then only spaces, so call 2 is
  // taken. The code matches in any case, but the function name has to be spelled exactly, and an
  // id without its closing quote gives nothing.
  const Case cases[] = {
      {"AfficheElement('1') OTHER10 " + far + "AfficheElement('2') inf110", "INF110", "2"},
      {"AfficheElement('1') Inf110", "inf110", "1"},
      {"AfficheElement('1') INF110", "INF110", "1"},
      // The code lies beyond the first call's 500 bytes but within the second's.
      {"AfficheElement('1')" + far + "AfficheElement('2') x INF110", "INF110", "2"},
      {"AfficheElement('unclosed INF110", "INF110", std::nullopt},
      {"afficheelement('1') INF110", "INF110", std::nullopt},
      {"nothing here INF110", "INF110", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grades::extract_element_id_from_search(c.page, c.code), c.expected) << c.page;
}

TEST(GradesSheetCredits, LabelledValueThenKeywordScan) {
  // Wide enough to keep a number after it out of reach of the keyword before it.
  const std::string dashes(70, '-');
  auto labelled = [](const std::string& v) {
    return "<div>Crédits (ECTS)</div><div class=\"valeur_champ\"> " + v + " </div>";
  };
  struct Case {
    std::string page;
    std::optional<double> expected;
  };
  // The labelled field accepts 0 and 30 and refuses 45. The scan is stricter at the bottom: it
  // refuses 0. It finds a number on either side of a keyword, as in "5 ECTS", reads a decimal
  // comma and ignores case, accented letters included. In the 45 case followed by dashes, both the
  // label and the nearby keywords give 45, so the 4 beside the later ECTS is taken.
  const Case cases[] = {
      {labelled("2,5"), 2.5},
      {labelled("0"), 0.0},
      {labelled("30"), 30.0},
      // Refused labelled values fall back to the scan, which finds the 45 too.
      {labelled("45"), std::nullopt},
      {labelled("45") + dashes + " puis 4 ECTS", 4.0},
      {"Cette unité vaut 5 ECTS au total", 5.0},
      {"<p>0 ECTS</p>", std::nullopt},
      // A year near the first keyword is passed over for the next occurrence...
      {"Crédit créé en 2019" + dashes + " crédit : 6", 6.0},
      // ...and then for the next keyword.
      {"ECTS 2023" + dashes + " ; Crédit 3,5", 3.5},
      {"CRÉDITS 4", 4.0},
      {"pas de nombre", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grades::parse_ects_from_fiche(c.page), c.expected) << c.page;
}

}  // namespace
