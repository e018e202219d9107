/*
 * Exercises the association routes through a hosted server with fake calendar feeds, signed in as
 * two administrators and a student. Writes go through the admin routes into the cache, and the
 * public routes read the records back and gather events from the feeds. The tests also fix the
 * order in which a request is judged: session, then body format, then administrator rights, then
 * field values.
 */
#include "src/routes/assos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "tests/fakes/asso_feeds.hpp"
#include "tests/support/hosted_server.hpp"
#include "tests/support/edit_config.hpp"

namespace {

using velk::modules::assos::Asso;
using velk::modules::assos::AssoEvent;
using P = velk::fakes::AssoFeedPaths;
using velk::fakes::asso_feed_url;

// Builds a valid registration unless an argument spoils it. The active value is inserted as raw
// JSON just before the closing brace, so "false" becomes ,"active":false} as a boolean. When
// empty, the field is left out and the server's default applies.
std::string body_for(std::string slug, std::string name = "BDE", std::string color = "#A1B2C3",
                     std::string url = asso_feed_url(P::kBde), std::string active = "") {
  velk_core::json::Object o;
  o["slug"] = slug;
  o["name"] = name;
  o["color"] = color;
  o["ical_url"] = url;
  std::string text = velk_core::json::dump(o);
  if (!active.empty()) text.insert(text.size() - 1, ",\"active\":" + active);
  return text;
}

struct AssosRoutesTest : ::testing::Test {
  velk::testing::HostedServer app;
  std::string admin, other_admin, student;

  // Feeds and administrators are set before the server starts, and sign-in comes after it. Users
  // 1001 and 1003 may write; 2002 may only read.
  void SetUp() override {
    velk::fakes::serve_asso_feeds(app.fake);
    velk::testing::edit_config(app.state).admins = {"1001", "1003"};
    app.start();
    admin = app.sign_in("s-admin", "1001");
    other_admin = app.sign_in("s-admin2", "1003");
    student = app.sign_in("s-student", "2002");
  }

  velk::http::Response upsert(const std::string& session, std::string body) {
    return app.call("POST", "/api/admin/assos", session, std::move(body));
  }
};

// Runs each route without a session and then as a student. A missing session gives a bare 401
// everywhere, and lacking rights gives a bare 403 on the admin routes alone.
TEST_F(AssosRoutesTest, SessionsAndAdministratorsOnly) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    bool admin_only;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/assos", {}, false},
      {"GET", "/api/assos/events", {}, false},
      {"POST", "/api/admin/assos", body_for("bde"), true},
      {"DELETE", "/api/admin/assos/bde", {}, true},
  };
  for (const auto& c : cases) {
    auto anonymous = app.call(c.method, c.path, std::nullopt, c.body);
    EXPECT_EQ(anonymous.status, 401) << c.path;
    EXPECT_EQ(anonymous.body, "") << c.path;
    auto by_student = app.call(c.method, c.path, student, c.body);
    EXPECT_EQ(by_student.status, c.admin_only ? 403 : 200) << c.path;
    if (c.admin_only) {
      EXPECT_EQ(by_student.body, "") << c.path;
    }
    EXPECT_EQ(by_student.header("cache-control"), "private, no-store") << c.path;
  }
  // Nobody is an administrator when none is configured.
  velk::testing::edit_config(app.state).admins.clear();
  // Started again so that the emptied list takes effect. The 403 below, rather than 401, shows
  // that the earlier session is still recognised.
  app.start();
  EXPECT_EQ(upsert(admin, body_for("bde")).status, 403);
  EXPECT_EQ(app.call("DELETE", "/api/admin/assos/bde", admin).status, 403);
}

// The request is built by hand with the session cookie but no token, as a form on another site
// would send it. Even an administrator is refused, and nothing may reach the cache.
TEST_F(AssosRoutesTest, WritesNeedTheSessionsCrossSiteToken) {
  velk::http::Request r;
  r.method = "POST";
  r.url = app.base + "/api/admin/assos";
  r.headers.emplace_back("Cookie", "velk_session=" + admin);
  r.body = body_for("bde");
  r.content_type = "application/json";
  auto task = app.client.send(std::move(r));
  auto out = velk::fakes::run(app.io, std::move(task));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 403);
  EXPECT_TRUE(out->header("x-csrf-refused"));
  EXPECT_FALSE(app.cached<Asso>("asso:bde"));
}

// Without a session no body is judged; with one, the body is judged before
// whether its owner may write.
TEST_F(AssosRoutesTest, BodiesThatDoNotFitAreRefusedOnceASessionIsFound) {
  const std::string ok = body_for("bde");
  // The media type is judged first (415), then JSON syntax (400), then the shape (422): missing
  // field, repeated field, wrong type. Some expected texts are only the beginning, because parser
  // details follow them.
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {ok, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{\"slug\":", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"slug":"bde","name":"B","color":"#112233"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `ical_url`"},
      {R"({"slug":"bde","slug":"x","name":"B","color":"#112233","ical_url":"https://a.example.org/"})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: duplicate field `slug`"},
      {R"({"slug":"bde","name":"B","color":"#112233","ical_url":"https://a.example.org/","active":"yes"})",
       "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& [body, type, status, text] : cases) {
    auto anonymous = app.call("POST", "/api/admin/assos", std::nullopt, body, type);
    EXPECT_EQ(anonymous.status, 401) << body;
    // Student and administrator get the same answer, which shows that the body is judged before
    // the rights.
    for (const std::string& who : {student, admin}) {
      auto res = app.call("POST", "/api/admin/assos", who, body, type);
      EXPECT_EQ(res.status, status) << body;
      EXPECT_THAT(res.body, ::testing::StartsWith(text)) << body;
    }
  }
  // The array form, in field order, and an "+json" media type.
  auto res = app.call("POST", "/api/admin/assos", admin,
                      R"(["bde","BDE","#112233","https://asso.example.org/c.ics",false])", "application/vnd.x+json");
  // The fifth array item is active, so the stored false proves that items are matched to fields by
  // position.
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(app.cached<Asso>("asso:bde")->active);
}

// Checks run in the order slug, name, color, address, and the first failure alone is reported.
TEST_F(AssosRoutesTest, RegistrationChecksInOrder) {
  const std::string long_slug(33, 'a');
  // 118 letters with two blanks on each side make 122 characters, so this case tests a name whose
  // padding adds to its length.
  const std::string padded_name = "  " + std::string(118, 'n') + "  ";
  // The color and address cases with a leading blank are refused, not trimmed. Addresses must use
  // https and a public host name: an IP address, localhost, a name without a dot and an .internal
  // name all fail.
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {body_for("a"), "Invalid slug"},
      {body_for(long_slug), "Invalid slug"},
      {body_for("b_de"), "Invalid slug"},
      {body_for("a", " "), "Invalid slug"},  // the slug is judged first
      {body_for("bde", "   "), "Invalid name"},
      {body_for("bde", padded_name), "Invalid name"},
      {body_for("bde", "BDE", " #A1B2C3"), "Invalid color (use #RRGGBB)"},
      {body_for("bde", "BDE", "#A1B2C3", "http://asso.example.org/c.ics"), "Invalid iCal URL"},
      {body_for("bde", "BDE", "#A1B2C3", "https://93.184.216.34/c.ics"), "Invalid iCal URL"},
      {body_for("bde", "BDE", "#A1B2C3", "https://localhost/c.ics"), "Invalid iCal URL"},
      {body_for("bde", "BDE", "#A1B2C3", "https://intranet/c.ics"), "Invalid iCal URL"},
      {body_for("bde", "BDE", "#A1B2C3", "https://cal.internal/c.ics"), "Invalid iCal URL"},
      {body_for("bde", "BDE", "#A1B2C3", " https://asso.example.org/c.ics"), "Invalid iCal URL"},
  };
  for (const auto& [body, text] : cases) {
    auto res = upsert(admin, body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, text) << body;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }
  // None of the refused bodies may leave a record behind.
  EXPECT_FALSE(app.cached<Asso>("asso:bde"));
}

TEST_F(AssosRoutesTest, RegistrationStoresTheNormalisedRecordAndKeepsItsFirstStamp) {
  // Slug and name are trimmed and the slug is put in lower case, so " Mon-Asso " is stored under
  // asso:mon-asso.
  auto first = upsert(admin, body_for(" Mon-Asso ", "  Le BDE "));
  ASSERT_EQ(first.status, 200) << first.body;
  auto stored = velk_core::json::from_string<Asso>(first.body);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->slug, "mon-asso");
  EXPECT_EQ(stored->name, "Le BDE");
  EXPECT_EQ(stored->color, "#A1B2C3");
  EXPECT_TRUE(stored->active);
  EXPECT_EQ(stored->added_by, "1001");
  EXPECT_GT(stored->added_at, 1'700'000'000);
  // The answer is the stored record itself, so a client need not read it back.
  EXPECT_EQ(app.cached<Asso>("asso:mon-asso"), *stored);

  // A second write to the same slug replaces name, color, address and active, but who added it and
  // when stay from the first, even when another administrator writes.
  auto second = upsert(other_admin, body_for("mon-asso", "BDE", "#000000", asso_feed_url(P::kSport), "false"));
  ASSERT_EQ(second.status, 200);
  auto replaced = velk_core::json::from_string<Asso>(second.body);
  EXPECT_EQ(replaced->added_by, "1001");
  EXPECT_EQ(replaced->added_at, stored->added_at);
  EXPECT_FALSE(replaced->active);
  EXPECT_EQ(replaced->ical_url, asso_feed_url(P::kSport));

  // The path segment is taken as sent.
  auto upper = app.call("DELETE", "/api/admin/assos/Mon-Asso", admin);
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(upper.body, "Invalid slug");
  auto gone = app.call("DELETE", "/api/admin/assos/mon-asso", admin);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(app.call("GET", "/api/assos", student).body, "[]");
  // Deleting a slug that was never registered also succeeds, so a repeated delete does no harm.
  EXPECT_EQ(app.call("DELETE", "/api/admin/assos/never-there", admin).status, 204);
}

// Covers three states: an active feed, a paused one and one whose address returns an error page.
TEST_F(AssosRoutesTest, StudentsSeeEveryAssociationButOnlyActiveOnesEvents) {
  ASSERT_EQ(upsert(admin, body_for("bde", "BDE", "#112233", asso_feed_url(P::kBde))).status, 200);
  ASSERT_EQ(upsert(admin, body_for("off", "Aaa en pause", "#445566", asso_feed_url(P::kSport), "false")).status, 200);
  ASSERT_EQ(upsert(admin, body_for("err", "Club cassé", "#778899", asso_feed_url(P::kErrorPage))).status, 200);

  auto listed = app.call("GET", "/api/assos", student);
  ASSERT_EQ(listed.status, 200);
  auto records = velk_core::json::from_string<std::vector<Asso>>(listed.body);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  // Sorted by name: "Aaa en pause", "BDE", "Club cassé". Sorting by slug would put "bde" first.
  EXPECT_EQ((*records)[0].slug, "off");
  EXPECT_EQ((*records)[1].slug, "bde");
  EXPECT_EQ((*records)[2].slug, "err");

  auto events = app.call("GET", "/api/assos/events", student);
  ASSERT_EQ(events.status, 200);
  EXPECT_EQ(events.header("cache-control"), "private, no-store");
  auto list = velk_core::json::from_string<std::vector<AssoEvent>>(events.body);
  ASSERT_TRUE(list);
  // Both events come from the working feed. The failing one adds nothing and does not spoil the
  // answer.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].asso_color, "#112233");
  EXPECT_EQ((*list)[0].title, "Gala, édition 2024");
  EXPECT_EQ((*list)[1].uid, "jpo");
  // A paused association's feed is not even fetched.
  EXPECT_TRUE(app.fake.requests_to(std::string(velk::fakes::kAssoHost), std::string(P::kSport)).empty());
  // The error page's empty list is kept for an hour.
  EXPECT_EQ(app.cached<std::vector<AssoEvent>>("asso:cache:err"), std::vector<AssoEvent>{});
}

}  // namespace
