/*
 * Builds a student's profile from a fake intranet and checks what is read, which pages are asked
 * for and in what order. A build may first open a row of pages that prime the session; it then
 * reads the record's entry page, takes the record id from it and asks for three tabs with that id.
 * The entry page and the first two tabs are required, while the export tab may fail. The fixture
 * loads readable pages, and a test replaces the one it wants to break before it builds.
 */
#include "src/modules/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/regex.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/fakes/intranet_records.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace profile = velk::modules::profile;
using velk::fakes::FakeRecords;
using velk::fakes::FakeServer;
using velk::fakes::Page;

// The builds get this in place of the current time, so the times in the profile can be compared
// exactly.
constexpr const char* kBuiltAt = "2024-03-15T08:00:00Z";
// The record id expected in the tab addresses when a test leaves the fake's entry page as it is.
constexpr const char* kGobjet = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Read in binary so that the bytes, and with them the page size checked in the log, stay as they
// are on disk. A file that cannot be opened gives an empty string, so the fault shows only in the
// checks that follow.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}


struct ProfileTest : ::testing::Test {
  asio::io_context io;
  FakeServer fake;
  FakeRecords vazu{fake};
  velk::support::log::Capture capture;
  // Declared before the priority, which takes it in its initializer; members are initialized in
  // the order they are declared.
  std::shared_ptr<velk::context::pass_priority::ManualLaneClock> lane_clock =
      std::make_shared<velk::context::pass_priority::ManualLaneClock>();
  velk::context::pass_priority::PassPriority priority{lane_clock};

  ProfileTest() {
    vazu.parcours = Page{fixture("profile/parcours.html")};
    vazu.dossier = Page{fixture("profile/dossier.html")};
    vazu.export_ics = Page{fixture("ical/export_page.html")};
  }

  std::optional<profile::StudentProfile> build(bool prime = true) {
    // Each build gets a new client and new cookies, so two builds in one test share only the fake
    // pages, the log and the priority.
    profile::Reader reader{velk::http::Client(io, fake.client_options()), velk::fakes::student_cookies(), vazu.pass_base()};
    return velk::fakes::run(io, profile::fetch_profile(std::move(reader), "12345", "lea.dupont", "brenvor.example",
                                                       priority.background_for("12345"), prime,
                                                       [] { return std::string(kBuiltAt); }));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.target);
    return out;
  }
};

TEST_F(ProfileTest, ProfileIsBuiltFromTheThreeRecordTabs) {
  const auto built = build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->built_at, kBuiltAt);
  ASSERT_TRUE(built->campus.reading.has_value());
  EXPECT_EQ(built->campus.reading->value, "Brest Iroise");
  EXPECT_EQ(built->campus.reading->read_at, kBuiltAt);
  EXPECT_FALSE(built->inscriptions.empty());
  EXPECT_EQ(built->ics_address, "https://ent.brenvor.example/passcal/getics?login=Lea.Dupont%40brenvor.example&check=a1B2c3");

  // The three tabs share this query up to the tab number, which each expected address then adds:
  // 63, 96 or 153.
  const std::string tab_query =
      std::string("?GObjet=") + kGobjet + "&IdObjet=12345&IdTypeObjet=26&intIdUtilisateur=12345&IdOnglet=";
  // Comparing the whole list pins the order as well. The first five pages are the priming; the
  // entry page must come before the tabs because their addresses need the id found in it.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/OpDotNet/eplug/Annuaire/Accueil.aspx?IdApplication=142&TypeAcces=Utilisateur&IdLien=242&groupe=31",
                           "/OpDotNet/Eplug/Annuaire/AnnTop.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/OngletsNavigation.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/NavigationBase.aspx",
                           "/OpDotNet/Eplug/Annuaire/Navigation/Recherche.aspx",
                           "/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx?IdObjet=12345&IdTypeObjet=25"
                           "&IdApplication=142&IdAnn=134",
                           std::string(FakeRecords::kParcoursPath) + tab_query + "63&IdAnnDos=134",
                           std::string(FakeRecords::kDossierPath) + tab_query + "96&IdAnnDos=134&Wizard=&1onglet=1",
                           std::string(FakeRecords::kExportIcsPath) + tab_query + "153&IdAnnDos=134&Wizard=",
                       }));
  for (const auto& r : fake.requests()) EXPECT_EQ(r.header("Cookie"), velk::fakes::kStudentCookie) << r.target;

  const auto events = capture.events();
  const auto logged = std::find_if(events.begin(), events.end(),
                                   [](const auto& e) { return e.message == "profil : onglet d'export iCal lu"; });
  ASSERT_NE(logged, events.end());
  // The size is that of the page's body in bytes, and the second field tells whether a calendar
  // address was found in it.
  EXPECT_EQ(logged->fields, (velk::support::log::Fields{{"page", std::to_string(vazu.export_ics.body.size())}, {"trouvee", "true"}}));

  // Every request waited for the student's turn first.
  auto busy = priority.foreground("12345");
  // While busy lives, the same student has foreground work going on, so this build has to yield
  // before its requests. The capture is renewed to count only this build's lines.
  capture = velk::support::log::Capture();
  ASSERT_TRUE(build().has_value());
  // Five priming pages, the entry page and three tabs make nine. A request sent without waiting
  // for its turn would lower the count.
  EXPECT_EQ(velk::fakes::lines_with(capture, "background work stopped yielding"), 9u);
}

TEST_F(ProfileTest, UnsetPrimeFlagStartsWithTheRecordEntryPage) {
  ASSERT_TRUE(build(false).has_value());
  ASSERT_FALSE(targets().empty());
  EXPECT_TRUE(targets()[0].starts_with("/OpDotNet/eplug/Annuaire/Navigation/Dossier/Dossier.aspx?")) << targets()[0];
  // The entry page and the three tabs, without the five priming pages.
  EXPECT_EQ(targets().size(), 4u);
}

TEST_F(ProfileTest, RecordIdIsTheFirstGObjetInAnyLetterCase) {
  struct Case {
    std::string page;
    std::optional<std::string> expected;
  };
  // A match needs a complete UUID after the equals sign. In the third row the malformed first
  // value is passed over for the next one; in the fourth the first group has seven digits instead
  // of eight, so nothing is found.
  const Case cases[] = {
      {"x?GOBJET=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0&y", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
      {"gobjet=aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee GObjet=11111111-2222-3333-4444-555555555555",
       "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
      {"GObjet=not-a-uuid GObjet=11111111-2222-3333-4444-555555555555", "11111111-2222-3333-4444-555555555555"},
      {"GObjet=1111111-2222-3333-4444-555555555555", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profile::find_gobjet(c.page), c.expected) << c.page;

  // The id is sent on as found, case included.
  vazu.entry = Page{cases[0].page};
  ASSERT_TRUE(build(false).has_value());
  // Without priming the entry page is request 0, so request 1 is the first tab.
  EXPECT_NE(targets()[1].find("?GObjet=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0&"), std::string::npos) << targets()[1];
}

TEST_F(ProfileTest, LostSessionOrMissingPageGivesNoProfile) {
  struct Case {
    const char* name;
    std::function<void(FakeRecords&)> arrange;
    // Tells a lost session, which is logged once, from a page that is unreachable or lacks the id,
    // which adds no such line. The result is no profile in both cases.
    std::size_t lost_lines;
  };
  const Case cases[] = {
      {"entry page says the session is gone", [](FakeRecords& v) { v.entry = Page::lost(); }, 1},
      {"entry page without a record id", [](FakeRecords& v) { v.entry = Page{"<html>rien</html>"}; }, 0},
      {"enrolment tab redirects to the error page",
       [](FakeRecords& v) { v.parcours = Page{.body = "", .redirect_to = "/OpDotNet/OPErreur.aspx?errCode=1"}; }, 1},
      {"student record tab unreachable", [](FakeRecords& v) { v.dossier = Page::broken(); }, 0},
  };
  // The entry page is the fake's own default and not a fixture file, so it is kept here to be put
  // back before each case.
  const Page entry = vazu.entry;
  for (const auto& c : cases) {
    fake.clear_requests();
    capture = velk::support::log::Capture();
    vazu.entry = entry;
    vazu.parcours = Page{fixture("profile/parcours.html")};
    vazu.dossier = Page{fixture("profile/dossier.html")};
    c.arrange(vazu);
    EXPECT_EQ(build(false), std::nullopt) << c.name;
    EXPECT_EQ(velk::fakes::lines_with(capture, "INFO profile: the VAZU session is gone, nothing read"), c.lost_lines) << c.name;
  }
}

// Even a lost session is tolerated at this point: the export tab is read last, when the profile's
// other parts are already there. Only the calendar address stays unset.
TEST_F(ProfileTest, UnreadableExportTabStillGivesTheProfile) {
  for (const Page& exported : {Page::lost(), Page::broken()}) {
    capture = velk::support::log::Capture();
    vazu.export_ics = exported;
    const auto built = build(false);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->ics_address, std::nullopt);
    ASSERT_TRUE(built->campus.reading.has_value());
    const auto events = capture.events();
    const auto logged = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.message == "profil : onglet d'export iCal lu"; });
    ASSERT_NE(logged, events.end());
    // A tab that could not be read is still logged, with size 0, whichever way it failed.
    EXPECT_EQ(logged->fields, (velk::support::log::Fields{{"page", "0"}, {"trouvee", "false"}}));
  }
}

}  // namespace
