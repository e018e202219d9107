/*
 * Pins what makes a push subscription acceptable and how it is read and stored. parse_body turns
 * the request text into a PushSubscription, or into an error that keeps the path of the fault
 * apart from its message. json::to_string then gives the stored text, which json::from_string
 * reads back to an equal record. is_valid is a separate step on the parsed record: it checks the
 * endpoint against a host list, given or default, and wants both keys filled.
 */
#include <gtest/gtest.h>

#include "core/push.hpp"

namespace {

using namespace velk_core::push;
namespace json = velk_core::json;

// Three characters per key are enough to pass is_valid, so the endpoint cases below depend on the
// endpoint alone.
PushSubscription at(std::string endpoint, std::string p256dh = "BNc", std::string auth = "tBH") {
  return {std::move(endpoint), {std::move(p256dh), std::move(auth)}};
}

TEST(PushEndpoint, OnlyHttpsOnAnAllowedHostPasses) {
  // An entry with a leading dot is a suffix that needs a label in front of it:
  // "web.push.apple.com" matches ".push.apple.com", while the bare "notify.windows.com" and
  // "evilnotify.windows.com" do not match ".notify.windows.com". An entry without the dot must
  // equal the whole host.
  const std::vector<std::string> hosts = {"fcm.googleapis.com", "updates.push.example", ".notify.windows.com",
                                          ".push.apple.com"};
  // Scheme and host are compared as written, so capitals, a leading space or a trailing dot refuse
  // the endpoint. The host may end the text or be followed by a path, query, fragment or port 443.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://fcm.googleapis.com/fcm/send/abc", true},
      {"https://fcm.googleapis.com", true},
      {"https://fcm.googleapis.com:443/fcm/send/abc", true},
      {"https://fcm.googleapis.com?x=1", true},
      {"https://updates.push.example#frag", true},
      {"https://wns2-par02p.notify.windows.com/w/?token=x", true},
      {"https://web.push.apple.com/QO", true},
      {"HTTPS://fcm.googleapis.com/fcm/send/abc", false},
      {"http://fcm.googleapis.com/fcm/send/abc", false},
      {" https://fcm.googleapis.com/x", false},
      {"https://", false},
      {"https:///x", false},
      {"https://FCM.googleapis.com/x", false},
      {"https://fcm.googleapis.com./x", false},
      {"https://evil.example/fcm.googleapis.com", false},
      {"https://user@fcm.googleapis.com/x", false},
      {"https://fcm.googleapis.com@evil.example/x", false},
      {"https://notify.windows.com/x", false},
      {"https://evilnotify.windows.com/x", false},
      {"https://fcm.googleapis.com.evil.example/x", false},
      {"https://internal-host\\.notify.windows.com/x", false},
      {"https://internal%2ehost.push.apple.com/x", false},
      {"https://[::1].push.apple.com/x", false},
  };
  for (const auto& [endpoint, want] : cases) EXPECT_EQ(at(endpoint).is_valid(hosts), want) << endpoint;
}

TEST(PushEndpoint, BothKeysAreRequired) {
  const std::string good = "https://fcm.googleapis.com/fcm/send/abc";
  EXPECT_TRUE(at(good).is_valid());
  EXPECT_FALSE(at(good, "", "tBH").is_valid());
  EXPECT_FALSE(at(good, "BNc", "").is_valid());
}

TEST(PushEndpoint, DefaultHostsHoldExactNamesAndDotSuffixes) {
  const auto& hosts = default_allowed_hosts();
  // Four suffixes out of six entries leave two exact names; a change to the default list has to
  // update both numbers.
  EXPECT_EQ(std::count_if(hosts.begin(), hosts.end(), [](const std::string& h) { return h.starts_with('.'); }), 4);
  EXPECT_EQ(hosts.size(), 6u);
  EXPECT_TRUE(at("https://updates.push.services.mozilla.com/wpush/v2/x").is_valid());
  EXPECT_FALSE(at("https://push.services.mozilla.com/wpush/v2/x").is_valid());
}

TEST(PushBody, ReadsKnownKeysAndWritesThemBackAlone) {
  // The input gives auth before p256dh and carries extra keys at both levels. The stored text has
  // a fixed key order and drops the extras.
  auto sub = parse_body(
      R"({"endpoint":"https://fcm.googleapis.com/x","expirationTime":null,"keys":{"auth":"tBH","p256dh":"BNc","extra":[1]}})");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(*sub, at("https://fcm.googleapis.com/x"));
  const std::string text = json::to_string(*sub);
  EXPECT_EQ(text, R"({"endpoint":"https://fcm.googleapis.com/x","keys":{"p256dh":"BNc","auth":"tBH"}})");
  auto stored = json::from_string<PushSubscription>(text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *sub);
}

TEST(PushBody, FailuresNameThePathOfTheFault) {
  struct Case {
    const char* body;
    const char* path;
    const char* error;
  };
  // A missing or repeated field is located at the object that should hold it, a wrong type at the
  // value itself: no auth gives "keys", auth 5 gives "keys.auth". An array is read by position, so
  // in [1,2] the 1 is taken as the endpoint and fails at "[0]".
  const std::vector<Case> cases = {
      {R"({"endpoint":"https://a"})", "", "missing field `keys`"},
      {R"({"endpoint":"https://a","keys":{"p256dh":"x"}})", "keys", "missing field `auth`"},
      {R"({"endpoint":"https://a","keys":{"p256dh":"x","auth":5}})", "keys.auth",
       "invalid type: integer `5`, expected a string"},
      {R"({"endpoint":"https://a","keys":{"p256dh":null,"auth":"y"}})", "keys.p256dh",
       "invalid type: null, expected a string"},
      {R"({"endpoint":7,"keys":{"p256dh":"x","auth":"y"}})", "endpoint",
       "invalid type: integer `7`, expected a string"},
      {R"({"endpoint":"https://a","keys":"x"})", "keys", "invalid type: string \"x\", expected struct PushKeys"},
      {R"([1,2])", "[0]", "invalid type: integer `1`, expected a string"},
      {R"("x")", "", "invalid type: string \"x\", expected struct PushSubscription"},
      {R"({"endpoint":"https://a","keys":{"p256dh":"x","auth":"y","auth":"z"}})", "keys", "duplicate field `auth`"},
      {R"({"endpoint":"https://a","endpoint":"b","keys":{"p256dh":"x","auth":"y"}})", "",
       "duplicate field `endpoint`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parse_body(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().path, c.path);
    EXPECT_EQ(got.error().error.message, c.error);
  }
}

TEST(PushBody, ArrayFormAndNestedRepeatsAreLocatedToo) {
  auto nested = parse_body(R"(["https://a",["x",5]])");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().path, "[1][1]");
  // Repeated keys are refused even inside "meta", which the record does not use. The empty object
  // is item 0, hence "meta[1]".
  auto deep = parse_body(R"({"endpoint":"https://a","keys":{"p256dh":"x","auth":"y"},"meta":[{},{"a":1,"a":2}]})");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().path, "meta[1]");
  EXPECT_EQ(deep.error().message(), "meta[1]: duplicate field `a`");
  auto broken = parse_body("{\"endpoint\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().path, "");
  // With an empty path, message() adds no "path: " prefix.
  EXPECT_EQ(broken.error().message(), broken.error().error.message);
}

}  // namespace
