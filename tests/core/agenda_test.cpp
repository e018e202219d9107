/*
 * Checks the agenda code from page text to finished records: parsing a week page into events,
 * filtering and merging lists of them, reading the detail answer of one event, and validating an
 * id and day pair. Pages come from fixture files or from small HTML strings built in the tests.
 * Most tests run a table of cases in a loop, with the case named in each failure. The list tests
 * reuse the events parsed from the week fixture, so a change to that page or its parsing shows up
 * in several of them.
 */
#include "core/agenda.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>

namespace velk_core::models {
// Failure messages show records in their JSON form.
void PrintTo(const AgendaEvent& ev, std::ostream* os) { *os << json::to_string(ev); }
// GoogleTest finds these overloads by argument-dependent lookup, so both must stay in the
// namespace of the records they print; moved elsewhere, they would silently stop being used.
void PrintTo(const EventDetail& d, std::ostream* os) { *os << json::to_string(d); }
}  // namespace velk_core::models

namespace {

using namespace velk_core;
using models::AgendaEvent;
using models::EventDetail;

// A file that can't be opened gives an empty string rather than an error, so a wrong fixture path
// appears as failed comparisons in the tests that use it.
std::string fixture(const char* name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/agenda/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets just the fields a week page can give; end, teachers and location keep their defaults. All
// seven parameters are strings, so two swapped arguments still compile: the order is id, title,
// subtitle, start, type, colour, date.
AgendaEvent parsed(std::string id, std::string title, std::string subtitle, std::string start,
                   std::string event_type, std::string color, std::string date) {
  AgendaEvent ev;
  ev.id = std::move(id);
  ev.title = std::move(title);
  ev.subtitle = std::move(subtitle);
  ev.start = std::move(start);
  ev.event_type = std::move(event_type);
  ev.color = std::move(color);
  ev.date = std::move(date);
  return ev;
}

// Parses the page again on each call, so a test may change its own list without touching
// another's.
std::vector<AgendaEvent> week_fixture() { return agenda::parse_agenda_events(fixture("week.html")); }

// --- week page --------------------------------------------------------------

TEST(AgendaPage, WeekPageGivesItsSessionsInPageOrder) {
  // The order of this list is part of the check. 1004 is expected with an empty subtitle, type and
  // date: what an event lacks is left empty and does not drop it.
  const std::vector<AgendaEvent> expected = {
      parsed("1001", "Algorithmique", "CM", "08:00:00", "Cours", "#99CCFF", "20240916"),
      // Seen from the outer row, its cell and the nested row: kept once, with
      // the colour of the image's own cell.
      parsed("1002", "Physique", "TD - groupe B", "08:00:00", "TD", "#FF9966", "20240918"),
      parsed("1003", "Mathématiques", "Rattrapage", "08:00:00", "Surveillance d'Examen", "#CCFFCC", "20240919"),
      // Same session and day under another hour: another event.
      parsed("1001", "Algorithmique", "CM", "09:30:00", "Cours", "#99CCFF", "20240916"),
      parsed("1004", "Projet", "", "09:30:00", "", "#FFCC99", ""),
      // The lower-case grey "10h00" is no label: the 09h30 label still holds.
      parsed("1006", "Réseaux", "TP", "09:30:00", "TP", "#99CCFF", "20240917"),
  };
  EXPECT_EQ(week_fixture(), expected);
}

// A page whose first row sets the 08h00 label and whose second row holds `cells`.
std::string row_after_label(const std::string& cells) {
  // The label sits in a row of its own, so events found in `cells` must take their start from the
  // row before: 08h00 becomes 08:00:00 in the expected texts. The second cell of the label row is
  // grey and adds no event.
  return "<table><tr><td bgcolor=\"#DDDDDD\">08h00</td><td bgcolor=\"#EDEDED\"></td></tr><tr>" + cells +
         "</tr></table>";
}

// id|date|start|title|subtitle|event_type|color for each event.
std::vector<std::string> summaries(const std::vector<AgendaEvent>& events) {
  // An empty field leaves two bars side by side: "7||08:00:00|Chimie|||#AACCEE" has no date, no
  // subtitle and no type. A missing value thus can't be mistaken for a shifted one.
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.id + '|' + e.date + '|' + e.start + '|' + e.title + '|' + e.subtitle + '|' + e.event_type + '|' +
                  e.color);
  return out;
}

// Each page isolates one rule about which cells count, which label gives the start, or what an
// image contributes. An empty expected list means that the event must be dropped, not returned
// with blank fields.
TEST(AgendaPage, CellsLabelsAndImagesFollowTheGridRules) {
  // The usual session, which the cases place in different cells. The handler's arguments give id 7
  // and day 20240917, the alt text after its prefix gives the type TD, and the bold text splits at
  // " - " into title "Chimie" and subtitle "TD".
  const std::string img = R"~(<img alt="Détail : TD" onclick="DetEve('7','20240917')"><b>Chimie - TD</b>)~";
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> expected;
  };
  // Handler text is cut at the first closing parenthesis even inside quotes:
  // DetEve('7','a)b','20240918') leaves just '7' complete, so the id is 7 and the day is empty. In
  // the last case, image 9 sits directly in the cell and takes the first bold below it, "A", from
  // inside a sibling span; image 10 is alone in a span without bold text and gives nothing.
  // Removing the exact alt prefix trims nothing more, hence the type " Cours " with its blanks.
  const Case cases[] = {
      {"no rows", "<p>Aucun cours</p>", {}},
      {"session cell", row_after_label("<td bgcolor=\"#AACCEE\">" + img + "</td>"),
       {"7|20240917|08:00:00|Chimie|TD|TD|#AACCEE"}},
      {"lower-case grey is a session cell",
       row_after_label("<td bgcolor=\"#dddddd\">10h00 " + img + "</td>"),
       {"7|20240917|08:00:00|Chimie|TD|TD|#dddddd"}},
      {"grey cells and blank colours are skipped",
       row_after_label("<td bgcolor=\"#EDEDED\">" + img + "</td><td bgcolor=\"#DDDDDD\">" + img +
                       "</td><td bgcolor=\"\">" + img + "</td><td>" + img + "</td>"),
       {}},
      {"label without h keeps the last label",
       "<table><tr><td bgcolor=\"#DDDDDD\">14h15</td></tr><tr><td bgcolor=\"#DDDDDD\">Pause</td><td "
       "bgcolor=\"#AACCEE\">" + img + "</td></tr></table>",
       {"7|20240917|14:15:00|Chimie|TD|TD|#AACCEE"}},
      {"label cell may hold the session",
       "<table><tr><td bgcolor=\"#DDDDDD\">11h00</td><td bgcolor=\"#AACCEE\">" + img + "</td></tr></table>",
       {"7|20240917|11:00:00|Chimie|TD|TD|#AACCEE"}},
      {"session before any label is dropped", "<table><tr><td bgcolor=\"#AACCEE\">" + img + "</td></tr></table>", {}},
      {"label starting with h is dropped",
       "<table><tr><td bgcolor=\"#DDDDDD\">h30</td><td bgcolor=\"#AACCEE\">" + img + "</td></tr></table>", {}},
      {"any on-handler, arguments without escapes",
       row_after_label(R"~(<td bgcolor="#AACCEE"><img onload="x()" ondblclick="DetEve('7&quot;8', 'x', '20240918')"><b>Chimie</b></td>)~"),
       {"7\"8|20240918|08:00:00|Chimie|||#AACCEE"}},
      {"handler ends at its first parenthesis",
       row_after_label(R"~(<td bgcolor="#AACCEE"><img onclick="DetEve('7','a)b','20240918')"><b>Chimie</b></td>)~"),
       {"7||08:00:00|Chimie|||#AACCEE"}},
      {"empty arguments count",
       row_after_label(R"~(<td bgcolor="#AACCEE"><img onclick="DetEve('','')"><b>Chimie</b></td>)~"),
       {"||08:00:00|Chimie|||#AACCEE"}},
      {"no quoted argument",
       row_after_label(R"~(<td bgcolor="#AACCEE"><img onclick="DetEve(7)"><b>Chimie</b></td>)~"),
       {"||08:00:00|Chimie|||#AACCEE"}},
      {"blank bold text gives nothing",
       row_after_label("<td bgcolor=\"#AACCEE\"><img onclick=\"DetEve('7','20240917')\"><b>&nbsp; </b></td>"), {}},
      {"an empty colour on the image's parent wins",
       row_after_label(R"(<td bgcolor="#AACCEE"><span bgcolor="">)" + img + "</span></td>"),
       {"7|20240917|08:00:00|Chimie|TD|TD|"}},
      {"alt prefix must be exact",
       row_after_label(R"~(<td bgcolor="#AACCEE"><img alt="Détail :  Cours " onclick="DetEve('7','20240917')">)~"
                       R"~(<img alt="détail : Cours" onclick="DetEve('8','20240917')"><b>Chimie</b></td>)~"),
       {"7|20240917|08:00:00|Chimie|| Cours |#AACCEE", "8|20240917|08:00:00|Chimie||détail : Cours|#AACCEE"}},
      {"images of one parent share its first bold, each parent has its own",
       row_after_label(R"~(<td bgcolor="#AACCEE"><span><img onclick="DetEve('7','d')"><b>A</b>)~"
                       R"~(<img onclick="DetEve('8','d')"><b>B</b></span><img onclick="DetEve('9','d')">)~"
                       R"~(<span><img onclick="DetEve('10','d')"></span><span><img onclick="DetEve('11','d')"><b>C</b></span></td>)~"),
       {"7|d|08:00:00|A|||#AACCEE", "8|d|08:00:00|A|||#AACCEE", "9|d|08:00:00|A|||#AACCEE",
        "11|d|08:00:00|C|||#AACCEE"}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported below it; the expectation is not fatal, so the
    // remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaries(agenda::parse_agenda_events(c.page)), c.expected);
  }
}

// --- operations on lists ----------------------------------------------------

TEST(AgendaLists, WeekOfKeepsTheSevenDaysFromTheGivenDay) {
  std::vector<AgendaEvent> events;
  // The id repeats the date text exactly, so the expected ids show which records were kept and
  // that their blanks were not trimmed in the result. "2024-09-17" and "" are not in the
  // eight-digit form, and 20240231 has the form but is no real day.
  for (const char* date : {"20240915", "20240916", " 20240922 ", "20240923", "2024-09-17", "", "20240231"})
    events.push_back(parsed(date, "", "", "", "", "", date));
  struct Case {
    const char* day;
    std::vector<std::string> ids;
  };
  // From 20240916 the window runs to 20240922 inclusive, so 20240923 is out; from 20240922 both of
  // those are in. The start day 20240230 must give nothing: if impossible days rolled over, it
  // would become 1 March and the record 20240231 would become 2 March, inside that week.
  const Case cases[] = {
      {"20240916", {"20240916", " 20240922 "}},
      {"  20240916\n", {"20240916", " 20240922 "}},
      {"20240922", {" 20240922 ", "20240923"}},
      {"20240830", {}},
      {"2024-09-16", {}},
      {"20240230", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    std::vector<std::string> ids;
    for (const auto& ev : agenda::week_of(events, c.day)) ids.push_back(ev.id);
    EXPECT_EQ(ids, c.ids);
  }
  // Across a month and a year end.
  const std::vector<AgendaEvent> new_year = {parsed("a", "", "", "", "", "", "20250102")};
  // Seven days counted from 27 December end on 2 January, the day of the record. Starting one day
  // earlier, they end on 1 January and miss it, which fixes the window's length across the year
  // end.
  EXPECT_EQ(agenda::week_of(new_year, "20241227").size(), 1u);
  EXPECT_EQ(agenda::week_of(new_year, "20241226").size(), 0u);
}

TEST(AgendaLists, ResitSupervisionsAreRecognisedAndRemoved) {
  struct Case {
    const char* event_type;
    const char* title;
    const char* subtitle;
    bool resit;
  };
  // Two conditions must hold together. The type, once its outer blanks are trimmed (the no-break
  // space included), must equal "Surveillance d'Examen" exactly, capital included. The title or
  // the subtitle must contain "rattrap" in either case: "RATTRAPAGE" and the bare "rattrap" both
  // count, while "Partiel" does not.
  const Case cases[] = {
      {"Surveillance d'Examen", "Mathématiques", "Rattrapage", true},
      {" Surveillance d'Examen\u00a0", "Mathématiques", "RATTRAPAGE", true},
      {"Surveillance d'Examen", "Rattrapage Physique", "", true},
      {"Surveillance d'Examen", "Mathé", "matiques rattrap", true},
      {"Surveillance d'Examen", "Mathématiques", "Partiel", false},
      {"Surveillance d'examen", "Mathématiques", "Rattrapage", false},
      {"Surveillance d'Examen final", "Mathématiques", "Rattrapage", false},
      {"Examen", "Mathématiques", "Rattrapage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event_type) + " / " + c.title + " / " + c.subtitle);
    EXPECT_EQ(agenda::is_foreign_resit(parsed("1", c.title, c.subtitle, "", c.event_type, "", "")), c.resit);
  }

  std::vector<std::string> ids;
  // The start is added to the id because 1001 occurs twice in the fixture; the id alone would not
  // show which one is left. Only 1003 goes, and the rest keep their order.
  for (const auto& ev : agenda::without_foreign_resits(week_fixture())) ids.push_back(ev.id + "@" + ev.start);
  EXPECT_EQ(ids, (std::vector<std::string>{"1001@08:00:00", "1002@08:00:00", "1001@09:30:00", "1004@09:30:00",
                                           "1006@09:30:00"}));
}

// Once the details gave its two labels the same times, the fixture's 1001
// is one event; a session of the same id at another time, and records
// without an id, stay apart.
TEST(AgendaLists, RecordsOfOneEventBecomeOneKeepingWhatEitherKnew) {
  // Takes the record by value, so the one passed in keeps its own times.
  auto timed = [](AgendaEvent ev, std::string start, std::string end) {
    ev.start = std::move(start);
    ev.end = std::move(end);
    return ev;
  };
  std::vector<AgendaEvent> week = week_fixture();
  // Fatal on purpose: the lines below index the list by position, with 1001 under its two labels
  // at 0 and 3.
  ASSERT_EQ(week.size(), 6u);
  // Giving both records the same start and end makes them one event, since they already share id
  // and day. With their original starts they would stay apart.
  week[0] = timed(week[0], "08:00:00", "09:30:00");
  week[3] = timed(week[3], "08:00:00", "09:30:00");
  week[3].teachers = {"Yann LE GALL"};
  week[3].location = "B02";
  // A blank name must not count as a known teacher; if it did, the first record would keep it and
  // the name held by the second would be lost.
  week[0].teachers = {" "};

  // Copied from the first record, so the id and day are the same and the times alone keep it
  // separate.
  AgendaEvent later = timed(week[0], "14:00:00", "15:30:00");
  AgendaEvent anonymous = parsed("", "Pause", "", "12:00:00", "", "", "20240916");
  week.push_back(later);
  // This record and the next are equal in every field, yet both must remain: without an id nothing
  // tells one event from two.
  week.push_back(anonymous);
  week.push_back(anonymous);

  const auto one = agenda::one_record_per_event(week);
  std::vector<std::string> ids;
  for (const auto& ev : one) ids.push_back(ev.id + "@" + ev.start);
  // Nine records go in and eight come out. The merged 1001 stays at the place of its first record,
  // and the one from position 3 disappears without moving the others.
  EXPECT_EQ(ids, (std::vector<std::string>{"1001@08:00:00", "1002@08:00:00", "1003@08:00:00", "1004@09:30:00",
                                           "1006@09:30:00", "1001@14:00:00", "@12:00:00", "@12:00:00"}));
  // The first record keeps its own fields and takes the room and the named
  // teacher only the second one had.
  EXPECT_EQ(one[0].title, "Algorithmique");
  EXPECT_EQ(one[0].location, "B02");
  EXPECT_EQ(one[0].teachers, std::vector<std::string>{"Yann LE GALL"});
  // A second pass changes nothing, so already merged lists can go through again.
  EXPECT_EQ(agenda::one_record_per_event(one), one);
}

// Without details, the fixture's 1001 under its two labels is one event up
// to an hour after the page's last label; elsewhere a run ends at the label
// after its last one. Only records of one id, one day and no end join, and
// only under labels that follow each other.
TEST(AgendaLists, RecordsWithoutEndUnderConsecutiveLabelsAreOneEvent) {
  // This form of the parser also returns the page's labels, which joining needs in order to know
  // which hours follow each other.
  const agenda::AgendaWeek page = agenda::parse_agenda_week(fixture("week.html"));
  EXPECT_EQ(page.labels, (std::vector<std::string>{"08:00:00", "09:30:00"}));
  EXPECT_EQ(page.events, week_fixture());
  std::vector<std::string> fixture_times;
  for (const auto& ev : agenda::join_consecutive_labels(page.events, page.labels))
    fixture_times.push_back(ev.id + "@" + ev.start + "-" + ev.end);
  // 1001 stands under 08:00 and 09:30. No label follows 09:30, so its end is that label plus an
  // hour, 10:30:00. Events under a single label keep an empty end, shown by the trailing dash,
  // because nothing tells how long they last.
  EXPECT_EQ(fixture_times, (std::vector<std::string>{"1001@08:00:00-10:30:00", "1002@08:00:00-", "1003@08:00:00-",
                                                     "1004@09:30:00-", "1006@09:30:00-"}));

  // Spaced by an hour, so an end taken from the next label and one reached by adding an hour to
  // the last label follow the same rhythm.
  const std::vector<std::string> labels = {"08:00:00", "09:00:00", "10:00:00", "11:00:00"};
  // Each record "id day start[-end]", in page order.
  const auto records = [](std::vector<std::string> texts) {
    std::vector<AgendaEvent> out;
    for (const auto& t : texts) {
      std::istringstream in(t);
      AgendaEvent ev;
      std::string times;
      in >> ev.id >> ev.date >> times;
      // A lone dash stands for an empty id, since reading by words can't produce an empty one.
      if (ev.id == "-") ev.id.clear();
      // A time takes eight characters and the dash is at index 8, so the end starts at index 9:
      // "08:00:00-10:00:00" gives 08:00:00 and 10:00:00. A text without an end is eight long and
      // leaves the end empty.
      ev.start = times.substr(0, 8);
      if (times.size() > 9) ev.end = times.substr(9);
      ev.title = "T" + ev.id;
      out.push_back(ev);
    }
    return out;
  };
  // A under 08:00 and 09:00 ends at the next label, 10:00; under 10:00 and 11:00 it has no next
  // label and ends at 12:00. With 08:00 and 10:00, the skipped 09:00 breaks the run and both stay
  // open. In "two runs", 08:00 and 09:00 join past B's record, while 11:00 stays alone because
  // 10:00 is missing. 08:30 is not a label, so it can't start a run.
  const struct {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> joined;
  } cases[] = {
      {"two labels", {"A d1 08:00:00", "A d1 09:00:00"}, {"A d1 08:00:00-10:00:00"}},
      {"three labels", {"A d1 08:00:00", "A d1 09:00:00", "A d1 10:00:00"}, {"A d1 08:00:00-11:00:00"}},
      {"to the last label", {"A d1 10:00:00", "A d1 11:00:00"}, {"A d1 10:00:00-12:00:00"}},
      {"a label between", {"A d1 08:00:00", "A d1 10:00:00"}, {"A d1 08:00:00", "A d1 10:00:00"}},
      {"two days", {"A d1 08:00:00", "A d2 09:00:00", "A d1 09:00:00"},
       {"A d1 08:00:00-10:00:00", "A d2 09:00:00"}},
      {"two runs", {"A d1 08:00:00", "B d1 08:00:00", "A d1 09:00:00", "A d1 11:00:00"},
       {"A d1 08:00:00-10:00:00", "B d1 08:00:00", "A d1 11:00:00"}},
      {"timed by details", {"A d1 08:00:00-08:45:00", "A d1 09:00:00-09:45:00"},
       {"A d1 08:00:00-08:45:00", "A d1 09:00:00-09:45:00"}},
      {"no id", {"- d1 08:00:00", "- d1 09:00:00"}, {"- d1 08:00:00", "- d1 09:00:00"}},
      {"no label", {"A d1 08:30:00", "A d1 09:00:00"}, {"A d1 08:30:00", "A d1 09:00:00"}},
  };
  for (const auto& c : cases) {
    const auto joined = agenda::join_consecutive_labels(records(c.given), labels);
    // Built by the same helper as the input, so the titles agree and a difference can only come
    // from joining.
    const auto expected = records(c.joined);
    EXPECT_EQ(joined, expected) << c.name;
  }
}

TEST(AgendaLists, NamedTeachersAreTrimmedAndBlankOnesLeftOut) {
  // Covers outer blanks, an empty name, a name made only of blanks (a no-break space among them)
  // and a repeated name. The repeat is kept: trimming and dropping blanks is all that is done
  // here.
  const std::vector<std::string> names = {" Yann LE GALL ", "", "\u00a0 \t", "Anne O'MARVEN", "Yann LE GALL"};
  // The views point into `names`, so that vector must outlive the result and stay unchanged while
  // it is used.
  const auto named = agenda::named_teachers(names);
  EXPECT_EQ(named, (std::vector<std::string_view>{"Yann LE GALL", "Anne O'MARVEN", "Yann LE GALL"}));
  EXPECT_EQ(named[0].data(), names[0].data() + 1);  // a view into the given text
}

// --- detail answer ----------------------------------------------------------

TEST(EventDetailAnswer, DetailAnswerGivesRoomTimesTeachersAndLearners) {
  const auto [detail, has_payload] = agenda::parse_event_detail_checked(fixture("detail.html"));
  EXPECT_TRUE(has_payload);
  // Filled by position: teachers, location, room id, description, start, end, learners. Several
  // neighbours are strings, so reordering the members would put values in the wrong ones without a
  // compile error. With both times known, the description is built as "08:00 - 09:30", while start
  // and end carry seconds.
  const EventDetail expected{{"Yann LE GALL", "Anne O'MARVEN"},
                             "B02 - Amphi Kerros",
                             "123",
                             "08:00 - 09:30",
                             "08:00:00",
                             "09:30:00",
                             {"Zoé KARVOSE", "Ilsa BRUNEL", "Mael TANGUY"}};
  EXPECT_EQ(detail, expected);
}

TEST(EventDetailAnswer, AnswersWithoutTheCallGiveNoDetail) {
  // The call must open with a single quote and close with "');" after it. The third body never
  // closes, the fourth uses double quotes, and in the last the closing mark comes before the call,
  // so a search for it from the start of the text would wrongly succeed.
  const std::string bodies[] = {
      fixture("session_lost.html"),
      "",
      "parent.MajDet('<table><tr><td>Début : 08:00</td></tr></table>",
      "<script>parent.MajDet(\"<td>Début : 08:00</td>\");</script>",
      "');parent.MajDet('<td>Début : 08:00</td>",
  };
  for (const auto& body : bodies) {
    // Cut to 60 characters to keep traces short; an empty body is fine, as taking a substring from
    // position 0 is valid there.
    SCOPED_TRACE(body.substr(0, 60));
    const auto [detail, has_payload] = agenda::parse_event_detail_checked(body);
    EXPECT_FALSE(has_payload);
    EXPECT_EQ(detail, EventDetail{});
  }
  // An empty argument is still an answer. The flag is what separates an event with no details from
  // a page without the call, since both give an empty detail.
  const auto [empty, has_payload] = agenda::parse_event_detail_checked("parent.MajDet('');");
  EXPECT_TRUE(has_payload);
  EXPECT_EQ(empty, EventDetail{});
}

TEST(EventDetailAnswer, FragmentCellsAndLinksFollowTheLabelRules) {
  struct Case {
    const char* name;
    // The raw string literals keep backslashes as typed, so the parser receives the escapes
    // themselves and must undo \" and \' before reading the HTML. In "Zoé\nIlsa" the backslash and
    // n become a line break, which separates two learners.
    std::string payload;  // as written inside the JavaScript string
    // Members left out of the braces are empty and compared too, so each case also checks that
    // nothing else was filled in.
    EventDetail expected;
  };
  // A room id is the run of digits after the quotes: '0412-b' gives "0412", with its leading zero,
  // and 'S12' gives none, though the link text still names the room. A time needs two-digit hours
  // and nothing after it, so in the replacement case 08:15 replaces 08:00 but 8:30 is ignored. A
  // start alone gives the description "Debut: 08:00", an end alone gives none. The doubled
  // backslash in the room name stays doubled.
  const Case cases[] = {
      {"room argument starting with letters",
       R"(<a onclick=\"VisRes(\'S12\')\">Salle S12</a><a onclick=\"VisRes(\'44\')\">B04</a>)",
       {.location = "Salle S12"}},
      {"room digits after quotes, stopped by a non-digit",
       R"(<a href=\"#\">Plan</a><a onclick=\"x();VisRes(&quot;\'0412-b\')\"> C\\01 </a>)",
       {.location = "C\\\\01", .room_id = "0412"}},
      {"linked learners keep duplicates",
       R"(<table><tr><td>Apprenants</td><td><a>Zoé</a> <a> </a><a>Zoé</a></td></tr></table>)",
       {.learners = {"Zoé", "Zoé"}}},
      {"learners joined by a br alone make one name",
       R"(<table><tr><td>Apprenant</td><td>Zoé<br>Ilsa</td></tr></table>)",
       {.learners = {"ZoéIlsa"}}},
      {"first learner cell wins",
       R"(<table><tr><td>Apprenant</td><td>Zoé\nIlsa</td><td>Apprenant</td><td>Mael</td></tr></table>)",
       {.learners = {"Zoé", "Ilsa"}}},
      {"an empty teacher cell leaves room for a later one",
       R"(<table><tr><td>Formateur</td><td></td><td>Formateur</td><td><a>Yann</a></td></tr></table>)",
       {.teachers = {"Yann"}}},
      {"start only",
       R"(<table><tr><td>Début : 08:00</td><td>Fin :</td></tr></table>)",
       {.description = "Debut: 08:00", .start = "08:00:00"}},
      {"end only",
       R"(<table><tr><td>Fin : 09:30</td></tr></table>)",
       {.end = "09:30:00"}},
      {"time followed by more text is no time",
       R"(<table><tr><td>Début : 08:00 (1h30)</td><td>Fin : 9:30</td></tr></table>)",
       {}},
      {"later start replaces the earlier",
       R"(<table><tr><td>Début : 08:00</td><td>Début réel : 08:15</td><td>Début : 8:30</td></tr></table>)",
       {.description = "Debut: 08:15", .start = "08:15:00"}},
      {"a teacher label is never an end",
       R"(<table><tr><td>Formateur Fin 10:00</td><td><a>Yann</a></td></tr></table>)",
       {.teachers = {"Yann"}}},
      {"label words are case-sensitive",
       R"(<table><tr><td>DÉBUT : 08:00</td><td>fin : 09:30</td><td>formateur</td><td><a>Yann</a></td></tr></table>)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [detail, has_payload] =
        agenda::parse_event_detail_checked("<script>parent.MajDet('" + c.payload + "');</script>");
    // Must hold even for the cases expecting an empty detail: the call was found, its cells just
    // matched no label.
    EXPECT_TRUE(has_payload);
    EXPECT_EQ(detail, c.expected);
  }
}

TEST(EventRef, IdIsCheckedBeforeTheDayAndEachByItsOwnRule) {
  using R = agenda::EventRefRefusal;
  // An absent value and an empty one differ: no id is MissingId, while "" is InvalidId. "a.b"
  // without a day reports the id, which shows that it is checked first. The accented id fails
  // because its bytes lie outside the accepted ASCII characters.
  const struct {
    std::optional<std::string> id;
    std::optional<std::string> day;
    std::optional<R> refusal;  // none: accepted
  } cases[] = {
      {"Ab-9_z", "20240916", std::nullopt},
      {std::nullopt, std::nullopt, R::MissingId},
      {"", "20240916", R::InvalidId},
      {"a.b", std::nullopt, R::InvalidId},
      {"\xC3\xA9t\xC3\xA9", "20240916", R::InvalidId},
      {"1", std::nullopt, R::MissingDay},
      {"1", "2024091", R::InvalidDay},
      {"1", "202409160", R::InvalidDay},
      {"1", "2024-9-16", R::InvalidDay},
      // Eight digits are enough: no calendar check.
      {"1", "20241399", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)") + " " + c.day.value_or("(none)"));
    const auto ref = agenda::event_ref(c.id, c.day);
    if (c.refusal) {
      // Fatal, so that the error is read only when there is one; a failure here also ends the loop
      // and leaves the later cases untried.
      ASSERT_FALSE(ref);
      EXPECT_EQ(ref.error(), *c.refusal);
    } else {
      ASSERT_TRUE(ref);
      // An accepted pair comes back exactly as given, without trimming or rewriting.
      EXPECT_EQ(*ref, (agenda::EventRef{*c.id, *c.day}));
    }
  }
}

}  // namespace
