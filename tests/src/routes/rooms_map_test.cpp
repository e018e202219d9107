/*
 * Checks the room list, the map of room positions and the answers that name a campus. The room
 * tests seed two cache hashes directly, one from room id to code and one from room id to position
 * text, then read them back through the routes. Writes go through the administrators' route as
 * user 900, and signing in another user takes over the same "sid" session. The campus tests cover
 * the lookup from a room code and the choice by votes.
 */
#include "src/routes/rooms_map.hpp"

#include <gtest/gtest.h>

#include "core/campus.hpp"
#include "src/modules/rooms.hpp"
#include "src/routes/campus.hpp"
#include "tests/support/api_harness.hpp"

namespace {

using velk::testing::ApiHarness;

struct RoomsTest : ::testing::Test {
  ApiHarness h{[](velk::context::config::Config& c) { c.admins = {"900"}; }};

  void SetUp() override { h.sign_in("900", "1"); }
  void registry(std::string id, std::string code) {
    h.await(h.state->cache.hset(std::string(velk::modules::rooms::kRoomRegistryKey), std::move(id), std::move(code)));
  }
  // Writes the text unchecked, so a test can plant values that the route would refuse.
  void position(std::string id, std::string text) {
    h.await(h.state->cache.hset(std::string(velk::modules::rooms::kRoomMapKey), std::move(id), std::move(text)));
  }
  // Passing nullopt sends the request without a session; the default is the signed-in one.
  velk::web::Response place(std::string body, std::optional<std::string> session = "sid") {
    return h.route("POST", "/api/admin/rooms/map",
                   ApiHarness::json_request("POST", "/api/admin/rooms/map", std::move(body), std::move(session)));
  }
  std::string map() { return h.route("GET", "/api/rooms/map", ApiHarness::request("GET", "/api/rooms/map")).body; }
  velk::web::Response list(std::optional<std::string> session = "sid") {
    return h.route("GET", "/api/rooms/list", ApiHarness::request("GET", "/api/rooms/list", std::move(session)));
  }
};

TEST_F(RoomsTest, ListIsSortedByCodeAndMapSkipsUnreadablePositions) {
  EXPECT_EQ(list(std::nullopt).status, 401);
  EXPECT_EQ(list().body, "[]");
  registry("11", "B101");
  registry("12", "A001");
  // Room 12 comes first because the order follows the code, not the id or the time of writing.
  EXPECT_EQ(list().body, R"([{"code":"A001","id":"12"},{"code":"B101","id":"11"}])");
  EXPECT_EQ(map(), "[]");

  // The extra field is dropped on the way out, and whole numbers come back as 48.0 and -2.0.
  position("11", R"({"lat":48,"lon":-2,"note":"x"})");
  position("99", R"({"lon":1.5,"lat":2.25})");
  for (const char* bad : {"not json", R"({"lat":"48","lon":1})", R"([48,1])", R"({"lat":1})"}) position("13", bad);
  // The answer is searched rather than compared whole, so the test does not depend on the order of
  // the entries.
  const std::string answer = map();
  EXPECT_NE(answer.find(R"({"code":"B101","id":"11","lat":48.0,"lon":-2.0})"), std::string::npos) << answer;
  // A placed room the registry does not know shows its number as its code.
  EXPECT_NE(answer.find(R"({"code":"99","id":"99","lat":2.25,"lon":1.5})"), std::string::npos) << answer;
  EXPECT_EQ(answer.find(R"("13")"), std::string::npos) << answer;
}

TEST_F(RoomsTest, AdministratorsPlaceAndRemovePositionsWithinBounds) {
  EXPECT_EQ(place(R"({"id":"1234","lat":48.5,"lon":-1.5})").status, 200);
  // The id is the field name in the hash, so the stored text holds just the two coordinates.
  EXPECT_EQ(h.await(h.state->cache.hgetall(std::string(velk::modules::rooms::kRoomMapKey))),
            (std::vector<std::pair<std::string, std::string>>{{"1234", R"({"lat":48.5,"lon":-1.5})"}}));
  // The bounds themselves are allowed: 90 passes here, 90.000001 is refused below.
  EXPECT_EQ(place(R"({"id":"1","lat":90,"lon":-180})").status, 200);
  // An array is read by position as id, lat, lon.
  EXPECT_EQ(place(R"(["2", 10, 20])").status, 200);

  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  // A body of the right shape with a bad value gets 400 and a message; one that does not fit the
  // type gets 422, whose text is not compared. An id is made of ASCII digits, so a plus sign or
  // Arabic digits fail. One coordinate without the other is a bad value, not a removal.
  for (const Case& c : {
           Case{R"({"id":"","lat":1,"lon":1})", 400, "id (NumRes) invalide"},
           Case{R"({"id":"12a","lat":1,"lon":1})", 400, "id (NumRes) invalide"},
           Case{R"({"id":"+12","lat":1,"lon":1})", 400, "id (NumRes) invalide"},
           Case{R"({"id":"١٢","lat":1,"lon":1})", 400, "id (NumRes) invalide"},
           Case{R"({"id":"1","lat":90.000001,"lon":0})", 400, "lat/lon invalides"},
           Case{R"({"id":"1","lat":1})", 400, "lat/lon invalides"},
           Case{R"({"lat":1,"lon":1})", 422, nullptr},
           Case{R"({"id":"1","lat":"1","lon":1})", 422, nullptr},
           Case{R"({"id":"1","id":"2"})", 422, nullptr},
       }) {
    const auto answer = place(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.text) {
      EXPECT_EQ(answer.body, c.text) << c.body;
    }
  }
  // Only the id, or both null: the position goes, also when there was none.
  EXPECT_EQ(place(R"({"id":"1234"})").status, 200);
  EXPECT_EQ(place(R"({"id":"5555","lat":null,"lon":null})").status, 200);
  EXPECT_EQ(map().find("1234"), std::string::npos);
}

TEST_F(RoomsTest, TheSessionComesBeforeTheBodyAndOnlyAdministratorsWrite) {
  EXPECT_EQ(place("{", std::nullopt).status, 401);
  EXPECT_EQ(place(R"({"id":"1"})", std::nullopt).status, 401);
  // Replaces the session behind "sid" with one that is no administrator.
  h.sign_in("901", "1");
  // A session's body is judged before whether it may write.
  EXPECT_EQ(place("{").status, 400);
  const auto refused = place(R"({"id":"1","lat":1,"lon":1})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  // The refused write left no position behind.
  EXPECT_EQ(map(), "[]");
}

TEST(Campus, RoomCodePrefixesNameTheCampus) {
  // Walking the default table itself means a prefix added there is tested too.
  const auto& table = velk_core::campus::defaults();
  for (const auto& row : table.rows) {
    for (std::string_view p : row.prefixes) {
      EXPECT_EQ(velk_core::campus::campus_from_room_code(table, std::string(p) + "-101"), row.key);
      std::string lower(p);
      // Shifts by 32, as from 'K' (75) to 'k' (107), which holds for prefixes made of capital
      // letters.
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      EXPECT_EQ(velk_core::campus::campus_from_room_code(table, lower + " amphi"), row.key);
      EXPECT_EQ(velk_core::campus::campus_from_room_code(table, p), row.key);
    }
  }
  // A prefix has to start the code and end at a separator or the end of the text: a leading dash
  // or space, a shorter run of letters and a longer one all fail.
  for (const char* none : {"", "-KE", " KE", "K-1", "KEX-1", "ZZ-1"}) {
    EXPECT_FALSE(velk_core::campus::campus_from_room_code(table, none)) << none;
  }
}

TEST(Campus, TheMostVotedCampusIsAnswered) {
  ApiHarness h;
  auto campus = [&] { return h.route("GET", "/api/user/campus", ApiHarness::request("GET", "/api/user/campus")).body; };
  EXPECT_EQ(h.route("GET", "/api/user/campus", ApiHarness::request("GET", "/api/user/campus", std::nullopt)).status, 401);
  h.sign_in("42", "1");
  EXPECT_EQ(campus(), R"({"campus":null})");
  // Counts are stored as text. "many" is skipped rather than read as zero, since zero would beat
  // the -2 of nord. "+3" is read as 3 and then wins.
  h.await(h.state->cache.hset("campusvotes:42", "nord", "-2"));
  h.await(h.state->cache.hset("campusvotes:42", "sud", "many"));
  EXPECT_EQ(campus(), R"({"campus":"nord"})");
  h.await(h.state->cache.hset("campusvotes:42", "centre", "+3"));
  EXPECT_EQ(campus(), R"({"campus":"centre"})");
}

}  // namespace
