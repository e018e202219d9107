/*
 * Sends requests to /api/planning/events through a route fixture with a fake agenda server behind
 * it, then checks the answer, the entries left in the cache and the requests the agenda received.
 * Session fields are set before signing in; the agenda's knobs decide what its pages hold. A miss
 * reads the agenda and stores the week under a key made of the student or the group and the week
 * text, and a later request for that key is a hit. Tests that need another miss delete the stored
 * entries first. Later tests swap in the real group-code recorder, a manual clock or a shared
 * remote cache.
 */
#include "src/routes/events.hpp"

#include <gmock/gmock.h>
#include <set>
#include <gtest/gtest.h>


#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/cache/remote.hpp"
#include "src/schedule/group_codes.hpp"
#include "src/support/log.hpp"
#include "src/web/router.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/shared_cache.hpp"
#include "tests/support/agenda_routes.hpp"
#include "tests/support/legacy_text.hpp"
#include "tests/support/edit_config.hpp"
#include "tests/support/week_route.hpp"

namespace {

namespace asio = boost::asio;
namespace schedule = velk::schedule;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using velk::session::UserSession;
using velk::fakes::FakeAgenda;
using velk::fakes::run;
using velk::testing::agenda_fixture;
using velk_core::models::AgendaEvent;
using velk_core::models::EventDetail;

class Week : public velk::testing::WeekRoute {};

// Two requests for the same week: the first has to read the agenda and fill the cache, the second
// has to answer the same events without another agenda read. The checks in between cover what the
// first one left behind, entry by entry.
TEST_F(Week, FreshWeekIsEnrichedStoredAndThenServedFromTheCache) {
  session_.moodle_token = "mt";
  agenda_.knobs()->courses = R"([{"id":7,"fullname":"Algorithmique","shortname":"INF110","viewurl":"https://moodle.test/course/view.php?id=7"}])";
  sign_in();

  const auto first = get("/api/planning/events");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("x-velk-cache"), "miss");
  const auto answer = body_of(first);
  EXPECT_EQ(answer.begin().key(), "cached");
  EXPECT_FALSE(answer["cached"].get<bool>());
  // The page shows 1001 under two time labels; once the detail gave both the
  // same times they are one event, answered and stored once.
  std::vector<std::string> shown;
  // Each event becomes one line such as "1001 20240916 08:00:00-09:30:00". A set drops equal
  // lines, so equal sizes of set and vector prove that no event is answered twice at the same
  // time.
  for (const auto& e : answer["events"]) {
    shown.push_back(e["id"].get<std::string>() + " " + e["date"].get<std::string>() + " " +
                    e["start"].get<std::string>() + "-" + e["end"].get<std::string>());
  }
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), shown.size()) << ::testing::PrintToString(shown);
  ASSERT_EQ(answer["events"].size(), 5u);
  const auto& algo = answer["events"][0];
  EXPECT_EQ(algo["id"], "1001");
  // Times, teachers and room from the detail; the Moodle course by title,
  // and its unit code through the course's names.
  EXPECT_EQ(algo["start"], "08:00:00");
  EXPECT_EQ(algo["end"], "09:30:00");
  EXPECT_EQ(algo["location"], "B02 - Amphi Kerros");
  EXPECT_EQ(algo["teachers"], velk_core::json::Value::parse(R"(["Yann LE GALL","Anne O'MARVEN"])"));
  EXPECT_EQ(algo["moodle_url"], "https://moodle.test/course/view.php?id=7");
  EXPECT_EQ(algo["ue_code"], "INF110");
  // The answer carries no learners although the shared detail checked below keeps its three: they
  // are dropped from the week, not from the detail.
  for (const auto& e : answer["events"]) EXPECT_TRUE(e["learners"].empty());

  // The agenda read: the token in the address, the student's cookies, the
  // calendar name and no day.
  ASSERT_EQ(agenda_requests().size(), 1u);
  const auto read = agenda_requests()[0];
  EXPECT_THAT(read.target, ::testing::EndsWith("&groupe=31&token=tok"));
  EXPECT_EQ(read.header("Cookie"), "sso=k");
  // ElementsAre fixes the order and leaves no room for another field, so it also proves that
  // NumDat is not sent when the query names no week.
  EXPECT_THAT(read.form, ElementsAre(std::pair<std::string, std::string>{"NomCal", "USR12345"},
                                     std::pair<std::string, std::string>{"TypVis", "Vis-Sem.xsl"},
                                     std::pair<std::string, std::string>{"DebHor", "07"},
                                     std::pair<std::string, std::string>{"FinHor", "20"},
                                     std::pair<std::string, std::string>{"ValGra", "60"},
                                     std::pair<std::string, std::string>{"NumLng", "1"}));

  // Stored under the student's own key, learners emptied; details shared
  // whole; room registry; courses; owned ids.
  const auto week = cached<std::vector<AgendaEvent>>("events:user:678:12345:today");
  // Stops the test here when nothing was stored, because the next line dereferences the result.
  ASSERT_TRUE(week);
  EXPECT_EQ(week->size(), 5u);
  const auto detail = cached<EventDetail>("detail:v2:1001:20240916");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->learners.size(), 3u);
  EXPECT_THAT(run(io_, state_.cache.hgetall("rooms:registry")),
              ElementsAre(std::pair<std::string, std::string>{"123", "B02 - Amphi Kerros"}));
  EXPECT_TRUE(cached<std::vector<velk_core::moodle::MoodleCourse>>("moodle:12345"));
  // The owned ids are a set, so an event listed under two labels counts once and the order has no
  // meaning.
  EXPECT_THAT(members("evown:12345"), UnorderedElementsAre("1001", "1002", "1003", "1004", "1006"));
  // The fixture notes the number of events handed to each recording of group codes, here one
  // recording of a five-event week.
  EXPECT_THAT(group_code_weeks_, ElementsAre(5u));
  ASSERT_EQ(detections_.size(), 1u);
  // A detection is noted as a pair: the Monday of the week, then the number of events compared.
  EXPECT_EQ(detections_[0].second, 5u);

  const auto second = get("/api/planning/events");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("x-velk-cache"), "hit");
  EXPECT_TRUE(body_of(second)["cached"].get<bool>());
  // Only the events are compared: the bodies as a whole differ, since "cached" is false in the
  // first and true in the second.
  EXPECT_EQ(body_of(second)["events"], answer["events"]);
  EXPECT_EQ(agenda_requests().size(), 1u);
  // A hit records group codes too, but never detects changes.
  EXPECT_THAT(group_code_weeks_, ElementsAre(5u, 5u));
  EXPECT_EQ(detections_.size(), 1u);
}

// A week stored with one event twice (before repeats were folded) answers
// it once; a session of the same id at another time stays.
TEST_F(Week, AStoredWeekWithARepeatedEventAnswersItOnce) {
  // The week is put in the cache by hand, so the route answers from the store and folding has to
  // happen on the hit path, not only when a page is read.
  sign_in();
  AgendaEvent algo;
  algo.id = "1001";
  algo.title = "Algorithmique";
  algo.date = "20240916";
  algo.start = "08:00:00";
  algo.end = "09:30:00";
  // Same id, title and date as the first, other times. Three records go in and two come out: the
  // exact repeat is folded, the 14:00 session is not, so the id alone does not make two records
  // equal.
  AgendaEvent later = algo;
  later.start = "14:00:00";
  later.end = "15:30:00";
  run(io_, state_.cache.set("events:user:678:12345:today", std::vector<AgendaEvent>{algo, algo, later}, 600));
  const auto res = get("/api/planning/events");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("x-velk-cache"), "hit");
  std::vector<std::string> starts;
  // Kept in a variable because looping directly over a part of a temporary body would leave the
  // loop reading freed memory.
  const auto events = body_of(res)["events"];
  for (const auto& e : events) starts.push_back(e["start"].get<std::string>());
  EXPECT_THAT(starts, ElementsAre("08:00:00", "14:00:00"));
  EXPECT_TRUE(agenda_requests().empty());
}

// The same text in ISO-8859-1 (every character of it fits).
std::string latin1_of(std::string_view utf8) {
  std::string out;
  // The loop header has no increment because next() moves i past the character it reads. For é,
  // the two bytes C3 A9 are read as U+00E9 and written as the single byte E9.
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = velk_core::unicode::next(utf8, i);
    // A character above 0xFF would be cut to its low byte by the cast below and give wrong text,
    // so it is reported as a failure. The loop still goes on, as this is not an assertion that
    // returns.
    EXPECT_LE(c, 0xFFu);
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The week is read once in UTF-8 as the yardstick, removed from the cache, then read again from
// ISO-8859-1 pages. Both readings must give the same events, and so must the cached copy of the
// second.
TEST_F(Week, PagesInAnotherCharsetAreDecodedAndTheWeekIsServedFromTheCache) {
  sign_in();
  const auto utf8 = get("/api/planning/events");
  ASSERT_EQ(utf8.status, 200) << utf8.body;
  // Without this the next request would be a hit and the recoded pages would not be read.
  run(io_, state_.cache.del("events:user:678:12345:today"));
  const auto before = body_of(utf8);
  for (const auto& e : before["events"]) {
    // Details are stored apart from the week, by id and date, so deleting the week alone would
    // leave the UTF-8 details in place and the recoded detail page unproven. Deleting a key twice,
    // for a repeated id and date, does no harm.
    run(io_, state_.cache.del("detail:v2:" + e["id"].get<std::string>() + ":" + e["date"].get<std::string>()));
  }
  // Restarts the count, so that the single agenda request expected at the end is the one made for
  // the recoded page.
  fake_.clear_requests();

  const std::string week = FakeAgenda::padded(agenda_fixture("week.html"));
  ASSERT_NE(latin1_of(week), week);  // the fixture holds accented letters
  agenda_.knobs()->week_page = latin1_of(week);
  agenda_.knobs()->default_detail = latin1_of(agenda_fixture("detail.html"));
  // The bytes and the header have to change together: both pages are now ISO-8859-1 and the server
  // says so.
  agenda_.knobs()->content_type = "text/html; charset=ISO-8859-1";
  const auto first = get("/api/planning/events");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("x-velk-cache"), "miss");
  EXPECT_EQ(body_of(first)["events"], body_of(utf8)["events"]);
  const auto second = get("/api/planning/events");
  EXPECT_EQ(second.header("x-velk-cache"), "hit");
  EXPECT_EQ(body_of(second)["events"], body_of(utf8)["events"]);
  EXPECT_EQ(agenda_requests().size(), 1u);
}

// The intranet writes windows-1252, and often calls it ISO-8859-1: either
// way its quotes, ligatures and euros reach the answer and the cache.
TEST_F(Week, Windows1252PagesKeepTheirQuotesLigaturesAndEurosInTheAnswerAndTheCache) {
  sign_in();
  // The characters ’, œ and € sit at 0x92, 0x9C and 0x80 in windows-1252. In strict ISO-8859-1
  // those bytes are control codes, so the second round passes only if that label is read as
  // windows-1252.
  const std::string title = "Atelier d’œnologie à 5 €";
  const std::string teacher = "Zoé L’HÉRITIER";
  for (const char* content_type : {"text/html; charset=windows-1252", "text/html; charset=ISO-8859-1"}) {
    SCOPED_TRACE(content_type);
    // Both rounds use the same event and keys. The entries of the round before have to go, or the
    // second label would be answered from text decoded under the first.
    run(io_, state_.cache.del("events:user:678:12345:today"));
    run(io_, state_.cache.del("detail:v2:2001:20240916"));
    agenda_.knobs()->week_page = velk::testing::encoded_in(
        velk::testing::kWindows1252, FakeAgenda::week_page_of({{"2001", "20240916", "08h00", title}}));
    agenda_.knobs()->default_detail = velk::testing::encoded_in(
        velk::testing::kWindows1252, FakeAgenda::detail_page("08:00", "10:00", {teacher}));
    agenda_.knobs()->content_type = content_type;

    const auto res = get("/api/planning/events");
    // Inside a loop an ASSERT ends the whole test, not just the round; SCOPED_TRACE adds the label
    // in use to the failure message.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("x-velk-cache"), "miss");
    const auto events = body_of(res)["events"];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["title"], title);
    EXPECT_EQ(events[0]["teachers"], velk_core::json::Value::array({teacher}));

    // The stored copies are checked apart from the answer: the week and the shared detail are
    // separate entries, and each must hold the decoded text.
    const auto week = cached<std::vector<AgendaEvent>>("events:user:678:12345:today");
    ASSERT_TRUE(week);
    ASSERT_EQ(week->size(), 1u);
    EXPECT_EQ((*week)[0].title, title);
    EXPECT_THAT((*week)[0].teachers, ElementsAre(teacher));
    const auto detail = cached<EventDetail>("detail:v2:2001:20240916");
    ASSERT_TRUE(detail);
    EXPECT_THAT(detail->teachers, ElementsAre(teacher));
  }
}

// Pages that name no charset in their header (classic ASP often sends
// "text/html" alone) are read as a browser reads them: their <meta> first,
// else UTF-8 when they are valid UTF-8, else windows-1252. The header's
// charset still wins when it names one. What is read reaches the answer,
// the stored week and the shared details unchanged.
TEST_F(Week, PagesWithoutADeclaredCharsetAreReadAsABrowserReadsThem) {
  sign_in();
  // The title tells the charsets apart: € is 0x80 in windows-1252 and 0xA4 in ISO-8859-15, Œ is
  // 0x8C and 0xBC. It has no curly apostrophe, which ISO-8859-15 cannot hold.
  const std::string title = "Œuvre de Gaëlle Müller à 5 €";
  const std::string teacher = "Zoé LÉGER";
  const struct {
    const char* content_type;
    const char* meta;
    const velk::testing::LegacyCharset* charset;  // none: UTF-8
  } cases[] = {
      {"text/html", "", &velk::testing::kWindows1252},
      {"text/html", "<meta charset=\"windows-1252\">", &velk::testing::kWindows1252},
      {"text/html", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-15\">",
       &velk::testing::kIso885915},
      {"text/html", "", nullptr},
      {"text/html; charset=windows-1252", "<meta charset=\"utf-8\">", &velk::testing::kWindows1252},
  };
  // The rounds cover, in order: nothing declared and bytes that are not valid UTF-8, a meta for
  // windows-1252, a meta for ISO-8859-15, nothing declared and valid UTF-8, and a header that
  // contradicts the meta. In the last the bytes follow the header, so trusting the meta would
  // break the accents.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " " + c.meta);
    run(io_, state_.cache.del("events:user:678:12345:today"));
    run(io_, state_.cache.del("detail:v2:2001:20240916"));
    // The meta is put in front unencoded because it is plain ASCII, the same bytes in the charsets
    // used here. A null charset leaves the text as the UTF-8 it already is.
    auto encode = [&](const std::string& text) {
      return std::string(c.meta) + (c.charset ? velk::testing::encoded_in(*c.charset, text) : text);
    };
    // Week and detail pages go through the same encoding, as one content type is set for both.
    agenda_.knobs()->week_page = encode(FakeAgenda::week_page_of({{"2001", "20240916", "08h00", title}}));
    agenda_.knobs()->default_detail = encode(FakeAgenda::detail_page("08:00", "10:00", {teacher}));
    agenda_.knobs()->content_type = c.content_type;

    const auto res = get("/api/planning/events");
    ASSERT_EQ(res.status, 200) << res.body;
    const auto events = body_of(res)["events"];
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["title"], title);
    EXPECT_EQ(events[0]["teachers"], velk_core::json::Value::array({teacher}));
    const auto week = cached<std::vector<AgendaEvent>>("events:user:678:12345:today");
    ASSERT_TRUE(week);
    EXPECT_EQ((*week)[0].title, title);
    const auto detail = cached<EventDetail>("detail:v2:2001:20240916");
    ASSERT_TRUE(detail);
    EXPECT_THAT(detail->teachers, ElementsAre(teacher));
  }
}

// The intranet may compress its pages: the client asks for what it can
// read and the week is the same whichever coding the pages come in.
TEST_F(Week, CompressedPagesGiveTheSameWeek) {
  sign_in();
  const auto plain = get("/api/planning/events");
  ASSERT_EQ(plain.status, 200) << plain.body;
  for (const char* coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    run(io_, state_.cache.del("events:user:678:12345:today"));
    // A named copy, so that the events outlive the loop over them.
    const auto plain_events = body_of(plain)["events"];
    for (const auto& e : plain_events) {
      run(io_, state_.cache.del("detail:v2:" + e["id"].get<std::string>() + ":" + e["date"].get<std::string>()));
    }
    fake_.clear_requests();
    // From here on the fake sends its pages in this coding, so a client that did not decode them
    // would find no events to compare.
    agenda_.knobs()->encoding = coding;
    const auto res = get("/api/planning/events");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("x-velk-cache"), "miss");
    EXPECT_EQ(body_of(res)["events"], body_of(plain)["events"]);
    ASSERT_EQ(agenda_requests().size(), 1u);
    // A substring is looked for because the header may name more than one coding.
    EXPECT_THAT(agenda_requests()[0].header("Accept-Encoding"), ::testing::HasSubstr(coding));
    // Shows that detail pages were read again too, in the coding under test, and not taken from
    // the cache.
    EXPECT_FALSE(fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kDetailPath).empty());
  }
}

TEST(CacheText, OnlyValidUtf8IsStored) {
  asio::io_context io;
  auto cache = velk::cache::Cache::in_memory();
  // The literal is split because a hex escape takes as many hex digits as follow it, so the e
  // would join the escape. Byte E9 starts a three-byte sequence in UTF-8 and the letter after it
  // cannot continue one, which makes the text invalid.
  run(io, cache.set("k", std::string("Soir\xE9" "e"), 60));
  EXPECT_FALSE(run(io, cache.get_raw("k")));
  // The same key accepts valid text afterwards, so it was the text that was refused and not the
  // key.
  run(io, cache.set("k", std::string("Soirée"), 60));
  EXPECT_EQ(run(io, cache.get<std::string>("k")), "Soirée");
}

// The rows show the order of choice: date wins over start, start is used when date is missing, and
// an empty date still counts as given. The chosen text becomes both the agenda's NumDat and the
// end of the cache key; only without any text does the key end in "today".
TEST_F(Week, QueryChoosesTheWeekTextAndTheAgendaDay) {
  sign_in();
  const struct {
    const char* query;
    // No value means that NumDat must not be sent at all; an empty string means that it is sent
    // empty.
    std::optional<std::string> day;
    const char* key;
  } cases[] = {
      {"?date=20240916&start=20240923", "20240916", "events:user:678:12345:20240916"},
      {"?start=20240923&other=1", "20240923", "events:user:678:12345:20240923"},
      {"?date=", "", "events:user:678:12345:"},
      {"", std::nullopt, "events:user:678:12345:today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Requests add up over the rounds, so each round looks for one more than before. Every row has
    // a key of its own, which makes each of them a miss.
    const std::size_t before = agenda_requests().size();
    const auto res = get(std::string("/api/planning/events") + c.query);
    EXPECT_EQ(res.status, 200);
    ASSERT_EQ(agenda_requests().size(), before + 1);
    const auto form = agenda_requests().back().form;
    // NumDat comes first in the form when it is sent, so looking at the first field is enough.
    const bool has_day = !form.empty() && form[0].first == "NumDat";
    EXPECT_EQ(has_day, c.day.has_value());
    // Both conditions are needed: a missing field was already reported above, and reading form[0]
    // of an empty form would be out of range.
    if (c.day && has_day) {
      EXPECT_EQ(form[0].second, *c.day);
    }
    EXPECT_TRUE(cached<std::vector<AgendaEvent>>(c.key));
  }
}

TEST_F(Week, RefusalsComeBeforeAnyIntranetRead) {
  // Signing in first makes the 400 below come from the repeated parameter and not from a missing
  // session.
  sign_in();
  const auto twice = get("/api/planning/events?date=20240916&date=20240923");
  EXPECT_EQ(twice.status, 400);
  for (const char* target : {"/api/planning/events", "/api/planning/events?date=20240916"}) {
    // The false argument sends the request without the session, which is refused with or without a
    // week in the query.
    const auto anonymous = get(target, false);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body, "");
  }
  EXPECT_TRUE(agenda_requests().empty());
}

TEST_F(Week, LostSessionRevivesOnceThenDropsTheSession) {
  sign_in();
  // The agenda treats one read as coming from a lost session. The route then asks the bridge for a
  // new one and reads again, hence two requests of which the second carries the new token and
  // cookie.
  agenda_.knobs()->lost_agenda_reads = 1;
  const auto revived = get("/api/planning/events");
  EXPECT_EQ(revived.status, 200);
  EXPECT_EQ(bridge_.calls, 1);
  ASSERT_EQ(agenda_requests().size(), 2u);
  EXPECT_THAT(agenda_requests()[1].target, ::testing::EndsWith("token=asp-1"));
  EXPECT_THAT(agenda_requests()[1].header("Cookie"), ::testing::HasSubstr("ASPSESSIONID=s1"));
  // The detail reads use the refreshed cookies too.
  EXPECT_THAT(fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kDetailPath).back().header("Cookie"),
              ::testing::HasSubstr("ASPSESSIONID=s1"));

  // Far more lost reads than the route will try, so the revived session fails as well.
  agenda_.knobs()->lost_agenda_reads = 100;
  // Another week than before: today's was stored by the first request and would be a hit without
  // any agenda read.
  const auto lost = get("/api/planning/events?date=20240923");
  EXPECT_EQ(lost.status, 401);
  EXPECT_EQ(lost.body, "Session VAZU expirée, reconnecte-toi.");
  EXPECT_FALSE(lost.header("x-velk-cache"));
  // The count goes on from the first request, so 2 means that one more revival was tried and then
  // given up.
  EXPECT_EQ(bridge_.calls, 2);
  EXPECT_FALSE(run(io_, state_.sessions.get("sid")));
}

TEST_F(Week, FailingIntranetAnswers502AndStoresNothing) {
  sign_in();
  agenda_.knobs()->agenda_status = 500;
  const auto res = get("/api/planning/events");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "VAZU est momentanément injoignable, réessaie dans un instant.");
  // A server error is not a lost session: the bridge is left alone and the student stays signed
  // in, unlike in the test above.
  EXPECT_EQ(bridge_.calls, 0);
  EXPECT_FALSE(cached<std::vector<AgendaEvent>>("events:user:678:12345:today"));
  EXPECT_TRUE(run(io_, state_.sessions.get("sid")));
}

TEST_F(Week, PersonalFeedSharesTheWeekWithTheGroupAndNarrowsTheView) {
  session_.ical_url = agenda_.feed_url();
  // Event 1002 is in both the feed and the week page, 7777 only in the feed and on a day outside
  // this week. The view keeps what both have, so one event is answered.
  agenda_.knobs()->feed = FakeAgenda::feed_of({{"1002", "20240918T101500", "20240918T120000", "KE-204"},
                                              {"7777", "20241001T080000", "20241001T090000", "-"}});
  sign_in();
  const auto res = get("/api/planning/events");
  ASSERT_EQ(res.status, 200);
  const auto events = body_of(res)["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], "1002");
  EXPECT_EQ(events[0]["start"], "10:15:00");
  EXPECT_EQ(events[0]["end"], "12:00:00");
  EXPECT_EQ(events[0]["location"], "KE-204");
  // The group's whole week is stored, with the feed's times already merged
  // (and the page's two labels of 1001 one event).
  const auto week = cached<std::vector<AgendaEvent>>("events:678:today");
  ASSERT_TRUE(week);
  EXPECT_EQ(week->size(), 5u);
  EXPECT_FALSE(cached<std::vector<AgendaEvent>>("events:user:678:12345:today"));
  // The owned ids come from the feed as a whole, so 7777 is among them although this week does not
  // show it.
  EXPECT_THAT(members("evown:12345"), UnorderedElementsAre("1002", "7777"));
  EXPECT_EQ(cached<velk::modules::ical::FeedMap>("ical:12345")->size(), 2u);
  // The campus of the room the feed gave is voted for this week text once.
  EXPECT_THAT(run(io_, state_.cache.hgetall("campusvotes:12345")),
              ElementsAre(std::pair<std::string, std::string>{"nord", "1"}));
}

// A cached week's answer is written once and then sent as it is, the same
// bytes, until the stored week or the student's feed changes; each answer
// still records the student's events and the group's codes.
TEST_F(Week, CachedAnswerIsSentAsWrittenUntilTheWeekOrTheFeedChanges) {
  session_.ical_url = agenda_.feed_url();
  agenda_.knobs()->feed = FakeAgenda::feed_of({{"1002", "20240918T101500", "20240918T120000", "KE-204"}});
  sign_in();
  // The first answer is a miss and fills the cache; the two after it are hits and must match byte
  // for byte.
  ASSERT_EQ(get("/api/planning/events").header("x-velk-cache"), "miss");
  const auto hit = get("/api/planning/events");
  ASSERT_EQ(hit.header("x-velk-cache"), "hit");
  EXPECT_EQ(hit.header("content-type"), "application/json");
  const auto again = get("/api/planning/events");
  EXPECT_EQ(again.body, hit.body);
  EXPECT_EQ(body_of(again)["events"].size(), 1u);
  // Three answers gave three recordings. Each received the group's five events, not the single one
  // left in the student's view.
  EXPECT_THAT(group_code_weeks_, ElementsAre(5u, 5u, 5u));

  // The group's week changes: the next answer is written from it.
  auto week = cached<std::vector<AgendaEvent>>("events:678:today");
  ASSERT_TRUE(week);
  for (auto& e : *week) e.title = "Renamed " + e.id;
  // Written under the same key, so only the change of content can tell the route that its written
  // answer is out of date.
  run(io_, state_.cache.set("events:678:today", *week, 3600));
  const auto renamed = get("/api/planning/events");
  EXPECT_EQ(body_of(renamed)["events"][0]["title"], "Renamed 1002");
  // The new title comes from the week while the time is still the one the feed gave.
  EXPECT_EQ(body_of(renamed)["events"][0]["start"], "10:15:00");

  // The feed changes: the view follows it, and the new ids are recorded.
  auto feed = cached<velk::modules::ical::FeedMap>("ical:12345");
  ASSERT_TRUE(feed);
  (*feed)["1003"] = (*feed)["1002"];
  // The feed now holds 1003 as well, which the group's week also contains, so the view grows from
  // one event to two.
  run(io_, state_.cache.set("ical:12345", *feed, 3600));
  const auto wider = get("/api/planning/events");
  EXPECT_EQ(body_of(wider)["events"].size(), 2u);
  EXPECT_THAT(members("evown:12345"), UnorderedElementsAre("1002", "1003"));
  // The same text written again under the key is the same week.
  run(io_, state_.cache.set("events:678:today", *week, 3600));
  EXPECT_EQ(get("/api/planning/events").body, wider.body);
}

// The group codes recorded for real, each recording counted as it starts,
// with this process's mark of the locks it took.
class WeekRecordingCodes : public Week {
 protected:
  void SetUp() override {
    Week::SetUp();
    services_.recorded_groups = mark_;
    // An empty catalogue and an empty index, ready at once: the recordings here are about the
    // lock, not about the codes found.
    sources_.catalog = [](velk::session::AuthSession, velk::modules::fpc::Lane) {
      return ready(schedule::CodeSources::Catalog(std::vector<velk_core::fpc::UeListEntry>{}));
    };
    sources_.fiche_index = [](velk::session::AuthSession, velk::modules::fpc::Lane) {
      return ready(schedule::CodeSources::FicheIndex(std::vector<velk_core::fpc::FicheMatchDoc>{}));
    };
    services_.record_group_codes = [this](schedule::Handles h, UserSession s, schedule::SharedEvents events) {
      // Counted at the start, so a recording that then finds the lock taken still counts.
      ++started_;
      return schedule::record_group_codes(std::move(h), std::move(s), std::move(events), sources_, mark_);
    };
  }

  // Wraps a plain value as an awaitable. The value is taken by copy and so lives in the coroutine
  // itself, not in the lambda call that has already returned when it is awaited.
  template <class T>
  static asio::awaitable<T> ready(T value) {
    co_return value;
  }
  // The detached recordings run on later turns of the loop.
  bool lock_stored() {
    // Each run() gives the loop a chance to advance the detached recording. A true result comes as
    // soon as the lock shows; false means it did not show in 100 turns.
    for (int turn = 0; turn < 100; ++turn) {
      if (run(io_, state_.cache.exists(kLock))) return true;
    }
    return false;
  }
  // The cache header of one request, "miss" or "hit", or an empty string when the header is
  // absent.
  std::string answer() {
    const auto r = get("/api/planning/events");
    return std::string(r.header("x-velk-cache").value_or(""));
  }

  static constexpr const char* kLock = "lock:record_codes:678";
  // Shares the cache's clock, so the mark and the lock it stands for are timed alike. The base
  // class is built first, which is why state_ can be used here.
  std::shared_ptr<schedule::RecordedGroups> mark_ = std::make_shared<schedule::RecordedGroups>(state_.cache.clock());
  schedule::CodeSources sources_;
  int started_ = 0;
};

TEST_F(WeekRecordingCodes, AGroupWhoseLockThisProcessTookStartsNoRecordingWhileTheLockLasts) {
  sign_in();
  ASSERT_EQ(answer(), "miss");
  // Lets the recording of the first answer reach the lock. Asked any sooner, the next answer could
  // find no mark yet and start a second recording.
  ASSERT_TRUE(lock_stored());
  EXPECT_TRUE(mark_->lock_held("678"));
  EXPECT_EQ(started_, 1);
  ASSERT_EQ(answer(), "hit");
  EXPECT_EQ(started_, 1);
  // Nothing asks the store for the lock again, even once it is gone there.
  run(io_, state_.cache.del(kLock));
  ASSERT_EQ(answer(), "hit");
  // Goes through all its turns before saying no, which would also catch a recording that started
  // late.
  EXPECT_FALSE(lock_stored());
  EXPECT_EQ(started_, 1);
}

TEST_F(WeekRecordingCodes, ALockTakenElsewhereIsAskedForOnEveryAnswer) {
  // The test takes the lock before the first answer, so this process never wins it and sets no
  // mark. Three answers therefore start three recordings.
  ASSERT_TRUE(run(io_, state_.cache.try_lock(kLock, schedule::kRecordCodesLockSeconds)));
  sign_in();
  ASSERT_EQ(answer(), "miss");
  ASSERT_EQ(answer(), "hit");
  ASSERT_EQ(answer(), "hit");
  EXPECT_EQ(started_, 3);
  EXPECT_FALSE(mark_->lock_held("678"));
}

TEST_F(Week, UnreadableFeedIsRetriedAndKeysTheWeekPerStudent) {
  session_.ical_url = agenda_.feed_url();
  // The feed knob is left unset, so the fake answers the feed address with a 404.
  sign_in();
  velk::support::log::Capture capture;
  EXPECT_EQ(get("/api/planning/events").status, 200);
  EXPECT_EQ(get("/api/planning/events").status, 200);
  // A failed fetch leaves nothing under the feed's key, so the second request tries again instead
  // of remembering the failure.
  EXPECT_EQ(fake_.requests_to("hub.test", FakeAgenda::kFeedPath).size(), 2u);
  EXPECT_FALSE(cached<velk::modules::ical::FeedMap>("ical:12345"));
  // Without feed events the week is kept for this student alone and not under the group's key.
  EXPECT_TRUE(cached<std::vector<AgendaEvent>>("events:user:678:12345:today"));
  EXPECT_THAT(capture.lines(), ::testing::Contains("WARN Failed to fetch iCal: l'école a refusé l'adresse (404 Not Found)"));
}

TEST_F(Week, EmptyWeekLivesAtMostFiveMinutesAndTruncatedPagesDetectNothing) {
  auto clock = std::make_shared<velk::cache::mem::ManualClock>();
  // The cache is replaced before signing in, and the session store is rebuilt on it; otherwise the
  // session would be saved in a store that the manual clock does not drive.
  state_.cache = velk::cache::Cache::in_memory(clock);
  state_.sessions = velk::session::SessionStore(state_.cache, {});
  sign_in();
  agenda_.knobs()->week_page = FakeAgenda::padded("<html><body>rien</body></html>");
  // The shorter of the configured time and 300 seconds applies. With 1800 the week is there after
  // 299 seconds and gone at 300; with 120 it is there after 119 and gone at 120.
  for (std::uint64_t ttl : {1800u, 120u}) {
    velk::testing::edit_config(state_).event_cache_ttl = ttl;
    // The week text is not checked to be a date, so "w1800" serves to give each round a key of its
    // own.
    const std::string key = "events:user:678:12345:w" + std::to_string(ttl);
    EXPECT_EQ(get("/api/planning/events?date=w" + std::to_string(ttl)).status, 200);
    ASSERT_TRUE(cached<std::vector<AgendaEvent>>(key));
    clock->advance(std::chrono::seconds(std::min<std::uint64_t>(ttl, 300) - 1));
    EXPECT_TRUE(cached<std::vector<AgendaEvent>>(key));
    clock->advance(1s);
    EXPECT_FALSE(cached<std::vector<AgendaEvent>>(key));
  }
  // An empty week detects changes against the week text's Monday, "today"
  // being the local date.
  EXPECT_EQ(get("/api/planning/events").status, 200);
  // One detection for each of the two rounds above and one for this request: an empty but complete
  // page is still compared.
  ASSERT_EQ(detections_.size(), 3u);
  EXPECT_EQ(detections_[2], (std::pair<std::string, std::size_t>{"20240916", 0}));

  std::string truncated = FakeAgenda::padded(agenda_fixture("week.html"));
  // Removes the last closing html tag and what follows it. The events are still on the page, so
  // only the missing end marks it as cut short.
  truncated.erase(truncated.rfind("</html>"));
  agenda_.knobs()->week_page = FakeAgenda::padded(truncated);
  EXPECT_EQ(get("/api/planning/events?date=cut").status, 200);
  // Still three: a page that was cut would make its missing courses look cancelled.
  EXPECT_EQ(detections_.size(), 3u);
}

// Another reader is simulated by holding the week's lock on the remote. The route tries the lock
// once, polls for the week, and when nothing comes reads the agenda without the lock.
TEST_F(Week, GroupWeekLoserWaitsForTheWinnerThenReadsByItself) {
  velk::fakes::SharedCacheFake remote(fake_);
  velk::cache::remote::RemoteCache client(io_, remote.base_url(), remote.token(),
                                          velk::cache::remote::client_options(fake_.client_options({})));
  state_.cache = velk::cache::Cache::in_memory_with_remote(client);
  state_.sessions = velk::session::SessionStore(state_.cache, {});
  session_.ical_url = agenda_.feed_url();
  // A feed with an event is needed here, because only then is the week shared by the group and
  // guarded by a lock.
  agenda_.knobs()->feed = FakeAgenda::feed_of({{"1001", "20240916T080000", "20240916T093000", ""}});
  sign_in();
  // The lock's name is the key of the week with "flight:" in front.
  remote.hold_lock("flight:events:678:today");

  const auto res = get("/api/planning/events");
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(body_of(res)["cached"].get<bool>());
  EXPECT_EQ(agenda_requests().size(), 1u);
  // The single POST is the refused attempt to take the lock; it is not repeated while polling.
  EXPECT_EQ(remote.count("POST"), 1u);
  // The first read and the three polls asked the remote for the week.
  EXPECT_GE(remote.count("GET"), 4u);
  // The loser stores what it read, so the remote has the week even though the lock holder brought
  // nothing.
  EXPECT_TRUE(remote.value("events:678:today"));

  // A student without feed events is keyed alone and takes no lock.
  session_.ical_url.clear();
  run(io_, state_.cache.del("ical:12345"));
  sign_in();
  EXPECT_EQ(get("/api/planning/events").status, 200);
  // The count covers the whole test, so an unchanged 1 means that this request tried no lock.
  EXPECT_EQ(remote.count("POST"), 1u);
}

}  // namespace
