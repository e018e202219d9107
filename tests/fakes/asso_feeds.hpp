// Association calendar feeds on asso-x.example.org: good calendars, an error
// page, redirects (to another feed, to a loopback name, to an IP address), a
// feed in Latin-1 and one too big to read.
#pragma once

#include <string>
#include <string_view>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

inline constexpr std::string_view kAssoHost = "asso-x.example.org";

struct AssoFeedPaths {
  static constexpr std::string_view kBde = "/bde.ics";            // four events, two unusable
  static constexpr std::string_view kSport = "/sport.ics";        // one event
  static constexpr std::string_view kErrorPage = "/error.ics";    // 404 with an HTML page
  static constexpr std::string_view kMoved = "/moved.ics";        // 302 to the sport feed
  static constexpr std::string_view kToLoopback = "/to-localhost.ics";
  static constexpr std::string_view kToAddress = "/to-ip.ics";
  static constexpr std::string_view kLatin1 = "/latin1.ics";      // declared ISO-8859-1
  static constexpr std::string_view kHuge = "/huge.ics";          // over 8 MiB, chunked
};

// "https://asso-x.example.org" + path.
std::string asso_feed_url(std::string_view path);

void serve_asso_feeds(FakeServer& fake);

}  // namespace velk::fakes
