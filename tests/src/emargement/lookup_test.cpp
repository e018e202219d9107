/*
 * Runs the student sheet lookup and the track's unit list against a fake Moodle, a cache and a
 * clock that the tests move by hand. A typical case publishes a course listing, scripts the file
 * download, runs the lookup as one student, then checks the outcome, the requests that reached the
 * fake and the cache keys left behind. A student's outcome and the course's file list are cached
 * under separate keys and answer before Moodle is asked, so a test that looks up twice must delete
 * both keys or switch students. Clock moves add up within a test, which is why lifetime checks
 * close a round.
 */
#include "src/emargement/lookup.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/emargement/ue.hpp"
#include "src/modules/fpc.hpp"
#include "tests/support/sheet_service.hpp"

namespace {

using namespace std::chrono_literals;
namespace em = velk::emargement;
using velk::fakes::FakeMoodle;
using velk::fakes::Script;
using velk::testing::SheetService;
using velk_core::emargement::NotPublished;
using velk_core::emargement::SheetLookup;
using velk_core::emargement::SheetProblem;
using velk_core::emargement::Unreadable;
using velk_core::emargement::header::SheetUe;

// Inherits from both the gtest base and SheetService, so tests call run, stored, publish and
// advance unqualified. gtest builds a new fixture object for each test, so the seeding in the
// constructor precedes every body.
struct SheetLookupTest : ::testing::Test, SheetService {
  // The seeded code is lower case with a trailing space and the label is padded on both sides, yet
  // the first test expects the plain "Culture générale" beside GEN12. That covers the trimming and
  // the matching without regard to case.
  SheetLookupTest() {
    // The catalogue names the code-only unit of the sample sheet.
    run(state->cache.set("fpc:full_catalog",
                         std::vector<velk_core::fpc::UeListEntry>{{"gen12 ", "UE-GEN12", " Culture générale ", "e1"}},
                         86400));
  }

  // Runs the coroutine to its end. An ok result does not mean a sheet was found: NotPublished and
  // Unreadable are ok outcomes, while the error side is for lookups that could not be carried out.
  velk_core::Result<SheetLookup, velk::context::models::ApiError> lookup(velk::session::UserSession s = student()) {
    return run(em::student_sheet(search(), std::move(s)));
  }
  // Whether the student's cached outcome lives `ttl`, to the second (the
  // clock moves on).
  bool kept_for(std::chrono::seconds ttl, const std::string& user_id = "u1") {
    // With a ttl of 3600 s the clock first goes to 3599 s, where the entry must still exist, then
    // to 3601 s, where it must be gone. This holds only if the entry was written at the current
    // clock time, so call it right after the lookup that stored the outcome.
    advance(ttl - 1s);
    // Read into a variable before the clock moves again, since both checks look at the same key at
    // different times.
    const bool there = stored(em::header_key(user_id)).has_value();
    advance(2s);
    return there && !stored(em::header_key(user_id));
  }
};

// Covers the whole successful path, then the cached one. The catalogue holds GEN12 alone, so the
// labels of ALGO2 and PRJ1 have to come from the sheet's own table.
TEST_F(SheetLookupTest, PublishedSheetIsReadCompletedAndKeptAWeek) {
  publish();
  serve_sheet();
  const auto found = lookup();
  ASSERT_TRUE(found.ok()) << found.error().display();
  const auto* sheet = found->sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->header.last_name, "DUPONT");
  EXPECT_EQ(sheet->header.first_name, "Léa Marie");
  EXPECT_EQ(sheet->header.formation, "FISE A2");
  EXPECT_EQ(sheet->campus, "CENTRE");
  EXPECT_EQ(sheet->filename, "DUPONT_Léa Marie_feuille_emargement.pdf");
  const std::vector<SheetUe> units{{"Algorithmique avancée", "ALGO2"}, {"Projet", "PRJ1"}, {"Culture générale", "GEN12"}};
  EXPECT_EQ(sheet->ue, units);
  // False because the units were read from this student's sheet; it turns true when the list is
  // borrowed from what was remembered for the campus and track.
  EXPECT_FALSE(sheet->ue_shared);
  EXPECT_TRUE(sheet->unlabelled.empty());
  EXPECT_FALSE(sheet->composed);
  // The token went to Moodle with the file address.
  ASSERT_EQ(downloads(), 1u);
  EXPECT_EQ(velk::fakes::query_param(fake.requests_to(FakeMoodle::kHost, velk::testing::kSheetPath)[0], "token"),
            FakeMoodle::kToken);
  // Remembered for the campus and track.
  EXPECT_TRUE(stored(em::ue_key("CENTRE", sheet->header.taf)));

  // Answered from the cache: nothing more is asked.
  fake.clear_requests();
  // The request log was emptied just before, so any request in it now would belong to this second
  // lookup.
  const auto again = lookup();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *found);
  EXPECT_TRUE(fake.requests().empty());
  // Comes last because it leaves the clock one second past the lifetime, after which the outcome
  // is gone.
  EXPECT_TRUE(kept_for(std::chrono::seconds(state->config->emargement_header_ttl)));
}

// Each outcome without a usable sheet, with how long it is kept.
TEST_F(SheetLookupTest, OutcomesWithoutASheetAndTheirLifetimes) {
  // A well-formed PDF whose text can be extracted but holds no sheet header. It separates the
  // Header problem from NoText, where no text comes out at all.
  const std::string other_page = velk_test::make_pdf({{{40, 800, "Une page sans en-tête"}}});
  // What arrange sets on the fake Moodle stays in place for the following rows, so a row that
  // needs the published file calls publish() itself instead of counting on the row before it.
  struct Case {
    const char* name;
    std::function<void(SheetLookupTest&)> arrange;
    SheetLookup expected;
    std::chrono::seconds kept;
  };
  const std::string sheet = "DUPONT_Léa Marie_feuille_emargement.pdf";
  const Case cases[] = {
      {"no file of the name",
       [](SheetLookupTest& t) {
         // The course holds another student's file and an entry whose first value is empty. The
         // expected outcome lists "Feuilles site Nord" alone, so an empty name must not reach the
         // list shown for an unpublished sheet.
         t.moodle.contents_body =
             contents({{"Feuilles site Nord", "MARTIN_Paul_feuille_emargement.pdf", t.moodle_file()}, {"", "x", "y"}});
       },
       SheetLookup{NotPublished{"DUPONT", {"Feuilles site Nord"}}}, 3600s},
      {"empty course", [](SheetLookupTest& t) { t.moodle.contents_body = "[]"; },
       SheetLookup{NotPublished{"DUPONT", {}}}, 3600s},
      {"a workbook", [](SheetLookupTest& t) { t.publish("DUPONT_Léa Marie_feuille_emargement.xlsx"); },
       SheetLookup{Unreadable{"DUPONT_Léa Marie_feuille_emargement.xlsx", "CENTRE", SheetProblem::NotPdf}}, 3600s},
      {"refused download",
       [](SheetLookupTest& t) {
         t.publish();
         // A 403 is taken as a lasting answer and kept an hour. The 503 row further down gives the
         // same Download problem but lives 60 s, so the status decides the lifetime, not the
         // reported problem.
         t.serve_file(Script{403, {}, "interdit"});
       },
       SheetLookup{Unreadable{sheet, "CENTRE", SheetProblem::Download}}, 3600s},
      {"empty file",
       [](SheetLookupTest& t) {
         t.publish();
         // An empty body counts as a failed download even with status 200; it is not passed on to
         // be reported as NoText.
         t.serve_file(Script{200, {}, ""});
       },
       SheetLookup{Unreadable{sheet, "CENTRE", SheetProblem::Download}}, 3600s},
      {"file past 8 MiB",
       [](SheetLookupTest& t) {
         t.publish();
         // One byte over the limit, the smallest size that has to be refused, so an off-by-one in
         // the size check shows here.
         t.serve_file(Script{200, {}, std::string(em::kMaxSheetBytes + 1, 'x'), {}, false, true});
       },
       SheetLookup{Unreadable{sheet, "CENTRE", SheetProblem::Download}}, 3600s},
      {"not a PDF inside",
       [](SheetLookupTest& t) {
         t.publish();
         // The download itself succeeds, so the failure must come from text extraction. It is kept
         // an hour, unlike the killed child below, which also ends in NoText but says nothing
         // lasting about the file.
         t.serve_file(Script{200, {}, "ceci n'est pas un PDF"});
       },
       SheetLookup{Unreadable{sheet, "CENTRE", SheetProblem::NoText}}, 3600s},
      {"no header in the text",
       [other_page](SheetLookupTest& t) {
         t.publish();
         // Serves the page without a header in place of the sample sheet, so extraction succeeds
         // and the reading of the header is what fails.
         t.serve_sheet(other_page);
       },
       SheetLookup{Unreadable{sheet, "CENTRE", SheetProblem::Header}}, 3600s},
      // Failures that may pass are searched again a minute later.
      {"server error",
       [](SheetLookupTest& t) {
         t.publish();
         t.serve_file(Script{503, {}, ""});
       },
       SheetLookup{Unreadable{sheet, "CENTRE", SheetProblem::Download}}, 60s},
      {"child killed",
       [](SheetLookupTest& t) {
         t.publish();
         t.serve_sheet();
         // The shell reads its whole input before killing itself, so the extractor takes the file
         // in full and then ends by a signal instead of an exit code. That is treated as a passing
         // failure and kept for a minute.
         velk::emargement::set_extraction_command({"/bin/sh", "-c", "cat > /dev/null; kill -KILL $$"});
       },
       SheetLookup{Unreadable{sheet, "CENTRE", SheetProblem::NoText}}, 60s},
  };
  // The rows share one fixture and one running clock. Each round clears what the previous one
  // cached, restores the extractor, applies its own change and looks up again as u1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys must go. The student's outcome would answer the next row directly, and the file
    // list would hide a changed contents_body: after a 60 s row the clock has moved just 61 s,
    // while the list lives an hour.
    run(state->cache.del(em::header_key("u1")));
    run(state->cache.del("emarg:files:2579"));
    // The command is set through a free function and not on the fixture, so it outlasts a round.
    // It is put back before arrange, which may replace it.
    velk::emargement::set_extraction_command({VELK_EXE, "--extract-sheet"});
    c.arrange(*this);
    const auto found = lookup();
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(*found, c.expected);
    EXPECT_TRUE(kept_for(c.kept));
  }
  // Checked once after the loop, since the capture gathers the log of all rows. These lines show
  // that each message was written, not which row wrote it.
  EXPECT_TRUE(velk::fakes::has_line(capture, "WARN emargement: file download refused"));
  EXPECT_TRUE(velk::fakes::has_line(capture, "WARN emargement: file too large to be a sheet"));
  EXPECT_TRUE(velk::fakes::has_line(capture, "INFO emargement: sheet unreadable"));
}

// Follows one student through a failed download, a lookup within the minute and one after it. The
// 502 outcome is stored like any other, only for a shorter time.
TEST_F(SheetLookupTest, TransientFailureIsRetriedOnceItsMinuteIsOver) {
  publish();
  serve_file(Script{502, {}, ""});
  const auto first = lookup();
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_FALSE(first->ready());
  // The fake is healthy from here on, so a lookup that still finds no sheet can only be repeating
  // the cached outcome.
  serve_sheet();
  advance(30s);
  const auto cached = lookup();
  ASSERT_TRUE(cached.ok()) << cached.error().display();
  EXPECT_FALSE(cached->ready()) << "still the cached outcome";
  // 30 s and 31 s make 61 s since the failure, one second beyond its lifetime.
  advance(31s);
  const auto retried = lookup();
  ASSERT_TRUE(retried.ok()) << retried.error().display();
  EXPECT_TRUE(retried->ready());
  // The failed download and the retry. The lookup at 30 s adds none.
  EXPECT_EQ(downloads(), 2u);
}

// These cases end on the error side of the result, unlike the outcomes above. Caching them would
// repeat a bad token or a broken answer to the student after the cause is gone, so the test checks
// that no key is left.
TEST_F(SheetLookupTest, FailuresAreErrorsAndNeverCached) {
  struct Case {
    const char* name;
    std::function<void(SheetLookupTest&, velk::session::UserSession&)> arrange;
    const char* error;
  };
  // The two last rows differ in kind: JSON that is not a list gives a service error naming the
  // course, while a body that does not parse at all gives an HTTP error.
  const Case cases[] = {
      {"no token", [](SheetLookupTest&, velk::session::UserSession& s) { s.moodle_token.clear(); },
       "Service error: no Moodle token"},
      {"no name anywhere",
       [](SheetLookupTest& t, velk::session::UserSession& s) {
         // Spaces alone must count as no name. The lookup then falls back to Moodle's site info,
         // which here has a first name but no last name, so there is nothing to search for.
         s.display_name = "  ";
         t.moodle.site_info_body = R"({"firstname":"Léa"})";
       },
       "Service error: no student name to search for"},
      {"Moodle error object",
       [](SheetLookupTest& t, velk::session::UserSession&) {
         // Moodle's web services report errors as a JSON object in the body, so the error has to
         // be recognised from the content. Its message is passed on after the course number.
         t.moodle.contents_body = R"({"exception":"x","message":"Accès refusé"})";
       },
       "Service error: course 2579: Accès refusé"},
      {"unexpected answer",
       [](SheetLookupTest& t, velk::session::UserSession&) { t.moodle.contents_body = R"({"x":1})"; },
       "Service error: course 2579: unexpected answer"},
      {"contents not JSON",
       [](SheetLookupTest& t, velk::session::UserSession&) { t.moodle.contents_body = "<html>"; },
       "HTTP error: answer is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    auto s = student();
    // Undoes the contents left by the row before. An empty course alone would give an ok
    // NotPublished outcome, so the error expected below comes from the row's own change.
    moodle.contents_body = "[]";
    c.arrange(*this, s);
    const auto found = lookup(s);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().display(), c.error);
    EXPECT_FALSE(stored(em::header_key("u1")));
    EXPECT_FALSE(stored("emarg:files:2579"));
    // A failed fetch must not leave the lock behind, or the next lookup would sit out the full
    // lock wait before asking Moodle.
    EXPECT_FALSE(stored("lock:emarg:files:2579"));
  }
  // Repeats the first row with an empty request log, to show that the missing token is noticed
  // before anything is sent.
  fake.clear_requests();
  auto s = student();
  s.moodle_token.clear();
  ASSERT_FALSE(lookup(s).ok());
  EXPECT_TRUE(fake.requests().empty()) << "nothing is asked without a token";
}

// The first student has no display name and costs one site info call; the second has one and costs
// none. Both must reach the same published file.
TEST_F(SheetLookupTest, NamesComeFromTheDisplayNameElseFromMoodle) {
  publish();
  serve_sheet();
  auto s = student("u1", "");
  // The first name is padded with spaces, but the sheet is still found, so names from Moodle are
  // trimmed before they are compared with the file name.
  moodle.site_info_body = R"({"firstname":" Léa Marie ","lastname":"DUPONT"})";
  ASSERT_TRUE(lookup(s)->ready());
  EXPECT_EQ(calls("core_webservice_get_site_info"), 1u);

  fake.clear_requests();
  // Another user id, so the outcome stored for u1 cannot answer. The lookup runs afresh and still
  // makes no contents call, because the file list is shared between students.
  ASSERT_TRUE(lookup(student("u2"))->ready());
  EXPECT_EQ(calls("core_webservice_get_site_info"), 0u);
  // The course's files are kept an hour for everyone.
  EXPECT_EQ(calls("core_course_get_contents"), 0u);
}

// A file address that is not on the Moodle host over https never gets the
// token: such a file is not a sheet, and a redirect off the host is refused.
TEST_F(SheetLookupTest, TokenGoesOnlyToTheMoodleHost) {
  // The other host is ready to answer with something that starts like a PDF. A request sent there
  // would succeed and be recorded, so the empty logs below are not the result of a failed
  // connection.
  fake.answer(velk::testing::kElsewhere, "GET", "*", Script{200, {}, "%PDF-"});
  // All three files bear the right name and each address breaks one rule: another host, plain
  // http, and another port on the right host.
  moodle.contents_body = contents({
      {"Liens", "DUPONT_Léa Marie_feuille_emargement.pdf", "https://elsewhere.test/DUPONT.pdf"},
      {"Liens", "DUPONT_Léa Marie_feuille_emargement.pdf", "http://moodle.test/webservice/pluginfile.php/1/a.pdf"},
      {"Liens", "DUPONT_Léa Marie_feuille_emargement.pdf", "https://moodle.test:8443/a.pdf"},
  });
  const auto found = lookup();
  ASSERT_TRUE(found.ok());
  // Files with a refused address are treated as absent, although the name they sit under, "Liens",
  // is still listed.
  EXPECT_EQ(*found, (SheetLookup{NotPublished{"DUPONT", {"Liens"}}}));
  EXPECT_TRUE(fake.requests_to(velk::testing::kElsewhere, "/DUPONT.pdf").empty());
  EXPECT_EQ(downloads("/webservice/pluginfile.php/1/a.pdf"), 0u);

  // A Moodle file that redirects elsewhere: the hop is not made.
  run(state->cache.del(em::header_key("u1")));
  run(state->cache.del("emarg:files:2579"));
  publish();
  // The redirect target itself holds the token, so the log check at the end also covers a message
  // that quotes the Location header.
  serve_file(Script{302, {{"Location", "https://elsewhere.test/copie.pdf?token=" + std::string(FakeMoodle::kToken)}}, ""});
  const auto moved = lookup();
  ASSERT_TRUE(moved.ok());
  // std::get throws when the outcome is another alternative, so an unexpected outcome fails the
  // test here as well.
  EXPECT_EQ(std::get<Unreadable>(moved->outcome).reason, SheetProblem::Download);
  EXPECT_TRUE(fake.requests_to(velk::testing::kElsewhere, "/copie.pdf").empty());
  EXPECT_TRUE(secrets_in_log().empty()) << ::testing::PrintToString(secrets_in_log());
}

// The token is added with "?" when the address has no query and with "&" when it already has one,
// so existing parameters such as forcedownload=1 are kept.
TEST_F(SheetLookupTest, TokenJoinsTheFileAddressQuery) {
  EXPECT_EQ(em::file_address("https://m/f.pdf", "t"), "https://m/f.pdf?token=t");
  EXPECT_EQ(em::file_address("https://m/f.pdf?forcedownload=1", "t"), "https://m/f.pdf?forcedownload=1&token=t");
  const struct {
    const char* url;
    bool moodle;
  } cases[] = {
      {"https://moodle.test/webservice/pluginfile.php/1/x.pdf", true},
      {"HTTPS://MOODLE.TEST:443/x.pdf", true},
      {"http://moodle.test/x.pdf", false},
      {"https://moodle.test.evil/x.pdf", false},
      {"https://moodle.test@evil.test/x.pdf", false},
      {"https://moodle.test:444/x.pdf", false},
      {"/webservice/pluginfile.php/1/x.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(em::is_moodle_address("https://moodle.test", c.url), c.moodle) << c.url;
}

// Two students of the same last name never get each other's sheet.
TEST_F(SheetLookupTest, TwoMartinsGetTheirOwnSheetOrNone) {
  // The two files have separate paths so that downloads of one can be counted apart from the
  // other.
  const std::string paul = "/webservice/pluginfile.php/31/mod_folder/content/0/paul.pdf";
  const std::string claire = "/webservice/pluginfile.php/31/mod_folder/content/0/claire.pdf";
  moodle.contents_body = contents({{"Feuilles site Sud", "MARTIN_Paul_feuille_emargement.pdf", moodle_file(paul)},
                                   {"Feuilles site Sud", "MARTIN_Claire_feuille_emargement.pdf", moodle_file(claire)}});
  // Neither body is a PDF. Whichever file the lookup takes ends as Unreadable, and the filename in
  // that outcome tells which one was chosen.
  serve_file(Script{200, {}, "paul"}, paul);
  serve_file(Script{200, {}, "claire"}, claire);
  const auto for_claire = lookup(student("claire", "Claire MARTIN"));
  ASSERT_TRUE(for_claire.ok());
  EXPECT_EQ(std::get<Unreadable>(for_claire->outcome).filename, "MARTIN_Claire_feuille_emargement.pdf");
  EXPECT_EQ(downloads(paul), 0u);
  // Luc shares the last name but has no file. The lookup must answer NotPublished and not settle
  // for a file that matches the last name alone.
  const auto for_luc = lookup(student("luc", "Luc MARTIN"));
  EXPECT_EQ(*for_luc, (SheetLookup{NotPublished{"MARTIN", {"Feuilles site Sud"}}}));
  // Here MARTIN is the first name. Any file taken from this course would end as Unreadable, so the
  // absence of that outcome shows that a first name is not matched against the last name part of a
  // file.
  const auto for_martin = lookup(student("md", "Martin DUPONT"));
  EXPECT_FALSE(std::holds_alternative<Unreadable>(for_martin->outcome));
  EXPECT_EQ(downloads(paul), 0u);
}

// One lookup at a time fetches the course's files; a lookup that finds the
// lock taken waits once, then fetches on its own and leaves the lock alone.
TEST_F(SheetLookupTest, FileListLockIsWaitedForOnce) {
  publish();
  serve_sheet();
  // The test takes the lock itself, in the place of another lookup that is still fetching. Nothing
  // releases it, so the lookup has to get by without it.
  ASSERT_TRUE(run(state->cache.try_lock("lock:emarg:files:2579", em::kFilesLockSeconds)));
  // The wait runs in real time, so it is measured with the steady clock and not with the fixture's
  // movable one.
  const auto started = std::chrono::steady_clock::now();
  const auto found = lookup();
  ASSERT_TRUE(found.ok()) << found.error().display();
  ASSERT_TRUE(found->ready());
  EXPECT_GE(std::chrono::steady_clock::now() - started, em::kFilesLockWait);
  EXPECT_EQ(calls("core_course_get_contents"), 1u);
  EXPECT_TRUE(stored("lock:emarg:files:2579")) << "not this lookup's lock";
  EXPECT_TRUE(stored("emarg:files:2579"));

  // Two cold lookups while the fetch outlasts the wait: the second fetches
  // too, and the holder's lock is gone once its fetch has ended.
  run(state->cache.del("lock:emarg:files:2579"));
  run(state->cache.del("emarg:files:2579"));
  fake.clear_requests();
  // Must stay longer than kFilesLockWait. With a shorter delay the first fetch could finish while
  // the second lookup is still waiting, and the overlap would not be tested.
  moodle.contents_delay = 1000ms;
  // Each optional is filled when its lookup ends, which lets run_until drive both coroutines
  // together until the slower one is done. The students are u2 and u3 because the outcome of u1 is
  // already cached.
  std::optional<velk_core::Result<SheetLookup, velk::context::models::ApiError>> first, second;
  start(em::student_sheet(search(), student("u2")), first);
  start(em::student_sheet(search(), student("u3")), second);
  run_until([&] { return first && second; });
  ASSERT_TRUE(first->ok() && second->ok());
  EXPECT_TRUE((*first)->ready() && (*second)->ready());
  EXPECT_EQ(calls("core_course_get_contents"), 2u);
  EXPECT_FALSE(stored("lock:emarg:files:2579"));
}

// Calls taf_ue directly with a handmade header, skipping the download and the PDF. Campus and
// track are set to match the key that remembered() reads.
struct TrackUnitsTest : ::testing::Test, SheetService {
  velk_core::emargement::header::SheetHeader header(std::vector<SheetUe> ue) {
    velk_core::emargement::header::SheetHeader h;
    h.taf = "ILSD";
    h.campus = "CENTRE";
    h.ue = std::move(ue);
    return h;
  }
  // The flag in the result tells whether the list was borrowed from the one remembered for the
  // campus and track.
  std::pair<std::vector<SheetUe>, bool> units(std::vector<SheetUe> ue, std::string campus = "CENTRE") {
    return run(em::taf_ue(search(), student(), std::nullopt, std::move(campus), header(std::move(ue))));
  }
  // nullopt means that no list was stored, which the tests tell apart from a stored empty list.
  std::optional<std::vector<SheetUe>> remembered(const std::string& campus = "CENTRE") {
    return run(state->cache.get<std::vector<SheetUe>>(em::ue_key(campus, "ILSD")));
  }
  void seed_catalogue() {
    run(state->cache.set("fpc:full_catalog",
                         std::vector<velk_core::fpc::UeListEntry>{{" alg1 ", "UE-ALG1", " Algèbre ", "e1"}}, 86400));
  }
  // Adds one for each request whose host is the records server; the comparison counts as 0 or 1.
  std::size_t intranet_requests() const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.host == velk::fakes::FakeRecords::kHost;
    return n;
  }
};

TEST_F(TrackUnitsTest, OwnTableIsCompletedWhereACodeHasADigitAndRemembered) {
  const struct {
    const char* name;
    std::vector<SheetUe> sheet;
    std::vector<SheetUe> expected;
    bool catalogue;  // needed, and served from the cache
  } cases[] = {
      {"fully labelled", {{"Projet", "PRJ1"}}, {{"Projet", "PRJ1"}}, false},
      {"code without digit", {{"", "SPORT"}}, {{"", "SPORT"}}, false},
      {"completed from the catalogue", {{"", "ALG1"}, {"", "SPORT"}}, {{"Algèbre", "ALG1"}, {"", "SPORT"}}, true},
      {"unknown to the catalogue", {{"", "XYZ9"}}, {{"", "XYZ9"}}, true},
  };
  // The order of the rows matters. The catalogue seeded by the third row stays in the cache, so
  // the two rows that must not need it run first, while it is still missing, and their zero
  // requests prove that it was not sought.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.catalogue) seed_catalogue();
    const auto got = units(c.sheet);
    EXPECT_EQ(intranet_requests(), 0u);
    EXPECT_EQ(got.first, c.expected);
    EXPECT_FALSE(got.second);
    // Each round replaces the list kept for the campus and track. A code the catalogue does not
    // know, such as XYZ9, is remembered with its label still blank.
    EXPECT_EQ(remembered(), c.expected);
  }
  // Keys are exact to the byte: "CENTRE " is another campus.
  EXPECT_EQ(remembered("CENTRE "), std::nullopt);
}

// Goes from no remembered list, through an empty one, to a usable one; only the last is borrowed.
TEST_F(TrackUnitsTest, SheetWithoutTableBorrowsTheRememberedList) {
  EXPECT_EQ(units({}), (std::pair<std::vector<SheetUe>, bool>{{}, false}));
  EXPECT_EQ(remembered(), std::nullopt) << "nothing written";
  // A remembered list that is empty must count as none, so the flag stays false.
  run(state->cache.set(em::ue_key("CENTRE", "ILSD"), std::vector<SheetUe>{}, 3600));
  EXPECT_EQ(units({}), (std::pair<std::vector<SheetUe>, bool>{{}, false}));
  // Called for its effect on the cache: a sheet with its own table stores it, and the next call
  // borrows it.
  units({{"Projet", "PRJ1"}});
  EXPECT_EQ(units({}), (std::pair<std::vector<SheetUe>, bool>{{{"Projet", "PRJ1"}}, true}));
}

TEST_F(TrackUnitsTest, UnreadableCatalogueLeavesLabelsAndMemoryAlone) {
  run(state->cache.set(em::ue_key("CENTRE", "ILSD"), std::vector<SheetUe>{{"Ancien", "OLD1"}}, 3600));
  // Every catalogue page is lost, so the label for ALG1 cannot be found whichever page is asked
  // for.
  for (const auto id : velk::modules::fpc::CATALOGUE_IDS) vazu.domains[id] = velk::fakes::Page::lost();
  const auto got = units({{"", "ALG1"}});
  EXPECT_EQ(got.first, (std::vector<SheetUe>{{"", "ALG1"}}));
  EXPECT_FALSE(got.second);
  // The older list must survive. When the catalogue was read and lacks a code, the blank label is
  // remembered; when it could not be read, nothing is written, so a passing fault does not replace
  // good labels.
  EXPECT_EQ(remembered(), (std::vector<SheetUe>{{"Ancien", "OLD1"}}));
}

}  // namespace
