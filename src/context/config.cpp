/*
 * Turns environment settings into one `Config`, with every lookup passing through `read_setting`,
 * so text that is not valid UTF-8 counts as absent. Small readers each handle one kind of value:
 * most fall back to a default, and unusable list entries, tags, keys or tile origins are logged
 * and left out. The campus table is the exception, since a bad one throws `SettingError` and no
 * `Config` is returned. `Config::from_env` runs the readers in sequence, and the service addresses
 * depend on the PASS_URL value read before them. Network matching for the trusted proxies is also
 * implemented here.
 */
#include "src/context/config.hpp"
#include "core/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/parse.hpp>

#include "core/numbers.hpp"
#include "core/result.hpp"
#include "core/unicode.hpp"
#include "src/http/url.hpp"
#include "src/support/log.hpp"

namespace velk::context::config {

namespace vault = velk_core::signature::vault;
namespace unicode = velk_core::unicode;

namespace {

constexpr std::string_view kLog = "velk::context::config";

constexpr std::string_view kDefaultRedisUrl = "redis://127.0.0.1:6379";
constexpr std::string_view kDefaultListenAddr = "0.0.0.0:3000";
constexpr std::string_view kDefaultFichesRoot = "/data/fiches";
constexpr std::string_view kDefaultTrustedProxies = "127.0.0.1,::1,172.16.0.0/12,10.0.0.0/8,192.168.0.0/16";
constexpr std::string_view kDefaultUidDomain = "velk.local";
constexpr std::size_t kMaxAnalyticsTagChars = 50;


std::optional<std::string> setting(const EnvLookup& env, std::string_view name) { return read_setting(env, name); }

// Only an absent or invalid value selects the fallback. A setting that is present but empty stays
// empty, so LISTEN_ADDR="" yields "" and not the default address.
std::string text_or(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto value = setting(env, name);
  return value ? std::move(*value) : std::string(fallback);
}

// Plain decimal with an optional '+'; the sign '-' only where allowed.
template <class T>
T number_or(const EnvLookup& env, std::string_view name, T fallback) {
  const auto value = setting(env, name);
  if (!value) return fallback;
  // `T` is deduced from the fallback, so the type of the `Config` field picks the branch. For an
  // unsigned field "-5" gives the fallback; for a signed one it goes to the signed parser. Text
  // that does not parse also gives the fallback, without a log line.
  if constexpr (std::is_unsigned_v<T>) {
    if (!value->empty() && value->front() == '-') return fallback;
    return velk_core::numbers::parse_u64(*value).value_or(fallback);
  } else {
    return velk_core::numbers::parse_i64(*value).value_or(fallback);
  }
}

// Items split at ",", trimmed, empty ones dropped; order and repeats kept.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // With "a, ,b" the pieces start at 0, 2 and 4; the middle one trims to nothing and is dropped,
  // leaving "a" and "b". After the last piece `comma` is the text's size, 5, so `start` becomes 6
  // and the loop ends. Start may equal the size after a trailing comma, which gives one empty
  // piece, also dropped.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const auto item = unicode::trim(text.substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> id_list(const EnvLookup& env, std::string_view name) {
  return split_list(setting(env, name).value_or(std::string()));
}

// The item between double quotes with quotes, backslashes and control
// characters escaped, so a log line shows exactly what was refused.
std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    // `next` moves `i` past one character, so `at` to `i` spans its original bytes. Each
    // `continue` in the switch goes on with the outer loop, skipping the generic handling below.
    const char32_t c = unicode::next(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += "\\u{";
      bool leading = true;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (c >> shift) & 0xF;
        if (leading && digit == 0 && shift > 0) continue;
        leading = false;
        out += kHex[digit];
      }
      out += '}';
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

std::vector<IpNetwork> trusted_networks(const EnvLookup& env) {
  // Setting the variable to an empty string replaces the built-in list with no networks at all,
  // because `text_or` keeps empty values.
  const std::string text = text_or(env, "VELK_TRUSTED_PROXIES", kDefaultTrustedProxies);
  std::vector<IpNetwork> networks;
  for (const auto& item : split_list(text)) {
    if (auto network = IpNetwork::parse(item)) {
      networks.push_back(*network);
    } else {
      // One bad entry costs only itself; the entries around it still take effect.
      support::log::warn(kLog, "VELK_TRUSTED_PROXIES: ignoring invalid entry " + debug_quoted(item));
    }
  }
  return networks;
}

std::string uid_domain(const EnvLookup& env) {
  if (auto value = setting(env, "VELK_ICAL_UID_DOMAIN"); value && !unicode::trim(*value).empty()) {
    return std::move(*value);
  }
  if (const auto public_url = setting(env, "VELK_PUBLIC_URL")) {
    if (const auto url = http::parse_absolute_url(*public_url); url && url->host && !url->host->empty()) return *url->host;
  }
  return std::string(kDefaultUidDomain);
}

bool tag_is_usable(std::string_view tag) {
  // The limit counts characters, not bytes: fifty "é" take 100 bytes in UTF-8 and still pass.
  if (unicode::scalar_count(tag) > kMaxAnalyticsTagChars) return false;
  std::size_t i = 0;
  while (i < tag.size()) {
    const char32_t c = unicode::next(tag, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// The website id and tag are filled in whatever becomes of the script address. `enabled` is set
// only when that address is a same-site path or parses as an absolute URL, so it is the field that
// says whether the script can be used.
Analytics read_analytics(const EnvLookup& env) {
  Analytics a;
  a.script_url = setting(env, "ANALYTICS_SCRIPT_URL").value_or(std::string());
  a.website_id = setting(env, "ANALYTICS_WEBSITE_ID").value_or(std::string());
  a.has_website_id = !a.website_id.empty();

  const std::string raw_tag = setting(env, "ANALYTICS_TAG").value_or(std::string());
  const auto tag = unicode::trim(raw_tag);
  if (!tag.empty()) {
    if (tag_is_usable(tag)) {
      a.tag = std::string(tag);
    } else {
      support::log::warn(kLog, "ANALYTICS_TAG inutilisable (plus de " + std::to_string(kMaxAnalyticsTagChars) +
                          " caractères, ou caractère de contrôle), étiquette ignorée");
    }
  }
  a.has_tag = !a.tag.empty();

  const std::string_view script = a.script_url;
  if (script.empty()) return a;
  // "//cdn.example/a.js" also begins with a slash but names another host, so it must be told apart
  // from "/a.js" before the same-site test. It is parsed with "https:" put in front to obtain its
  // origin, while `script_url` keeps the form that was given. A same-site path leaves `origin` as
  // it was initialised.
  const bool protocol_relative = script.size() >= 2 && script.starts_with("//");
  if (!protocol_relative && script.front() == '/') {
    a.enabled = true;  // a same-site path
    return a;
  }
  const auto url = http::parse_absolute_url(protocol_relative ? "https:" + a.script_url : a.script_url);
  if (!url) {
    support::log::warn(kLog, "ANALYTICS_SCRIPT_URL invalide (" + url.error() + "), télémétrie ignorée");
    return a;
  }
  a.enabled = true;
  a.origin = url->origin;
  return a;
}

std::vector<vault::SignatureKey> keys_of(const EnvLookup& env, std::string_view setting_name) {
  auto value = setting(env, setting_name).value_or(std::string());
  auto list = vault::keys_from(setting_name, value);
  // Wipes this function's copy of the raw key text once the keys have been parsed from it; the
  // wipe has to stay after `keys_from`, which reads that text.
  vault::wipe(value.data(), value.size());
  for (const auto& line : list.rejected) support::log::error(kLog, line);
  return std::move(list.keys);
}

// Yields a keyring only when there is at least one usable current key. Previous keys alone give
// none, and the error log says why.
std::optional<vault::SignatureKeyring> read_keyring(const EnvLookup& env) {
  auto current = keys_of(env, "VELK_SIGNATURE_KEY");
  auto previous = keys_of(env, "VELK_SIGNATURE_KEY_PREVIOUS");
  if (current.empty()) {
    if (!previous.empty()) {
      support::log::error(kLog,
                 "VELK_SIGNATURE_KEY_PREVIOUS est renseigné mais VELK_SIGNATURE_KEY est absent ou inutilisable : "
                 "les anciennes clés ne servent à rien sans clé courante, aucun tracé ne sera lu ni écrit.");
    }
    return std::nullopt;  // the keys wipe themselves as they go
  }
  if (current.size() > 1) {
    support::log::warn(kLog,
              "VELK_SIGNATURE_KEY contient plusieurs clés : la première scelle, les suivantes sont tenues pour "
              "des clés précédentes (VELK_SIGNATURE_KEY_PREVIOUS).");
  }
  std::vector<vault::SignatureKey> older;
  // `current` is not empty here, so the subtraction cannot wrap. Current keys A and B with
  // previous key C reserve 2 - 1 + 1 = 2 places, and the ring is then built from A with B and C as
  // its older keys, in that order.
  older.reserve(current.size() - 1 + previous.size());
  for (std::size_t i = 1; i < current.size(); ++i) older.push_back(std::move(current[i]));
  for (auto& key : previous) older.push_back(std::move(key));
  vault::SignatureKeyring ring(std::move(current.front()), std::move(older));
  if (ring.previous_count() > 0) {
    support::log::info(kLog, "signature: des tracés scellés par une clé précédente restent lisibles",
              {{"anciennes", std::to_string(ring.previous_count())}});
  }
  return ring;
}

std::optional<PushConfig> read_push(const EnvLookup& env) {
  // An empty value counts as unset here, so a variable declared without content does not make the
  // configuration look partial.
  auto set_value = [&](std::string_view name) {
    auto value = setting(env, name);
    return value && !value->empty() ? value : std::nullopt;
  };
  auto public_key = set_value("VELK_VAPID_PUBLIC_KEY");
  auto private_key = set_value("VELK_VAPID_PRIVATE_KEY");
  auto subject = set_value("VELK_VAPID_SUBJECT");
  const int count = int(bool(public_key)) + int(bool(private_key)) + int(bool(subject));
  if (count == 3) return PushConfig{std::move(*public_key), std::move(*private_key), std::move(*subject)};
  // Reached only when the set is incomplete, because the full set was moved out and returned
  // above. The private key will not be used, so its bytes are wiped before the string is released.
  if (private_key) vault::wipe(private_key->data(), private_key->size());
  if (count > 0) {
    support::log::warn(kLog,
              "Web Push partiellement configuré : VELK_VAPID_PUBLIC_KEY, VELK_VAPID_PRIVATE_KEY et "
              "VELK_VAPID_SUBJECT vont ensemble. Notifications désactivées tant que les trois ne sont pas "
              "renseignés.");
  }
  return std::nullopt;
}

// Unlike `text_or`, a blank value also selects the fallback. A value that is kept is not trimmed.
std::string address_or(const EnvLookup& env, std::string_view name, std::string fallback) {
  auto value = setting(env, name);
  return value && !unicode::trim(*value).empty() ? std::move(*value) : std::move(fallback);
}

std::string without_trailing_slashes(std::string address) {
  while (address.ends_with('/')) address.pop_back();
  return address;
}

// "scheme://host[:port]" of an address; none when it does not read as one.
std::optional<std::string> origin_of(const std::string& address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || url->encoded_host().empty()) return std::nullopt;
  std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  return origin;
}

// The intranet's origin, when VELK_PASS_BASE is not set, is that of PASS_URL
// (the built-in one when PASS_URL is no address).
Addresses read_addresses(const EnvLookup& env, const std::string& pass_url) {
  Addresses d = Addresses::defaults();
  std::string intranet = origin_of(pass_url).value_or(std::move(d.pass_base));
  // Only the intranet address loses its trailing slashes; the other four are used exactly as set.
  // The values must follow the field order of `Addresses`, since they are given by position.
  return Addresses{without_trailing_slashes(address_or(env, "VELK_PASS_BASE", std::move(intranet))),
                   address_or(env, "VELK_IDP_BASE", std::move(d.idp_base)),
                   address_or(env, "VELK_CAS_BASE", std::move(d.cas_base)),
                   address_or(env, "VELK_HUB_BASE", std::move(d.hub_base)),
                   address_or(env, "VELK_MOODLE_BASE", std::move(d.moodle_base))};
}

}  // namespace

// The single point where the lookup is called, so the UTF-8 rule holds for every setting and later
// code may decode values without checking again. The refused bytes are wiped because the name may
// be that of a key or token.
std::optional<std::string> read_setting(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && !unicode::is_valid_utf8(*value)) {
    vault::wipe(value->data(), value->size());
    return std::nullopt;
  }
  return value;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // `name` is a view with no guaranteed terminator, and `getenv` needs one, hence the temporary
    // string. The result is copied because the environment's own storage can change later. A
    // variable set to nothing gives an empty string, not an absent value.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  namespace ip = boost::asio::ip;
  const auto slash = text.find('/');
  // Without a slash, `slash` is npos and the whole text is the address; it then gets the full
  // prefix, 32 or 128, and matches that one address only.
  const auto address_text = text.substr(0, slash);
  // Zone indexes ("fe80::1%eth0") name an interface, not a network.
  if (address_text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address address = ip::make_address(address_text, ec);
  if (ec) return std::nullopt;
  const unsigned max = address.is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return IpNetwork{address, max};
  const auto prefix_text = text.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 3 ||
      !velk_core::ascii::is_digits(prefix_text)) {
    return std::nullopt;
  }
  const unsigned prefix = static_cast<unsigned>(std::stoul(std::string(prefix_text)));
  if (prefix > max) return std::nullopt;
  return IpNetwork{address, prefix};
}

bool IpNetwork::contains(const boost::asio::ip::address& candidate) const {
  if (candidate.is_v4() != address.is_v4()) return false;
  auto bytes_of = [](const boost::asio::ip::address& a) {
    std::array<unsigned char, 16> out{};
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      out = a.to_v6().to_bytes();
    }
    return out;
  };
  const auto mine = bytes_of(address);
  const auto theirs = bytes_of(candidate);
  unsigned bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((mine[i] & mask) != (theirs[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

Addresses Addresses::defaults() {
  return Addresses{std::string(kDefaultPassOrigin), "https://idp.ecole.example", "https://cas.ecole.example",
                   "https://hub.ecole.example", "https://moodle.ecole.example"};
}

std::string TileServer::policy_origin() const {
  std::string out = origin;
  if (const auto at = out.find("{s}"); at != std::string::npos) out.replace(at, 3, "*");
  return out;
}

namespace {

TileServer read_tiles(const EnvLookup& env) {
  const auto value = setting(env, "VELK_TILE_ORIGIN");
  if (!value || unicode::trim(*value).empty()) return TileServer{};
  const std::string text(unicode::trim(*value));
  auto url = boost::urls::parse_absolute_uri(text);
  const bool web = url && (url->scheme() == "https" || url->scheme() == "http");
  if (!web || !url->has_authority() || url->host().empty() || !url->encoded_path().empty() || url->has_query() ||
      url->has_fragment() || url->has_userinfo()) {
    velk::support::log::warn(kLog, "VELK_TILE_ORIGIN is not an http(s) origin; the OpenStreetMap tiles are used");
    return TileServer{};
  }
  return TileServer{text, ""};
}

}  // namespace

velk_core::campus::Table read_campuses(const EnvLookup& env) {
  const auto value = setting(env, "VELK_CAMPUSES");
  if (!value || unicode::trim(*value).empty()) return velk_core::campus::defaults();
  auto table = velk_core::campus::parse(*value);
  // Throws instead of falling back, so callers of `Config::from_env` must be ready for
  // `SettingError`. An unset or blank setting is not an error and gives the built-in table.
  if (!table) throw SettingError("VELK_CAMPUSES: " + table.error());
  return std::move(table).value();
}

Config Config::from_env() { return from_env(process_env()); }

Config Config::from_env(const EnvLookup& env) {
  Config c;
  // A trailing "/" would double into "//" before every path.
  c.pass_url = without_trailing_slashes(text_or(env, "PASS_URL", kDefaultPassOrigin));
  c.sheet_engine_url = text_or(env, "SHEET_ENGINE_URL", "");
  c.sheet_engine_token = text_or(env, "SHEET_ENGINE_TOKEN", "");
  c.redis_url = text_or(env, "REDIS_URL", kDefaultRedisUrl);
  c.listen_addr = text_or(env, "LISTEN_ADDR", kDefaultListenAddr);
  c.public_url = text_or(env, "VELK_PUBLIC_URL", "");
  c.ical_uid_domain = uid_domain(env);
  // Each numeric field is passed as its own fallback, so the defaults are the initial values in
  // `Config` and an unreadable number leaves the field as it was.
  c.session_ttl = number_or(env, "SESSION_TTL", c.session_ttl);
  c.session_max_age = number_or(env, "SESSION_MAX_AGE", c.session_max_age);
  c.event_cache_ttl = number_or(env, "EVENT_CACHE_TTL", c.event_cache_ttl);
  c.detail_cache_ttl = number_or(env, "DETAIL_CACHE_TTL", c.detail_cache_ttl);
  c.grades_cache_ttl = number_or(env, "GRADES_CACHE_TTL", c.grades_cache_ttl);
  c.admins = id_list(env, "VELK_ADMINS");
  c.fiches_root = text_or(env, "FICHES_ROOT", kDefaultFichesRoot);
  c.signal_outbox_token = text_or(env, "SIGNAL_OUTBOX_TOKEN", "");
  c.trusted_proxies = trusted_networks(env);
  c.analytics = read_analytics(env);
  c.emargement_course_id = number_or(env, "EMARGEMENT_COURSE_ID", c.emargement_course_id);
  c.emargement_header_ttl = number_or(env, "EMARGEMENT_HEADER_TTL", c.emargement_header_ttl);
  c.emargement_ue_ttl = number_or(env, "EMARGEMENT_UE_TTL", c.emargement_ue_ttl);
  c.signature_users = id_list(env, "VELK_SIGNATURE_USERS");
  c.signature_ttl = number_or(env, "VELK_SIGNATURE_TTL", c.signature_ttl);
  c.signature_keys = read_keyring(env);
  c.push = read_push(env);
  // Must come after `pass_url` is set, because the intranet origin is derived from it when
  // VELK_PASS_BASE is not given.
  c.addresses = read_addresses(env, c.pass_url);
  c.campuses = read_campuses(env);
  c.tiles = read_tiles(env);
  return c;
}

bool Config::is_admin(std::string_view user_id) const {
  // An exact, case-sensitive comparison. Lists read from the environment hold no empty items, so
  // an empty user id does not match them, and an unset VELK_ADMINS means nobody is an
  // administrator.
  return std::find(admins.begin(), admins.end(), user_id) != admins.end();
}

std::vector<vault::SignatureKey> parse_keys(std::string_view setting_name) {
  return parse_keys(setting_name, process_env());
}

// Gives callers outside this namespace the same path as the keyring: rejected entries are logged,
// the raw text is wiped, and an unset variable is parsed as empty text.
std::vector<vault::SignatureKey> parse_keys(std::string_view setting_name, const EnvLookup& env) {
  return keys_of(env, setting_name);
}

}  // namespace velk::context::config
