/*
 * Runs the fpc module's catalogue and sheet readers against a fake intranet and checks the result,
 * the cache entries, the requests sent and the log lines together. A test either fills the pages
 * of vazu and lets a reader fetch them, or stores cache entries first so that the reader starts
 * from a known state. The catalogue is looked for under fpc:catalog:seed, then fpc:full_catalog,
 * then on the intranet. The sheet index starts from that catalogue and is kept under
 * fpc:fiche_index. Each read has finished when its helper returns, so the recorded requests and
 * the captured log can be examined straight away.
 */
#include "src/modules/fpc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/fakes/intranet_records.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/rendezvous.hpp"
#include "tests/support/records_test.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fpc = velk::modules::fpc;
using velk::fakes::FakeRecords;
using velk::fakes::FakeServer;
using velk::fakes::Page;
using velk::fakes::Recorded;
using fpc::FicheMatchDoc;
using fpc::UeListEntry;


// The io context, client, cache, fake server and log capture are inherited. Only the signed-in
// student and the shorthand calls are added here.
struct FpcTest : velk::testing::RecordsTest {
  velk::session::AuthSession auth = velk::fakes::student_cookies();

  // The lane stays empty except in the background test, which passes one from PassPriority to make
  // the read yield to the student's own pages.
  velk_core::Result<std::vector<UeListEntry>, velk::context::models::ApiError> full_catalog(fpc::Lane lane = std::nullopt) {
    return velk::fakes::run(io, fpc::fetch_full_catalog(auth, client, cache, vazu.pass_base(), std::move(lane)));
  }
  velk_core::Result<std::vector<FicheMatchDoc>, velk::context::models::ApiError> fiche_index(fpc::Lane lane = std::nullopt) {
    return velk::fakes::run(io, fpc::build_fiche_index(auth, client, cache, vazu.pass_base(), std::move(lane)));
  }
  // Gives nullopt for a key that holds nothing, which is how the tests prove that a failed or
  // empty read left no entry. T has to be the type the reader stored.
  template <class T>
  std::optional<T> cached(const std::string& key) {
    return velk::fakes::run(io, cache.get<T>(key));
  }
  void store(const std::string& key, const std::vector<UeListEntry>& value) {
    velk::fakes::run(io, cache.set(key, value, 3600));
  }
  bool logged(const std::string& line) const { return velk::fakes::has_line(capture, line); }

  // The catalogue and domain ids of the result pages read, in order.
  std::vector<std::pair<std::string, std::string>> result_reads() const {
    // Keeps repeats and the order of arrival, so a comparison also proves that catalogues and
    // domains are read one after the other.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : fake.requests_to(FakeRecords::kHost, FakeRecords::kResultsPath)) {
      out.emplace_back(velk::fakes::query_param(r, "intIdCatalogue"), velk::fakes::query_param(r, "intIdDomaine"));
    }
    return out;
  }
};

TEST_F(FpcTest, NonEmptySeedIsServedNormalisedWithoutAnyRequest) {
  // The code is rebuilt from the full code: UE-INF101-2024 loses its prefix and year and gives
  // INF101, whatever "old" said. The EVE- entry is dropped. MATH, stored under the second key,
  // would show up if the seed did not win.
  store("fpc:catalog:seed", {{"old", "UE-INF101-2024", "Algo", "1"}, {"EVE", "EVE-RENTREE", "Rentrée", "2"}});
  store("fpc:full_catalog", {{"MATH", "MATH", "Maths", "3"}});
  auto seeded = full_catalog();
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(*seeded, (std::vector<UeListEntry>{{"INF101", "UE-INF101-2024", "Algo", "1"}}));

  // An empty seed is passed over; the fetched catalogue is served as stored.
  store("fpc:catalog:seed", {});
  // Normalising would change the code zz or drop this EVE- entry, so getting it back untouched
  // shows that the rewriting applies to the seed alone.
  store("fpc:full_catalog", {{"zz", "EVE-X", "kept as stored", "3"}});
  auto stored = full_catalog();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, (std::vector<UeListEntry>{{"zz", "EVE-X", "kept as stored", "3"}}));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(FpcTest, FullCatalogueReadsEveryCatalogueAndKeepsTheFirstOfEachCode) {
  // INF9 is met first in domain 1 and its second title is ignored. INF10 comes from catalogue 70
  // as element 12, so the 2023 edition in catalogue 159, element 20, is dropped: without the year
  // both have the same code.
  vazu.domains[70] = Page{FakeRecords::domains_page(70, {1, 2})};
  vazu.results[{70, 1}] = Page{FakeRecords::results_page({{"10", "UE-INF9-2024 - Neuf"}, {"11", "UE-alpha1 - Minuscule"}})};
  // The same element twice in one catalogue gives one unit.
  vazu.results[{70, 2}] = Page{FakeRecords::results_page({{"10", "UE-INF9-2024 - Neuf encore"}, {"12", "UE-INF10-2024 - Dix"}})};
  // Catalogue 159 lists no domain: its fallback domains are read.
  vazu.domains[159] = Page{"<html><body>aucun domaine</body></html>"};
  vazu.results[{159, 496}] = Page{FakeRecords::results_page({{"20", "UE-INF10-2023 - Dix bis"}, {"21", "UE-ZED5 - Zed"}})};

  auto read = full_catalog();
  ASSERT_TRUE(read.ok()) << read.error().display();
  // Units are sorted by the bytes of their code. INF10 precedes INF9 because '1' is less than '9',
  // and alpha1 comes last because lower-case letters follow upper-case ones.
  const std::vector<UeListEntry> expected = {{"INF10", "UE-INF10-2024", "Dix", "12"},
                                             {"INF9", "UE-INF9-2024", "Neuf", "10"},
                                             {"ZED5", "UE-ZED5", "Zed", "21"},
                                             {"alpha1", "UE-alpha1", "Minuscule", "11"}};
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(cached<std::vector<UeListEntry>>("fpc:full_catalog"), expected);

  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  // The portal page is opened before any catalogue, and 70 is the first catalogue asked for.
  EXPECT_EQ(requests[0].target,
            "/opdotnet/eplug/fpc/Offre/Portail/PaveCatalogue.aspx?IdApplication=141&TypeAcces=ofl&IdLien=244&groupe=31");
  EXPECT_EQ(requests[1].target, "/opdotnet/eplug/fpc/Offre/Portail/catalogues.aspx?intIdCatalogue=70");
  for (const auto& r : requests) EXPECT_EQ(r.header("Cookie"), velk::fakes::kStudentCookie) << r.target;
  // Catalogue 159 adds its four fallback domains, though only 496 holds units.
  EXPECT_EQ(result_reads(), (std::vector<std::pair<std::string, std::string>>{
                                {"70", "1"}, {"70", "2"}, {"159", "495"}, {"159", "496"}, {"159", "499"}, {"159", "500"}}));
  EXPECT_EQ(fake.requests_to(FakeRecords::kHost, FakeRecords::kResultsPath)[0].target,
            "/OpDotNet/Eplug/FPC/Offre/PaveCatalogue/resultSearch.aspx?intIdCatalogue=70&intIdDomaine=1");
  // These catalogues have neither listed nor fallback domains, so they cost one domains page each
  // and end in a warning instead of an error.
  for (const char* id : {"281", "275", "249", "105"}) {
    EXPECT_TRUE(logged("WARN FPC: aucun domaine connu pour le catalogue " + std::string(id))) << id;
  }
}

TEST_F(FpcTest, OnlyTheFirstTwelveDomainsOfACatalogueAreRead) {
  std::vector<std::uint32_t> fifteen;
  for (std::uint32_t d = 1; d <= 15; ++d) fifteen.push_back(d);
  vazu.domains[275] = Page{FakeRecords::domains_page(275, fifteen)};
  // Domain 12 is the last one inside the limit and domain 13 the first one outside, so a limit
  // wrong by one in either direction changes the result.
  vazu.results[{275, 12}] = Page{FakeRecords::results_page({{"5", "UE-NET12 - Réseaux"}})};
  vazu.results[{275, 13}] = Page{FakeRecords::results_page({{"6", "UE-NET13 - Trop loin"}})};

  auto read = full_catalog();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (std::vector<UeListEntry>{{"NET12", "UE-NET12", "Réseaux", "5"}}));
  EXPECT_TRUE(logged("WARN FPC: catalogue 275, 15 domaines, seuls les 12 premiers sont lus"));
  const auto reads = result_reads();
  // Other catalogues read their fallback domains in the same run, hence the count on 275 alone.
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const auto& r) { return r.first == "275"; }), 12);
}

TEST_F(FpcTest, LostSessionStopsTheReadAndKeepsNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeRecords&)> arrange;
  };
  const Case cases[] = {
      {"domains page of the fourth catalogue", [](FakeRecords& v) { v.domains[275] = Page::lost(); }},
      {"a result page", [](FakeRecords& v) {
         v.domains[275] = Page{FakeRecords::domains_page(275, {3})};
         v.results[{275, 3}] = Page::lost();
       }}};
  // The fake keeps its pages and requests between cases, so both are cleared. The cache needs no
  // clearing: a case that passes has stored nothing.
  for (const auto& c : cases) {
    fake.clear_requests();
    vazu.domains.clear();
    vazu.results.clear();
    // One good unit is already in hand when the session is lost at 275. The empty cache therefore
    // shows that a partial catalogue is thrown away, not stored.
    vazu.domains[70] = Page{FakeRecords::domains_page(70, {1})};
    vazu.results[{70, 1}] = Page{FakeRecords::results_page({{"10", "UE-INF9 - Neuf"}})};
    c.arrange(vazu);

    auto read = full_catalog();
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_TRUE(read.error().is_session_lost()) << c.name;
    EXPECT_EQ(cached<std::vector<UeListEntry>>("fpc:full_catalog"), std::nullopt) << c.name;
    EXPECT_TRUE(fake.requests_to(FakeRecords::kHost, FakeRecords::kDomainsPath).back().target.ends_with("=275"))
        << c.name << ": no catalogue after the lost one is read";
  }
}

// A transport failure is treated differently from a lost session: the read goes on to the next
// page and ends well, even with the portal itself down.
TEST_F(FpcTest, CatalogueOfTransportFailuresIsEmptyAndNotKept) {
  vazu.portal = Page::broken();
  for (const auto id : fpc::CATALOGUE_IDS) vazu.domains[id] = Page::broken();
  auto read = full_catalog();
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
  // Storing the empty list would hide the real catalogue from later calls until the entry expired.
  EXPECT_EQ(cached<std::vector<UeListEntry>>("fpc:full_catalog"), std::nullopt);
  // The fallback domains of 70 and 159 are tried, then skipped without a word.
  EXPECT_EQ(result_reads().size(), 10u);
}

TEST_F(FpcTest, FicheIndexReadsTwoPublicSheetsAtATimeInCatalogueOrder) {
  // Each unit has its own role: two normal sheets, one that cannot be fetched, one page without
  // blocks, and one element id that holds reserved address characters.
  store("fpc:full_catalog", {{"INF1", "UE-INF1", "Algorithmique", "101"},
                             {"NET2", "UE-NET2", "Réseaux", "102"},
                             {"GONE", "UE-GONE", "Absente", "103"},
                             {"BARE", "UE-BARE", "Sans blocs", "104"},
                             {"ODD", "UE-ODD", "Identifiant", "10&x=1"}});
  vazu.sheets["101"] = Page{FakeRecords::sheet_page("Algorithmique", "graphes, arbres"), 200, {}, 80ms};
  vazu.sheets["102"] = Page{FakeRecords::sheet_page("Réseaux et systèmes"), 200, {}, 80ms};
  // The first two sheets are answered only once both reads have arrived:
  // however slow the run, neither ends before the other has begun.
  auto meeting = std::make_shared<velk::testing::Rendezvous>(2);
  // Only the first two ids take part, since a later sheet is not sure of a partner to meet. The
  // handler holds its own share of the meeting because vazu keeps the handler after the test body
  // has returned.
  vazu.on_sheet = [meeting](const Recorded& r) {
    const std::string id = velk::fakes::query_param(r, "intIdElement");
    if (id == "101" || id == "102") meeting->arrive_and_wait(10s);
  };
  vazu.sheets["103"] = Page::broken();
  vazu.sheets["104"] = Page{"<html><body>Fiche introuvable</body></html>", 200, {}, 80ms};
  vazu.sheets["10&x=1"] = Page{FakeRecords::sheet_page("Projet tutoré"), 200, {}, 80ms};

  auto index = fiche_index();
  ASSERT_TRUE(index.ok()) << index.error().display();
  // GONE is left out because its sheet failed, while BARE stays with no tokens because its page
  // did arrive. Names come from the catalogue, not the sheet: NET2 is "Réseaux" although its sheet
  // says "Réseaux et systèmes". The order is the catalogue's, not that of the answers.
  const std::vector<FicheMatchDoc> expected = {{"INF1", "Algorithmique", {"algorithmique", "graphes", "arbres"}},
                                               {"NET2", "Réseaux", {"seaux", "syst"}},
                                               {"BARE", "Sans blocs", {}},
                                               {"ODD", "Identifiant", {"tutor"}}};
  EXPECT_EQ(*index, expected);
  EXPECT_EQ(cached<std::vector<FicheMatchDoc>>("fpc:fiche_index"), expected);
  EXPECT_TRUE(logged("INFO Built FPC fiche index: 4 UEs indexed"));
  // The meeting makes sure that two reads overlap, so this mainly checks that a third never joins
  // them.
  EXPECT_EQ(fake.max_in_flight(), 2u);

  const auto sheets = fake.requests_to(FakeRecords::kHost, FakeRecords::kSheetPath);
  ASSERT_FALSE(sheets.empty());
  for (const auto& r : sheets) EXPECT_EQ(r.header("Cookie"), "") << "sheets are read anonymously";
  // The first two sheets are asked for together, so they may arrive in
  // either order; the first of the catalogue is one of them.
  ASSERT_GE(sheets.size(), 2u);
  const std::string first =
      "/OPDotNet/ePlug/FPC/Offre/Utilisateur/eltFicheDyn.aspx?forceIEEdgeMode=true&intIdElement=101"
      "&intIDalias=0&strMode=Fiche";
  EXPECT_TRUE(sheets[0].target == first || sheets[1].target == first) << sheets[0].target << "\n" << sheets[1].target;
  // An element id from the catalogue cannot add parameters to the address.
  const bool encoded = std::any_of(sheets.begin(), sheets.end(), [](const Recorded& r) {
    return r.target.find("intIdElement=10%26x%3D1&intIDalias=0") != std::string::npos;
  });
  EXPECT_TRUE(encoded);

  // With the requests cleared, the second call can only be answered from the stored index.
  fake.clear_requests();
  auto again = fiche_index();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, expected);
  EXPECT_TRUE(fake.requests().empty());
}

// One missing sheet still leaves an index worth keeping, as in the test above. When every sheet
// fails the call still succeeds, but the empty index is not stored, so a later call tries again.
TEST_F(FpcTest, FicheIndexWithNoSheetReadIsNotKept) {
  store("fpc:full_catalog", {{"INF1", "UE-INF1", "Algorithmique", "101"}, {"NET2", "UE-NET2", "Réseaux", "102"}});
  vazu.sheets["101"] = Page::broken();
  vazu.sheets["102"] = Page::broken();
  auto index = fiche_index();
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(index->empty());
  EXPECT_EQ(cached<std::vector<FicheMatchDoc>>("fpc:fiche_index"), std::nullopt);
}

TEST_F(FpcTest, BackgroundReadWaitsForItsTurnBeforeEveryRequest) {
  auto clock = std::make_shared<velk::context::pass_priority::ManualLaneClock>();
  velk::context::pass_priority::PassPriority priority(clock);
  // Must live until the end of the test: once it is released, background reads have nothing to
  // yield to and the counted lines would not appear.
  auto busy = priority.foreground("12345");  // the student keeps a page loading
  vazu.domains[70] = Page{FakeRecords::domains_page(70, {1, 2})};

  auto read = full_catalog(priority.background_for("12345"));
  // The page never finishes loading, yet the read completes: background work yields for a limited
  // time and then goes ahead.
  ASSERT_TRUE(read.ok());
  // Once before the portal, once per domains page, once per result page.
  EXPECT_EQ(velk::fakes::lines_with(capture, "background work stopped yielding"), 1 + fpc::CATALOGUE_IDS.size() + 2 + 4);

  // Each sheet of the index waits too.
  store("fpc:full_catalog", {{"INF1", "UE-INF1", "Algo", "101"}, {"NET2", "UE-NET2", "Réseaux", "102"}});
  capture = velk::support::log::Capture();
  auto index = fiche_index(priority.background_for("12345"));
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(velk::fakes::lines_with(capture, "background work stopped yielding"), 2u);
}

TEST(FpcTokens, SheetWordsAreAsciiLowerCaseLongAndNew) {
  struct Case {
    velk_core::fiche::UeFiche sheet;
    std::vector<std::string> tokens;
  };
  // The arguments follow the order in which the blocks are read, and blocks left out stay empty.
  auto sheet = [](std::string title, std::string keywords = "", std::string contents = "", std::string outcomes = "",
                  std::string challenges = "") {
    velk_core::fiche::UeFiche f;
    f.title = std::move(title);
    f.keywords = std::move(keywords);
    f.contents = std::move(contents);
    f.learning_outcomes = std::move(outcomes);
    f.challenges = std::move(challenges);
    return f;
  };
  // Any byte that is not an ASCII letter or digit ends a word, and words under four characters are
  // dropped. "Réseaux et systèmes" splits into r, seaux, et, syst and mes, which leaves seaux and
  // syst. TCP is too short, while IP2024 keeps its digits. Common words such as projet, cours,
  // groupe and cette are dropped despite their length. Repeats are found after lower-casing,
  // across all blocks, so "Algorithmique" in two blocks gives one token.
  const Case cases[] = {
      {sheet("Réseaux et systèmes"), {"seaux", "syst"}},
      {sheet("PROJET Projet projet", "Algorithmique", "algorithmique"), {"algorithmique"}},
      {sheet("Cours avancés", "groupe promo", "dans cette"), {"avanc"}},
      {sheet("C++ & Java_8", "", "", "TCP/IP2024", "enjeux"), {"java", "ip2024", "enjeux"}},
      {sheet("", "", "", "", ""), {}},
      // The order of the blocks: title, keywords, contents, outcomes, challenges.
      {sheet("titre", "motcle", "contenu", "resultat", "enjeu"), {"titre", "motcle", "contenu", "resultat", "enjeu"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fpc::build_tokens(c.sheet), c.tokens) << c.sheet.title;
}

}  // namespace
