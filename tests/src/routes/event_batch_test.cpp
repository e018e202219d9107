/*
 * Exercises the batch detail route and the roster route over HTTP, with a fake server in the
 * intranet's place and a counting bridge for session revival. A test seeds sessions, owned event
 * ids and cached details in the same state the handlers use, sends its requests, then checks the
 * answer, the cache and the requests the fake recorded. A batch is answered from the cache where
 * possible; for the rest, one probe goes out first and settles whether the session works before
 * the others follow. The first test calls the target selection directly, without a server.
 */
#include "src/routes/event_batch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "src/support/log.hpp"
#include "src/web/router.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/agenda_routes.hpp"
#include "tests/support/raw_http.hpp"

namespace {

namespace asio = boost::asio;
namespace schedule = velk::schedule;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velk::session::UserSession;
using velk::fakes::FakeAgenda;
using velk::fakes::Recorded;
using velk::fakes::run;
using velk::fakes::Script;
using velk::testing::agenda_fixture;
using velk_core::models::AnnuaireEntry;
using velk_core::models::EventDetail;

// "[{"id": "e0", "date": day}, ...]" for ids e0 .. e(n-1).
std::string items_of(int n, const std::string& day = "20240916") {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i) body += ",";
    body += R"({"id":"e)" + std::to_string(i) + R"(","date":")" + day + R"("})";
  }
  return body + "]";
}

// SetUp prepares a session but does not store it, so a test starts signed out until it calls
// sign_in(). That lets the 401 cases run first in the same test.
class EventBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    agenda_.knobs()->default_detail = agenda_fixture("detail.html");
    // Sends the application's outgoing requests to the fake server, where they are recorded.
    state_.use_transport(fake_.client_options({}));
    services_.bridge_setup = bridge_.setup();
    // These cookies hold no ASPSESSIONID, so seeing one in a later request shows that the
    // revival's cookies are in use.
    session_.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});
    session_.asp_token = "tok";
    session_.user_id = "12345";
    session_.group_id = "678";

    auto router = std::make_shared<velk::web::Router>();
    // As the route table registers it: the body is read after the gate.
    router->route("/api/events/batch", "POST",
                  velk::testing::schedule_row(&state_, &services_, "POST", "/api/events/batch"), std::nullopt,
                  velk::web::BodyRead::by_handler);
    router->route("/api/event/roster", "GET", velk::testing::schedule_row(&state_, &services_, "GET", "/api/event/roster"));
    base_ = velk::testing::serve_router(io_, router);
    ASSERT_FALSE(base_.empty());
  }

  // Can be called again to put the session back after a handler has removed it.
  void sign_in() { run(io_, state_.sessions.set("sid", session_)); }
  // The key holds the user id set in SetUp. Membership in this set is what lets a student see an
  // event's learners.
  void own(std::vector<std::string> ids) { run(io_, state_.cache.set_add_many("evown:12345", std::move(ids), 60)); }
  void cache_detail(const std::string& key, const EventDetail& d) { run(io_, state_.cache.set(key, d, 600)); }
  std::optional<EventDetail> cached(const std::string& key) { return run(io_, state_.cache.get<EventDetail>(key)); }

  // The cookie is sent even before sign_in(), when it matches no stored session. Client and server
  // share io_, so one run() drives both ends of the exchange.
  velk::http::Response send(velk::http::Request r) {
    r.headers.emplace_back("Cookie", "velk_session=sid");
    auto task = client_.send(std::move(r));
    auto out = run(io_, std::move(task));
    EXPECT_TRUE(out.ok());
    return std::move(*out);
  }
  velk::http::Response post(std::string body, std::string type = "application/json") {
    velk::http::Request r;
    r.method = "POST";
    r.url = base_ + "/api/events/batch";
    r.body = std::move(body);
    r.content_type = std::move(type);
    return send(std::move(r));
  }
  velk::http::Response roster(const std::string& query) {
    velk::http::Request r;
    r.url = base_ + "/api/event/roster" + query;
    return send(std::move(r));
  }
  static velk_core::json::Value json_of(const velk::http::Response& r) { return velk_core::json::Value::parse(r.body); }
  std::vector<Recorded> detail_requests() { return fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kDetailPath); }

  // Order matters here: the agenda is built on the fake server, and the state and the client on
  // io_, so each must be declared after what it uses and is destroyed before it.
  asio::io_context io_;
  velk::fakes::FakeServer fake_;
  FakeAgenda agenda_{fake_};
  velk::context::AppState state_ =
      velk::context::AppState::new_local(velk::testing::agenda_config(), io_, [](std::string_view) { return std::optional<std::string>(); });
  schedule::WeekServices services_;
  velk::fakes::CountingBridge bridge_;
  UserSession session_;
  // Redirects are not followed, so a test sees the status the route itself returned.
  velk::http::Client client_{io_, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string base_;
};

// Twenty elements leave four targets, in input order. Unusable elements are dropped without
// failing the batch, and the same id on another date is a separate target because the key includes
// the date. The date is checked as eight digits, not as a calendar day, so "00000000" passes. An
// id with a colon, the separator of the key, is dropped.
TEST(EventBatchTargets, ItemsAreCheckedAndKeptOncePerKey) {
  const auto items = velk_core::json::Value::parse(R"([
    {"id": "A-1_b", "date": "20240916", "extra": 3},
    {"id": "A-1_b", "date": "20240916"},
    {"id": "A-1_b", "date": "20240917"},
    {"id": "zero", "date": "00000000"},
    "A-1_b", 7, null, [],
    {"id": 12, "date": "20240916"},
    {"id": "n", "date": 20240916},
    {"date": "20240916"},
    {"id": "", "date": "20240916"},
    {"id": "a b", "date": "20240916"},
    {"id": "a/b", "date": "20240916"},
    {"id": "a:b", "date": "20240916"},
    {"id": "été", "date": "20240916"},
    {"id": "seven", "date": "2024091"},
    {"id": "nine", "date": "202409160"},
    {"id": "dash", "date": "2024-0916"},
    {"id": "last", "date": "20240918"}
  ])");
  std::vector<velk_core::json::Value> list(items.begin(), items.end());
  EXPECT_THAT(schedule::batch_detail_targets(list),
              ElementsAre(schedule::DetailTarget{"detail:v2:A-1_b:20240916", "A-1_b", "20240916"},
                          schedule::DetailTarget{"detail:v2:A-1_b:20240917", "A-1_b", "20240917"},
                          schedule::DetailTarget{"detail:v2:zero:00000000", "zero", "00000000"},
                          schedule::DetailTarget{"detail:v2:last:20240918", "last", "20240918"}));
}

// The checks run in the order session, content type, JSON syntax, array shape, size. Each body
// below passes the earlier checks and fails the next one.
TEST_F(EventBatch, RefusalsComeInOrderAndCountRawElements) {
  // The session is checked before the body is read.
  for (const auto& [body, type] : {std::pair{"[]", "text/plain"}, std::pair{"[", "application/json"},
                                   std::pair{R"({"id":"1","date":"20240916"})", "application/json"},
                                   std::pair{"[]", "application/json"}}) {
    EXPECT_EQ(post(body, type).status, 401) << body;
  }
  sign_in();
  EXPECT_EQ(post("[]", "text/plain").status, 415);
  EXPECT_EQ(post("[", "application/json").status, 400);
  EXPECT_EQ(post(R"({"id":"1","date":"20240916"})").status, 422);

  std::string duplicates = "[";
  // All 101 elements are the same event and would shrink to one target, yet the batch is refused:
  // the cap applies before duplicates are removed.
  for (int i = 0; i < 101; ++i) duplicates += std::string(i ? "," : "") + R"({"id":"1","date":"20240916"})";
  duplicates += "]";
  const auto too_large = post(duplicates);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Batch too large (max 100)");
  // Past the cap nothing more is read: a megabyte-long rest, broken or
  // not, gives the same answer.
  const std::string long_rest = duplicates.substr(0, duplicates.size() - 1) + "," + std::string(1 << 20, '[');
  const auto cut_short = post(long_rest);
  EXPECT_EQ(cut_short.status, 413);
  EXPECT_EQ(cut_short.body, "Batch too large (max 100)");

  std::string invalid = "[";
  // Exactly 100 elements are within the cap. None has a valid id, so the answer is an empty object
  // and the intranet is not contacted.
  for (int i = 0; i < 100; ++i) invalid += std::string(i ? "," : "") + R"({"id":"a b","date":"20240916"})";
  invalid += "]";
  const auto accepted = post(invalid);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "{}");
  EXPECT_EQ(post("[]").body, "{}");
  EXPECT_TRUE(detail_requests().empty());
}

// A batch without a session is answered from its head: the megabyte it
// declares is never read, and the connection closes after the answer.
TEST_F(EventBatch, WithoutASessionTheBodyIsNeverRead) {
  const auto port = static_cast<std::uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1)));
  // The guard keeps run() from returning while there is nothing to do. The raw client occupies the
  // test's own thread, so the server needs another one to make progress.
  auto working = asio::make_work_guard(io_);
  std::thread server([this] { io_.run(); });
  velk::testing::RawClient client(port);
  // One byte of the declared 1,048,576 is sent. A handler that waited for the body would never
  // answer, and the read below would not end.
  client.send("POST /api/events/batch HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: 1048576\r\n\r\n[");
  const std::string answer = client.read_to_close();
  // The context is stopped and the thread joined before anything else touches io_. A stopped
  // context returns from run() at once until restart() is called.
  working.reset();
  io_.stop();
  server.join();
  io_.restart();
  EXPECT_EQ(velk::testing::status_of(answer), 401) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

TEST_F(EventBatch, CachedDetailsAnswerAloneAndFillTheRoomRegistry) {
  sign_in();
  cache_detail("detail:v2:c1:20240916", {.location = "A12", .room_id = "42", .learners = {"Zoé KARVOSE"}});
  cache_detail("detail:v2:c2:20240916", {.location = "", .room_id = "43", .learners = {"Ilsa BRUNEL"}});
  // The student owns c1 and not c2, so both details are returned but c2's learners are emptied.
  own({"c1"});
  const auto res = post(R"([{"id":"c1","date":"20240916"},{"id":"c2","date":"20240916"},
                            {"id":"c1","date":"20240916"},{"id":"bad id","date":"20240916"}])");
  ASSERT_EQ(res.status, 200);
  const auto body = json_of(res);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body["detail:v2:c1:20240916"]["learners"].size(), 1u);
  EXPECT_TRUE(body["detail:v2:c2:20240916"]["learners"].empty());
  EXPECT_EQ(body["detail:v2:c1:20240916"]["location"], "A12");
  EXPECT_TRUE(detail_requests().empty());
  // The learners are removed from the answer, not from the cache: the key names no user, so
  // another student who owns the event reads the same entry.
  EXPECT_EQ(cached("detail:v2:c2:20240916")->learners.size(), 1u);
  const auto registry = run(io_, state_.cache.hgetall("rooms:registry"));
  // Room 43 is absent because its detail has an empty location, which gives the registry no name
  // to record.
  EXPECT_THAT(registry, ElementsAre(std::pair<std::string, std::string>{"42", "A12"}));
}

TEST_F(EventBatch, MissingDetailsAreProbedThenReadThreeAtATimeAndStored) {
  sign_in();
  own({"e2"});
  // The delay keeps requests open long enough to overlap; without it the peak of 3 might not be
  // observed. e0 goes alone as the probe, then the other six in parallel.
  agenda_.knobs()->detail_delay = 150ms;
  const auto res = post(items_of(7));
  ASSERT_EQ(res.status, 200);
  const auto body = json_of(res);
  ASSERT_EQ(body.size(), 7u);
  EXPECT_EQ(detail_requests().size(), 7u);
  EXPECT_EQ(fake_.max_in_flight(), 3u);
  for (int i = 0; i < 7; ++i) {
    const std::string key = "detail:v2:e" + std::to_string(i) + ":20240916";
    // Only e2 is owned, so it alone shows its 3 learners, while the cache keeps all 3 for each of
    // the seven events.
    EXPECT_EQ(body[key]["learners"].size(), i == 2 ? 3u : 0u) << key;
    EXPECT_EQ(body[key]["location"], "B02 - Amphi Kerros");
    ASSERT_TRUE(cached(key)) << key;
    EXPECT_EQ(cached(key)->learners.size(), 3u);
  }
  // The first request is for the first missing target, and the calendar name is "USR" followed by
  // the session's user id.
  EXPECT_THAT(detail_requests().front().target, HasSubstr("NumEve=e0&DatSrc=20240916&NomCal=USR12345"));
  EXPECT_EQ(bridge_.calls, 0);
  // A second batch finds everything in the cache.
  EXPECT_EQ(post(items_of(7)).body, res.body);
  EXPECT_EQ(detail_requests().size(), 7u);
}

TEST_F(EventBatch, ProbeRevivesALostSessionAndTheOthersUseTheNewCookies) {
  sign_in();
  int reads = 0;
  fake_.route(FakeAgenda::kHost, "GET", FakeAgenda::kDetailPath, [&](const Recorded&) {
    ++reads;
    // Only the very first read gets the lost-session page. That makes five requests for four
    // events: the failed probe, e0 again after the revival, then e1, e2 and e3. Had all four gone
    // out at once, each could have met the dead session.
    return Script{200, {}, reads == 1 ? agenda_fixture("session_lost.html") : agenda_fixture("detail.html")};
  });
  const auto res = post(items_of(4));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json_of(res).size(), 4u);
  EXPECT_EQ(bridge_.calls, 1);
  const auto requests = detail_requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(requests[0].header("Cookie"), ::testing::Not(HasSubstr("ASPSESSIONID")));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_THAT(requests[i].header("Cookie"), HasSubstr("ASPSESSIONID=s1")) << i;
  }
}

TEST_F(EventBatch, OtherProbeFailuresAreLoggedAndTheTargetIsTriedAgain) {
  sign_in();
  velk::support::log::Capture capture;
  int e0_reads = 0;
  fake_.route(FakeAgenda::kHost, "GET", FakeAgenda::kDetailPath, [&](const Recorded& r) {
    // The counter goes up for e0 requests alone, because the id is tested first. The "&" ends the
    // id, so a longer one such as e01 would not match.
    if (r.target.find("NumEve=e0&") != std::string::npos && ++e0_reads == 1) return Script{500, {}, "oops"};
    // e3 never answers a detail: left out and never stored.
    if (r.target.find("NumEve=e3&") != std::string::npos) return Script{503, {}, "down"};
    return Script{200, {}, agenda_fixture("detail.html")};
  });
  const auto res = post(items_of(4));
  ASSERT_EQ(res.status, 200);
  const auto body = json_of(res);
  // A failing detail costs its own entry and not the batch: three of four come back with status
  // 200.
  EXPECT_EQ(body.size(), 3u);
  EXPECT_TRUE(body.contains("detail:v2:e0:20240916"));
  EXPECT_FALSE(body.contains("detail:v2:e3:20240916"));
  EXPECT_FALSE(cached("detail:v2:e3:20240916"));
  // Once as the failed probe and once more with the remaining targets. A server error says nothing
  // about the session, so the bridge is not called and the session is kept.
  EXPECT_EQ(e0_reads, 2);
  EXPECT_EQ(bridge_.calls, 0);
  const auto lines = capture.lines();
  EXPECT_THAT(lines, Contains(HasSubstr("WARN event detail probe e0/20240916 failed: ")));
  EXPECT_THAT(lines, Contains(HasSubstr("WARN event detail e3/20240916 failed: ")));
  EXPECT_TRUE(run(io_, state_.sessions.get("sid")));
}

// Unlike an HTTP error, a page that arrives with status 200 but holds no detail is final for that
// event. Three events therefore cost three requests, with e0 read once.
TEST_F(EventBatch, AProbeAnsweredWithAnotherPageIsNotReadAgain) {
  sign_in();
  velk::support::log::Capture capture;
  int e0_reads = 0;
  fake_.route(FakeAgenda::kHost, "GET", FakeAgenda::kDetailPath, [&](const Recorded& r) {
    if (r.target.find("NumEve=e0&") != std::string::npos) {
      ++e0_reads;
      return Script{200, {}, "<html><body><p>Page en maintenance</p></body></html>"};
    }
    return Script{200, {}, agenda_fixture("detail.html")};
  });
  const auto res = post(items_of(3));
  ASSERT_EQ(res.status, 200);
  const auto body = json_of(res);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_FALSE(body.contains("detail:v2:e0:20240916"));
  EXPECT_FALSE(cached("detail:v2:e0:20240916"));
  EXPECT_EQ(e0_reads, 1);
  EXPECT_EQ(detail_requests().size(), 3u);
  EXPECT_THAT(capture.lines(),
              Contains(HasSubstr("WARN event detail probe e0/20240916 failed: the answer was no event detail")));
}

TEST_F(EventBatch, LostSessionAfterTheRevivalEndsTheWholeBatch) {
  // An empty revival_error lets the revival succeed, after which the intranet still answers with
  // the lost-session page. The session is removed when it is known to be lost, and kept when the
  // revival service could not be reached, since it may still be good.
  const struct {
    const char* name;
    std::optional<velk::context::models::ApiError> revival_error;
    int status;
    bool session_kept;
  } cases[] = {
      {"lost again", std::nullopt, 401, false},
      {"revival lost", velk::context::models::ApiError::session_lost(), 401, false},
      {"revival unreachable", velk::context::models::ApiError::service("down"), 502, true},
  };
  for (const auto& c : cases) {
    // Needed on each pass, because the two cases that end in 401 remove the session.
    sign_in();
    cache_detail("detail:v2:c1:20240916", {.location = "A12"});
    bridge_.failure = [&c](int) { return c.revival_error; };
    agenda_.knobs()->default_detail = agenda_fixture("session_lost.html");
    const auto res = post(R"([{"id":"c1","date":"20240916"},{"id":"m1","date":"20240916"},
                              {"id":"m2","date":"20240916"}])");
    // c1 is in the cache, but its detail is not returned on its own: a lost session fails the
    // batch as a whole.
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(run(io_, state_.sessions.get("sid")).has_value(), c.session_kept) << c.name;
    EXPECT_FALSE(cached("detail:v2:m1:20240916")) << c.name;
  }
  // The probe alone met the intranet each time: one read, or two around a revival.
  EXPECT_EQ(detail_requests().size(), 2u + 1u + 1u);
}

// Parameters are checked one by one, id before date, and ownership after both.
TEST_F(EventBatch, RosterIsOnlyForTheStudentsOwnEvents) {
  EXPECT_EQ(roster("?id=1&date=20240916").status, 401);
  sign_in();
  const struct {
    const char* query;
    const char* body;
  } refusals[] = {
      {"", "Missing ?id="},
      {"?id=a%20b&date=20240916", "Invalid event ID"},
      {"?id=1", "Missing ?date="},
      {"?id=1&date=2024-09-16", "Invalid date (expected YYYYMMDD)"},
  };
  for (const auto& c : refusals) {
    const auto res = roster(c.query);
    EXPECT_EQ(res.status, 400) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
  // The detail is cached, so the 404 comes from ownership and not from missing data. Names must
  // not leak through an event the student does not attend.
  cache_detail("detail:v2:1:20240916", {.learners = {"Zoé KARVOSE"}});
  const auto refused = roster("?id=1&date=20240916");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"not your event","ok":false})");
  EXPECT_EQ(refused.header("cache-control"), "private, no-store");
  EXPECT_TRUE(detail_requests().empty());
}

TEST_F(EventBatch, RosterMatchesLearnersToTheCachedDirectory) {
  sign_in();
  own({"1", "2"});
  // An owned event without a cached detail gives "known":false. The roster never fetches it, as
  // the empty request list at the end confirms.
  const auto unknown = roster("?id=1&date=20240916");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"known":false,"members":[],"ok":true})");
  EXPECT_EQ(unknown.header("cache-control"), "private, no-store");

  // Six learners become four members. The first and third are the same name once case, accents and
  // extra spaces are ignored, and the empty one is dropped. Sorting ignores accents too, or the
  // name starting with "É" would come last.
  cache_detail("detail:v2:1:20240916",
               {.learners = {"Zoé  KARVOSE", "Ilsa BRUNEL", " zoe karvose ", "Mael LE-TANGUY", "", "Émile Abgrall"}});
  EXPECT_EQ(roster("?id=1&date=20240916").body,
            R"({"count":4,"known":true,"members":[{"name":"Émile Abgrall","id_objet":""},)"
            R"({"name":"Ilsa BRUNEL","id_objet":""},{"name":"Mael LE-TANGUY","id_objet":""},)"
            R"({"name":"Zoé KARVOSE","id_objet":""}],"ok":true})");

  auto person = [](std::string id, std::string name) { return AnnuaireEntry{std::move(id), std::move(name), "", "", ""}; };
  // Names match whatever the order of their words, and a hyphen counts as a space, which is how id
  // 31 is found. Two entries with different ids, 21 and 22, fit one learner, so that id stays
  // empty rather than being guessed. Two entries sharing id 41 agree and are accepted.
  const std::vector<AnnuaireEntry> directory = {
      person("11", "KARVOSE Zoé"),    person("21", "BRUNEL Ilsa"),   person("22", "Ilsa Brunel"),
      person("31", "Tanguy Le Mael"), person("41", "ABGRALL Émile"), person("41", "Émile ABGRALL"),
  };
  run(io_, state_.cache.set("annuaire:134", directory, 600));
  EXPECT_EQ(roster("?id=1&date=20240916").body,
            R"({"count":4,"known":true,"members":[{"name":"Émile Abgrall","id_objet":"41"},)"
            R"({"name":"Ilsa BRUNEL","id_objet":""},{"name":"Mael LE-TANGUY","id_objet":"31"},)"
            R"({"name":"Zoé KARVOSE","id_objet":"11"}],"ok":true})");

  // A cached detail with no learners is known and empty, which callers can tell apart from the
  // "known":false answer above.
  cache_detail("detail:v2:2:20240916", {});
  EXPECT_EQ(roster("?id=2&date=20240916").body, R"({"count":0,"known":true,"members":[],"ok":true})");
  EXPECT_TRUE(detail_requests().empty());
}

}  // namespace
