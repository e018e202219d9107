/*
 * Sends requests through a hosted app to the push routes and checks both the answer and what is
 * left in the cache. The base fixture signs alice in and builds request bodies; push starts out
 * unset until a test calls configure(). Where a request has already gone through, a change of
 * settings is followed by app.router.reset(), so that the next call does not run on the router
 * built before. The administrators' test route has a derived fixture whose outgoing requests end
 * at a fake push service.
 */
#include "src/routes/push.hpp"

#include <gtest/gtest.h>

#include "src/support/log.hpp"
#include "src/modules/push.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/push_service.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/edit_config.hpp"

namespace {

namespace push = velk::modules::push;
using velk::web::Headers;

// Tests append a suffix to this to get further devices, since a device is told apart by its
// endpoint.
constexpr const char* kEndpoint = "https://fcm.googleapis.com/fcm/send/device-1";

// The default keys are short made-up text, which subscribing accepts; an empty key is refused.
std::string subscription_json(std::string endpoint, std::string p256dh = "BKey", std::string auth = "sec") {
  return velk_core::json::Object{{"endpoint", endpoint}, {"keys", {{"p256dh", p256dh}, {"auth", auth}}}}.dump();
}

// Declaration order matters: app has to exist before alice, whose cookie comes from its sign_in().
struct PushRoutesTest : ::testing::Test {
  velk::testing::HostedApp app;
  std::string alice = app.sign_in("alice");
  velk::fakes::VapidKeys vapid = velk::fakes::VapidKeys::make();

  // Changes the settings alone. A router already in use stays as it is, so the caller resets it.
  void configure() { velk::testing::edit_config(app.state).push = velk::context::config::PushConfig{vapid.public_key, vapid.private_key, "mailto:a@b.test"}; }
  // An empty cookie or type leaves that header out altogether, which is how the cases without a
  // session or a content type are made.
  velk::web::Response post(const std::string& path, std::string body, const std::string& cookie,
                           std::string type = "application/json") {
    Headers h;
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    if (!type.empty()) h.emplace_back("Content-Type", type);
    return app.call("POST", path, std::move(h), std::move(body));
  }
  // Counts the fields of the stored hash straight from the cache, unreadable entries included.
  std::size_t devices(const std::string& user) { return app.run(app.state.cache.hgetall("push:subs:" + user)).size(); }
};

TEST_F(PushRoutesTest, KeyRouteSaysWhetherPushIsOn) {
  EXPECT_EQ(app.call("GET", "/api/push/vapid-public-key").status, 401);
  auto off = app.call("GET", "/api/push/vapid-public-key", {{"Cookie", alice}});
  EXPECT_EQ(off.status, 200);
  // Push being off is a normal answer with the same two fields, not an error status.
  EXPECT_EQ(off.body, R"({"enabled":false,"key":""})");
  EXPECT_EQ(off.header("cache-control"), "private, no-store");
  configure();
  app.router.reset();
  auto on = app.call("GET", "/api/push/vapid-public-key", {{"Cookie", alice}});
  EXPECT_EQ(on.body, R"({"enabled":true,"key":")" + vapid.public_key + "\"}");
}

// The session is looked at from the head: without one no body is judged,
// with one the body is.
TEST_F(PushRoutesTest, TheSessionComesBeforeTheBody) {
  configure();
  struct Case {
    std::string body, type;
    int status;
    // Just the beginning is compared, because the parser's own detail follows these messages.
    std::string starts;
  };
  // The rows follow the order of the checks: content type (415), JSON syntax (400), then shape
  // (422). A repeated key parses but counts as a wrong shape. A charset parameter or a "+json"
  // type is accepted.
  const std::vector<Case> cases = {
      {subscription_json(kEndpoint), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {subscription_json(kEndpoint), "", 415, "Expected request with `Content-Type: application/json`"},
      {"{not json", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"endpoint":"https://x"})", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"endpoint":"a","endpoint":"b","keys":{"p256dh":"p","auth":"a"}})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {subscription_json(kEndpoint), "application/json; charset=utf-8", 200, R"({"ok":true})"},
      {subscription_json(kEndpoint), "application/reports+json", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    const auto anonymous = post("/api/push/subscribe", c.body, "", c.type);
    EXPECT_EQ(anonymous.status, 401) << c.body << " " << c.type;
    EXPECT_EQ(anonymous.body, "") << c.body << " " << c.type;
    const auto r = post("/api/push/subscribe", c.body, alice, c.type);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.type;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
  }
  EXPECT_EQ(post("/api/push/unsubscribe", "{}", "").status, 401);
  EXPECT_EQ(post("/api/push/unsubscribe", "{}", alice).status, 422);
  EXPECT_EQ(post("/api/push/unsubscribe", R"({"endpoint":"x","extra":1})", "").status, 401);
}

TEST_F(PushRoutesTest, SubscribeChecksSettingsThenTheSubscription) {
  // A valid subscription meets missing settings here: the refusal comes as JSON and nothing is
  // stored.
  EXPECT_EQ(post("/api/push/subscribe", subscription_json(kEndpoint), alice).body,
            R"({"error":"push not configured","ok":false})");
  EXPECT_EQ(devices("alice"), 0u);
  configure();
  app.router.reset();
  // Refused in turn: plain http, user info before the host, a host that merely begins with a known
  // name, an empty p256dh and an empty auth.
  for (const auto& bad : {subscription_json("http://fcm.googleapis.com/x"),
                          subscription_json("https://user@fcm.googleapis.com/x"),
                          subscription_json("https://fcm.googleapis.com.evil.test/x"),
                          subscription_json(kEndpoint, ""), subscription_json(kEndpoint, "k", "")}) {
    const auto r = post("/api/push/subscribe", bad, alice);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "abonnement invalide");
  }
  // Naming port 443 is fine, as it is the default port of https.
  const auto ok = post("/api/push/subscribe", subscription_json("https://fcm.googleapis.com:443/fcm/send/d"), alice);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(devices("alice"), 1u);
}

TEST_F(PushRoutesTest, TheEleventhDeviceIsRefused) {
  configure();
  // Suffixes 0 to 8 give nine devices; the bare endpoint below is the tenth.
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(post("/api/push/subscribe", subscription_json(kEndpoint + std::to_string(i)), alice).body,
              R"({"ok":true})");
  }
  EXPECT_EQ(post("/api/push/subscribe", subscription_json(kEndpoint), alice).body, R"({"ok":true})");
  // At the limit, a known endpoint with a new key still passes, because it replaces its entry
  // instead of adding one.
  EXPECT_EQ(post("/api/push/subscribe", subscription_json(kEndpoint, "renewed"), alice).body, R"({"ok":true})");
  const auto refused = post("/api/push/subscribe", subscription_json(kEndpoint + std::string("x")), alice);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"error":"trop d'appareils enregistrés","ok":false})");
  EXPECT_EQ(devices("alice"), 10u);
}

TEST_F(PushRoutesTest, UnsubscribeNeedsNoSettingsAndAlwaysSucceeds) {
  configure();
  ASSERT_EQ(post("/api/push/subscribe", subscription_json(kEndpoint), alice).body, R"({"ok":true})");
  // The settings go away after the device was stored, so the removal below has to work without
  // them.
  velk::testing::edit_config(app.state).push.reset();
  app.router.reset();
  const std::string body = velk_core::json::Object{{"endpoint", kEndpoint}}.dump();
  EXPECT_EQ(post("/api/push/unsubscribe", body, alice).body, R"({"ok":true})");
  EXPECT_EQ(devices("alice"), 0u);
  EXPECT_FALSE(app.run(push::has_subscription(app.state.cache, "alice")));
  // An endpoint that was not stored, and is not even a URL, gets the same answer, so a client can
  // repeat the call.
  EXPECT_EQ(post("/api/push/unsubscribe", R"({"endpoint":"never stored"})", alice).body, R"({"ok":true})");
}

// fake comes before service, which is built on it.
struct PushTestRouteTest : PushRoutesTest {
  velk::fakes::FakeServer fake;
  velk::fakes::PushService service{fake};

  // From here on the app's outgoing requests reach the fake server, so this has to run before a
  // push is sent.
  void SetUp() override { app.state.use_transport(fake.client_options({})); }
};

TEST_F(PushTestRouteTest, AdministratorsOnlyAndBeforeTheSettings) {
  const std::string bob = app.sign_in("bob");
  velk::testing::edit_config(app.state).admins = {"alice"};
  EXPECT_EQ(post("/api/admin/push/test", "", "", "").status, 401);
  const auto denied = post("/api/admin/push/test", "", bob, "");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "");
  // Push is unset throughout this test, yet the two refusals above do not mention it: the caller's
  // rights are checked first.
  EXPECT_EQ(post("/api/admin/push/test", "", alice, "").body, R"({"error":"push not configured","ok":false})");
}

TEST_F(PushTestRouteTest, ReportsWhatEachDeviceAnswered) {
  velk::testing::edit_config(app.state).admins = {"alice"};
  configure();
  const auto ok = service.add_device("ok");
  const auto gone = service.add_device("gone", velk::fakes::Script{410, {}, ""});
  const auto broken = service.add_device("broken", velk::fakes::Script{500, {}, ""});
  for (const auto& sub : {ok, gone, broken}) ASSERT_TRUE(app.run(push::store_subscription(app.state.cache, "alice", sub)));
  // A field that holds no subscription. Four fields go in and two stay: the device answering 410
  // and this one leave, while the one answering 500 is kept. The answer counts just the three
  // devices that were sent to, so pruned is 1.
  app.run(app.state.cache.hset_with_ttl("push:subs:alice", "junk", "[]", 100));

  // Has to exist before the request to catch its warnings.
  velk::support::log::Capture capture;
  const auto r = post("/api/admin/push/test", "", alice, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"delivered":1,"failed":1,"ok":true,"pruned":1})");
  EXPECT_EQ(r.header("cache-control"), "private, no-store");
  EXPECT_EQ(devices("alice"), 2u);
  const auto delivered = service.deliveries();
  ASSERT_EQ(delivered.size(), 3u);
  for (const auto& d : delivered) {
    EXPECT_EQ(d.payload, R"({"title":"VELK","body":"Les notifications fonctionnent.","url":"/planning"})");
    EXPECT_EQ(d.request.header("user-agent"), std::string(velk::http::kBrowserUserAgent));
  }
  const auto lines = capture.lines();
  // The 500 is logged once; the 410 is an expected end of a subscription and adds no such line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN web push refusé par le service"), 1);

  // With no device left that answers, the counts are all zero but ok.
  app.run(app.state.cache.del("push:subs:alice"));
  EXPECT_EQ(post("/api/admin/push/test", "", alice, "").body, R"({"delivered":0,"failed":0,"ok":true,"pruned":0})");
}

}  // namespace
