/*
 * Feeds small in-memory environments to Config::from_env and checks the resulting fields together
 * with the log lines written on the way. A test builds an Env map, read() wraps it in a lookup
 * function and returns the finished Config. Where warnings matter, a log Capture is created before
 * read(), because the lines are written while the settings are parsed. The cases fix how unset,
 * empty, blank, malformed and out-of-range values differ, and whether a bad value is dropped
 * silently or with a message.
 */
#include "src/context/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/support/log.hpp"

namespace {

using velk::context::config::Config;
using velk::context::config::EnvLookup;
using velk::context::config::IpNetwork;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Env = std::map<std::string, std::string, std::less<>>;

// The callable owns the map, so it stays usable after this function returns. A missing name gives
// nullopt and a name set to an empty text gives that text; the difference matters for
// VELK_TRUSTED_PROXIES, where unset means the default networks and empty means none.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

Config read(Env env) { return Config::from_env(lookup(std::move(env))); }

// Distinct 32-byte keys in hexadecimal.
const std::string kKeyA(64, 'a');
// A 64-letter text of this kind is also well-formed base64, for 48 bytes, so the tests that accept
// these keys rely on the hexadecimal reading being chosen.
const std::string kKeyB(64, 'b');
const std::string kKeyC(64, 'c');

std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
  std::vector<std::string> out;
  for (const auto& n : networks) out.push_back(n.address.to_string() + "/" + std::to_string(n.prefix));
  return out;
}

TEST(Config, NoSettingsGivesEveryFallback) {
  velk::support::log::Capture capture;
  const Config c = read({});
  EXPECT_EQ(c.pass_url, velk::context::config::kDefaultPassOrigin);
  EXPECT_EQ(c.sheet_engine_url, "");
  EXPECT_EQ(c.sheet_engine_token, "");
  EXPECT_EQ(c.redis_url, "redis://127.0.0.1:6379");
  EXPECT_EQ(c.listen_addr, "0.0.0.0:3000");
  EXPECT_EQ(c.public_url, "");
  EXPECT_EQ(c.ical_uid_domain, "velk.local");
  EXPECT_EQ(c.session_ttl, 86400u);
  EXPECT_EQ(c.session_max_age, 604800u);
  EXPECT_EQ(c.event_cache_ttl, 1800u);
  EXPECT_EQ(c.detail_cache_ttl, 1800u);
  EXPECT_EQ(c.grades_cache_ttl, 900u);
  EXPECT_THAT(c.admins, IsEmpty());
  EXPECT_EQ(c.fiches_root, "/data/fiches");
  EXPECT_EQ(c.signal_outbox_token, "");
  EXPECT_THAT(texts(c.trusted_proxies),
              ElementsAre("127.0.0.1/32", "::1/128", "172.16.0.0/12", "10.0.0.0/8", "192.168.0.0/16"));
  EXPECT_FALSE(c.analytics.enabled);
  EXPECT_FALSE(c.analytics.origin);
  EXPECT_FALSE(c.analytics.has_tag || c.analytics.has_website_id);
  EXPECT_EQ(c.emargement_course_id, 2579);
  EXPECT_EQ(c.emargement_header_ttl, 604800u);
  EXPECT_EQ(c.emargement_ue_ttl, 2592000u);
  EXPECT_THAT(c.signature_users, IsEmpty());
  EXPECT_EQ(c.signature_ttl, 2592000u);
  EXPECT_FALSE(c.signature_keys);
  EXPECT_FALSE(c.push);
  EXPECT_EQ(c.addresses.pass_base, velk::context::config::kDefaultPassOrigin);
  EXPECT_THAT(capture.lines(), IsEmpty());
}

// Unlike the numeric settings, a text setting keeps its spaces, and an empty REDIS_URL replaces
// the default address instead of bringing it back.
TEST(Config, TextSettingsAreTakenAsSetEvenEmptyOrPadded) {
  const Config c = read({{"PASS_URL", " https://vazu.test "}, {"REDIS_URL", ""}, {"FICHES_ROOT", "/srv/f"}});
  EXPECT_EQ(c.pass_url, " https://vazu.test ");
  EXPECT_EQ(c.redis_url, "");
  EXPECT_EQ(c.fiches_root, "/srv/f");
}

// One bad byte discards the whole value: 60 followed by 0xC0 gives the default 86400, not 60. The
// bytes ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids even though their bit
// pattern looks regular.
TEST(Config, ValueThatIsNotUtf8CountsAsAbsent) {
  const Config c = read({{"LISTEN_ADDR", "\xff\xfe"}, {"SESSION_TTL", "60\xc0"}, {"VELK_ADMINS", "a\xed\xa0\x80"}});
  EXPECT_EQ(c.listen_addr, "0.0.0.0:3000");
  EXPECT_EQ(c.session_ttl, 86400u);
  EXPECT_THAT(c.admins, IsEmpty());
}

// The whole text must be digits with at most a leading plus, so spaces and exponents bring back
// 86400. 18446744073709551615 is the largest unsigned 64-bit value and is kept; one more falls
// back instead of wrapping to 0. A minus is refused even in -0.
TEST(Config, NumbersArePlainDecimalsOrTheFallback) {
  const struct {
    const char* text;
    std::uint64_t ttl;
  } cases[] = {
      {"60", 60},       {"+60", 60},    {"0", 0},        {" 60", 86400},
      {"60 ", 86400},   {"", 86400},    {"-5", 86400},   {"-0", 86400},
      {"1e3", 86400},   {"0x10", 86400}, {"+", 86400},   {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 86400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read({{"SESSION_TTL", c.text}}).session_ttl, c.ttl) << '"' << c.text << '"';
  }
  // The course id is signed, so a minus is accepted here. 9223372036854775808 is one above the
  // signed 64-bit maximum and yields the default 2579.
  EXPECT_EQ(read({{"EMARGEMENT_COURSE_ID", "-3"}}).emargement_course_id, -3);
  EXPECT_EQ(read({{"EMARGEMENT_COURSE_ID", "+7"}}).emargement_course_id, 7);
  EXPECT_EQ(read({{"EMARGEMENT_COURSE_ID", "9223372036854775808"}}).emargement_course_id, 2579);
  EXPECT_EQ(read({{"GRADES_CACHE_TTL", "12"}, {"VELK_SIGNATURE_TTL", "13"}}).signature_ttl, 13u);
}

// Items are split at commas, trimmed, and dropped when empty, so " a , ,b,, a " becomes a, b, a
// with the repeat kept.
TEST(Config, IdListsAreTrimmedKeepOrderAndRepeats) {
  const Config c = read({{"VELK_ADMINS", " a , ,b,, a "}, {"VELK_SIGNATURE_USERS", "u1,u2"}});
  EXPECT_THAT(c.admins, ElementsAre("a", "b", "a"));
  EXPECT_THAT(c.signature_users, ElementsAre("u1", "u2"));
  EXPECT_TRUE(c.is_admin("a"));
  EXPECT_FALSE(c.is_admin("a "));
  EXPECT_FALSE(c.is_admin("A"));
  EXPECT_FALSE(read({}).is_admin(""));
}

TEST(Config, TrustedProxiesAreNetworksOrAddresses) {
  EXPECT_THAT(read({{"VELK_TRUSTED_PROXIES", ""}}).trusted_proxies, IsEmpty());

  velk::support::log::Capture capture;
  // Two entries survive, the bare address with a full /32 prefix. Three are refused with a
  // warning, 33 being above the IPv4 limit of 32, and the empty item between the commas is skipped
  // without one. Quotes inside an entry are escaped in the message.
  const Config c = read({{"VELK_TRUSTED_PROXIES", " 10.1.2.3 , 2001:db8::/32 ,word,, 10.0.0.0/33,say \"hi\""}});
  EXPECT_THAT(texts(c.trusted_proxies), ElementsAre("10.1.2.3/32", "2001:db8::/32"));
  EXPECT_THAT(capture.lines(), ElementsAre("WARN VELK_TRUSTED_PROXIES: ignoring invalid entry \"word\"",
                                           "WARN VELK_TRUSTED_PROXIES: ignoring invalid entry \"10.0.0.0/33\"",
                                           "WARN VELK_TRUSTED_PROXIES: ignoring invalid entry \"say \\\"hi\\\"\""));
  EXPECT_EQ(capture.events().front().module, "velk::context::config");
}

TEST(Config, NetworkContainsOnlyItsOwnAddresses) {
  namespace ip = boost::asio::ip;
  const auto v4 = IpNetwork::parse("172.16.0.0/12");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->contains(ip::make_address("172.31.255.1")));
  EXPECT_FALSE(v4->contains(ip::make_address("172.32.0.1")));
  // An IPv4-mapped IPv6 address does not match an IPv4 network, so code holding such a peer
  // address has to convert it before asking.
  EXPECT_FALSE(v4->contains(ip::make_address("::ffff:172.16.0.1")));
  const auto host = IpNetwork::parse("::1");
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->contains(ip::make_address("::1")));
  EXPECT_FALSE(host->contains(ip::make_address("::2")));
  EXPECT_TRUE(IpNetwork::parse("0.0.0.0/0")->contains(ip::make_address("8.8.8.8")));
  // The prefix must be bare digits within the family's limit: +8 is refused although the numeric
  // settings take a plus, and 129 exceeds the 128 bits of IPv6.
  for (const char* bad : {"", "/8", "10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/8/1", "fe80::1%eth0", "::/129", "host"}) {
    EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
  }
}

TEST(Config, UidDomainFallsBackToThePublicHostThenTheBuiltInName) {
  const struct {
    Env env;
    const char* domain;
  } cases[] = {
      {{{"VELK_ICAL_UID_DOMAIN", " cal.test "}}, " cal.test "},
      {{{"VELK_ICAL_UID_DOMAIN", "  "}, {"VELK_PUBLIC_URL", "https://Velk.Test:8443/app"}}, "velk.test"},
      {{{"VELK_PUBLIC_URL", "https://[2001:DB8::1]:8443/"}}, "[2001:db8::1]"},
      {{{"VELK_PUBLIC_URL", "not a url"}}, "velk.local"},
      {{{"VELK_PUBLIC_URL", "mailto:someone@test"}}, "velk.local"},
      // A scheme of no special kind still gives its host (read while its
      // parsed text is alive).
      {{{"VELK_PUBLIC_URL", "x-calendar-service://Cal.Host.Example:99/feed"}}, "cal.host.example"},
      {{{"VELK_PUBLIC_URL", ""}}, "velk.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.env).ical_uid_domain, c.domain) << c.domain;
}

// A path with one leading slash is enabled without an origin, whereas //stats.test/s.js is
// completed with https. The default port 443 disappears from the origin and 8080 stays. An empty
// setting turns analytics off without a warning.
TEST(Config, AnalyticsScriptAddressDecidesOriginAndEnabled) {
  const struct {
    const char* script;
    bool enabled;
    // Here nullopt means no origin, while the text "null" is the serialised opaque origin of a
    // data: URL.
    std::optional<std::string> origin;
    bool warns;
  } cases[] = {
      {"//stats.test/s.js", true, "https://stats.test", false},
      {"/js/s.js", true, std::nullopt, false},
      {"script.js", false, std::nullopt, true},
      {"https://Stats.Test:443/s.js", true, "https://stats.test", false},
      {"http://stats.test:8080/s.js", true, "http://stats.test:8080", false},
      {"https:///s.js", true, "https://s.js", false},  // extra slashes are skipped
      {"https://:443/s.js", false, std::nullopt, true},
      {"https://stats.test:99999/s.js", false, std::nullopt, true},
      {"data:text/javascript,1", true, "null", false},
      {"", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    velk::support::log::Capture capture;
    const auto a = read({{"ANALYTICS_SCRIPT_URL", c.script}}).analytics;
    // The address is kept as written even when it is refused, so enabled has to be consulted
    // before script_url is used.
    EXPECT_EQ(a.script_url, c.script);
    EXPECT_EQ(a.enabled, c.enabled) << c.script;
    EXPECT_EQ(a.origin, c.origin) << c.script;
    EXPECT_EQ(capture.lines().size(), c.warns ? 1u : 0u) << c.script;
  }
}

TEST(Config, AnalyticsWarningsQuoteTheParserReason) {
  velk::support::log::Capture capture;
  read({{"ANALYTICS_SCRIPT_URL", "script.js"}});
  read({{"ANALYTICS_SCRIPT_URL", "https://:443/s.js"}});
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARN ANALYTICS_SCRIPT_URL invalide (relative URL without a base), télémétrie ignorée",
                          "WARN ANALYTICS_SCRIPT_URL invalide (empty host), télémétrie ignorée"));
}

TEST(Config, AnalyticsTagCountsCharactersAndRefusesControls) {
  std::string fifty;
  // This letter takes two bytes in UTF-8, giving 50 characters in 100 bytes; a limit counted in
  // bytes would refuse it. One more letter loses the whole tag instead of cutting it.
  for (int i = 0; i < 50; ++i) fifty += "é";
  const std::string warning =
      "WARN ANALYTICS_TAG inutilisable (plus de 50 caractères, ou caractère de contrôle), étiquette ignorée";
  const struct {
    std::string tag;
    std::string kept;
    bool warns;
  } cases[] = {
      {fifty, fifty, false},
      {fifty + "e", "", true},
      {"  x  ", "x", false},
      {"a\x01" "b", "", true},
      {"a\xc2\x85" "b", "", true},  // U+0085, a C1 control
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    velk::support::log::Capture capture;
    const auto a = read({{"ANALYTICS_TAG", c.tag}, {"ANALYTICS_WEBSITE_ID", "site"}}).analytics;
    EXPECT_EQ(a.tag, c.kept);
    EXPECT_EQ(a.has_tag, !c.kept.empty());
    EXPECT_TRUE(a.has_website_id);
    EXPECT_EQ(capture.lines(), c.warns ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }
}

// The first current key seals, so B joins the previous keys. B is also listed in
// VELK_SIGNATURE_KEY_PREVIOUS, and the repeat is dropped, which leaves a count of 1 instead of 2.
TEST(Config, SeveralCurrentKeysBecomePreviousKeysAndDuplicatesDrop) {
  velk::support::log::Capture capture;
  const Config c = read({{"VELK_SIGNATURE_KEY", kKeyA + ", " + kKeyB}, {"VELK_SIGNATURE_KEY_PREVIOUS", kKeyB}});
  ASSERT_TRUE(c.signature_keys);
  EXPECT_EQ(c.signature_keys->previous_count(), 1u);
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARN VELK_SIGNATURE_KEY contient plusieurs clés : la première scelle, les suivantes "
                          "sont tenues pour des clés précédentes (VELK_SIGNATURE_KEY_PREVIOUS).",
                          "INFO signature: des tracés scellés par une clé précédente restent lisibles"));
  const auto events = capture.events();
  EXPECT_EQ(events[1].fields, (velk::support::log::Fields{{"anciennes", "1"}}));
}

TEST(Config, OneCurrentKeyMakesAQuietKeyring) {
  velk::support::log::Capture capture;
  const Config c = read({{"VELK_SIGNATURE_KEY", " " + kKeyA + " "}});
  ASSERT_TRUE(c.signature_keys);
  EXPECT_EQ(c.signature_keys->previous_count(), 0u);
  EXPECT_THAT(capture.lines(), IsEmpty());
}

// The unreadable current key is reported and dropped, and the good previous key is not promoted in
// its place, so there is no keyring. The empty items after kKeyC add no message.
TEST(Config, PreviousKeysWithoutACurrentKeyAreRefused) {
  velk::support::log::Capture capture;
  const Config c = read({{"VELK_SIGNATURE_KEY", "zz!"}, {"VELK_SIGNATURE_KEY_PREVIOUS", kKeyC + ",,"}});
  EXPECT_FALSE(c.signature_keys);
  EXPECT_THAT(capture.lines(),
              ElementsAre("ERROR VELK_SIGNATURE_KEY : clé inutilisable (clé illisible : ni base64 ni "
                          "hexadécimal), ignorée",
                          "ERROR VELK_SIGNATURE_KEY_PREVIOUS est renseigné mais VELK_SIGNATURE_KEY est absent ou "
                          "inutilisable : les anciennes clés ne servent à rien sans clé courante, aucun tracé ne "
                          "sera lu ni écrit."));
}

// AAAA is valid base64 but decodes to 3 bytes, so it is reported by length while the two other
// keys are kept. The blank item is dropped silently, and the message names the variable passed in.
TEST(Config, ParseKeysKeepsTheGoodKeysInOrder) {
  velk::support::log::Capture capture;
  const auto keys = velk::context::config::parse_keys("K", lookup({{"K", kKeyA + ", ,AAAA," + kKeyB}}));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_THAT(capture.lines(), ElementsAre("ERROR K : clé inutilisable (clé de 3 octets au lieu de 32), ignorée"));
  EXPECT_TRUE(velk::context::config::parse_keys("K", lookup({})).empty());
}

TEST(Config, PushNeedsAllThreeVapidSettings) {
  const std::string warning =
      "WARN Web Push partiellement configuré : VELK_VAPID_PUBLIC_KEY, VELK_VAPID_PRIVATE_KEY et VELK_VAPID_SUBJECT "
      "vont ensemble. Notifications désactivées tant que les trois ne sont pas renseignés.";
  {
    velk::support::log::Capture capture;
    EXPECT_FALSE(read({{"VELK_VAPID_SUBJECT", "mailto:ops@test"}}).push);
    EXPECT_THAT(capture.lines(), ElementsAre(warning));
  }
  {
    velk::support::log::Capture capture;
    // Empty values count as unset, so this is push left off rather than push half configured.
    EXPECT_FALSE(read({{"VELK_VAPID_PUBLIC_KEY", ""}, {"VELK_VAPID_PRIVATE_KEY", ""}}).push);
    EXPECT_THAT(capture.lines(), IsEmpty());
  }
  const auto push = read({{"VELK_VAPID_PUBLIC_KEY", "pub"}, {"VELK_VAPID_PRIVATE_KEY", " priv"},
                          {"VELK_VAPID_SUBJECT", "mailto:ops@test"}})
                        .push;
  ASSERT_TRUE(push);
  EXPECT_EQ(push->public_key, "pub");
  EXPECT_EQ(push->private_key, " priv");
  EXPECT_EQ(push->subject, "mailto:ops@test");
}

TEST(Config, NoSecretReachesTheLog) {
  const std::string secret_key = std::string(63, 'd') + "!";  // unusable, so it is reported
  velk::support::log::Capture capture;
  read({{"VELK_SIGNATURE_KEY", secret_key},
        {"VELK_SIGNATURE_KEY_PREVIOUS", kKeyC},
        {"VELK_VAPID_PRIVATE_KEY", "vapid-private-secret"},
        {"SHEET_ENGINE_TOKEN", "engine-secret"},
        {"SIGNAL_OUTBOX_TOKEN", "outbox-secret"},
        {"ANALYTICS_SCRIPT_URL", "bad"}});
  const auto events = capture.events();
  // The four reports are the unusable signature key, the previous key without a current one, the
  // incomplete push settings and the script address. With no events at all, the search below would
  // pass without testing anything.
  EXPECT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    std::string all = e.message;
    for (const auto& [k, v] : e.fields) all += k + v;
    // Sixteen leading characters also catch a key logged in shortened form. The word secret occurs
    // in the three token values but not in the variable names, which are upper case.
    for (const std::string& secret : {secret_key.substr(0, 16), kKeyC.substr(0, 16), std::string("secret")}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
  }
}

TEST(Config, BuiltInAddressesAreSettings) {
  const auto defaults = read({}).addresses;
  for (const auto* a : {&defaults.pass_base, &defaults.idp_base, &defaults.cas_base, &defaults.hub_base,
                        &defaults.moodle_base}) {
    EXPECT_TRUE(a->starts_with("https://")) << *a;
    EXPECT_FALSE(a->ends_with("/")) << *a;
  }
  const auto a = read({{"VELK_HUB_BASE", "https://hub.test"}, {"VELK_MOODLE_BASE", " "}}).addresses;
  EXPECT_EQ(a.hub_base, "https://hub.test");
  EXPECT_EQ(a.moodle_base, defaults.moodle_base);
}

TEST(Config, TheIntranetOriginIsOneForEveryClient) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* pass_url;
    const char* pass_base;
  };
  const Case cases[] = {
      {{{"PASS_URL", "https://intra.test/"}}, "https://intra.test", "https://intra.test"},
      {{{"PASS_URL", "https://intra.test:8443/portail//"}}, "https://intra.test:8443/portail", "https://intra.test:8443"},
      {{{"PASS_URL", "https://intra.test"}, {"VELK_PASS_BASE", "https://vazu.test/"}}, "https://intra.test",
       "https://vazu.test"},
  };
  for (const auto& c : cases) {
    const Config config = read({c.env.begin(), c.env.end()});
    EXPECT_EQ(config.pass_url, c.pass_url);
    EXPECT_EQ(config.addresses.pass_base, c.pass_base) << c.pass_url;
  }
}

}  // namespace
