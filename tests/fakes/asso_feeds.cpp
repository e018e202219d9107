/*
 * Fills a FakeServer with canned answers for one host, so that a calendar reader meets usable,
 * refused, redirected and oversized feeds. calendar wraps a feed text in a 200 answer, while the
 * error page and the redirects spell out their own status and headers. serve_asso_feeds has to run
 * before a feed is fetched, since the server answers 404 to a path without a route.
 */
#include "tests/fakes/asso_feeds.hpp"

namespace velk::fakes {

namespace {

// The first event has an escaped comma, a TZID and an end past midnight written without seconds.
// The refused ones give seven date digits where iCalendar has eight, and a time without a date.
constexpr std::string_view kBdeFeed =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:gala@bde\r\n"
    "SUMMARY:Gala\\, édition 2024\r\n"
    "DESCRIPTION:Tenue de soirée\r\n"
    "LOCATION:Salle B\r\n"
    "URL:https://bde.example/gala\r\n"
    "DTSTART;TZID=Europe/Paris:20240316T203000\r\n"
    "DTEND;TZID=Europe/Paris:20240317T0130\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:seven-digits\r\n"
    "SUMMARY:Refused\r\n"
    "DTSTART:2024031\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:jpo\r\n"
    "SUMMARY:Journée portes ouvertes\r\n"
    "DTSTART;VALUE=DATE:20240501\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:no-date\r\n"
    "SUMMARY:Refused too\r\n"
    "DTSTART:T120000\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

constexpr std::string_view kSportFeed =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:match\r\n"
    "SUMMARY:Match\r\n"
    "DTSTART:20240320T180000\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

Script calendar(std::string body, std::string type = "text/calendar; charset=utf-8") {
  return Script{200, {{"Content-Type", std::move(type)}}, std::move(body)};
}

}  // namespace

// Nothing is put between host and path, so the path must start with a slash.
std::string asso_feed_url(std::string_view path) { return "https://" + std::string(kAssoHost) + std::string(path); }

void serve_asso_feeds(FakeServer& fake) {
  const std::string host(kAssoHost);
  using P = AssoFeedPaths;
  fake.answer(host, "GET", std::string(P::kBde), calendar(std::string(kBdeFeed)));
  fake.answer(host, "GET", std::string(P::kSport), calendar(std::string(kSportFeed)));
  fake.answer(host, "GET", std::string(P::kErrorPage),
              Script{404, {{"Content-Type", "text/html"}}, "<html><body>Introuvable</body></html>"});
  // This Location is a bare path, which the client must resolve against the URL it asked for.
  fake.answer(host, "GET", std::string(P::kMoved), Script{302, {{"Location", std::string(P::kSport)}}, ""});
  fake.answer(host, "GET", std::string(P::kToLoopback),
              Script{302, {{"Location", "https://localhost/private.ics"}}, ""});
  fake.answer(host, "GET", std::string(P::kToAddress), Script{302, {{"Location", "https://127.0.0.1/x.ics"}}, ""});
  // The literal is split after \xE9 because the next letter, e, is a hex digit and would be read
  // into the escape.
  fake.answer(host, "GET", std::string(P::kLatin1),
              calendar("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Soir\xE9" "e\r\nDTSTART:20240401T190000\r\n"
                       "END:VEVENT\r\nEND:VCALENDAR\r\n",
                       "text/calendar; charset=ISO-8859-1"));
  Script huge = calendar("BEGIN:VCALENDAR\r\n" + std::string(8 * 1024 * 1024, 'x'));
  // With no Content-Length, the client learns the size only by reading: 17 bytes of first line,
  // then 8388608 of filler.
  huge.chunked = true;
  fake.answer(host, "GET", std::string(P::kHuge), huge);
}

}  // namespace velk::fakes
