/*
 * Drives the signature endpoints through a hosted application: requests go in with a session
 * cookie, and the tests compare the status, the body and the entries left in the cache. Small
 * builders supply gestures for the outcomes a save can have: accepted, refused by the checks,
 * refused by the drawing model. A stored library comes either from a POST or from the fixture
 * writing to the cache directly, which allows states a save would refuse. Tests that change the
 * configuration after requests have been served also reset the router before sending more.
 */
#include "src/routes/signature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/json.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"
#include "tests/core/signature/gesture_maker.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace lib = velk::emargement::signature;
namespace vault = velk_core::signature::vault;
namespace json = velk_core::json;
using velk_core::signature::capture::SignatureCapture;

// A gesture the sheet drawing can reproduce; `shift` makes another one.
SignatureCapture usable_gesture(double shift) {
  // The shift is added to one number in each of the two strokes, so 0.0 and 0.3 give different
  // gestures that both remain usable.
  return velk_test::make_gesture({
      {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2 + shift, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
      {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3 + shift}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
  });
}
// Parses but fails the checks (too few points).
SignatureCapture too_short() { return SignatureCapture{1, 500, 300, "pen", false, {{{{1, 2, 0, 0.5}, {3, 4, 10, 0.5}}}}}; }

// Passes the checks, but jumps about too much for the drawing to model.
SignatureCapture jagged() {
  // The inner braces give one empty stroke, which strokes[0] in the loop relies on. The remainders
  // scatter the points while staying on the surface: the first four are (100,100), (137,153),
  // (174,206) and (211,109). No random source is used, so the refusal is the same on each run.
  SignatureCapture c{1, 1000, 400, "mouse", false, {{}}};
  for (int i = 0; i < 60; ++i) {
    c.strokes[0].points.push_back({100 + std::fmod(i * 37.0, 200), 100 + std::fmod(i * 53.0, 150), i * 10.0, 0.5});
  }
  return c;
}

// GoogleTest makes a new fixture for each test, so edits to the configuration, the cookie and the
// hosted application do not carry over to the next one.
struct SignatureApi : ::testing::Test {
  velk::testing::HostedApp app;
  std::string cookie;
  // Cache entries of the signed-in user, the library here and the count of saves below. Both end
  // in the name that SetUp signs in and must change with it.
  std::string key = "signature:trace:u42";
  std::string writes = "signature:writes:u42";

  void SetUp() override {
    velk::testing::edit_config(app.state).signature_users = {"other", "u42"};
    // The keyring takes the key over by move. It stays in the configuration, where preload picks
    // it up too, so libraries written by preload open for the routes.
    velk::testing::edit_config(app.state).signature_keys = vault::SignatureKeyring(std::move(*vault::SignatureKey::parse(std::string(64, 'a'))), {});
    cookie = app.sign_in("u42");
  }
  // Sends the request as u42. Tests that need another session, or none, use app.call directly.
  velk::web::Response call(std::string method, std::string path, std::string body = {}) {
    return app.call(std::move(method), std::move(path), {{"Cookie", cookie}}, std::move(body));
  }
  velk::web::Response post(const SignatureCapture& c) { return call("POST", "/api/signature", json::to_string(c)); }
  // Reads the entry as it is stored, still sealed. An empty optional means the entry does not
  // exist, which is how the tests tell a deleted library from an empty one.
  std::optional<std::string> raw(const std::string& k) { return app.run(app.state.cache.get_raw(k)); }
  // Stores a library directly, as earlier saves would have.
  void preload(std::vector<lib::StoredCapture> captures) {
    // Bypasses the checks of a POST, so too-short or already expired gestures can be stored. The
    // captures are put in order before the write, and the write uses whatever keys the
    // configuration holds at that moment.
    lib::SignatureLibrary l;
    l.captures = std::move(captures);
    l.order();
    // A failed ASSERT leaves this helper but not the test that called it; the test is still marked
    // as failed.
    ASSERT_TRUE(app.run(lib::write(app.state.cache, "u42", l, app.state.config->signature_keys, lib::unix_now())));
  }
  // For JSON answers. The 400 and 429 refusals are plain text and are compared as strings instead.
  static json::Value body(const velk::web::Response& r) { return json::parse(r.body).value(); }
};

TEST_F(SignatureApi, OutsidersAndUnknownMethodsGetABare404) {
  struct Case {
    std::string method, path, body;
  };
  // The unreadable body is deliberate: an outsider gets 404 rather than 400, so access is decided
  // before the body is parsed.
  const std::vector<Case> cases = {{"GET", "/api/signature", ""},        {"HEAD", "/api/signature", ""},
                                   {"POST", "/api/signature", "{oops"},  {"DELETE", "/api/signature", ""},
                                   {"DELETE", "/api/signature/abc", ""}};
  const std::string outsider = app.sign_in("u7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // An empty name stands for a request without any cookie. Both callers must get the same bare
    // 404, which gives no hint that the route exists.
    for (const std::string& who : {outsider, std::string()}) {
      velk::web::Headers headers;
      if (!who.empty()) headers.emplace_back("Cookie", who);
      auto r = app.call(c.method, c.path, headers, c.body);
      EXPECT_EQ(r.status, 404);
      EXPECT_TRUE(r.body.empty());
    }
  }
  // Allowed user, but not a served method.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/signature"}, {"PATCH", "/api/signature"}, {"GET", "/api/signature/abc"}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_TRUE(r.body.empty());
  }
  // "*" lets every signed-in user in.
  velk::testing::edit_config(app.state).signature_users = {"*"};
  // Dropped so that the next request is answered by a router made after the edit; the outsider who
  // got 404 above now gets 200.
  app.router.reset();
  EXPECT_EQ(app.call("GET", "/api/signature", {{"Cookie", outsider}}).status, 200);
}

TEST_F(SignatureApi, SaveListAndForgetOne) {
  const auto gesture = usable_gesture(0.0);
  auto saved = post(gesture);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.header("cache-control"), "no-store, must-revalidate");
  EXPECT_EQ(saved.header("content-type"), "application/json");
  EXPECT_EQ(saved.body.find("\"points\":["), std::string::npos);  // the points never come back
  const auto answer = body(saved);
  ASSERT_EQ(answer["signatures"].size(), 1u);
  const auto& one = answer["signatures"][0];
  const std::string id = one["id"];
  // The id is computed from the gesture itself, which is what lets a repeated save be recognised
  // further down.
  EXPECT_EQ(id, lib::gesture_id(gesture));
  EXPECT_EQ(one["pointer_type"], "pen");
  EXPECT_EQ(one["summary"]["strokes"], 2);
  EXPECT_EQ(one["trace_svg"].get<std::string>().rfind("<svg", 0), 0u);
  // The difference is an integer, so being greater than 2591999 means at least 2592000, which is
  // 30 times 86400.
  EXPECT_GT(one["expires_at"].get<std::int64_t>() - one["captured_at"].get<std::int64_t>(), 2592000 - 1);
  // Compared as text because parsing would hide the order of the keys and the spacing.
  EXPECT_EQ(saved.body.rfind(R"({"expired":0,"max":5,"signatures":[{"captured_at":)", 0), 0u);
  EXPECT_TRUE(answer["stored"]);

  // Listed the same way; HEAD like GET; the same gesture again changes nothing.
  auto listed = call("GET", "/api/signature");
  EXPECT_EQ(listed.body, saved.body);
  EXPECT_EQ(call("HEAD", "/api/signature").status, 200);
  EXPECT_EQ(post(gesture).body, saved.body);

  // Forgetting an id that is not there is no error: the answer is 200 with the list unchanged.
  auto unknown = call("DELETE", "/api/signature/nope");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, saved.body);
  auto forgotten = call("DELETE", "/api/signature/" + id);
  EXPECT_EQ(forgotten.status, 200);
  EXPECT_EQ(forgotten.header("cache-control"), "no-store, must-revalidate");
  EXPECT_EQ(forgotten.body, R"({"expired":0,"max":5,"signatures":[],"stored":false})");
  // Removing the last gesture removes the cache entry as well, rather than leaving an empty
  // library behind.
  EXPECT_FALSE(raw(key));
}

TEST_F(SignatureApi, RefusalsCarryTheirStatusAndToken) {
  // Valid JSON, but without the other fields of a capture, so it is refused while being read.
  auto unreadable = call("POST", "/api/signature", "{\"version\":1}");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body, "Capture illisible.");
  EXPECT_FALSE(raw(writes));  // not counted

  auto invalid = post(too_short());
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.body, R"({"error":"too_few_points","message":"Geste trop court pour être exploitable."})");
  EXPECT_FALSE(invalid.has_header("cache-control"));  // left to the API policy
  // The order of steps shows here: a save is counted after its body has been read and before the
  // gesture is checked. The 400 above left no counter, and this 422 makes it 1.
  EXPECT_EQ(raw(writes), "1");

  // Full library: a sixth gesture is refused, one already kept is not.
  const auto kept = usable_gesture(0.0);
  const auto now = lib::unix_now();
  std::vector<lib::StoredCapture> five;
  // Fillers that a POST would refuse, fine here because they are only kept. The widths 500 to 503
  // make four different gestures, and expiry 1000 seconds ahead keeps them alive through the test.
  for (int i = 0; i < 4; ++i) five.push_back({too_short(), now - i, now + 1000});
  five[1].capture.surface_width = 501;
  five[2].capture.surface_width = 502;
  five[3].capture.surface_width = 503;
  five.push_back({kept, now, now + 1000});
  preload(five);
  // This gesture is usable and new, so the lack of room is what refuses it.
  auto full = post(usable_gesture(0.3));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(body(full)["error"], "too_many");
  EXPECT_EQ(body(full)["message"], "Tu gardes déjà 5 signatures. Supprimes-en une avant d'en enregistrer une autre.");
  // A gesture already kept is recognised before the limit applies, so the library stays at five.
  auto again = post(kept);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(body(again)["signatures"].size(), 5u);

  // Without a sealing key nothing is stored.
  velk::testing::edit_config(app.state).signature_keys.reset();
  app.router.reset();
  // The five gestures are still stored at this point. They are removed so that a missing entry at
  // the end proves the refused save wrote nothing.
  ASSERT_TRUE(app.run(velk::fakes::finish(app.state.cache.del(key))));
  auto no_key = post(kept);
  EXPECT_EQ(no_key.status, 503);
  EXPECT_EQ(no_key.body, R"({"error":"no_key","message":"Cette instance ne sait pas chiffrer les signatures : rien n'a été enregistré. Préviens l'administrateur."})");
  EXPECT_FALSE(raw(key));
}

TEST_F(SignatureApi, UnusableGestureIsRefusedBeforeTheKeyIsLookedAt) {
  // With no key and an unusable gesture, two refusals are possible. Getting 422 rather than 503
  // fixes their order.
  velk::testing::edit_config(app.state).signature_keys.reset();
  // Must exist before the request, so that the lines logged while it runs are collected.
  velk::support::log::Capture capture;
  auto r = post(jagged());
  EXPECT_EQ(r.status, 422);
  const auto answer = body(r);
  EXPECT_EQ(answer["error"], "unusable");
  const std::string message = answer["message"];
  // The reason in the middle comes from the model and is not pinned; the fixed text on either side
  // is.
  EXPECT_EQ(message.rfind("Ce geste n'a pas pu être modélisé : ", 0), 0u);
  EXPECT_GT(message.size(), std::string("Ce geste n'a pas pu être modélisé :  Réessaie en signant plus posément.").size());
  EXPECT_TRUE(message.ends_with(". Réessaie en signant plus posément."));
  const auto lines = capture.lines();
  // Matched as a whole line, so adding a detail such as the user's name to the log would fail
  // here.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO signature: the gesture cannot be signed with"), lines.end());
  EXPECT_FALSE(raw(key));
}

TEST_F(SignatureApi, TheGestureCheckWaitsItsTurnOnTheBlockingPool) {
  // Every thread of the pool is held until the gate opens.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int holding = 0;
    bool open = false;
  };
  // Shared with the pool tasks, since some may still be waking up after the test body has
  // returned.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < velk::support::blocking::kPoolThreads; ++i) {
    boost::asio::post(velk::support::blocking::pool(), [gate] {
      std::unique_lock hold(gate->lock);
      ++gate->holding;
      gate->changed.notify_all();
      // Waiting releases the lock, which lets the other tasks get in and be counted.
      gate->changed.wait(hold, [&] { return gate->open; });
    });
  }
  {
    std::unique_lock hold(gate->lock);
    // Without this wait a thread could still be free to run the check, and the poll below would
    // prove nothing.
    gate->changed.wait(hold, [&] { return gate->holding == velk::support::blocking::kPoolThreads; });
  }
  // The request runs on the test's loop until the loop has nothing left to
  // run: with the check on the pool it is then waiting on the held pool.
  std::optional<velk::web::Response> answer;
  // Keeps run() from returning while the request waits on the pool and the loop itself has no
  // work. The completion handler releases it.
  auto busy = boost::asio::make_work_guard(app.io);
  auto request = app.dispatch("POST", "/api/signature", {{"Cookie", cookie}}, json::to_string(jagged()));
  boost::asio::co_spawn(app.io, velk::fakes::keep_result(std::move(request), answer), [&](std::exception_ptr) {
    busy.reset();
    app.io.stop();
  });
  // Earlier requests ran on this loop and may have left it stopped, in which case poll() would
  // return without running anything.
  app.io.restart();
  app.io.poll();
  // An EXPECT and not an ASSERT: returning here would leave the pool threads blocked behind the
  // closed gate.
  EXPECT_FALSE(answer) << "the check ran outside the pool";
  {
    // The flag changes under the lock so that a task between testing it and going to sleep cannot
    // miss the notification.
    std::lock_guard hold(gate->lock);
    gate->open = true;
  }
  gate->changed.notify_all();
  app.io.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422);
}

TEST_F(SignatureApi, UnreadableLibraryListsEmptyAndIsNotOverwritten) {
  // An entry of the right outline that cannot be opened, as after a change of key.
  ASSERT_TRUE(app.run(velk::fakes::finish(app.state.cache.set_local(key, "{\"v\":1,\"n\":\"x\",\"c\":\"y\"}", 600))));
  auto listed = call("GET", "/api/signature");
  EXPECT_EQ(listed.body, R"({"expired":0,"max":5,"signatures":[],"stored":false})");
  // The save is refused although a key is configured, and the entry stays byte for byte, so
  // gestures that another key could open are not lost.
  auto saved = post(usable_gesture(0.0));
  EXPECT_EQ(saved.status, 503);
  EXPECT_EQ(body(saved)["error"], "no_key");
  EXPECT_EQ(raw(key), "{\"v\":1,\"n\":\"x\",\"c\":\"y\"}");
}

TEST_F(SignatureApi, ExpiredGestureIsReportedOnce) {
  const auto now = lib::unix_now();
  auto other = too_short();
  other.surface_width = 777;
  // One gesture expired a second ago and the other has 1000 seconds left. The different width
  // gives them different ids.
  preload({{too_short(), now - 100, now - 1}, {other, now - 50, now + 1000}});
  auto listed = body(call("GET", "/api/signature"));
  EXPECT_EQ(listed["expired"], 1);
  ASSERT_EQ(listed["signatures"].size(), 1u);
  EXPECT_EQ(listed["signatures"][0]["id"], lib::gesture_id(other));
  // The second listing reports 0, so the first one must have written the library back without the
  // expired gesture.
  EXPECT_EQ(body(call("GET", "/api/signature"))["expired"], 0);
}

TEST_F(SignatureApi, SavesAreLimitedPerWindowEvenAcrossForgetAll) {
  // Refused gestures use up the allowance too: thirty 422 answers fill the window, and the usable
  // gesture that follows gets 429.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post(too_short()).status, 422) << i;
  auto over = post(usable_gesture(0.0));
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, "Trop d'enregistrements d'affilée.");
  // Forgetting everything does not open a new window.
  auto forgot = call("DELETE", "/api/signature");
  EXPECT_EQ(forgot.status, 200);
  EXPECT_EQ(forgot.body, R"({"expired":0,"max":5,"signatures":[],"stored":false})");
  // The counter is an entry separate from the library, so deleting the library leaves it at its
  // limit.
  EXPECT_EQ(post(too_short()).status, 429);
  // The window closes an hour after its first save.
  app.clock->advance(std::chrono::seconds(3601));
  EXPECT_EQ(post(too_short()).status, 422);
}

}  // namespace
