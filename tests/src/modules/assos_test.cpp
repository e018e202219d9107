/*
 * Checks the rules for association calendars and the path from a stored record to the events
 * shown. The AssoRules and AssoFixtures tests call plain functions on tables of input.
 * AssoFeedsTest gives each test its own io_context, fake server, in-memory cache and reader; its
 * helpers run one coroutine to its end before the next step starts. Records go in through upsert,
 * events come out through all_events or events_for, and the count of requests at the fake server
 * tells a cached answer from a fresh read.
 */
#include "src/modules/assos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "src/context/app_state.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/asso_feeds.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace assos = velk::modules::assos;
using assos::Asso;
using assos::AssoEvent;
using P = velk::fakes::AssoFeedPaths;
using velk::fakes::asso_feed_url;

TEST(AssoRules, SlugsAndColours) {
  // Lengths 2 and 32 are the accepted ends, 1 and 33 the first refusals. Upper case, underscore,
  // space and accented letters are refused rather than normalised.
  const std::vector<std::pair<std::string, bool>> slugs = {
      {"ab", true},  {std::string(32, 'a'), true}, {"bde-2024", true}, {"42", true},
      {"a", false},  {std::string(33, 'a'), false}, {"Bde", false},    {"b_de", false},
      {"b de", false}, {"", false},                {"bdé", false},
  };
  for (const auto& [text, ok] : slugs) EXPECT_EQ(assos::valid_slug(text), ok) << text;
  // "a1b2c3d" has the right seven characters but no #, and "#ghijkl" has the # but no hex digits,
  // so length alone decides nothing. Spaces around a colour are not trimmed.
  const std::vector<std::pair<std::string, bool>> colours = {
      {"#a1B2c3", true}, {"#000000", true}, {"#abc", false},     {"a1b2c3d", false},
      {"#ghijkl", false}, {" #a1b2c3", false}, {"#a1b2c3 ", false}, {"#a1b2c34", false},
  };
  for (const auto& [text, ok] : colours) EXPECT_EQ(assos::valid_color(text), ok) << text;
}

TEST(AssoRules, FeedAddressesMustNameAPublicDomain) {
  // Besides https, the host needs at least two labels and a public ending: "intranet" fails for
  // its single label, "db.internal" and "localhost.localdomain" for their suffix. A final dot does
  // not rescue "localhost.". Port 99999 is above 65535.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://asso.example.org/cal.ics", true},
      {"HTTPS://Asso.Example.org/cal.ics", true},
      {"https://user:pw@asso.example.org:8443/cal.ics?k=1", true},
      {"https://asso.example.org", true},
      {"http://asso.example.org/cal.ics", false},
      {"ftp://asso.example.org/cal.ics", false},
      {"asso.example.org/cal.ics", false},
      {"https://", false},
      {"https://intranet/cal.ics", false},
      {"https://db.internal/cal.ics", false},
      {"https://localhost.localdomain/cal.ics", false},
      {"https://host.docker.internal/", false},
      {"https://localhost./cal.ics", false},
      {"https://asso.example.org:99999/", false},
      {"https://exa mple.org/", false},
      {"https://caf\xC3\xA9.example.org/", false},
      {" https://asso.example.org/", false},
      {"https://asso.exam\tple.org/", false},
      // Every form in which a URL may write an IPv4 address.
      {"https://127.0.0.1/cal.ics", false},
      {"https://127.1/", false},
      {"https://0x7f.0.0.1/", false},
      {"https://0177.0.0.1/", false},
      {"https://2130706433/", false},
      {"https://10.0.0.1./", false},
      {"https://example.0x10/", false},
      {"https://%31%32%37.0.0.1/", false},
      {"https://[::1]/cal.ics", false},
      {"https://[2001:db8::1]/cal.ics", false},
      // Looks numeric but is a name.
      {"https://1.example.org/", true},
      {"https://example.0xg/", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(assos::valid_ical_url(text), ok) << text;

  const std::string prefix = "https://asso.example.org/";
  // The limit counts the whole address: the prefix has 25 characters, so 2022 more give 2047 and
  // pass, and one more gives 2048 and fails.
  EXPECT_TRUE(assos::valid_ical_url(prefix + std::string(2047 - prefix.size(), 'a')));
  EXPECT_FALSE(assos::valid_ical_url(prefix + std::string(2048 - prefix.size(), 'a')));
}

// Each request of a fetch goes to the host the check read, as the client's
// strict parser reads it too, on the port written or 443.
TEST(AssoRules, EachRequestGoesWhereTheCheckReadItsHost) {
  using Target = assos::FeedTarget;
  // The host comes back in lower case without the user part, and the port is 443 when none is
  // written. Backslashes, missing slashes and percent-encoded dots are spellings that lenient
  // parsers repair and strict ones do not, so they yield no target instead of two possible hosts.
  const std::vector<std::pair<std::string, std::optional<Target>>> cases = {
      {"https://Asso.Example.org/cal.ics", Target{"asso.example.org", "443"}},
      {"https://u:p@asso.example.org:8443/c.ics", Target{"asso.example.org", "8443"}},
      {"https://asso.example.org.", std::nullopt},
      {"https:\\\\asso.example.org/cal.ics", std::nullopt},
      {"https:asso.example.org/cal.ics", std::nullopt},
      {"https://asso%2Eexample.org/", std::nullopt},
      {"https://127.1/", std::nullopt},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(assos::feed_target(url), target) << url;
}

TEST(AssoRules, OnlyPublicAddressesAreReached) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"93.184.216.34", true}, {"2606:4700::1111", true},
      {"127.0.0.1", false},    {"10.1.2.3", false},        {"172.16.0.1", false},   {"172.31.255.255", false},
      {"172.32.0.1", true},    {"192.168.1.1", false},     {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},      {"224.0.0.1", false},       {"255.255.255.255", false},
      {"::1", false},          {"::", false},              {"fe80::1", false},      {"fd00::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:93.184.216.34", true}, {"64:ff9b::a9fe:a9fe", false},
      {"ff02::1", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(assos::is_public_address(asio::ip::make_address(text)), ok) << text;
  }
}

TEST(AssoRules, EventDatesAndTimesAsTheFeedWritesThem) {
  const Asso bde{"bde", "BDE", "#112233", "https://a.example.org/x.ics", true, "1", 0};
  struct Case {
    std::string dtstart, dtend;
    std::optional<std::tuple<std::string, std::string, std::string>> expected;  // date, start, end
  };
  // The date is the eight digits of the start, and a time without seconds gets ":00", so T1234
  // becomes 12:34:00. An all-day entry has empty times, and its end date is not kept. A start
  // whose date part is not exactly eight digits gives no event.
  const std::vector<Case> cases = {
      {"20240316T123456", "20240316T1234", std::tuple{"20240316", "12:34:56", "12:34:00"}},
      {"20240501", "20240502", std::tuple{"20240501", "", ""}},
      {"20240501T0900", "", std::tuple{"20240501", "09:00:00", ""}},
      {"2024050", "", std::nullopt},
      {"T120000", "", std::nullopt},
      {"202405011", "", std::nullopt},
  };
  for (const auto& c : cases) {
    velk_core::ical::GenericIcalEvent e{"u", "Titre", "", c.dtstart, c.dtend, "", ""};
    const auto got = assos::convert(bde, e);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.dtstart;
      // There is no event to look into for a refused start, so the field checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.dtstart;
    EXPECT_EQ(std::tie(got->date, got->start, got->end), *c.expected) << c.dtstart;
    EXPECT_EQ(std::tie(got->asso_slug, got->asso_name, got->asso_color), std::tie(bde.slug, bde.name, bde.color));
  }
}

TEST(AssoRules, RecordsReadOnlyWhenEveryKeyIsThereOnce) {
  const std::string good =
      R"({"slug":"bde","name":"BDE","color":"#112233","ical_url":"https://a.example.org/","active":true,)"
      R"("added_by":"7","added_at":1700000000,"extra":1})";
  ASSERT_TRUE(velk_core::json::from_string<Asso>(good));
  // The unknown key "extra" is accepted on reading but is gone after writing, and the known keys
  // keep their order.
  EXPECT_EQ(velk_core::json::to_string(*velk_core::json::from_string<Asso>(good)),
            R"({"slug":"bde","name":"BDE","color":"#112233","ical_url":"https://a.example.org/","active":true,)"
            R"("added_by":"7","added_at":1700000000})");
  EXPECT_FALSE(velk_core::json::from_string<Asso>(R"({"slug":"bde","name":"BDE"})"));
  // Cutting the closing brace lets a second "slug" be appended, which leaves valid JSON whose only
  // fault is the repeated key.
  EXPECT_FALSE(velk_core::json::from_string<Asso>(good.substr(0, good.size() - 1) + R"(,"slug":"x"})"));
}

struct AssoFeedsTest : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::cache::Cache cache = velk::cache::Cache::in_memory();
  // Must stay below io and fake: members are built in declaration order and destroyed in reverse,
  // and the reader is built from both.
  assos::FeedReader reader{io, fake.client_options(velk::context::general_client_options())};

  void SetUp() override { velk::fakes::serve_asso_feeds(fake); }

  void add(std::string slug, std::string name, std::string_view path, bool active = true) {
    const Asso a{slug, std::move(name), "#123456", asso_feed_url(path), active, "7", 1700000000};
    // An asio coroutine does not start until it is run, so the record stays in a local that
    // outlives the run.
    auto task = assos::upsert(cache, a);
    velk::fakes::run(io, std::move(task));
  }
  std::vector<AssoEvent> all() {
    auto task = assos::all_events(cache, reader);
    return velk::fakes::run(io, std::move(task));
  }
  std::vector<AssoEvent> one(std::string slug) {
    auto task = assos::events_for(cache, reader, std::move(slug));
    return velk::fakes::run(io, std::move(task));
  }
  std::vector<std::string> listed() {
    auto task = assos::list(cache);
    std::vector<std::string> slugs;
    for (const auto& a : velk::fakes::run(io, std::move(task))) slugs.push_back(a.slug);
    return slugs;
  }
  // Counts the requests for one path since the fixture was built, so tests compare totals, not
  // differences.
  std::size_t hits(std::string_view path) { return fake.requests_to(std::string(velk::fakes::kAssoHost), std::string(path)).size(); }
};

TEST_F(AssoFeedsTest, ListedByLowerCasedNameSkippingSlugsWithoutRecord) {
  add("zeta", "zèbre", P::kSport);
  add("alpha", "Échecs", P::kSport);
  add("beta", "Aviron", P::kSport);
  add("same-b", "Club", P::kSport);
  add("same-a", "CLUB", P::kSport);
  auto orphan = cache.set_add(std::string(assos::kRegisterKey), "ghost");
  velk::fakes::run(io, std::move(orphan));

  auto members = cache.set_members(std::string(assos::kRegisterKey));
  std::vector<std::string> store_order = velk::fakes::run(io, std::move(members));
  const auto pos = [&](std::string_view s) { return std::find(store_order.begin(), store_order.end(), s); };
  // "Club" and "CLUB" are equal once lower-cased, and a set promises no order, so the expected
  // order of the pair is read from the store.
  const bool b_first = pos("same-b") < pos("same-a");

  // "échecs" sorts after "zèbre" by code point; equal names keep the
  // store's order.
  const std::vector<std::string> expected = {"beta", b_first ? "same-b" : "same-a", b_first ? "same-a" : "same-b",
                                             "zeta", "alpha"};
  EXPECT_EQ(listed(), expected);
  members = cache.set_members(std::string(assos::kRegisterKey));
  // Listing skips the slug without a record but leaves it in the register.
  EXPECT_THAT(velk::fakes::run(io, std::move(members)), ::testing::Contains("ghost"));
}

TEST_F(AssoFeedsTest, EventsOfActiveAssociationsInNameOrderFromTheCacheForAnHour) {
  add("bde", "BDE", P::kBde);
  add("sport", "Association sportive", P::kMoved);  // through a redirect
  add("off", "Aaa inactive", P::kSport, /*active=*/false);
  // Cached events of an inactive association are not shown either.
  const std::vector<AssoEvent> stale = {AssoEvent{"off", "Aaa inactive", "#123456", "x", "Old", "", "", "", "20240101", "", ""}};
  auto seed = cache.set(std::string(assos::kEventsPrefix) + "off", stale, 3600);
  velk::fakes::run(io, std::move(seed));

  const auto events = all();
  // One event comes from the sports feed and two from the BDE. The inactive name "Aaa inactive"
  // would sort first, so a leak of its seeded entry would show at once.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].asso_slug, "sport");
  EXPECT_EQ(events[0].title, "Match");
  // The end is earlier than the start because the gala runs past midnight; an event carries only
  // the date it starts on.
  EXPECT_EQ(events[1], (AssoEvent{"bde", "BDE", "#123456", "gala@bde", "Gala, édition 2024", "Tenue de soirée",
                                  "Salle B", "https://bde.example/gala", "20240316", "20:30:00", "01:30:00"}));
  EXPECT_EQ(events[2].uid, "jpo");
  EXPECT_EQ(events[2].date, "20240501");
  EXPECT_EQ(events[2].start, "");

  EXPECT_EQ(all(), events);
  EXPECT_EQ(hits(P::kBde), 1u);
  // The inactive association has this same address, so a single request also shows that its feed
  // was not read.
  EXPECT_EQ(hits(P::kSport), 1u);
  EXPECT_EQ(hits(P::kMoved), 1u);

  // A new registration drops the cached list: the feed is read again.
  add("bde", "BDE", P::kBde);
  EXPECT_EQ(all(), events);
  EXPECT_EQ(hits(P::kBde), 2u);
}

TEST_F(AssoFeedsTest, AnErrorPageCountsAsAnEmptyCalendarForAnHour) {
  add("bde", "BDE", P::kErrorPage);
  EXPECT_TRUE(one("bde").empty());
  EXPECT_TRUE(one("bde").empty());
  // One request for two reads: a page that was answered but holds no calendar is cached as an
  // empty list, unlike the failures in the next test.
  EXPECT_EQ(hits(P::kErrorPage), 1u);
}

TEST_F(AssoFeedsTest, FailedReadsAreLoggedAndTriedAgain) {
  struct Case {
    std::string url;
    std::string logged;
  };
  const std::vector<Case> cases = {
      // The certificate does not cover this host: no connection.
      {"https://unreachable.example.net/cal.ics", "WARN asso x: fetch failed: "},
      {asso_feed_url(P::kToLoopback), "WARN asso x: fetch failed: address refused"},
      {asso_feed_url(P::kToAddress), "WARN asso x: fetch failed: address refused"},
      {asso_feed_url(P::kHuge), "WARN asso x: fetch failed: "},
  };
  for (const auto& c : cases) {
    const Asso x{"x", "X", "#123456", c.url, true, "7", 0};
    auto store = assos::upsert(cache, x);
    velk::fakes::run(io, std::move(store));
    // Created after the record is stored and anew for each case, so it holds only the lines this
    // one read writes.
    velk::support::log::Capture capture;
    EXPECT_TRUE(one("x").empty()) << c.url;
    auto cached = cache.exists(std::string(assos::kEventsPrefix) + "x");
    // An empty list kept here would hide the failure until it expired; with no entry, the next
    // read goes to the feed again.
    EXPECT_FALSE(velk::fakes::run(io, std::move(cached))) << c.url;
    ASSERT_EQ(capture.lines().size(), 1u) << c.url;
    EXPECT_THAT(capture.lines()[0], ::testing::StartsWith(c.logged));
    // The address never reaches the log.
    EXPECT_THAT(capture.lines()[0], ::testing::Not(::testing::HasSubstr("example")));
  }
  // The redirects were refused before they were followed: no request reached either target.
  EXPECT_TRUE(fake.requests_to("localhost", "/private.ics").empty());
  EXPECT_TRUE(fake.requests_to("127.0.0.1", "/x.ics").empty());
}

TEST_F(AssoFeedsTest, RecordsFromElsewhereAreCheckedBeforeTheirFeedIsRead) {
  // A record that never went through the administration route (a copy from
  // the remote shared cache, say) is judged again.
  const Asso inside{"in", "In", "#123456", "https://localhost/cal.ics", true, "7", 0};
  auto store = assos::upsert(cache, inside);
  velk::fakes::run(io, std::move(store));
  EXPECT_TRUE(one("in").empty());
  // An empty result could also come from a failed fetch; the absence of requests shows that the
  // address was refused first.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AssoFeedsTest, DeclaredCharsetIsDecoded) {
  add("l1", "Latin", P::kLatin1);
  const auto events = one("l1");
  ASSERT_EQ(events.size(), 1u);
  // The expected title is UTF-8, where é takes two bytes; Latin-1 has one.
  EXPECT_EQ(events[0].title, "Soirée");
}

TEST_F(AssoFeedsTest, DeletedAssociationsLeaveNothingBehind) {
  add("bde", "BDE", P::kBde);
  // This read also fills the event cache, without which the check on "asso:cache:bde" below would
  // pass for nothing.
  ASSERT_EQ(one("bde").size(), 2u);
  auto drop = assos::del(cache, "bde");
  velk::fakes::run(io, std::move(drop));
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(one("bde").empty());
  // These keys are written out in full and must follow any change of the key prefixes, or the
  // checks would look at names that are no longer used.
  for (const std::string key : {"asso:bde", "asso:cache:bde"}) {
    auto gone = cache.exists(key);
    EXPECT_FALSE(velk::fakes::run(io, std::move(gone))) << key;
  }
}

TEST(AssoFixtures, TheSchoolClubsCalendarReadsAsEvents) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/ical/association_local.ics", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that
  // cannot be opened gives an empty text, which the count below catches.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Asso bde{"bde", "BDE", "#112233", "https://a.example.org/x.ics", true, "1", 0};
  std::vector<AssoEvent> events;
  for (const auto& e : velk_core::ical::parse_generic_ical(text)) {
    // Entries that convert refuses are left out, so the indexes below count accepted events only.
    if (auto c = assos::convert(bde, e)) events.push_back(*c);
  }
  // Properties with parameters are read past them, so the picnic counts.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].uid, "gala-2024@bde.example");
  EXPECT_EQ(std::tie(events[0].date, events[0].start, events[0].end),
            std::make_tuple(std::string("20240316"), std::string("20:00:00"), std::string("02:00:00")));
  EXPECT_EQ(events[1].uid, "with-parameter");
  EXPECT_EQ(events[1].title, "Pique-nique");
  EXPECT_EQ(std::tie(events[1].date, events[1].start), std::make_tuple(std::string("20240321"), std::string("12:00:00")));
  EXPECT_EQ(events[2].title, "Afterwork");
  EXPECT_EQ(events[2].start, "18:30:00");
  EXPECT_EQ(events[2].end, "");
}

}  // namespace
