/*
 * Checks which sheet blank_sheet gives for a session, or which refusal with its text for the
 * student. The lookup outcome comes from the cache or from the fake Moodle. An official sheet is
 * passed on, while an unpublished or unreadable one leads to a sheet composed from the cached
 * profile, the account's names and the unit list remembered for the track. Cache, fake server and
 * log belong to the fixture, so a looped case has to reset what the one before it left. The last
 * tests reach the same result through the pairing route, once while an extraction child is held.
 */
#include "src/emargement/blank_sheet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/ue.hpp"
#include "src/emargement/known.hpp"
#include "tests/support/sheet_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace em = velk::emargement;
namespace composed = velk::emargement::composed;
using velk::fakes::FakeMoodle;
using velk::testing::SheetService;
using velk_core::emargement::NotPublished;
using velk_core::emargement::SheetLookup;
using velk_core::emargement::SheetProblem;
using velk_core::emargement::StudentSheet;
using velk_core::emargement::Unreadable;
using velk_core::emargement::composed::GapField;
using velk_core::emargement::composed::GapReason;
using velk_core::emargement::composed::HeaderGap;
using velk_core::emargement::header::SheetUe;

// Both names missing give two gaps, last name first, joined by a comma. The text is expected from
// blank_sheet and from refusal called directly, so a change of wording or order shows in both.
constexpr const char* kNameGaps =
    "En-tête impossible à composer sans l'inventer : le nom (aucune source ne l'a écrit), "
    "le prénom (aucune source ne l'a écrit)";

// The default unit carries the code PRJ1 that the pairing tests post. Passing {} gives an official
// sheet without units.
StudentSheet official(std::vector<SheetUe> ue = {{"Projet", "PRJ1"}}) {
  StudentSheet s;
  s.header.last_name = "DUPONT";
  s.header.first_name = "Léa";
  s.header.taf = "ILSD";
  s.header.campus = "CENTRE";
  s.campus = "CENTRE";
  s.filename = "DUPONT_Léa_feuille_emargement.pdf";
  s.ue = std::move(ue);
  return s;
}

struct BlankSheetTest : ::testing::Test, SheetService {
  // The session is a parameter so that a case can change it first, for instance by clearing its
  // Moodle token.
  em::SheetOrRefusal blank(velk::session::UserSession s = student()) {
    return run(em::blank_sheet(search(), std::move(s)));
  }
};

using Kind = em::SheetRefusal::Kind;
// Empty when a sheet came back, so a test asserts that there is a value before it reads the kind
// and the text.
std::optional<em::SheetRefusal> answer_of(const em::SheetOrRefusal& got) {
  if (const auto* r = std::get_if<em::SheetRefusal>(&got)) return *r;
  return std::nullopt;
}

TEST_F(BlankSheetTest, RefusalsSayWhyWithTheStudentsText) {
  // Valid JSON, but without the fields of a profile: it has to end in the same refusal as no
  // profile at all.
  const std::string unreadable_profile = R"({"built_at":1})";
  struct Case {
    const char* name;
    std::function<void(BlankSheetTest&, velk::session::UserSession&)> arrange;
    Kind kind;
    std::string body;
    // Whether at least one request should reach the fake server. It is false for the two profile
    // cases although their session has a token, which shows that the names are not asked for until
    // a profile has been read.
    bool asks_moodle;
  };
  const std::string not_json_site = "<html>Maintenance</html>";
  const Case cases[] = {
      {"lookup failed", [](BlankSheetTest& t, auto&) { t.moodle.contents_body = R"({"message":"Accès refusé"})"; },
       Kind::LookupFailed, "Moodle injoignable", true},
      {"no Moodle access", [](BlankSheetTest&, auto& s) { s.moodle_token.clear(); }, Kind::LookupFailed,
       std::string(em::kNoMoodleAccess), false},
      {"no profile",
       [](BlankSheetTest& t, auto&) { t.keep_lookup("u1", SheetLookup{NotPublished{"DUPONT", {}}}); }, Kind::NoProfile,
       std::string(em::kProfileNotRead), false},
      {"profile unreadable",
       [unreadable_profile](BlankSheetTest& t, auto&) {
         t.keep_lookup("u1", SheetLookup{NotPublished{"DUPONT", {}}});
         // Written as raw text under the profile's own key, the same one the loop deletes before
         // each case.
         t.run(t.state->cache.set_local("profile:v5:u1", unreadable_profile, 3600));
       },
       Kind::NoProfile, std::string(em::kProfileNotRead), false},
      {"Moodle error object for the names",
       [](BlankSheetTest& t, auto&) {
         // An error object parses as JSON but holds neither name, so both become gaps. The lookup
         // and the profile are put in place first, which leaves the names as the only thing
         // missing.
         t.keep_lookup("u1", SheetLookup{NotPublished{"DUPONT", {}}});
         t.keep_profile("u1", composable_profile());
         t.moodle.site_info_body = R"({"exception":"x","errorcode":"invalidtoken"})";
       },
       Kind::CannotCompose, kNameGaps, true},
      {"names page not JSON",
       [not_json_site](BlankSheetTest& t, auto&) {
         t.keep_lookup("u1", SheetLookup{Unreadable{"a.pdf", "", SheetProblem::Header}});
         t.keep_profile("u1", composable_profile());
         t.moodle.site_info_body = not_json_site;
       },
       Kind::CannotCompose, kNameGaps, true},
      {"cached outcome, no token: no request",
       [](BlankSheetTest& t, auto& s) {
         // Without a token the names cannot be asked for. The cached lookup still counts, so the
         // refusal is about the names and not about Moodle access.
         s.moodle_token.clear();
         t.keep_lookup("u1", SheetLookup{Unreadable{"a.pdf", "", SheetProblem::Download}});
         t.keep_profile("u1", composable_profile());
       },
       Kind::CannotCompose, kNameGaps, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture: a lookup or profile left by the previous case would answer in
    // place of the one under test.
    run(state->cache.del("emarg:header:u1"));
    run(state->cache.del("profile:v5:u1"));
    // Emptied so that the check on requests below counts this case alone.
    fake.clear_requests();
    moodle.contents_body = "[]";
    moodle.site_info_body = R"({"firstname":"Léa","lastname":"DUPONT"})";
    auto s = student();
    // Runs after the defaults above, so a case overrides just what it is about.
    c.arrange(*this, s);
    const auto got = answer_of(blank(s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->text, c.body);
    EXPECT_EQ(!fake.requests().empty(), c.asks_moodle);
  }
  // Two cases fail in the lookup, so the error field may hold either text: the message Moodle gave
  // for the course, or the missing token. The flag makes the test fail when no such event was
  // captured, which the loop alone would let pass.
  bool warned = false;
  for (const auto& e : capture.events()) {
    if (e.message != "emargement: sheet lookup failed") continue;
    warned = true;
    EXPECT_EQ(e.module, "velk::emargement::blank_sheet");
    EXPECT_EQ(e.level, velk::support::log::Level::Warn);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].first, "error");
    EXPECT_TRUE(e.fields[0].second == R"(ServiceError("course 2579: Accès refusé"))" ||
                e.fields[0].second == R"(ServiceError("no Moodle token"))")
        << e.fields[0].second;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(secrets_in_log().empty()) << ::testing::PrintToString(secrets_in_log());
}

TEST_F(BlankSheetTest, OfficialSheetElseComposedFromProfileAndAccount) {
  // An official sheet is passed on as it is, even without units.
  keep_lookup("u1", SheetLookup{official({})});
  // With a profile at hand a sheet could be composed, so getting the official one back without a
  // request shows that an empty unit list is no reason to compose.
  keep_profile("u1", composable_profile());
  EXPECT_EQ(std::get<StudentSheet>(blank()), official({}));
  EXPECT_TRUE(fake.requests().empty());

  // The spaces around both names must be gone from the composed header, and fullname must play no
  // part in it.
  moodle.site_info_body = R"({"firstname":" Léa ","lastname":" DUPONT ","fullname":"ignored"})";
  const struct {
    const char* name;
    // No value means that the key is absent from the cache, an empty vector that an empty list is
    // stored. Both must give a sheet without units and with ue_shared false.
    std::optional<std::vector<SheetUe>> remembered;
    std::vector<SheetUe> ue;
    bool shared;
  } cases[] = {
      {"no list for the track", std::nullopt, {}, false},
      {"an empty list", std::vector<SheetUe>{}, {}, false},
      {"the track's list", std::vector<SheetUe>{{"", "GEN12"}, {"Projet", "PRJ1"}}, {{"", "GEN12"}, {"Projet", "PRJ1"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep_lookup("u1", SheetLookup{NotPublished{"DUPONT", {"Feuilles"}}});
    // The key is made from the campus and the track, the same CENTRE and ILSD that the composed
    // sheet must show. Deleting it first keeps one case's list from serving the next.
    run(state->cache.del(em::ue_key("CENTRE", "ILSD")));
    if (c.remembered) run(state->cache.set(em::ue_key("CENTRE", "ILSD"), *c.remembered, 3600));
    const auto got = blank();
    // The streamed message is evaluated only when the assertion fails, which is when there is a
    // refusal to print.
    ASSERT_TRUE(std::holds_alternative<StudentSheet>(got)) << answer_of(got)->text;
    const auto& sheet = std::get<StudentSheet>(got);
    EXPECT_EQ(sheet.header.last_name, "DUPONT");
    EXPECT_EQ(sheet.header.first_name, "Léa");
    EXPECT_EQ(sheet.header.formation, "FISE A2");
    EXPECT_EQ(sheet.header.taf, "ILSD");
    EXPECT_EQ(sheet.campus, "CENTRE");
    EXPECT_TRUE(sheet.header.contract.empty() && sheet.header.ue.empty());
    EXPECT_EQ(sheet.filename, "");
    EXPECT_TRUE(sheet.composed);
    EXPECT_EQ(sheet.ue, c.ue);
    EXPECT_EQ(sheet.ue_shared, c.shared);
    // GEN12 is remembered with an empty title and is therefore reported by its code; PRJ1 has the
    // title Projet and is not.
    EXPECT_EQ(sheet.unlabelled, c.shared ? std::vector<std::string>{"GEN12"} : std::vector<std::string>{});
  }
  // Composed sheets are never stored: the names are asked each time.
  EXPECT_EQ(calls("core_webservice_get_site_info"), 3u);
  EXPECT_EQ(stored("emarg:header:u1"), velk_core::emargement::to_json(SheetLookup{NotPublished{"DUPONT", {"Feuilles"}}}));
}

TEST(ComposedSheet, NamesAndRefusalText) {
  // The pair holds the first name, then the last. A value that is not a string, such as 12, is
  // dropped without losing the other name, and an answer that is not an object gives two empty
  // names.
  const struct {
    const char* answer;
    std::pair<std::string, std::string> names;
  } cases[] = {
      {R"({"firstname":"Léa","lastname":"  DUPONT "})", {"Léa", "DUPONT"}},
      {R"({"firstname":12,"lastname":"DUPONT"})", {"", "DUPONT"}},
      {R"({"exception":"x","message":"Invalid token"})", {"", ""}},
      {R"(["Léa","DUPONT"])", {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composed::split_name(*velk_core::json::parse(c.answer)), c.names) << c.answer;
  }
  EXPECT_EQ(em::refusal({HeaderGap{GapField::LastName, GapReason::Unwritten},
                             HeaderGap{GapField::FirstName, GapReason::Unwritten}}),
            kNameGaps);
  // The reason is worded for each gap: two sources that disagree read differently from a value
  // that no source wrote.
  EXPECT_EQ(em::refusal({HeaderGap{GapField::Campus, GapReason::Conflict}}),
            "En-tête impossible à composer sans l'inventer : le campus (deux sources ne disent pas la même chose)");
}

// The lookup's ready outcome is what the profile build offers to the profile.
TEST_F(BlankSheetTest, ProfileReadsTheHeaderTheLookupStored) {
  // Before a lookup has run there is no header to offer, and that is an empty result, not an
  // error.
  EXPECT_EQ(run(velk::emargement::known_sheet_header(state->cache, "u1")), std::nullopt);
  publish();
  serve_sheet();
  ASSERT_TRUE(std::holds_alternative<StudentSheet>(blank()));
  const auto header = run(velk::emargement::known_sheet_header(state->cache, "u1"));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->last_name, "DUPONT");
  EXPECT_EQ(header->first_name, "Léa Marie");
  EXPECT_EQ(header->campus, "CENTRE");
}

// The base class is built first, so state exists when the route is bound to it. What a test then
// puts in the cache is what the handler reads.
struct PairingFromBlankSheet : BlankSheetTest {
  velk::web::Handler route =
      velk::app::router::bound_row(velk::app::build_services(*state), "POST", "/api/emargement/ue-pairing");

  static velk::web::Request post(const std::string& sid, const std::string& body) {
    velk::web::Request r;
    r.method = "POST";
    r.target = r.path = "/api/emargement/ue-pairing";
    r.headers.emplace_back("Cookie", "velk_session=" + sid);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return r;
  }
};

TEST_F(PairingFromBlankSheet, AnswersFromTheComposedSheetOrItsRefusal) {
  auto s = student();
  sign_in(s, "sid");
  const std::string body = R"({"title":"Projet transverse","code":"PRJ1"})";
  // No profile is kept yet, so the route has to answer with the very text blank_sheet refuses
  // with.
  keep_lookup("u1", SheetLookup{NotPublished{"DUPONT", {}}});
  auto refused = run(route(post("sid", body)));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, em::kProfileNotRead);

  keep_profile("u1", composable_profile());
  moodle.site_info_body = R"({"firstname":"Léa","lastname":"DUPONT"})";
  // PRJ1 is in the track's list and is accepted. SPO1, posted last, is not in it and gets 422.
  run(state->cache.set(em::ue_key("CENTRE", "ILSD"), std::vector<SheetUe>{{"Projet", "PRJ1"}}, 3600));
  auto accepted = run(route(post("sid", body)));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body, R"({"ue_gaps":[]})");
  auto not_printed = run(route(post("sid", R"({"title":"Sport","code":"SPO1"})")));
  EXPECT_EQ(not_printed.status, 422);
}

// The extraction child blocks for up to 20 s: it runs off the loop, which
// keeps answering other requests on its one thread meanwhile.
TEST_F(PairingFromBlankSheet, OtherRequestsAreAnsweredWhileTheChildRuns) {
  velk::testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  const std::string go = (dir.path() / "go").string();
  const std::string started = (dir.path() / "started").string();
  const std::string pdf = (dir.path() / "sheet.pdf").string();
  // Opening a FIFO for reading waits for a writer, which holds the child until the test lets it
  // go.
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  std::ofstream(pdf, std::ios::binary) << velk_test::make_pdf({velk_test::official_sheet_page()});
  // The child drains its input, creates the marker file, waits on the FIFO and then becomes the
  // real reader, fed from the file on disk. The timeout of 10 s frees it even when the test stops
  // before releasing it.
  em::set_extraction_command({"/bin/sh", "-c",
                              "cat > /dev/null; : > '" + started + "'; timeout 10 sh -c \"read x < '" + go +
                                  "'\"; exec '" + VELK_EXE + "' --extract-sheet < '" + pdf + "'"});
  publish();
  serve_sheet();
  sign_in(student("u1"), "sid1");
  sign_in(student("u2"), "sid2");
  // The second student's outcome is already cached, so that request needs no child of its own.
  keep_lookup("u2", SheetLookup{official()});
  const std::string body = R"({"title":"Projet transverse","code":"PRJ1"})";

  std::optional<velk::web::Response> held, other;
  start(route(post("sid1", body)), held);
  // Without this wait the second request could be answered before the first one's child was
  // running, and the test would prove nothing.
  run_until([&] { return std::filesystem::exists(started); });
  start(route(post("sid2", body)), other);
  // Stopping on either answer turns a wrong order into a failed expectation instead of a longer
  // wait.
  run_until([&] { return other.has_value() || held.has_value(); });
  EXPECT_FALSE(held.has_value()) << "the held request cannot have finished";
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 200);

  // This open waits in turn until the child has the FIFO open for reading, which covers the moment
  // between the marker file and the child's read.
  const int release = open(go.c_str(), O_WRONLY);
  ASSERT_GE(release, 0);
  ASSERT_EQ(write(release, "go\n", 3), 3);
  close(release);
  run_until([&] { return held.has_value(); });
  EXPECT_EQ(held->status, 200) << held->body;
  // The held request must also have stored its outcome, so that a later lookup finds it ready.
  EXPECT_TRUE(run(em::cached_lookup(state->cache, "u1"))->ready());
}

}  // namespace
