/*
 * Checks how the school directory is read from the intranet's HTML pages, cached, and searched for
 * photos. The first tests feed short HTML strings to the page readers; the others send real client
 * requests to one fake server that plays both the intranet and the shared cache. A test sets up
 * people, page size and faults on the fake directory, runs one call to its end, then compares the
 * result with the requests, cache writes and log lines the fakes recorded. A scan always starts
 * from a page 1 that was fetched first, because its hidden fields are what the next pager request
 * must send back.
 */
#include "src/modules/annuaire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/shared_cache.hpp"
#include "tests/support/legacy_text.hpp"

namespace {

using namespace std::chrono_literals;
namespace annuaire = velk::modules::annuaire;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using annuaire::AnnuaireEntry;
using Fault = velk::fakes::FakeDirectory::Fault;
using velk::fakes::FakeDirectory;
using velk::fakes::Pairs;
using velk::fakes::run;

// The order of the members matters, since they are built from top to bottom: the fakes need the
// server, the cache needs the shared cache's address and the clock, and the client needs the
// server's options.
struct DirectoryClient : ::testing::Test {
  boost::asio::io_context io;
  velk::fakes::FakeServer fake;
  FakeDirectory directory{fake};
  velk::fakes::SharedCacheFake shared{fake};
  velk::support::log::Capture capture;
  // Time for the cache's memory side. A test moves it with advance(), so expiry is checked without
  // waiting.
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::cache::Cache cache = velk::cache::Cache::in_memory_with_remote(
      velk::cache::remote::RemoteCache(io, shared.base_url(), shared.token(),
                                       velk::cache::remote::client_options(fake.client_options())),
      clock);
  velk::http::Client client{io, fake.client_options()};

  // The default cookie is the one the page 1 test expects to find on each intranet request.
  annuaire::Reader reader(std::string cookie = "ASP.NET_SessionId=s1") const {
    return {client, directory.pass_base(), std::move(cookie)};
  }

  annuaire::DirectoryPage1 page1(std::string dir = "134") {
    // A failed fetch is recorded, but the result is still dereferenced below, so a test that
    // expects an error calls fetch_page1 itself.
    auto result = run(io, annuaire::fetch_page1(reader(), std::move(dir), true));
    EXPECT_TRUE(result.ok());
    return std::move(*result);
  }

  // Reads page 1 and hands it to the scan, so the scan's own pager requests begin at page 2.
  // Without progress nothing is published.
  annuaire::ScanOutcome scan(std::optional<annuaire::ScanProgress> progress = std::nullopt) {
    auto start = page1();
    return run(io, annuaire::scan_directory(annuaire::DirectoryScan::from_page1(reader(), "134", std::move(start)),
                                            std::nullopt, std::move(progress)));
  }

  // The ids the publications of `key` carried, one list per write.
  std::vector<std::size_t> published_sizes(const std::string& key) const {
    std::vector<std::size_t> sizes;
    for (const auto& call : shared.calls()) {
      // The shared cache sees other calls too; a PUT on this very key is a publication.
      if (call.method == "PUT" && call.key == key) {
        sizes.push_back(velk_core::json::from_string<std::vector<AnnuaireEntry>>(call.body)->size());
      }
    }
    return sizes;
  }

  std::vector<std::string> lines_with(const std::string& message) const { return lines_with(capture, message); }
  // The fields of every event with this message, as "k=v " runs.
  static std::vector<std::string> lines_with(const velk::support::log::Capture& from, const std::string& message) {
    std::vector<std::string> out;
    for (const auto& e : from.events()) {
      if (e.message != message) continue;
      std::string line;
      // Each field ends with a space, the last one included, which is why the expected lines end
      // with one.
      for (const auto& [k, v] : e.fields) line += k + "=" + v + " ";
      out.push_back(line);
    }
    return out;
  }

  // Keeps the order of the entries, so tests can check the sequence as well as the content.
  static std::vector<std::string> ids(const std::vector<AnnuaireEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id_objet);
    return out;
  }
  // The second argument is a count: id_range(100, 20) runs from "100" to "119".
  static std::vector<std::string> id_range(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(std::to_string(first + i));
    return out;
  }
  // Both ends are included: pages(2, 7) gives 2, 3, 4, 5, 6, 7.
  static std::vector<std::uint64_t> pages(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto p = from; p <= to; ++p) out.push_back(p);
    return out;
  }
};

// --- page readers -----------------------------------------------------------------

TEST(DirectoryPages, TotalPagesIsTheHighestPagerNumberNearTheMarker) {
  // The 2 stands right behind the marker. The 120 blanks push 77 out of the marker's reach, so the
  // larger number must not win.
  const std::string far_number = "<a href=\"__doPostBack('g_dataGridPager','2')\">2</a>" + std::string(120, ' ') + "77";
  // Without a marker there is no count, and a pager that shows nothing but page 1 gives none
  // either. Otherwise the highest usable number wins, 14 over 2 in the third case. In the fourth,
  // 12000 and the long run are skipped, which leaves 3.
  const struct {
    std::string page;
    std::optional<std::uint64_t> pages;
  } cases[] = {
      {"<table><tr><td>no pager</td></tr></table>", std::nullopt},
      {"<a href=\"__doPostBack('objets$Objets$_dataGridPager','1')\">1</a>", std::nullopt},
      {"<span>1</span><a href=\"__doPostBack('objets$Objets$_dataGridPager','2')\">2</a> "
       "<a href=\"__doPostBack('objets$Objets$_dataGridPager','14')\">14</a>",
       14},
      // Numbers above 9999 and runs too long for a number are not page numbers.
      {"_dataGridPager 12000 3 99999999999999999999999", 3},
      // Only what lies within 114 bytes of a marker counts.
      {far_number, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(annuaire::extract_total_pages(c.page), c.pages) << c.page;
}

TEST(DirectoryPages, HiddenFieldsInOrderWithoutNamelessOnes) {
  // Unquoted attributes are read, and entities in values are decoded, so v&amp;1 becomes v&1. A
  // field without a value is kept with an empty one, because it has to be posted back too; a field
  // without a name cannot be posted and is dropped.
  const auto fields = annuaire::extract_all_hidden_fields(
      "<form><input type=hidden name=__VIEWSTATE value=\"v&amp;1\"><input type=text name=q value=x>"
      "<input type=hidden value=orphan><input type=hidden name=\"\" value=y><input type=hidden name=__EVENTVALIDATION>"
      "</form>");
  EXPECT_THAT(fields, ElementsAre(std::pair<std::string, std::string>{"__VIEWSTATE", "v&1"},
                                  std::pair<std::string, std::string>{"__EVENTVALIDATION", ""}));
}

TEST(DirectoryPages, PhotoSourcePrefersThePortraitThenThePictureStore) {
  // An id that contains imgUcImage marks the portrait, whatever stands before it, but one with an
  // empty src is passed over. Failing that, an address with /DataOp/ in it is taken, relative or
  // absolute. A page with only a logo gives nothing, not the logo.
  const struct {
    std::string page;
    std::optional<std::string> src;
  } cases[] = {
      {"<img src=a.png><img id=imgUcImage1 src=\"\"><img id=ctl_imgUcImage2 src=p.jpg>", "p.jpg"},
      {"<img src=/logo.png><img src=\"/DataOp/Outils/Annuaire/9.jpg\">", "/DataOp/Outils/Annuaire/9.jpg"},
      {"<img src=\"https://x/DataOp/9.jpg\">", "https://x/DataOp/9.jpg"},
      {"<img src=/logo.png><p>none</p>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(annuaire::extract_photo_src(c.page), c.src) << c.page;
}

TEST(DirectoryPages, StaffEntriesWithoutMailGetADerivedOneOthersStayEmpty) {
  // The same two people are read once as directory 133 and once as 134. Only the directory number
  // decides whether a missing address is made up.
  const std::vector<AnnuaireEntry> entries = {{"5", "Zoé KARVOSE", "", "", ""}, {"6", "Ilsa BRENVOR", "ib@x.example", "", ""}};
  const auto staff = annuaire::attach_photo_and_mail(entries, "133");
  // Made from the name: lower case, accents removed and the space turned into a dot. An address
  // that is already there stays, as the next line shows.
  EXPECT_EQ(staff[0].email, "zoe.karvose@ecole.example");
  EXPECT_EQ(staff[1].email, "ib@x.example");
  EXPECT_EQ(staff[0].photo_url, "/api/annuaire/photo/5");
  // The student's address stays empty, but the photo link is built from the id in both
  // directories.
  const auto students = annuaire::attach_photo_and_mail(entries, "134");
  EXPECT_EQ(students[0].email, "");
  EXPECT_EQ(students[1].photo_url, "/api/annuaire/photo/6");
}

// --- intranet reads -----------------------------------------------------------------

TEST_F(DirectoryClient, PageOneWalksTheFramesetThenPostsTheSearchForm) {
  directory.directories["134"] = FakeDirectory::people(8, 100, true);
  const auto first = page1();

  std::vector<std::string> targets;
  for (const auto& r : fake.requests()) {
    // The shared cache is served by the same fake server, so requests to other hosts are left out.
    if (r.host != FakeDirectory::kHost) continue;
    targets.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.header("Cookie"), "ASP.NET_SessionId=s1") << r.target;
  }
  // The order is part of the check: first the pages of the frameset, then the form, its post, and
  // last the grid with the results.
  EXPECT_THAT(targets,
              ElementsAre("GET /OpDotNet/eplug/Annuaire/Accueil.aspx?IdApplication=142&TypeAcces=Utilisateur&IdLien=242&groupe=31",
                          "GET /OpDotNet/eplug/Annuaire/AnnTop.aspx",
                          "GET /OpDotNet/Eplug/Annuaire/Navigation/OngletsNavigation.aspx",
                          "GET /OpDotNet/Eplug/Annuaire/Navigation/NavigationBase.aspx",
                          "GET /OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx",
                          "POST /OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx",
                          "GET /OpDotNet/Eplug/Annuaire/Navigation/Contenu.aspx"));
  // The page's own choice of directory is replaced, not sent twice.
  EXPECT_THAT(directory.search_posts(),
              ElementsAre(Pairs{{"__VIEWSTATE", "search-vs"}, {"__EVENTVALIDATION", ""}, {"ddlAnnuaires", "134|30"},
                                {"txtRecherche", ""}, {"btnRecherche", "Chercher"}}));

  // Eight people at three a page: page 1 holds 100 to 102, and the pager announces 3 pages.
  EXPECT_THAT(ids(first.entries), ElementsAre("100", "101", "102"));
  EXPECT_EQ(first.entries[0], (AnnuaireEntry{"100", "Prenom100 NOM100", "p100@etu.example", "", "/api/annuaire/photo/100"}));
  EXPECT_EQ(first.shape, (velk_core::annuaire::DirectoryShape{3, true}));
  EXPECT_EQ(first.post_url, "https://vazu.test/OpDotNet/Eplug/Annuaire/Navigation/Contenu.aspx");
  // These fields are what the request for page 2 has to send back, so they are kept in page order
  // and with their empty values.
  EXPECT_THAT(first.hidden_fields, ElementsAre(std::pair<std::string, std::string>{"__EVENTTARGET", ""},
                                               std::pair<std::string, std::string>{"__EVENTARGUMENT", ""},
                                               std::pair<std::string, std::string>{"__VIEWSTATE", "grid-1"}));
  EXPECT_EQ(lines_with("Annuaire dir=134 page 1: 3 entries, 3 total pages").size(), 1u);
}

TEST_F(DirectoryClient, ALostSessionOnTheGridIsReportedAsSuch) {
  directory.directories["134"] = FakeDirectory::people(8, 100, true);
  // Both ways into the grid must return an error here. An empty list would look like a directory
  // without people or a search without hits.
  directory.lose_session();
  const auto first = run(io, annuaire::fetch_page1(reader(), "134", false));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is_session_lost());
  const auto found = run(io, annuaire::search_directory(reader(), "134", "nom"));
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().is_session_lost());
}

TEST_F(DirectoryClient, ScanReadsEveryPageAndPublishesEveryFifthPageAndAtTheEnd) {
  directory.directories["134"] = FakeDirectory::people(20, 100, true);
  directory.page_size = 3;  // 7 pages
  // Set for 10 only. It can still exist after the clock has moved 800 s below only if the scan
  // renewed it while reading.
  run(io, cache.set_local("lock:mine", "1", 10));
  const auto outcome = scan(annuaire::ScanProgress{cache, "annuaire:134:p1", {"lock:mine"}, 900});

  EXPECT_THAT(ids(outcome.entries), ElementsAreArray(id_range(100, 20)));
  EXPECT_EQ(outcome.pages_missed, 0u);
  // Page 1 came with the start of the scan, so each of the other pages is asked for exactly once.
  EXPECT_THAT(directory.pager_posts(), ElementsAreArray(pages(2, 7)));
  // Page 5 holds 15 entries read; the last publication holds all of them.
  EXPECT_THAT(published_sizes("annuaire:134:p1"), ElementsAre(15, 20));
  clock->advance(800s);
  EXPECT_TRUE(run(io, cache.exists("lock:mine")));
  EXPECT_THAT(lines_with("directory scan finished"), ElementsAre("dir=134 entries=20 pages=7 pages_missed=0 "));
}

TEST_F(DirectoryClient, ASinglePageDirectoryScansNothingFurther) {
  directory.directories["134"] = FakeDirectory::people(3, 100, true);
  const auto outcome = scan();
  EXPECT_EQ(outcome.entries.size(), 3u);
  // Three people fill one page, so there is no pager to follow.
  EXPECT_TRUE(directory.pager_posts().empty());
}

TEST_F(DirectoryClient, ARejectedPageIsReReadAfterReanchoring) {
  const struct {
    Fault fault;
    const char* verdict;
  } cases[] = {{Fault::WrongPage, "WrongPage"}, {Fault::Foreign, "Foreign"}, {Fault::Empty, "Empty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    // The counts below are for one case alone, so what the case before it sent is dropped, and a
    // new capture collects its log lines.
    fake.clear_requests();
    velk::support::log::Capture seen;
    directory.directories["134"] = FakeDirectory::people(12, 100, true);
    directory.directories["133"] = FakeDirectory::people(12, 500, false);
    // Each fault is used up by one request for that page: the first try of page 3 goes wrong, the
    // second is answered properly.
    directory.faults[3] = {c.fault};
    const auto outcome = scan();
    // The re-anchored grid has a new view state, which pages 3 and 4 must carry.
    EXPECT_THAT(ids(outcome.entries), ElementsAreArray(id_range(100, 12)));
    EXPECT_EQ(outcome.pages_missed, 0u);
    // Page 3 is asked for twice and page 2 only once, so a new anchor does not restart the scan.
    // The second search post is that new anchor.
    EXPECT_THAT(directory.pager_posts(), ElementsAre(2, 3, 3, 4));
    EXPECT_EQ(directory.search_posts().size(), 2u);
    EXPECT_THAT(lines_with(seen, "page rejected"),
                ElementsAre("dir=134 page_num=3 attempt=0 verdict=" + std::string(c.verdict) + " "));
  }
}

TEST_F(DirectoryClient, MissedPagesAreRetriedInUpToThreePasses) {
  directory.directories["134"] = FakeDirectory::people(12, 100, true);  // 4 pages
  // Page 2 fails its first three attempts and succeeds in the first retry
  // pass; page 3 never succeeds.
  directory.faults[2] = {Fault::Empty, Fault::Empty, Fault::Empty};
  // Twelve faults cover every try: three in the main pass and three in each of the three retry
  // passes.
  directory.faults[3] = std::deque<Fault>(12, Fault::Empty);
  const auto outcome = scan();
  // Page 2 is read after page 4, and its people are added at the end instead of being sorted back
  // in. Page 3 counts as one missed page, however often it was tried.
  EXPECT_THAT(ids(outcome.entries), ElementsAre("100", "101", "102", "109", "110", "111", "103", "104", "105"));
  EXPECT_EQ(outcome.pages_missed, 1u);
  // Main pass: 2 and 3 three times each, then 4. First retry pass: 2 succeeds at once, 3 fails
  // three times. The two passes after it ask for page 3 only.
  EXPECT_THAT(directory.pager_posts(), ElementsAre(2, 2, 2, 3, 3, 3, 4, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3));
}

TEST_F(DirectoryClient, ALostSessionStopsTheScanWithTheRestCountedMissed) {
  directory.directories["134"] = FakeDirectory::people(36, 100, true);  // 12 pages
  directory.lose_session_at_page = 7;
  const auto outcome = scan();
  // Pages 7 to 12 are missing, which makes 6; pages 1 to 6 gave 3 entries each, which makes 18.
  EXPECT_EQ(outcome.pages_missed, 6u);
  EXPECT_EQ(outcome.entries.size(), 18u);
  // Nothing follows page 7: without a session, neither another try nor a retry pass could succeed.
  EXPECT_THAT(directory.pager_posts(), ElementsAreArray(pages(2, 7)));
  EXPECT_THAT(lines_with("directory scan stopped: the VAZU session is gone"), ElementsAre("dir=134 page_num=7 "));
}

TEST_F(DirectoryClient, ASessionLostInARetryPassCountsThePagesItDidNotReach) {
  directory.directories["134"] = FakeDirectory::people(12, 100, true);  // 4 pages
  // Both pages fail the main pass. The fourth request for page 2, the first of the retry pass,
  // meets the lost session.
  directory.faults[2] = {Fault::Empty, Fault::Empty, Fault::Empty, Fault::Lost};
  directory.faults[3] = {Fault::Empty, Fault::Empty, Fault::Empty};
  const auto outcome = scan();
  // Page 3 was not tried again, yet it counts as missed along with page 2.
  EXPECT_EQ(outcome.pages_missed, 2u);
  EXPECT_THAT(directory.pager_posts(), ElementsAre(2, 2, 2, 3, 3, 3, 4, 2));
}

TEST_F(DirectoryClient, ASearchWithoutResultsPrimesTheFramesetAndAsksOnce) {
  directory.directories["134"] = FakeDirectory::people(8, 100, true);
  directory.search_needs_priming = true;
  // Counts loads of the frameset's first page, which is how the client primes a session.
  const auto primed_home = [&] {
    return fake.requests_to(FakeDirectory::kHost, "/OpDotNet/eplug/Annuaire/Accueil.aspx").size();
  };

  // The unprimed session finds nothing, so the client loads the frameset and repeats the search:
  // one load, two posts.
  auto found = run(io, annuaire::search_directory(reader(), "134", "prenom105"));
  ASSERT_TRUE(found.ok());
  EXPECT_THAT(ids(*found), ElementsAre("105"));
  EXPECT_EQ((*found)[0].photo_url, "/api/annuaire/photo/105");
  EXPECT_EQ(primed_home(), 1u);
  EXPECT_EQ(directory.search_posts().size(), 2u);

  // This session is primed now: its next search finds at once.
  found = run(io, annuaire::search_directory(reader(), "134", "prenom106"));
  EXPECT_THAT(ids(*found), ElementsAre("106"));
  EXPECT_EQ(primed_home(), 1u);

  // An empty answer looks the same whether the session is unprimed or nobody matches, so the
  // client primes again and repeats. A second empty answer is taken as the result, not as an
  // error.
  found = run(io, annuaire::search_directory(reader(), "134", "nobody"));
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(primed_home(), 2u);
}

TEST_F(DirectoryClient, FetchAllReadsTheWholeDirectoryOrFailsWithPageOne) {
  directory.directories["133"] = FakeDirectory::people(7, 500, false);
  const auto all = run(io, annuaire::fetch_all_annuaire(reader(), "133"));
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(ids(all->entries), ElementsAreArray(id_range(500, 7)));
  // Directory 133 is the staff, so the missing address is derived from the name.
  EXPECT_EQ(all->entries[0].email, "prenom500.nom500@ecole.example");
  EXPECT_EQ(all->pages_missed, 0u);

  directory.lose_session();
  // Without page 1 there is nothing to scan, so its error is passed on instead of an empty list
  // with missed pages.
  const auto lost = run(io, annuaire::fetch_all_annuaire(reader(), "133"));
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().is_session_lost());
}

// Names in the charset the directory declares become the same UTF-8 text
// in the entries and in what the scan publishes, read back from the cache
// and from the shared cache alone.
TEST_F(DirectoryClient, NamesInADeclaredLegacyCharsetAreReadAndCachedAsTheSameText) {
  // content_type is what the server declares, and charset is how the bytes are really encoded. The
  // third case declares its charset only inside the page, and the last declares none.
  const struct {
    const char* content_type;
    const velk::testing::LegacyCharset& charset;
    std::vector<std::pair<std::string, std::string>> names;  // family, given
    const char* head = "";
  } cases[] = {
      {"text/html; charset=windows-1252",
       velk::testing::kWindows1252,
       {{"L’HÉRITIER", "Zoé"}, {"CŒUR", "Anaïs"}, {"COTISATION 5 €", "Bureau"}}},
      {"text/html; charset=ISO-8859-15",
       velk::testing::kIso885915,
       {{"LÉGER", "Zoé"}, {"CŒUR", "Anaïs"}, {"COTISATION 5 €", "Bureau"}}},
      // Undeclared in the header: the page's own <meta>, else windows-1252
      // for bytes that are not UTF-8, as a browser reads them.
      {"text/html",
       velk::testing::kIso885915,
       {{"LÉGER", "Zoé"}, {"CŒUR", "Anaïs"}, {"COTISATION 5 €", "Bureau"}},
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\">"},
      {"text/html", velk::testing::kWindows1252, {{"L’HÉRITIER", "Zoé"}, {"CŒUR", "Anaïs"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    directory.content_type = c.content_type;
    directory.head = c.head;
    // Three names make a second page with one entry; the two names of the last case fit on one
    // page.
    directory.page_size = 2;  // the second page comes from a pager postback
    std::vector<FakeDirectory::Person> people;
    std::vector<std::string> names;
    // The fake directory gets the raw bytes of each name, while the expected text stays UTF-8 with
    // the given name first.
    for (const auto& [family, given] : c.names) {
      people.push_back({std::to_string(100 + people.size()), velk::testing::encoded_in(c.charset, family),
                        velk::testing::encoded_in(c.charset, given), ""});
      names.push_back(given + " " + family);
    }
    directory.directories["134"] = people;

    const auto outcome = scan(annuaire::ScanProgress{cache, "annuaire:134:p1", {}, 900});
    std::vector<std::string> read;
    for (const auto& e : outcome.entries) read.push_back(e.name);
    EXPECT_THAT(read, ElementsAreArray(names));

    const auto cached = run(io, cache.get<std::vector<AnnuaireEntry>>("annuaire:134:p1"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, outcome.entries);
    // A second cache whose memory starts empty, so what it returns can only have come from the
    // shared cache.
    auto shared_only = velk::cache::Cache::in_memory_with_remote(
        velk::cache::remote::RemoteCache(io, shared.base_url(), shared.token(),
                                         velk::cache::remote::client_options(fake.client_options())),
        std::make_shared<velk::cache::mem::ManualClock>());
    const auto published = run(io, shared_only.get<std::vector<AnnuaireEntry>>("annuaire:134:p1"));
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, outcome.entries);
  }
}

TEST_F(DirectoryClient, PhotoAddressFromThePersonPage) {
  directory.photo_src = {{"1", "photo1.jpg"},
                         {"2", "/DataOp/Outils/Annuaire/2.jpg"},
                         {"3", "https://photos.example/3.jpg"},
                         {"4", "/DataOp/Outils/Annuaire/photo_defaut.gif"}};
  // A bare file name is resolved against the person page's folder, a path with a leading slash
  // against the host, and a full address is kept. Person 4 has only the default picture and person
  // 5 has none; both count as no photo.
  const struct {
    const char* id;
    std::optional<std::string> address;
  } cases[] = {
      {"1", "https://vazu.test/OpDotNet/eplug/Annuaire/Navigation/Dossier/photo1.jpg"},
      {"2", "https://vazu.test/DataOp/Outils/Annuaire/2.jpg"},
      {"3", "https://photos.example/3.jpg"},
      {"4", std::nullopt},
      {"5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = run(io, annuaire::fetch_photo_url(reader(), c.id));
    if (c.address) {
      ASSERT_TRUE(address.ok()) << c.id;
      EXPECT_EQ(*address, *c.address);
    } else {
      ASSERT_FALSE(address.ok()) << c.id;
      EXPECT_EQ(address.error().display(), "Service error: Photo not found");
    }
  }
  // The first recorded request belongs to id 1, the first case.
  const auto person = fake.requests_to(FakeDirectory::kHost, FakeDirectory::kPersonPath);
  ASSERT_FALSE(person.empty());
  EXPECT_EQ(person[0].target,
            "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx?IdObjet=1&IdTypeObjet=25&IdApplication=142&"
            "TypeAcces=Utilisateur&IdAnn=134");
}

// The two photo routes share one memo and differ only in what a failed
// lookup leaves behind: the pages remember any failure but a lost session as
// "no photo", the phones only the intranet's own word.
TEST_F(DirectoryClient, PhotoMemoRemembersWhatItsRuleSays) {
  directory.photo_src = {{"1", "photo1.jpg"}};
  const std::string address = "https://vazu.test/OpDotNet/eplug/Annuaire/Navigation/Dossier/photo1.jpg";
  auto options = fake.client_options();
  // The connection itself fails, so this reader gives a failure that is neither a lost session nor
  // the intranet saying there is no photo.
  options.connect_to = {{"vazu.test", "127.0.0.1:1"}};  // nothing listens there
  const annuaire::Reader unreachable{velk::http::Client(io, options), directory.pass_base(), "ASP.NET_SessionId=s1"};
  // An empty string means "no photo" is remembered, and nullopt means nothing is remembered. The
  // memo must keep the two apart, or a failed lookup would hide a photo.
  auto stored = [&](const std::string& id) { return run(io, cache.get<std::string>(annuaire::photo_key(id))); };
  auto person_reads = [&] { return fake.requests_to(FakeDirectory::kHost, FakeDirectory::kPersonPath).size(); };

  for (const auto rule : {annuaire::NoPhotoRule::AnyFailure, annuaire::NoPhotoRule::IntranetSaysNone}) {
    const bool pages = rule == annuaire::NoPhotoRule::AnyFailure;
    SCOPED_TRACE(pages ? "pages" : "phones");
    // Clears what the round before remembered, so the second rule has to ask the intranet itself.
    for (const char* id : {"1", "2"}) run(io, cache.del(annuaire::photo_key(id)));

    auto found = run(io, annuaire::photo_address(cache, reader(), "1", rule));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, address);
    EXPECT_EQ(stored("1"), address);

    auto none = run(io, annuaire::photo_address(cache, reader(), "2", rule));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, std::nullopt);
    // The intranet answered and had no photo, so both rules remember that.
    EXPECT_EQ(stored("2"), "");
    const std::size_t read = person_reads();
    EXPECT_EQ(*run(io, annuaire::photo_address(cache, reader(), "2", rule)), std::nullopt);
    EXPECT_EQ(*run(io, annuaire::photo_address(cache, reader(), "1", rule)), address);
    // Both repeated lookups, with a photo and without, were answered from the memo, with no new
    // read of the person page.
    EXPECT_EQ(person_reads(), read);

    // One id per rule: what the first rule remembered would answer the second.
    const std::string unread = pages ? "3" : "13";
    auto failed = run(io, annuaire::photo_address(cache, unreachable, unread, rule));
    // For the pages the failure becomes a successful "no photo" and is stored. For the phones it
    // stays an error and nothing is stored, so the next lookup asks again.
    EXPECT_EQ(failed.ok(), pages);
    EXPECT_EQ(stored(unread), pages ? std::optional<std::string>("") : std::nullopt);
  }

  directory.lose_session();
  for (const auto rule : {annuaire::NoPhotoRule::AnyFailure, annuaire::NoPhotoRule::IntranetSaysNone}) {
    auto lost = run(io, annuaire::photo_address(cache, reader(), "4", rule));
    ASSERT_FALSE(lost.ok());
    EXPECT_TRUE(lost.error().is_session_lost());
    // Nothing is remembered under either rule, which is also why both rounds can use id 4.
    EXPECT_EQ(stored("4"), std::nullopt);
  }
}

}  // namespace
