/*
 * Tests the calendar code in three parts: writing timetable events as an iCalendar feed, reading
 * feeds back into plain events, and working out hosts, logins and addresses of feeds. The writer
 * tests call generate_ics with one domain and one fixed stamp, so a feed or a line of it can be
 * compared as exact text. The reader tests give fixture files or inline text to
 * parse_generic_ical, which leaves times as text; ical_date and ical_time_to_hms convert them in a
 * second step, tested under a changed process time zone. Small tables of inputs and expected
 * results drive much of this, each case streamed into its failure message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/ical.hpp"

namespace {

using namespace velk_core::ical;

// Opened in binary so that the line ends reach the parser as they are on disk. A file that cannot
// be opened gives an empty string, so a missing fixture shows up as a feed without events and not
// as an error here.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/ical/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last line gets its CR LF too, so results can be joined with + and still form one well-ended
// text.
std::string crlf_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

constexpr std::string_view kDomain = "velk.example";
// 2024-03-10 17:04:05 UTC, when the feeds below are written.
constexpr std::chrono::sys_seconds kStamp{std::chrono::seconds{1710090245}};
// kStamp as the feed must show it, so the two change together. Each written event carries this
// line.
constexpr std::string_view kStampLine = "DTSTAMP:20240310T170405Z";

// The school's zone, as every feed with an event describes it.
const std::initializer_list<std::string_view> kZoneLines = {
    "BEGIN:VTIMEZONE", "TZID:Europe/Paris", "BEGIN:DAYLIGHT", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
    "TZNAME:CEST", "DTSTART:19960331T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "END:DAYLIGHT",
    "BEGIN:STANDARD", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "TZNAME:CET", "DTSTART:19961027T030000",
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "END:STANDARD", "END:VTIMEZONE"};

// ---------------------------------------------------------------------------
// Writer

TEST(IcalWriter, FeedMatchesHandWrittenTextByteForByte) {
  // The braces follow the order of IcsEvent's fields. Two of the five events lack a start or a
  // date and must leave no trace in the feed. The others cover characters to escape, a path
  // holding a backslash before an n, a missing end, and an end that crosses from 29 February to 1
  // March.
  const std::vector<IcsEvent> events = {
      {"4321", "Algèbre; groupe A, B", "TD", "08:30:00", "10:00:00", "B-12",
       {"  Jean \"JJ\" Dupont ", "   ", "Marie Curie"}, "Cours", "20240311",
       "https://moodle.brenvor.example/course/view.php?id=7"},
      {"4322", "Chemin C:\\new", "", "14:00:00", "", "", {}, "", "20240311", ""},
      {"skip-no-start", "Sans début", "", "", "10:00:00", "", {}, "", "20240312", ""},
      {"skip-no-date", "Sans jour", "", "09:00:00", "", "", {}, "", "", ""},
      {"4323", "Veille", "", "23:30:00", "", "Amphi", {}, "Surveillance d'Examen", "20240229", ""},
  };
  // The teachers appear in two forms. DESCRIPTION joins the three names as given, blank one and
  // outer spaces included, with an escaped comma between them; the ATTENDEE lines trim each name,
  // turn its quotes into spaces and skip the blank one, so three names give two lines. Event 4322
  // has no room, teacher or kind, so its LOCATION and DESCRIPTION lines are left out rather than
  // written empty.
  const std::string expected = crlf_lines({
      "BEGIN:VCALENDAR",
      "VERSION:2.0",
      "PRODID:-//VELK//Brenvor//FR",
      "CALSCALE:GREGORIAN",
      "X-WR-CALNAME:VELK - Emploi du temps",
      "X-WR-TIMEZONE:Europe/Paris",
  }) + crlf_lines(kZoneLines) + crlf_lines({
      "BEGIN:VEVENT",
      "UID:velk-4321-20240311@velk.example",
      kStampLine,
      "DTSTART;TZID=Europe/Paris:20240311T083000",
      "DTEND;TZID=Europe/Paris:20240311T100000",
      "SUMMARY:Algèbre\\; groupe A\\, B",
      "LOCATION:B-12",
      "DESCRIPTION:TD\\nEnseignant:   Jean \"JJ\" Dupont \\,    \\, Marie Curie\\nType: Cours"
      "\\nMoodle: https://moodle.brenvor.example/course/view.php?id=7",
      "ATTENDEE;ROLE=CHAIR;CUTYPE=INDIVIDUAL;PARTSTAT=ACCEPTED;RSVP=FALSE;CN=\"Jean  JJ  Dupont\":invalid:nomail",
      "ATTENDEE;ROLE=CHAIR;CUTYPE=INDIVIDUAL;PARTSTAT=ACCEPTED;RSVP=FALSE;CN=\"Marie Curie\":invalid:nomail",
      "END:VEVENT",
      "BEGIN:VEVENT",
      "UID:velk-4322-20240311@velk.example",
      kStampLine,
      "DTSTART;TZID=Europe/Paris:20240311T140000",
      "DTEND;TZID=Europe/Paris:20240311T150000",
      "SUMMARY:Chemin C:\\\\new",
      "END:VEVENT",
      "BEGIN:VEVENT",
      "UID:velk-4323-20240229@velk.example",
      kStampLine,
      "DTSTART;TZID=Europe/Paris:20240229T233000",
      "DTEND;TZID=Europe/Paris:20240301T003000",
      "SUMMARY:Veille",
      "LOCATION:Amphi",
      "DESCRIPTION:Type: Surveillance d'Examen",
      "END:VEVENT",
      "END:VCALENDAR",
  });
  EXPECT_EQ(generate_ics(events, kDomain, kStamp), expected);
}

// The zone block depends on an event being written, not on the list being non-empty, so a list of
// skipped events must give the same text as an empty one.
TEST(IcalWriter, FeedWithoutWritableEventsIsHeaderAndEnd) {
  const std::string expected = crlf_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//VELK//Brenvor//FR",
                                           "CALSCALE:GREGORIAN",
                                           "X-WR-CALNAME:VELK - Emploi du temps", "X-WR-TIMEZONE:Europe/Paris",
                                           "END:VCALENDAR"});
  EXPECT_EQ(generate_ics(std::vector<IcsEvent>{}, kDomain, kStamp), expected);
  // One event has a start without a date, the other a date without a start; a single one of the
  // two is not enough to place an event.
  std::vector<IcsEvent> skipped(2);
  skipped[0].start = "08:00:00";
  skipped[1].date = "20240311";
  EXPECT_EQ(generate_ics(skipped, kDomain, kStamp), expected);
}

// The feed of one event, id "1".
std::string feed_of_one(std::string date, std::string start, std::string end = "") {
  // All other fields stay empty, which leaves the date and times as the only input that varies.
  IcsEvent e;
  e.id = "1";
  e.date = std::move(date);
  e.start = std::move(start);
  e.end = std::move(end);
  return generate_ics(std::vector<IcsEvent>{e}, kDomain, kStamp);
}

// Leaves the event's end empty, so the value returned is the one generate_ics computes. Without a
// DTEND line it returns a marker that no case expects, and the comparison fails with a readable
// text.
std::string dtend_of(std::string date, std::string start) {
  const std::string feed = feed_of_one(std::move(date), std::move(start));
  constexpr std::string_view kName = "DTEND;TZID=Europe/Paris:";
  const std::size_t at = feed.find(kName);
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + kName.size();
  // The value runs up to the next CR LF, so text left over after the expected digits would be
  // seen.
  return feed.substr(from, feed.find("\r\n", from) - from);
}

// The sum is made in minutes and carried into the hour and the day: 10:75 is 675 minutes, plus 60
// gives 735, so 12:15. An end at or after 24:00 takes the next calendar date, through month, year
// and leap-day borders: 23:10 on 28 February ends on the 29th in 2024 but on 1 March in 2023. A
// date that is not a real day has no next day to take.
TEST(IcalWriter, ComputedEndIsOneHourLaterAndNeverPastMidnight) {
  struct Case {
    const char* date;
    const char* start;
    const char* dtend;
  } cases[] = {
      {"20240311", "08:30:00", "20240311T093000"},
      {"20240311", "10:00:00", "20240311T110000"},
      {"20240311", "xx:15:00", "20240311T091500"},  // unreadable hour: 8
      {"20240311", "10:zz:00", "20240311T110000"},  // unreadable minutes: 0
      {"20240311", "8", "20240311T090000"},         // too short for either
      {"20240311", "10:3", "20240311T110000"},      // too short for the minutes
      {"20240311", "+7:45:00", "20240311T084500"},  // the number reader takes a '+'
      {"20240311", "10:75:00", "20240311T121500"},  // minutes above 59 carried
      {"20240311", "23:30:00", "20240312T003000"},
      {"20240311", "23:00:00", "20240312T000000"},
      {"20240131", "23:59:00", "20240201T005900"},
      {"20241231", "23:10:00", "20250101T001000"},
      {"20230228", "23:10:00", "20230301T001000"},
      {"20240228", "23:10:00", "20240229T001000"},
      {"2024-3-1", "23:30:00", "2024-3-1T235900"},  // not a day: held at the last minute
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dtend_of(c.date, c.start), c.dtend) << c.date << ' ' << c.start;
  }
}

// An end the agenda gives before the start belongs to the next day (a
// night that ends after midnight); a later end stays on the day, and so does
// an end equal to the start (a zero-length event).
TEST(IcalWriter, OnlyAnEndBeforeItsStartFallsOnTheNextDay) {
  struct Case {
    const char* date;
    const char* start;
    const char* end;
    const char* dtend;
  } cases[] = {
      {"20240311", "22:00:00", "04:00:00", "20240312T040000"},
      {"20240311", "12:00:00", "12:00:00", "20240311T120000"},
      {"20240311", "22:00:00", "02:00:00", "20240312T020000"},
      {"20241231", "23:00:00", "01:30:00", "20250101T013000"},
      {"20240311", "10:00:00", "11:30:00", "20240311T113000"},
      {"2024-3-1", "22:00:00", "04:00:00", "2024-3-1T235900"},  // not a day: held at the last minute
  };
  for (const auto& c : cases) {
    const std::string feed = feed_of_one(c.date, c.start, c.end);
    // The line breaks on both sides make this a match of the whole line, so a value with extra
    // digits would not pass.
    EXPECT_NE(feed.find(std::string("\r\nDTEND;TZID=Europe/Paris:") + c.dtend + "\r\n"), std::string::npos)
        << c.start << "-" << c.end << "\n" << feed;
  }
}

// A time the spring change skips (02:00 to 03:00 on the last Sunday of
// March) is written as the clock shows it after the change; the hour that
// autumn repeats, and every other time, as given.
TEST(IcalWriter, TimesInTheSpringGapAreWrittenAsTheClockShowsThem) {
  // On 31 March 2024, 02:30 becomes 03:30, and the same shift applies to an end in the gap. An
  // empty end is computed from the start as given, 02:30 plus one hour, and so meets the moved
  // start at 03:30. An end of 03:00 would now come first and is raised to the start. The 2025 case
  // falls on 30 March, which shows that the day is worked out for each year. Times without seconds
  // keep their four digits.
  struct Case {
    const char* date;
    const char* start;
    const char* end;
    const char* dtstart;
    const char* dtend;
  } cases[] = {
      {"20240331", "02:30:00", "04:00:00", "20240331T033000", "20240331T040000"},
      {"20250330", "02:00:00", "02:45:00", "20250330T030000", "20250330T034500"},
      {"20240331", "01:00:00", "02:30:00", "20240331T010000", "20240331T033000"},
      {"20240331", "01:59:00", "03:00:00", "20240331T015900", "20240331T030000"},
      // Moved past its end: a zero-length event rather than one that ends first.
      {"20240331", "02:30:00", "03:00:00", "20240331T033000", "20240331T033000"},
      {"20240331", "02:30:00", "", "20240331T033000", "20240331T033000"},
      {"20240331", "02:30", "03:15", "20240331T0330", "20240331T0330"},
      {"20241027", "02:30:00", "03:30:00", "20241027T023000", "20241027T033000"},
      {"20240330", "02:30:00", "04:00:00", "20240330T023000", "20240330T040000"},
  };
  for (const auto& c : cases) {
    const std::string feed = feed_of_one(c.date, c.start, c.end);
    // The TZID parameter matters in this search: the zone block has DTSTART lines of its own,
    // without it.
    EXPECT_NE(feed.find(std::string("\r\nDTSTART;TZID=Europe/Paris:") + c.dtstart + "\r\n"), std::string::npos)
        << c.date << " " << c.start << "\n" << feed;
    EXPECT_NE(feed.find(std::string("\r\nDTEND;TZID=Europe/Paris:") + c.dtend + "\r\n"), std::string::npos)
        << c.date << " " << c.start << "-" << c.end << "\n" << feed;
  }
}

// Intranet texts hold control characters (a vertical tab, or the page's
// "&#11;", "&#x1F;" and "&#12;"): each becomes a space in every value and
// parameter, so no reader refuses a line and words stay apart.
TEST(IcalWriter, ControlCharactersBecomeSpacesInEveryValueAndParameter) {
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: unsplit, \x1F followed by the a of the next word would be read as one longer number.
  IcsEvent e{"1001", "Algorithmique\v- CM\x1F""avancé", "TD\x0C""groupe\tB", "08:00:00", "09:30:00",
             "B02\x7F""Amphi", {"M. Éric\vDUPONT"}, "Cours\x01", "20240916", ""};
  const std::string feed = generate_ics(std::vector<IcsEvent>{e}, kDomain, kStamp);
  // Only the attendee name is trimmed. The control character at the end of the kind leaves a space
  // at the end of DESCRIPTION.
  for (const std::string line : {"SUMMARY:Algorithmique - CM avancé", "LOCATION:B02 Amphi",
                                 "DESCRIPTION:TD groupe B\\nEnseignant: M. Éric DUPONT\\nType: Cours ",
                                 "ATTENDEE;ROLE=CHAIR;CUTYPE=INDIVIDUAL;PARTSTAT=ACCEPTED;RSVP=FALSE;"
                                 "CN=\"M. Éric DUPONT\":invalid:nomail"}) {
    EXPECT_NE(feed.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << feed;
  }
  for (const char c : feed) {
    if (c == '\r' || c == '\n') continue;
    // The cast is needed where char is signed: the bytes of an accented letter are negative there
    // and would count as below 0x20.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '\x7F') << static_cast<int>(c);
  }
  EXPECT_EQ(ical_escape("a\tb\x7F""c\x1F"), "a b c ");
  // The blank test comes after the replacement, so a name made of control characters alone gives
  // no line.
  EXPECT_EQ(attendee_line("\t\v"), "");
}

// Returns the UIDs in feed order. The search includes the preceding line break so that UID: inside
// another value is not taken; the 6 skipped below is the length of that break plus the name.
std::vector<std::string> uids_of(const std::string& feed) {
  std::vector<std::string> out;
  for (std::size_t at = feed.find("\r\nUID:"); at != std::string::npos; at = feed.find("\r\nUID:", at + 1)) {
    const std::size_t from = at + 6;
    out.push_back(feed.substr(from, feed.find("\r\n", from) - from));
  }
  return out;
}

// The same event met twice is written once; a second session of one id on
// one day gets its start in its UID, the first keeping the usual UID, so
// subscribed calendars keep their events.
TEST(IcalWriter, EveryUidOfAFeedIsUniqueAndTheUsualOneIsKept) {
  IcsEvent morning{"1001", "Algorithmique", "CM", "08:00:00", "09:30:00", "", {}, "", "20240916", ""};
  IcsEvent afternoon = morning;
  afternoon.start = "14:00:00";
  afternoon.end = "15:30:00";
  IcsEvent other_day = morning;
  other_day.date = "20240917";
  // Six entries give three UIDs. Repeats are dropped even when they are not neighbours, as with
  // the afternoon session that returns after the other day. The first session met for an id and a
  // day keeps the short UID, so the order of the input decides which one gets the start time
  // added.
  const std::vector<IcsEvent> events = {morning, morning, afternoon, other_day, afternoon, afternoon};
  EXPECT_EQ(uids_of(generate_ics(events, kDomain, kStamp)),
            (std::vector<std::string>{"velk-1001-20240916@velk.example", "velk-1001-20240916-140000@velk.example",
                                      "velk-1001-20240917@velk.example"}));

  // Three sessions at one start (the agenda gave them different ends).
  IcsEvent longer = afternoon;
  // A different end is enough to make another event, so these are kept and not dropped as repeats.
  // They share id, day and start, so a counter from 2 follows the time; the first session at that
  // start has no number.
  longer.end = "16:00:00";
  IcsEvent longest = afternoon;
  longest.end = "17:00:00";
  EXPECT_EQ(uids_of(generate_ics(std::vector<IcsEvent>{morning, afternoon, longer, longest}, kDomain, kStamp)),
            (std::vector<std::string>{"velk-1001-20240916@velk.example", "velk-1001-20240916-140000@velk.example",
                                      "velk-1001-20240916-140000-2@velk.example",
                                      "velk-1001-20240916-140000-3@velk.example"}));
}

// The inserted backslashes must not be escaped again: a backslash and a semicolon, two characters,
// become four. CR LF counts as a single break, a lone line feed does too, and a lone CR is
// dropped.
TEST(IcalWriter, EscapesTextValues) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a\\nb", "a\\\\nb"},  // a backslash and n stays a backslash and n for readers
      {"a;b,c", "a\\;b\\,c"},
      {"l1\nl2", "l1\\nl2"},
      {"l1\r\nl2\r", "l1\\nl2"},
      {"\\;", "\\\\\\;"},
      {"é — ok", "é — ok"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ical_escape(c.in), c.out) << c.in;
}

TEST(IcalWriter, AttendeeLinesCleanNamesAndSkipBlankOnes) {
  // The name stands between quotes, so semicolons, commas and colons need no escape, but a quote
  // inside would end it early and becomes a space. Outer blanks are trimmed while inner ones stay,
  // hence the double spaces around JJ.
  constexpr std::string_view kPrefix = "ATTENDEE;ROLE=CHAIR;CUTYPE=INDIVIDUAL;PARTSTAT=ACCEPTED;RSVP=FALSE;CN=\"";
  EXPECT_EQ(attendee_line("  Jean \"JJ\" Dupont "), std::string(kPrefix) + "Jean  JJ  Dupont\":invalid:nomail\r\n");
  EXPECT_EQ(attendee_line("Doe; John, PhD: x"), std::string(kPrefix) + "Doe; John, PhD: x\":invalid:nomail\r\n");
  EXPECT_EQ(attendee_line("A\r\nB"), std::string(kPrefix) + "A  B\":invalid:nomail\r\n");
  EXPECT_EQ(attendee_line("   "), "");
  // A no-break space counts as blank too, and the quote is already a space when the name is
  // trimmed, so nothing is left.
  EXPECT_EQ(attendee_line("\u00a0\"\r\n"), "");
  EXPECT_EQ(attendee_line(""), "");
}

// The date is copied without being checked, as "any" shows, and a short time is not filled up with
// zeros. The limit of six counts characters and not bytes: é takes two bytes in UTF-8 but one
// place. Line breaks are removed here, not turned into spaces, which would use up places in the
// time.
TEST(IcalWriter, DateTimeDropsColonsAndKeepsSixCharacters) {
  struct Case {
    std::string_view date;
    std::string_view time;
    std::string_view out;
  } cases[] = {
      {"20240311", "08:30:00", "20240311T083000"},
      {"20240311", "08:30", "20240311T0830"},
      {"any", "12:34:56:78", "anyT123456"},
      {"20240311", "", "20240311T"},
      {"20240311", "é1:2:3:4:5:6", "20240311Té12345"},  // cut between characters
      {"2024\n0311", "08:\r30:00", "20240311T083000"},  // line breaks never reach the feed
  };
  for (const auto& c : cases) EXPECT_EQ(format_ical_dt(c.date, c.time), c.out) << c.date << ' ' << c.time;
}

TEST(IcalWriter, NoFieldCanAddALineToTheFeed) {
  // Line breaks go into every field of the event, and into the domain in the call below, since
  // each of them ends up on some line of the feed.
  IcsEvent e{"7\r\nATTENDEE:mailto:x", "Titre\r\nURL:https://evil.example", "sous\rtitre", "08:30:00\r\nX:1",
             "09\n:00:00", "Salle\r\n", {"Nom\r\nX-EVIL:1"}, "Cours\r", "20240311\n", "m\r\n"};
  const std::string feed = generate_ics(std::vector<IcsEvent>{e}, "velk.example\r\nX:1", kStamp);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < feed.size()) {
    const std::size_t end = feed.find("\r\n", pos);
    // Stops the test when the feed does not end with CR LF. Going on would add 2 to npos, which
    // wraps round to 1, and the loop would start over without end.
    ASSERT_NE(end, std::string::npos);
    lines.push_back(feed.substr(pos, end - pos));
    pos = end + 2;
  }
  for (const auto& l : lines) {
    // The split took out full CR LF pairs only, so this finds a CR or line feed standing alone,
    // which a lenient reader could also take as the end of a line.
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
  }
  // Six header lines, the zone block, ten lines for the event and the closing line. The ten are
  // BEGIN, UID, DTSTAMP, DTSTART, DTEND, SUMMARY, LOCATION, DESCRIPTION, ATTENDEE and END. As an
  // assertion it also keeps the indexes below within the vector.
  ASSERT_EQ(lines.size(), 6u + kZoneLines.size() + 10u + 1u);
  const std::size_t event = 6 + kZoneLines.size();
  // The given text is kept, but as part of the UID's value: each CR and each line feed becomes one
  // space, the one at the end of the date included.
  EXPECT_EQ(lines[event + 1], "UID:velk-7  ATTENDEE:mailto:x-20240311 @velk.example  X:1");
  EXPECT_EQ(lines[event + 2], kStampLine);
  // Without breaks and colons the start reads 083000X1, and the cut after six characters removes
  // the rest.
  EXPECT_EQ(lines[event + 3], "DTSTART;TZID=Europe/Paris:20240311T083000");
  EXPECT_EQ(lines[event + 4], "DTEND;TZID=Europe/Paris:20240311T090000");
  // ical_escape alone would write a break as a backslash and an n. Two spaces here mean that
  // generate_ics replaces breaks in the summary before it escapes the text.
  EXPECT_EQ(lines[event + 5], "SUMMARY:Titre  URL:https://evil.example");
}

// ---------------------------------------------------------------------------
// Reader

TEST(IcalReader, LocalFeedUnfoldsAndKeepsOnlyWellFormedEvents) {
  // The comparison covers count, order and every listed field. Text values come back unfolded and
  // unescaped, a property the event lacks is an empty string, and times stay as written:
  // 20240322T1830 gets no seconds.
  const auto events = parse_generic_ical(read_fixture("association_local.ics"));
  const std::vector<GenericIcalEvent> expected = {
      {"gala-2024@bde.example", "Gala de l'école, édition2024 — sur invitation",
       "Tenue de soirée",  // the alarm's own description, which comes later, is not the event's
       "20240316T200000", "20240317T020000", "Salle des fêtes; bâtiment B", "https://bde.example/gala"},
      // Parameters are read past, quoted colons included.
      {"with-parameter", "Pique-nique", "Apporter, à boire", "20240321T120000", "", "Pelouse", ""},
      {"afterwork", "Afterwork", "Tenue correcte\nVestiaire, bar; navettes. Chemin C:\\new", "20240322T1830", "",
       "", "https://bde.example/afterwork"},
  };
  EXPECT_EQ(events, expected);
}

TEST(IcalReader, UtcFeedKeepsValuesAsWrittenAndDropsOpenEvents) {
  // The trailing Z and date-only values pass through untouched; conversion to local time is left
  // to ical_date and ical_time_to_hms.
  const auto events = parse_generic_ical(read_fixture("association_utc.ics"));
  const std::vector<GenericIcalEvent> expected = {
      {"forum-2024", "Forum des entreprises", "", "20240312T083000Z", "20240312T170000Z", "Hall", ""},
      {"journee", "Journée portes ouvertes", "", "20240501", "20240502", "", ""},
      {"summer", "Soirée d'été", "", "20240630T220000Z", "", "", ""},
  };
  EXPECT_EQ(events, expected);
}

TEST(IcalReader, FoldingAndLineEndings) {
  // A continuation drops exactly one leading blank (space or tab), and a CR
  // before the line feed never stays in a value.
  const auto events = parse_generic_ical(
      "BEGIN:VEVENT\r\nSUMMARY:Con\r\n cert\r\n\t  live\r\nDTSTART:20240101T1000\r\nEND:VEVENT");
  // The text stops right after END:VEVENT, so a last line without a line end must still close the
  // event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "Concert  live");
  EXPECT_TRUE(parse_generic_ical("").empty());
  // Properties met outside a BEGIN and END pair belong to no event, even when an END follows them.
  EXPECT_TRUE(parse_generic_ical("END:VEVENT\nSUMMARY:x\nDTSTART:1\nEND:VEVENT\n").empty());
  // A line without a colon is no property, so this event has no start and is dropped.
  EXPECT_TRUE(parse_generic_ical("BEGIN:VEVENT\nSUMMARY:x\nDTSTART\nEND:VEVENT\n").empty());
}

// Each backslash is read together with the character after it, so in C:\\new the first takes the
// second and the n stays a letter. Replacing one kind of sequence after another could find a line
// break in the middle of that path. An unknown pair keeps its backslash, and so does a single one
// at the end.
TEST(IcalReader, UnescapesInOnePass) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a\\, b\\; c\\nd", "a, b; c\nd"},
      {"C:\\\\new", "C:\\new"},
      {"\\\\\\n", "\\\n"},
      {"\\x \\N", "\\x \n"},  // both letter cases of the line break
      {"end\\", "end\\"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ical_unescape(c.in), c.out) << c.in;
}

// The tests below pin the machine's zone far from Paris: UTC values move to
// the school's zone whatever the machine's.
class IcalLocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may no longer hold after setenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX counts this offset westwards, so -9 means nine hours ahead of UTC. Code that used the
    // process zone would read 08:30Z as 17:30, far from the 09:30 expected for Paris in winter.
    setenv("TZ", "JST-9", 1);
    tzset();
  }
  // Puts the zone back for the tests that run later in this process; tzset makes the C library
  // take the change.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, which TearDown must tell apart from a TZ set to an empty string.
  std::optional<std::string> saved_;
};

TEST_F(IcalLocalTime, DateAndTimeOfValues) {
  // Date and time are read separately: T083 still gives a day but no time. Without a T both are
  // refused. Missing seconds read as 00, and values without a Z are cut up unchecked, hence
  // ab:cd:ef. The UTC cases sit on both sides of each clock change: one second takes 01:59:59 to
  // 03:00:00 in March, and 02:59:59 back to 02:00:00 in October.
  struct Case {
    std::string_view value;
    std::optional<std::string> date;
    std::optional<std::string> hms;
  } cases[] = {
      {"20240315T083000", "20240315", "08:30:00"},
      {"20240315T0830", "20240315", "08:30:00"},
      {"20240315T083", "20240315", std::nullopt},
      {"20240315", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"20240315T083000+01", "20240315", "08:30:00"},  // other suffixes: read as written
      {"20240315Tabcdef", "20240315", "ab:cd:ef"},
      {"20240315T0é300", "20240315", std::nullopt},     // a cut inside a character
      // UTC values move to the school's time, the day included.
      {"20240315T083000Z", "20240315", "09:30:00"},
      {"20240715T083000Z", "20240715", "10:30:00"},
      {"20240315T0830Z", "20240315", "09:30:00"},
      {"20241231T233000Z", "20250101", "00:30:00"},
      {"20240331T005959Z", "20240331", "01:59:59"},
      {"20240331T010000Z", "20240331", "03:00:00"},
      {"20241027T005959Z", "20241027", "02:59:59"},
      {"20241027T010000Z", "20241027", "02:00:00"},
      // Not a real UTC date-time: left as written.
      {"20240230T083000Z", "20240230", "08:30:00"},
      {"20240315T250000Z", "20240315", "25:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ical_date(c.value), c.date) << c.value;
    EXPECT_EQ(ical_time_to_hms(c.value), c.hms) << c.value;
  }
}

TEST_F(IcalLocalTime, UtcFeedReadsToLocalDaysAndTimes) {
  const auto events = parse_generic_ical(read_fixture("association_utc.ics"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(ical_date(events[0].dtstart), "20240312");
  EXPECT_EQ(ical_time_to_hms(events[0].dtstart), "09:30:00");
  EXPECT_EQ(ical_time_to_hms(events[0].dtend), "18:00:00");
  // An all-day value has no T and so gives no date here, although the event itself was kept by the
  // parser.
  EXPECT_EQ(ical_date(events[1].dtstart), std::nullopt);
  // 22:00Z on 30 June is two hours later in summer Paris, midnight, so the day moves to 1 July.
  EXPECT_EQ(ical_date(events[2].dtstart), "20240701");
  EXPECT_EQ(ical_time_to_hms(events[2].dtstart), "00:00:00");
}

// ---------------------------------------------------------------------------
// Feed addresses

TEST(FeedAddress, DomainOfAddressOrHost) {
  // Exactly one leading label is removed, and only from a host of three or more: a.b.c.d gives
  // b.c.d, while a two-label host stays whole. Scheme, port, path and final dot go first, and a
  // repeated scheme is removed as well.
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"https://ent.brenvor.example/passcal/getics?login=x", "brenvor.example"},
      {"brenvor.example", "brenvor.example"},
      {"  http://Ent.Brenvor.Example:8443/x  ", "brenvor.example"},
      {"https://ent.brenvor.example./", "brenvor.example"},
      {"https://https://a.b.c", "b.c"},
      {"a.b.c.d", "b.c.d"},
      {"localhost", "localhost"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_domain(c.in), c.out) << c.in;
}

// Stricter than feed_domain: the scheme must be https in lower case, though the host may use
// capitals and comes back in lower case. Port, path, query, fragment and final dots are cut off,
// and a host that is empty after that is refused.
TEST(FeedAddress, HostOfHttpsAddress) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://Ent.Brenvor.Example:443/x?y", "ent.brenvor.example"},
      {"  https://ent.brenvor.example#frag ", "ent.brenvor.example"},
      {"https://ent.brenvor.example..?q", "ent.brenvor.example"},
      {"https://a-b.example", "a-b.example"},
      {"http://ent.brenvor.example/", std::nullopt},
      {"HTTPS://ent.brenvor.example/", std::nullopt},
      {"https://user@ent.brenvor.example/", std::nullopt},
      {"https://", std::nullopt},
      {"https://.../x", std::nullopt},
      {"https://:443/", std::nullopt},
      // Hosts that a client would read differently from the text.
      {"https://a.example\\.brenvor.example/x", std::nullopt},
      {"https://a.example%2f.brenvor.example/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://ént.brenvor.example/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_host(c.in), c.out) << c.in;
}

// The host must equal the domain or end with a dot followed by it; a plain suffix test would
// accept evilbrenvor.example. The domain is compared without regard to case but is not trimmed,
// and an empty one matches nothing.
TEST(FeedAddress, OnDomainOnlyForTheDomainAndItsSubdomains) {
  struct Case {
    std::string_view address;
    std::string_view domain;
    bool on;
  } cases[] = {
      {"https://ent.brenvor.example/x", "brenvor.example", true},
      {"https://brenvor.example", "BRENVOR.example", true},
      {"https://a.b.brenvor.example:8443/", "brenvor.example", true},
      {"https://evilbrenvor.example/", "brenvor.example", false},
      {"https://brenvor.example.evil.example/", "brenvor.example", false},
      {"https://ent.brenvor.example/", "", false},
      {"http://ent.brenvor.example/", "brenvor.example", false},
      {"https://ent.brenvor.example/", " brenvor.example", false},
      {"https://a.example\\.brenvor.example/x", "brenvor.example", false},
      {"https://a.example@ent.brenvor.example/x", "brenvor.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_is_on_domain(c.address, c.domain), c.on) << c.address;
}

// Trims, lowers the case and cuts at the first @, plain or written as %40. The result can be
// empty, which callers must treat as no login.
TEST(FeedAddress, BareLogin) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {" Lea.Dupont%40brenvor.example ", "lea.dupont"},
      {"LEA@x@y", "lea"},
      {"lea.dupont", "lea.dupont"},
      {"@brenvor.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_login(c.in), c.out) << c.in;
}

TEST(FeedAddress, ExportPageGivesTheStudentsCanonicalFeed) {
  const std::string page = read_fixture("export_page.html");
  // Logins are compared in their bare form, yet the address returned keeps the login as the page
  // spells it, capitals and %40 part included.
  EXPECT_EQ(ics_address_in(page, "brenvor.example", "lea.dupont@brenvor.example"),
            "https://ent.brenvor.example/passcal/getics?login=Lea.Dupont%40brenvor.example&check=a1B2c3");
  EXPECT_EQ(ics_address_in(page, "brenvor.example", "Autre.Eleve"),
            "https://ent.brenvor.example/passcal/getics?login=autre.eleve&check=0000");
  EXPECT_EQ(ics_address_in(page, "brenvor.example", "inconnu"), std::nullopt);
  // This login is empty once its domain is cut off, and must be refused rather than compared with
  // the page's logins.
  EXPECT_EQ(ics_address_in(page, "brenvor.example", " %40brenvor.example"), std::nullopt);
  EXPECT_EQ(ics_address_in(page, "", "lea.dupont"), std::nullopt);
  EXPECT_EQ(ics_address_in(page, "other.example", "lea.dupont"), std::nullopt);
}

// The address is rebuilt from the host, a fixed path, then login and check in that order; other
// parameters are dropped. The first value of a repeated name counts, so an empty login followed by
// a good one is refused. The word passcal has to be in the path, as one in the query does not
// count, and &amp; from a page is read as a plain separator.
TEST(FeedAddress, CanonicalFeedRefusals) {
  struct Case {
    std::string_view candidate;
    std::optional<std::string> out;
  } cases[] = {
      {"https://ent.brenvor.example/passcal/x?check=c&x=1&login=lea",
       "https://ent.brenvor.example/passcal/getics?login=lea&check=c"},
      {"https://ent.brenvor.example/passcal?login=lea&amp;check=c&amp;login=bob",
       "https://ent.brenvor.example/passcal/getics?login=lea&check=c"},
      {"https://ent.brenvor.example/passcal/getics", std::nullopt},
      {"https://ent.brenvor.example/passcal?login=&login=lea&check=c", std::nullopt},
      {"https://ent.brenvor.example/passcal?login=lea&check=", std::nullopt},
      {"https://ent.brenvor.example/passcal?login=lea", std::nullopt},
      {"https://ent.brenvor.example/agenda?passcal&login=lea&check=c", std::nullopt},
      {"http://ent.brenvor.example/passcal?login=lea&check=c", std::nullopt},
      {"https://ent.brenvor.example/passcal?login=bob&check=c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_feed(c.candidate, "brenvor.example", "lea"), c.out) << c.candidate;
}

}  // namespace
