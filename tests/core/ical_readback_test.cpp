// The personal feed read back by an independent calendar library (libical),
// as strict calendar readers read it: the whole text parses without an
// error, passes the standard's restrictions, and gives back the times, the
// texts and the UIDs that were written.
#include <gtest/gtest.h>

#include <libical/ical.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ical_writer.hpp"

namespace {

using velk_core::ical::IcsEvent;

struct FreeComponent {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, FreeComponent>;

// Every error libical noted in a component and the ones inside it.
std::vector<std::string> errors_in(icalcomponent* c) {
  std::vector<std::string> out;
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(c, ICAL_XLICERROR_PROPERTY)) {
    out.emplace_back(icalproperty_get_xlicerror(p));
  }
  for (icalcomponent* inner = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); inner != nullptr;
       inner = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
    for (auto& e : errors_in(inner)) out.push_back(std::move(e));
  }
  return out;
}

// A week with what real weeks hold: accents and typographic quotes, a very
// long title and a long room that came folded and escaped in the school's
// feed, control characters from intranet pages, a gala across midnight and a
// night session, a zero-length event, events on the Saturday and the Sunday
// of the spring clock change (one in the hour it skips) and on the autumn
// one, and two sessions of one id on one day (and the same session met twice).
std::vector<IcsEvent> hard_week() {
  const std::string long_title(30, 'x');
  std::vector<IcsEvent> events = {
      {"2001", "Atelier d’œnologie à 5 € — Zoé L’HÉRITIER", "TD; groupe A, B", "08:30:00", "10:00:00",
       "B02 - Amphi Kerros", {"Zoé L’HÉRITIER", "Jean \"JJ\" Dupont"}, "Cours", "20240329",
       "https://moodle.brenvor.example/course/view.php?id=7"},
      {"2002",
       "Ingénieur généraliste — apprentissage : séminaire de rentrée des promotions et des associations, "
       "avec présentation des parcours, des options et des échanges internationaux " + long_title,
       "", "14:00:00", "", "KE-204 (2e), Laboratoire de réseaux et télécommunications; bâtiment Kerros, aile ouest",
       {}, "", "20240329", ""},
      {"2003", "Gala", "", "22:00:00", "04:00:00", "Salle des fêtes", {}, "Soirée", "20240329", ""},
      {"2004", "Permanence", "", "10:00:00", "12:00:00", "KE-204", {}, "", "20240330", ""},
      {"2005", "Portes ouvertes", "", "10:00:00", "12:00:00", "KE-204", {}, "", "20240331", ""},
      {"2006", "Veille d’automne", "", "10:00:00", "12:00:00", "", {}, "", "20241026", ""},
      {"2007", "Lendemain", "", "10:00:00", "12:00:00", "", {}, "", "20241027", ""},
      {"2008", "Projet", "", "08:00:00", "10:00:00", "", {}, "", "20240329", ""},
      {"2008", "Projet", "", "15:00:00", "17:00:00", "", {}, "", "20240329", ""},
      {"2008", "Projet", "", "08:00:00", "10:00:00", "", {}, "", "20240329", ""},
      {"2009", "Algorithmique\v-\x1F""CM", "", "08:00:00", "09:30:00", "B02, Amphi Kerros; bâtiment Œ",
       {"M. Éric\vDUPONT", "Anne\x0CO'MARVEN\t"}, "Cours", "20240325", ""},
      {"2010", "Point d'étape", "", "12:00:00", "12:00:00", "", {}, "", "20240325", ""},
      {"2011", "Session de nuit", "", "22:00:00", "02:00:00", "", {}, "", "20240325", ""},
      {"2012", "Veille", "", "02:30:00", "04:00:00", "", {}, "", "20240331", ""},
  };
  return events;
}

constexpr std::chrono::sys_seconds kStamp{std::chrono::seconds{1711700000}};

std::int64_t utc_seconds(int y, unsigned m, unsigned d, int h, int min) {
  const auto day = std::chrono::sys_days{std::chrono::year{y} / m / d};
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + h * 3600 + min * 60;
}

TEST(IcalReadBack, AStrictReaderTakesTheWholeFeedAndGetsBackWhatWasWritten) {
  const std::string feed = velk_core::ical::generate_ics(hard_week(), "velk.example", kStamp);
  Component calendar(icalparser_parse_string(feed.c_str()));
  ASSERT_TRUE(calendar) << feed;
  ASSERT_EQ(icalcomponent_isa(calendar.get()), ICAL_VCALENDAR_COMPONENT);
  EXPECT_EQ(errors_in(calendar.get()), std::vector<std::string>{}) << feed;
  EXPECT_EQ(icalrestriction_check(calendar.get()), 1);
  EXPECT_EQ(errors_in(calendar.get()), std::vector<std::string>{}) << feed;

  // The zone the events name is the one the feed describes.
  icaltimezone* paris = icalcomponent_get_timezone(calendar.get(), "Europe/Paris");
  ASSERT_NE(paris, nullptr);

  struct Read {
    std::string summary;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string location;
    std::vector<std::string> attendees;  // their CN
    int start_hour = 0;                  // as the feed writes it
    int start_minute = 0;
  };
  std::map<std::string, Read> by_uid;
  std::size_t count = 0;
  for (icalcomponent* e = icalcomponent_get_first_component(calendar.get(), ICAL_VEVENT_COMPONENT); e != nullptr;
       e = icalcomponent_get_next_component(calendar.get(), ICAL_VEVENT_COMPONENT)) {
    ++count;
    const icaltimetype stamp = icalcomponent_get_dtstamp(e);
    EXPECT_FALSE(icaltime_is_null_time(stamp));
    EXPECT_EQ(icaltime_as_timet(stamp), kStamp.time_since_epoch().count());
    const icaltimetype start = icalproperty_get_dtstart(icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY));
    const icaltimetype end = icalproperty_get_dtend(icalcomponent_get_first_property(e, ICAL_DTEND_PROPERTY));
    const char* location = icalcomponent_get_location(e);
    Read r{icalcomponent_get_summary(e), icaltime_as_timet_with_zone(start, paris),
           icaltime_as_timet_with_zone(end, paris), location != nullptr ? location : "", {}, start.hour,
           start.minute};
    for (icalproperty* a = icalcomponent_get_first_property(e, ICAL_ATTENDEE_PROPERTY); a != nullptr;
         a = icalcomponent_get_next_property(e, ICAL_ATTENDEE_PROPERTY)) {
      icalparameter* cn = icalproperty_get_first_parameter(a, ICAL_CN_PARAMETER);
      r.attendees.emplace_back(cn != nullptr ? icalparameter_get_cn(cn) : "");
    }
    EXPECT_LE(r.start, r.end) << r.summary;
    EXPECT_TRUE(by_uid.emplace(icalcomponent_get_uid(e), r).second) << "UID repeated: " << icalcomponent_get_uid(e);
  }
  EXPECT_EQ(count, 13u);  // the session met twice is written once

  const auto& atelier = by_uid.at("velk-2001-20240329@velk.example");
  EXPECT_EQ(atelier.summary, "Atelier d’œnologie à 5 € — Zoé L’HÉRITIER");
  EXPECT_EQ(atelier.start, utc_seconds(2024, 3, 29, 7, 30));  // winter time: UTC+1
  const auto& seminar = by_uid.at("velk-2002-20240329@velk.example");
  EXPECT_EQ(seminar.summary, hard_week()[1].title);
  EXPECT_EQ(seminar.location, hard_week()[1].location);
  // Escapes undone once, control characters read as spaces.
  const auto& algo = by_uid.at("velk-2009-20240325@velk.example");
  EXPECT_EQ(algo.summary, "Algorithmique - CM");
  EXPECT_EQ(algo.location, "B02, Amphi Kerros; bâtiment Œ");
  EXPECT_EQ(algo.attendees, (std::vector<std::string>{"M. Éric DUPONT", "Anne O'MARVEN"}));
  // A zero-length event stays in its place.
  const auto& milestone = by_uid.at("velk-2010-20240325@velk.example");
  EXPECT_EQ(milestone.start, utc_seconds(2024, 3, 25, 11, 0));
  EXPECT_EQ(milestone.end, milestone.start);
  // A night session ends the next day.
  const auto& night = by_uid.at("velk-2011-20240325@velk.example");
  EXPECT_EQ(night.start, utc_seconds(2024, 3, 25, 21, 0));
  EXPECT_EQ(night.end, utc_seconds(2024, 3, 26, 1, 0));
  // 02:30 that spring skips is 03:30 summer time, for every reader alike.
  const auto& skipped = by_uid.at("velk-2012-20240331@velk.example");
  EXPECT_EQ(skipped.start_hour * 100 + skipped.start_minute, 330);
  EXPECT_EQ(skipped.start, utc_seconds(2024, 3, 31, 1, 30));
  EXPECT_EQ(skipped.end, utc_seconds(2024, 3, 31, 2, 0));
  // The gala ends the next morning.
  const auto& gala = by_uid.at("velk-2003-20240329@velk.example");
  EXPECT_EQ(gala.start, utc_seconds(2024, 3, 29, 21, 0));
  EXPECT_EQ(gala.end, utc_seconds(2024, 3, 30, 3, 0));
  // Both sides of each change of clock.
  EXPECT_EQ(by_uid.at("velk-2004-20240330@velk.example").start, utc_seconds(2024, 3, 30, 9, 0));
  EXPECT_EQ(by_uid.at("velk-2005-20240331@velk.example").start, utc_seconds(2024, 3, 31, 8, 0));
  EXPECT_EQ(by_uid.at("velk-2006-20241026@velk.example").start, utc_seconds(2024, 10, 26, 8, 0));
  EXPECT_EQ(by_uid.at("velk-2007-20241027@velk.example").start, utc_seconds(2024, 10, 27, 9, 0));
  // Two sessions of one id that day.
  EXPECT_EQ(by_uid.at("velk-2008-20240329@velk.example").start, utc_seconds(2024, 3, 29, 7, 0));
  EXPECT_EQ(by_uid.at("velk-2008-20240329-150000@velk.example").start, utc_seconds(2024, 3, 29, 14, 0));
}

}  // namespace
