/*
 * Exercises the calendar settings routes end to end: each test drives a hosted server whose
 * outgoing requests are answered by scripted replies. Requests go in through the HTTP API, and
 * results are checked both in the response and in what is left behind, the cache entries and the
 * session. The fixture scripts the feeds and the hub, starts the server, then signs in, and the
 * tests depend on that order. Cache keys end in the user id 4711 or in a feed token, so the
 * helpers and the sign-in must agree on them.
 */
#include "src/routes/ical_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/regex.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/routes/ical_token.hpp"
#include "tests/support/hosted_server.hpp"
#include "tests/support/edit_config.hpp"

namespace {

using velk::fakes::Script;
using velk::modules::ical::FeedTokenSnapshot;

constexpr const char* kFeedHost = "ics.vazu.test";
constexpr const char* kGoodFeed = "https://ics.vazu.test/ok.ics";

std::string feed_body(std::string url) {
  velk_core::json::Object o;
  o["url"] = std::move(url);
  return velk_core::json::dump(o);
}

// The test framework builds a new fixture for each test, so cache entries, the session and changes
// to hub_answer do not carry over from one test to the next.
struct CalendarSettingsTest : ::testing::Test {
  velk::testing::HostedServer app;
  std::string sid;
  // The spaces around the address are deliberate: discovery is expected to return and store it
  // trimmed. The hub route reads this member on each request, so a test can change the answer
  // after the server has started.
  std::string hub_answer = R"({"answer":"  https://ics.vazu.test/ok.ics "})";

  void SetUp() override {
    auto& fake = app.fake;
    const auto calendar = [](std::string body) {
      return Script{200, {{"Content-Type", "text/calendar"}}, std::move(body)};
    };
    // A byte order mark comes first and the second BEGIN:VEVENT is indented, yet both events must
    // count, giving "events":2. The literal is split after \xBF because the B and E of BEGIN are
    // hex digits and would otherwise extend the escape.
    fake.answer(kFeedHost, "GET", "/ok.ics",
                calendar("\xEF\xBB\xBF" "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:VAZU-1\r\nEND:VEVENT\r\n"
                         "  BEGIN:VEVENT\r\nUID:VAZU-2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"));
    fake.answer(kFeedHost, "GET", "/empty.ics", calendar("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
    // Five other lines come before BEGIN:VCALENDAR, and the expected verdict is that this is no
    // calendar, even though the marker does appear further down.
    fake.answer(kFeedHost, "GET", "/late.ics", calendar("X\nX\nX\nX\nX\nBEGIN:VCALENDAR\nEND:VCALENDAR\n"));
    fake.answer(kFeedHost, "GET", "/gone.ics", Script{404, {}, "BEGIN:VCALENDAR"});
    // The redirect points at the good feed, so following it would lead to acceptance. The expected
    // refusal shows that it is not followed.
    fake.answer(kFeedHost, "GET", "/moved.ics", Script{302, {{"Location", "/ok.ics"}}, ""});
    fake.answer(kFeedHost, "GET", "/page.ics", Script{200, {{"Content-Type", "text/html"}}, "<html>Connexion</html>"});
    // A lone \xE9 followed by a plain e is not valid UTF-8. The split keeps that e out of the hex
    // escape.
    fake.answer(kFeedHost, "GET", "/latin1.ics", calendar("BEGIN:VCALENDAR\r\nSUMMARY:Soir\xE9" "e\r\n"));
    // The 17 bytes of the first line plus a filler of exactly the cap put the body 17 bytes over
    // the limit. Chunked transfer announces no total length, so the excess shows only while the
    // body is being read.
    Script big = calendar("BEGIN:VCALENDAR\r\n" + std::string(velk::modules::ical::kFeedBodyCapBytes, 'x'));
    big.chunked = true;
    fake.answer(kFeedHost, "GET", "/big.ics", big);
    // An error page over the size cap is a refusal all the same.
    Script big_refusal{404, {}, std::string(velk::modules::ical::kFeedBodyCapBytes + 1, 'x')};
    fake.answer(kFeedHost, "GET", "/big-404.ics", big_refusal);
    big_refusal.chunked = true;
    fake.answer(kFeedHost, "GET", "/big-404-chunked.ics", big_refusal);
    fake.route("hub.test", "POST", "/passtools/export-ics/ws-getICSlocation.php",
               [this](const velk::fakes::Recorded&) { return Script{200, {}, hub_answer}; });
    app.start();
    sid = app.sign_in("s1", "4711", "jdupont");
  }

  velk::http::Response set(const std::string& url) { return app.call("POST", "/api/ical/feed", sid, feed_body(url)); }
  std::optional<std::string> remembered() { return app.cached<std::string>("ical_feed:4711"); }
  // Stands in for an already parsed calendar. Its content is irrelevant, since the tests only ask
  // whether the key still exists; it is separate from ical_feed:4711, which holds the address.
  void seed_parsed_feed() {
    auto task = app.state.cache.set("ical:4711", std::string("{}"), 600);
    velk::fakes::run(app.io, std::move(task));
  }
  bool parsed_feed_kept() {
    auto task = app.state.cache.exists("ical:4711");
    return velk::fakes::run(app.io, std::move(task));
  }
};

TEST_F(CalendarSettingsTest, EveryRouteNeedsASession) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> routes = {
      {"GET", "/api/ical/feed", {}},           {"POST", "/api/ical/feed", feed_body(kGoodFeed)},
      {"POST", "/api/ical/feed/forget", {}},   {"POST", "/api/ical/discover", {}},
      {"GET", "/api/ical/token", {}},          {"POST", "/api/ical/revoke", {}},
  };
  for (const auto& [method, path, body] : routes) {
    auto res = app.call(method, path, std::nullopt, body);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  // Has to run before the calls below that carry a session. It shows that the refused requests,
  // including the one with a good address, caused no outgoing traffic.
  EXPECT_TRUE(app.fake.requests().empty());
  EXPECT_EQ(app.call("POST", "/api/ical/feed", sid, "{}").status, 422);
  // The body is the valid one from the table, so the content type alone causes the refusal.
  EXPECT_EQ(app.call("POST", "/api/ical/feed", sid, feed_body(kGoodFeed), "text/plain").status, 415);
}

TEST_F(CalendarSettingsTest, RefusalsSayWhatIsWrongAndStoreNothing) {
  seed_parsed_feed();
  // The domain rows probe the label boundary: xvazu.test ends with the right letters but lacks the
  // dot before them, and vazu.test.evil.org has the domain at the wrong end. The two oversized 404
  // rows expect the refusal message, so the status outranks the size.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"http://ics.vazu.test/ok.ics", "Cette adresse ne convient pas : il faut un lien https complet."},
      {"https://10.0.0.1/ok.ics", "Cette adresse ne convient pas : il faut un lien https complet."},
      {"https://xvazu.test/ok.ics", "VELK ne va chercher un agenda que sur vazu.test. Reprends le lien depuis VAZU."},
      {"https://vazu.test.evil.org/ok.ics",
       "VELK ne va chercher un agenda que sur vazu.test. Reprends le lien depuis VAZU."},
      {"https://ics.vazu.test/gone.ics", "L'école a refusé cette adresse. Récupère-la à nouveau depuis VAZU."},
      {"https://ics.vazu.test/moved.ics", "L'école a refusé cette adresse. Récupère-la à nouveau depuis VAZU."},
      {"https://ics.vazu.test/big.ics", "Cette adresse renvoie bien trop de données pour un agenda."},
      {"https://ics.vazu.test/big-404.ics", "L'école a refusé cette adresse. Récupère-la à nouveau depuis VAZU."},
      {"https://ics.vazu.test/big-404-chunked.ics",
       "L'école a refusé cette adresse. Récupère-la à nouveau depuis VAZU."},
      // The certificate's wildcard covers one label only: no connection.
      {"https://a.b.vazu.test/ok.ics", "Cette adresse ne répond pas. Vérifie qu'elle est complète."},
      {"https://ics.vazu.test/latin1.ics", "Cette adresse ne répond pas. Vérifie qu'elle est complète."},
      {"https://ics.vazu.test/page.ics",
       "Cette adresse répond, mais pas avec un agenda. C'est en général un lien tronqué."},
      {"https://ics.vazu.test/late.ics",
       "Cette adresse répond, mais pas avec un agenda. C'est en général un lien tronqué."},
  };
  for (const auto& [url, message] : cases) {
    auto res = set(url);
    EXPECT_EQ(res.status, 400) << url;
    EXPECT_EQ(res.header("cache-control"), "private, no-store") << url;
    auto body = velk_core::json::parse(res.body);
    ASSERT_TRUE(body) << res.body;
    // Parsing and dumping again keeps the comparison independent of how the response spaces or
    // escapes its JSON.
    EXPECT_EQ(velk_core::json::dump(*body), R"({"error":")" + message + R"(","ok":false})") << url;
  }
  // Checked once after the loop: an address stored by one of the cases would show here, and the
  // seeded calendar must have outlived them all.
  EXPECT_FALSE(remembered());
  EXPECT_EQ(app.session(sid)->ical_url, "");
  EXPECT_TRUE(parsed_feed_kept());

  // Without an intranet address there is no domain, and nothing passes.
  velk::testing::edit_config(app.state).pass_url = "";
  app.start();
  // The session from before the restart still works, as the answer is a feed refusal and not a
  // 401. The empty domain leaves a gap in the message after "sur".
  EXPECT_EQ(set(kGoodFeed).body,
            R"({"error":"VELK ne va chercher un agenda que sur . Reprends le lien depuis VAZU.","ok":false})");
}

TEST_F(CalendarSettingsTest, AnAcceptedAddressIsRememberedThenForgotten) {
  seed_parsed_feed();
  auto res = set("  https://ics.vazu.test/ok.ics \t");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"events":2,"ok":true})");
  EXPECT_EQ(res.header("cache-control"), "private, no-store");
  EXPECT_EQ(remembered(), kGoodFeed);
  EXPECT_EQ(app.session(sid)->ical_url, kGoodFeed);
  // The parsed calendar came from the earlier address, so accepting a new one has to drop it.
  EXPECT_FALSE(parsed_feed_kept());
  EXPECT_EQ(app.call("GET", "/api/ical/feed", sid).body, R"({"configured":true,"url":"https://ics.vazu.test/ok.ics"})");

  // A calendar without events is still accepted; zero is a count here, not an error.
  EXPECT_EQ(set("https://ics.vazu.test/empty.ics").body, R"({"events":0,"ok":true})");

  // Seeded again because the accepted address above removed the entry; without this, the check
  // after forgetting would prove nothing.
  seed_parsed_feed();
  auto forget = app.call("POST", "/api/ical/feed/forget", sid);
  EXPECT_EQ(forget.body, R"({"ok":true})");
  EXPECT_EQ(forget.header("cache-control"), "private, no-store");
  EXPECT_FALSE(remembered());
  EXPECT_FALSE(parsed_feed_kept());
  // Also covers the session's copy of the address: this route falls back to it when the cache has
  // none, so forgetting must clear both.
  EXPECT_EQ(app.call("GET", "/api/ical/feed", sid).body, R"({"configured":false,"url":""})");
  // Forgetting twice is no error.
  EXPECT_EQ(app.call("POST", "/api/ical/feed/forget", sid).body, R"({"ok":true})");
}

TEST_F(CalendarSettingsTest, TheSessionsAddressShowsWhenNoneWasSaved) {
  // Only the session gets an address and the cache stays empty, which isolates the fallback. No
  // reply is scripted for this path, so the expected answer does not rest on fetching it.
  auto s = *app.session(sid);
  s.ical_url = "https://ics.vazu.test/from-login.ics";
  auto task = app.state.sessions.update(sid, s);
  velk::fakes::run(app.io, std::move(task));
  EXPECT_EQ(app.call("GET", "/api/ical/feed", sid).body,
            R"({"configured":true,"url":"https://ics.vazu.test/from-login.ics"})");
}

TEST_F(CalendarSettingsTest, DiscoveryAsksTheHubThenSetsWhatItFound) {
  auto found = app.call("POST", "/api/ical/discover", sid);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"ok":true,"url":"https://ics.vazu.test/ok.ics"})");
  EXPECT_EQ(remembered(), kGoodFeed);
  const auto asked = app.fake.requests_to("hub.test", "/passtools/export-ics/ws-getICSlocation.php");
  // Stops the test here unless there is exactly one request, since the next lines index the first.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("origin"), "https://vazu.test");
  EXPECT_EQ(asked[0].form, (std::vector<std::pair<std::string, std::string>>{{"login", "jdupont@etu.ecole.example"}}));

  // In turn: no answer field, an answer that is not a string, a body that is not JSON, and a
  // well-formed address whose feed replies 404. The last shows that a discovered address passes
  // the same fetch check as a typed one.
  for (const std::string answer : {R"({})", R"({"answer":42})", "<html>panne</html>",
                                   R"({"answer":"https://ics.vazu.test/gone.ics"})"}) {
    hub_answer = answer;
    // Clears the address saved by the successful discovery, so that an empty cache afterwards
    // shows the failed one stored nothing.
    auto forget = app.call("POST", "/api/ical/feed/forget", sid);
    ASSERT_EQ(forget.status, 200);
    auto res = app.call("POST", "/api/ical/discover", sid);
    // Finding nothing is a normal outcome here, unlike a refused address on the feed route, which
    // gives 400.
    EXPECT_EQ(res.status, 200) << answer;
    EXPECT_EQ(res.body, R"({"ok":false})") << answer;
    EXPECT_EQ(res.header("cache-control"), "private, no-store");
    EXPECT_FALSE(remembered()) << answer;
  }
}

TEST_F(CalendarSettingsTest, WritesWithoutTheCrossSiteTokenAreRefused) {
  // Built by hand so that it carries the session cookie and nothing else; the 403 therefore comes
  // despite a valid session.
  velk::http::Request r;
  r.method = "POST";
  r.url = app.base + "/api/ical/feed/forget";
  r.headers.emplace_back("Cookie", "velk_session=" + sid);
  auto task = app.client.send(std::move(r));
  auto out = velk::fakes::run(app.io, std::move(task));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 403);
  EXPECT_TRUE(out->header("x-csrf-refused"));
}

TEST_F(CalendarSettingsTest, FeedTokenIsReusedWhileAliveAndEndsOnRevoke) {
  // Anchored at both ends, so the whole body must match. The group accepts only a lowercase
  // version 4 UUID: the third block starts with 4 and the fourth with 8, 9, a or b.
  static constexpr velk_core::re::LazyRegex kAddress{
      R"(^\{"url":"/ical/([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\.ics"\}$)"};
  // On a mismatch this records a failure and returns an empty string, so the calling test carries
  // on.
  const auto token_of = [&](const velk::http::Response& res) {
    auto c = kAddress->captures(res.body);
    EXPECT_TRUE(c) << res.body;
    return c ? std::string(c->str(1)) : std::string();
  };
  auto first = app.call("GET", "/api/ical/token", sid);
  EXPECT_EQ(first.header("cache-control"), "private, no-store");
  const std::string token = token_of(first);
  EXPECT_EQ(token_of(app.call("GET", "/api/ical/token", sid)), token);
  // Two entries work together: ical_user:4711 leads from the user to the token, and ical_token:
  // plus the token holds the snapshot with the sign-in data.
  const auto snapshot = app.cached<FeedTokenSnapshot>("ical_token:" + token);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::tie(snapshot->asp_token, snapshot->group_id, snapshot->user_id),
            std::make_tuple(std::string("asp-s1"), std::string("g31"), std::string("4711")));
  EXPECT_EQ(snapshot->auth.cookie_header_str(), "ASP.NET_SessionId=abc");
  EXPECT_EQ(app.cached<std::string>("ical_user:4711"), token);

  // A snapshot that expired is not brought back: a new token is made.
  auto expire = app.state.cache.del("ical_token:" + token);
  velk::fakes::run(app.io, std::move(expire));
  const std::string renewed = token_of(app.call("GET", "/api/ical/token", sid));
  EXPECT_NE(renewed, token);

  auto revoked = app.call("POST", "/api/ical/revoke", sid);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"revoked":true})");
  EXPECT_FALSE(app.cached<FeedTokenSnapshot>("ical_token:" + renewed));
  EXPECT_FALSE(app.cached<std::string>("ical_user:4711"));
  // Revoking with nothing left gives the same answer, so a repeated call is harmless.
  EXPECT_EQ(app.call("POST", "/api/ical/revoke", sid).body, R"({"revoked":true})");
  EXPECT_NE(token_of(app.call("GET", "/api/ical/token", sid)), renewed);
}

}  // namespace
