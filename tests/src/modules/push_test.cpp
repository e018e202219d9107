/*
 * Tests Web Push sending at two levels. The first tests call the encoding, encryption and VAPID
 * functions directly with fixed keys. The others share a fixture that puts an in-memory cache on a
 * hand-moved clock, a fake push service and a client pointed at it around `send_to_user`. Storing
 * writes a hash field per device and an owner entry per endpoint; a send reads them back, and the
 * service's answers decide what is kept, renewed or deleted.
 */
#include "src/modules/push.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "src/cache/mem/clock.hpp"
#include "src/support/digest.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/push_service.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace push = velk::modules::push;
using velk::fakes::Script;
using velk_core::push::PushSubscription;

// Dereferences the result unchecked, so it takes only text known to be valid base64url.
std::string b64(std::string_view text) { return *push::base64url_decode(text); }

TEST(PushEncryption, MatchesThePublishedExample) {
  // The worked example of the aes128gcm coding for Web Push.
  const auto body = push::encrypt("When I grow up, I want to be a watermelon",
                                  b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
                                  b64("BTBZMqHH6r4Tts7J_aSIgg"), b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
                                  b64("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body);
  EXPECT_EQ(push::base64url_encode(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3"
            "jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

TEST(PushEncryption, RefusesUnusableKeysAndOversizedPayloads) {
  const std::string ua = b64("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  const std::string auth(16, 'a');
  const std::string priv = b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw");
  const std::string salt(16, 's');
  std::string off_curve = ua;
  // Byte 64 is the last of an uncompressed P-256 point (1 marker + 32 x + 32 y), so the flip keeps
  // length and marker valid and leaves a y that does not belong to x.
  off_curve[64] ^= 1;
  EXPECT_FALSE(push::encrypt("x", off_curve, auth, priv, salt));
  EXPECT_FALSE(push::encrypt("x", ua.substr(1), auth, priv, salt));
  EXPECT_FALSE(push::encrypt("x", ua, auth.substr(1), priv, salt));
  EXPECT_FALSE(push::encrypt("x", ua, auth, std::string(32, '\0'), salt));
  EXPECT_FALSE(push::encrypt("x", ua, auth, std::string(32, '\xff'), salt));  // above the group order
  // The whole body, header included, stays within the 4096 bytes every push
  // service must take.
  const auto largest = push::encrypt(std::string(3993, 'p'), ua, auth, priv, salt);
  ASSERT_TRUE(largest);
  // 16 salt + 4 record size + 1 key length + 65 key = 86 bytes of header; 3993 of text, 1
  // delimiter and 16 tag bring it to 4096.
  EXPECT_EQ(largest->size(), 4096u);
  EXPECT_FALSE(push::encrypt(std::string(3994, 'p'), ua, auth, priv, salt));
}

TEST(PushVapid, AudienceIsTheEndpointsOriginWithoutItsDefaultPort) {
  const auto vapid = velk::fakes::VapidKeys::make();
  struct Case {
    const char* endpoint;
    const char* audience;
  };
  const Case cases[] = {
      {"https://push.test/wpush/abc", "https://push.test"},
      {"https://push.test:443/wpush/abc", "https://push.test"},
      {"HTTPS://Push.Test:443/wpush/abc", "https://push.test"},
      {"https://push.test:8443/wpush/abc", "https://push.test:8443"},
      {"http://push.test:80/x", "http://push.test"},
  };
  for (const auto& c : cases) {
    const auto header = push::vapid_authorization(vapid.private_key, c.endpoint, "mailto:a@b.test", 1000);
    ASSERT_TRUE(header) << c.endpoint;
    // "vapid t=<header>.<claims>.<signature>, k=<key>"
    const std::string token = header->substr(8, header->find(',') - 8);
    // The claims lie between the two dots: for "aa.bbb.cc" `first` is 2, the next dot is at 6, and
    // substr(3, 3) gives "bbb".
    const std::size_t first = token.find('.');
    const std::string claims = b64(token.substr(first + 1, token.find('.', first + 1) - first - 1));
    const auto parsed = velk_core::json::parse(claims);
    ASSERT_TRUE(parsed) << claims;
    EXPECT_EQ(parsed->value("aud", ""), c.audience) << c.endpoint;
  }
}

TEST(PushEncoding, Base64AcceptsBothAlphabetsAndPadding) {
  // Bytes fb ff split into the six-bit values 62, 63 and 60; 62 and 63 are the two places where
  // the alphabets differ, - and _ against + and /.
  EXPECT_EQ(push::base64url_encode("\xfb\xff"), "-_8");
  for (std::string_view text : {"-_8", "+/8", "-_8="}) EXPECT_EQ(push::base64url_decode(text), "\xfb\xff") << text;
  for (std::string_view text : {"a", "ab!c", "-_8=x"}) EXPECT_FALSE(push::base64url_decode(text)) << text;
  // The key is the SHA-256 of the endpoint in lower-case hex, so an endpoint of any length gives
  // 64 characters.
  EXPECT_EQ(push::endpoint_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Members are built in declaration order, and later ones use earlier ones: the service needs the
// server, the cache the clock, the config the keys, and the client both io and the server.
// Reordering them could use a member not yet built.
struct PushTest : ::testing::Test {
  asio::io_context io;
  velk::fakes::FakeServer fake;
  velk::fakes::PushService service{fake};
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::cache::Cache cache = velk::cache::Cache::in_memory(clock);
  velk::fakes::VapidKeys vapid = velk::fakes::VapidKeys::make();
  velk::context::config::PushConfig config{vapid.public_key, vapid.private_key, "mailto:ops@velk.test"};
  velk::http::Client client = make_client(std::chrono::seconds(10));
  const push::Payload payload{"Emploi du temps", "Cours déplacé", "/planning"};

  // Keeps the push client's own options except the total timeout, which a test can shorten so that
  // a silent service is given up on quickly.
  velk::http::Client make_client(std::chrono::milliseconds total) {
    auto options = push::push_client_options();
    options.total_timeout = total;
    return velk::http::Client(io, fake.client_options(options));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
  // For awaitable<void> this overload beats the template. `finish` has to yield a non-void task,
  // or the inner call would land here again.
  void run(asio::awaitable<void> task) { run(velk::fakes::finish(std::move(task))); }

  bool store(const std::string& user, const PushSubscription& sub) {
    return run(push::store_subscription(cache, user, sub));
  }
  std::map<std::string, std::string> subs(const std::string& user) {
    auto all = run(cache.hgetall("push:subs:" + user));
    return {all.begin(), all.end()};
  }
  // The reverse entry, from an endpoint's key to the user who holds it; empty once that entry is
  // gone.
  std::optional<std::string> owner(const PushSubscription& sub) {
    return run(cache.get<std::string>("push:owner:" + push::endpoint_key(sub.endpoint)));
  }
  // The report counts delivered, pruned and failed devices, in that order.
  push::SendReport send(const std::string& user) {
    return run(push::send_to_user(cache, config, client, user, payload));
  }
};

TEST_F(PushTest, EachDeviceGetsItsOwnReadableSignedMessage) {
  const auto phone = service.add_device("phone");
  const auto laptop = service.add_device("laptop", Script{200, {}, ""});
  ASSERT_TRUE(store("u1", phone));
  ASSERT_TRUE(store("u1", laptop));

  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(send("u1"), (push::SendReport{2, 0, 0}));

  const auto deliveries = service.deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  // Taken before the send and cut to whole seconds, so the expiry is measured from no later than
  // the signing. VAPID allows at most 24 hours.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  for (const auto& d : deliveries) {
    SCOPED_TRACE(d.device);
    EXPECT_EQ(d.payload, R"({"title":"Emploi du temps","body":"Cours déplacé","url":"/planning"})");
    EXPECT_TRUE(d.signature_ok);
    EXPECT_EQ(d.vapid_key, vapid.public_key);
    EXPECT_EQ(d.audience, "https://push.test");
    EXPECT_EQ(d.subject, "mailto:ops@velk.test");
    EXPECT_GT(d.expires, now);
    EXPECT_LE(d.expires, now + 24 * 3600);
    EXPECT_EQ(d.request.header("ttl"), "2419200");
    EXPECT_EQ(d.request.header("content-encoding"), "aes128gcm");
    EXPECT_EQ(d.request.header("content-type"), "application/octet-stream");
  }
  // A fresh key pair and salt per message: the two bodies share nothing.
  EXPECT_NE(deliveries[0].request.body.substr(0, 16), deliveries[1].request.body.substr(0, 16));
}

TEST_F(PushTest, AnswersDecideBetweenDeliveredPrunedAndFailed) {
  client = make_client(std::chrono::milliseconds(1500));
  struct Case {
    std::string name;
    Script script;
    bool stays;
  };
  // Only 404 and 410 say that the subscription itself is gone. The other refusals may concern the
  // message or the service, so the device stays. The silent one has 201 in its script but gives no
  // answer in time, and counts as failed.
  const std::vector<Case> cases = {
      {"created", {201, {}, ""}, true},  {"gone404", {404, {}, ""}, false}, {"gone410", {410, {}, ""}, false},
      {"bad", {400, {}, ""}, true},      {"big", {413, {}, ""}, true},      {"broken", {500, {}, ""}, true},
      {"silent", {201, {}, "", std::chrono::milliseconds(0), true}, true},
  };
  std::vector<PushSubscription> devices;
  for (const auto& c : cases) {
    devices.push_back(service.add_device(c.name, c.script));
    ASSERT_TRUE(store("u1", devices.back()));
  }
  velk::support::log::Capture capture;
  // 1 delivered (created), 2 pruned (404 and 410), 4 failed (400, 413, 500 and the timeout).
  EXPECT_EQ(send("u1"), (push::SendReport{1, 2, 4}));

  const auto left = subs("u1");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string key = push::endpoint_key(devices[i].endpoint);
    EXPECT_EQ(left.contains(key), cases[i].stays) << cases[i].name;
    EXPECT_EQ(owner(devices[i]).has_value(), cases[i].stays) << cases[i].name;
  }
  const auto lines = capture.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN web push refusé par le service"), 3);
  std::vector<std::string> statuses;
  for (const auto& e : capture.events()) {
    for (const auto& [k, v] : e.fields) {
      if (k == "status") statuses.push_back(v);
    }
  }
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre("400", "413", "500"));
}

TEST_F(PushTest, UnreadableEntriesGoUncountedAndNobodyMeansNoRequest) {
  EXPECT_EQ(send("nobody"), (push::SendReport{}));
  run(cache.hset_with_ttl("push:subs:u1", "k1", "{not json", 100));
  run(cache.hset_with_ttl("push:subs:u1", "k2", R"({"endpoint":"https://push.test/x"})", 100));
  // k1 holds no readable endpoint to hash, so its owner entry can be found only through the field
  // name.
  run(cache.set("push:owner:k1", std::string("u1"), 100));
  EXPECT_EQ(send("u1"), (push::SendReport{}));
  // The send deleted both entries it could not read, yet its report counts them neither as pruned
  // nor as failed.
  EXPECT_TRUE(subs("u1").empty());
  EXPECT_FALSE(run(cache.exists("push:owner:k1")));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PushTest, UnusableKeysCountAsFailedWithoutSending) {
  const auto phone = service.add_device("phone");
  auto broken_browser = service.add_device("broken");
  broken_browser.keys.p256dh = "not-a-key";
  ASSERT_TRUE(store("u1", phone));
  ASSERT_TRUE(store("u1", broken_browser));
  // Four characters decode to three bytes where a private key has 32, so both devices fail before
  // a request goes out.
  config.private_key = "AAAA";
  EXPECT_EQ(send("u1"), (push::SendReport{0, 0, 2}));
  config.private_key = vapid.private_key;
  EXPECT_EQ(send("u1"), (push::SendReport{1, 0, 1}));
  // A key failure does not prune; the single request is the phone's, from the second send.
  EXPECT_EQ(subs("u1").size(), 2u);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(PushTest, AMessageTooLongForOneBodyIsRefusedNotSent) {
  ASSERT_TRUE(store("u1", service.add_device("phone")));
  velk::support::log::Capture capture;
  // The JSON takes 33 bytes with its one-letter title and "/", so 3960 x's give 3993, the longest
  // text that fits a 4096-byte body.
  const push::Payload longest{"t", std::string(3993 - 33, 'x'), "/"};  // 3993 bytes of JSON
  ASSERT_EQ(velk_core::json::to_string(longest).size(), 3993u);
  EXPECT_EQ(run(push::send_to_user(cache, config, client, "u1", longest)), (push::SendReport{1, 0, 0}));
  const push::Payload too_long{"t", std::string(3994 - 33, 'x'), "/"};
  EXPECT_EQ(run(push::send_to_user(cache, config, client, "u1", too_long)), (push::SendReport{0, 0, 1}));
  EXPECT_EQ(service.deliveries().size(), 1u);
  EXPECT_THAT(capture.lines(), testing::Contains(testing::HasSubstr("web push: message trop long, non envoyé")));
  EXPECT_EQ(subs("u1").size(), 1u);  // the device stays
}

TEST_F(PushTest, OnlyADeliveryRenewsTheDevicesLifetime) {
  const auto ok = service.add_device("ok");
  const auto broken = service.add_device("broken", Script{500, {}, ""});
  ASSERT_TRUE(store("keeps", ok));
  ASSERT_TRUE(store("lapses", broken));
  // A stored device lasts more than 399 days but less than 401. On day 399 the delivery restarts
  // the count and the 500 does not, so two days later only the first user still has a device.
  clock->advance(std::chrono::hours(24 * 399));
  send("keeps");
  send("lapses");
  clock->advance(std::chrono::hours(48));
  EXPECT_TRUE(run(push::has_subscription(cache, "keeps")));
  EXPECT_FALSE(run(push::has_subscription(cache, "lapses")));
}

// For storage tests only: "p0" and "a" are no usable keys, and storing accepts them all the same.
PushSubscription device(int i) {
  return {"https://fcm.googleapis.com/fcm/send/d" + std::to_string(i), {"p" + std::to_string(i), "a"}};
}

TEST_F(PushTest, TenDevicesPerUserButAKnownOneMayComeBack) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store("u1", device(i)));
  // The limit applies to endpoints not yet stored; a known one overwrites its own field and leaves
  // the count at 10.
  EXPECT_FALSE(store("u1", device(10)));
  auto renewed = device(3);
  renewed.keys.p256dh = "fresh";
  EXPECT_TRUE(store("u1", renewed));
  const auto stored = subs("u1");
  EXPECT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored.at(push::endpoint_key(renewed.endpoint)),
            R"({"endpoint":"https://fcm.googleapis.com/fcm/send/d3","keys":{"p256dh":"fresh","auth":"a"}})");
  EXPECT_FALSE(stored.contains(push::endpoint_key(device(10).endpoint)));
}

TEST_F(PushTest, AnEndpointMovesToTheUserWhoStoresItLast) {
  ASSERT_TRUE(store("alice", device(1)));
  ASSERT_TRUE(store("alice", device(2)));
  ASSERT_TRUE(store("bob", device(1)));
  EXPECT_EQ(subs("alice").size(), 1u);
  EXPECT_TRUE(subs("bob").contains(push::endpoint_key(device(1).endpoint)));
  EXPECT_EQ(owner(device(1)), "bob");
  EXPECT_EQ(run(cache.get_raw("push:owner:" + push::endpoint_key(device(1).endpoint))), "\"bob\"");
}

TEST_F(PushTest, RemovalLeavesOtherUsersClaimsAlone) {
  EXPECT_FALSE(run(push::has_subscription(cache, "alice")));
  ASSERT_TRUE(store("alice", device(1)));
  ASSERT_TRUE(store("bob", device(2)));
  EXPECT_TRUE(run(push::has_subscription(cache, "alice")));

  // Alice names Bob's endpoint: nothing of Bob's changes.
  run(push::remove_subscription(cache, "alice", device(2).endpoint));
  EXPECT_EQ(owner(device(2)), "bob");
  EXPECT_EQ(subs("bob").size(), 1u);

  // An owner entry left without its hash field still goes with the user's removal.
  run(cache.hdel("push:subs:alice", push::endpoint_key(device(1).endpoint)));
  run(push::remove_subscription(cache, "alice", device(1).endpoint));
  EXPECT_FALSE(owner(device(1)));
  EXPECT_FALSE(run(push::has_subscription(cache, "alice")));
}

}  // namespace
