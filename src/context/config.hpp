// The settings of the program, read once from the environment at start-up.
//
// An unusable value falls back to its default, and the problems worth an
// operator's attention are logged under "velk::config"; only the campus
// table, which no default can stand in for once it is given, is refused.
// Several fields hold secrets (bearer tokens, the VAPID private key, the
// signature keys); none of these types has a printing operator, and no log
// line carries a setting's value except the untrusted proxy entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/campus.hpp"
#include "core/signature/vault.hpp"

namespace velk::context::config {

// Looks one environment variable up: none when it is not set. Tests hand in
// a map so that the process environment is never changed.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_env();

// A setting's value; none when unset or not valid UTF-8 (both are handled
// alike everywhere).
std::optional<std::string> read_setting(const EnvLookup& env, std::string_view name);

// An address family, an address and a prefix length (up to 32 or 128).
struct IpNetwork {
  boost::asio::ip::address address;
  unsigned prefix = 0;

  // "10.0.0.0/8" or a bare address (prefix 32 or 128); none otherwise.
  static std::optional<IpNetwork> parse(std::string_view text);
  // Only addresses of the network's own family can be inside it.
  bool contains(const boost::asio::ip::address& candidate) const;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

// The page analytics script.
struct Analytics {
  std::string script_url;
  std::string website_id;
  std::string tag;
  // Origin of an absolute script address, for the content security policy.
  std::optional<std::string> origin;
  bool enabled = false;
  bool has_website_id = false;
  bool has_tag = false;
};

// Web-push signing settings. `private_key` is a secret.
struct PushConfig {
  std::string public_key;
  std::string private_key;
  std::string subject;
};

// The outside services whose addresses are built in. Each is an https origin
// without a trailing slash, overridable by a setting (for a deployment, and for
// tests that point them at fakes).
struct Addresses {
  std::string pass_base;    // the intranet, VELK_PASS_BASE
  std::string idp_base;     // the SAML identity provider, VELK_IDP_BASE
  std::string cas_base;     // its CAS login page, VELK_CAS_BASE
  std::string hub_base;     // the school hub, VELK_HUB_BASE
  std::string moodle_base;  // the school's Moodle, VELK_MOODLE_BASE

  static Addresses defaults();
};

// The built-in intranet origin; also the fallback of PASS_URL.
inline constexpr std::string_view kDefaultPassOrigin = "https://vazu.ecole.example";

inline constexpr std::uint64_t kDefaultSessionTtlSeconds = 86400;
inline constexpr std::uint64_t kDefaultSessionMaxAgeSeconds = 604800;

// The map's tile server: an origin serving "/{z}/{x}/{y}.png", where
// "{s}" in the origin stands for one of `subdomains`.
struct TileServer {
  std::string origin = "https://{s}.tile.openstreetmap.org";
  std::string subdomains = "abc";

  std::string url_template() const { return origin + "/{z}/{x}/{y}.png"; }
  // The origin as the content-security policy names it ("{s}" as "*").
  std::string policy_origin() const;
};

// A setting refused at start; what() names the setting and the fault.
struct SettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The campus table of VELK_CAMPUSES, the default table when it is unset.
velk_core::campus::Table read_campuses(const EnvLookup& env);

struct Config {
  std::string pass_url;
  std::string sheet_engine_url;
  std::string sheet_engine_token;
  std::string redis_url;
  std::string listen_addr;
  std::string public_url;
  std::string ical_uid_domain;
  std::uint64_t session_ttl = kDefaultSessionTtlSeconds;
  std::uint64_t session_max_age = kDefaultSessionMaxAgeSeconds;
  std::uint64_t event_cache_ttl = 1800;
  std::uint64_t detail_cache_ttl = 1800;
  std::uint64_t grades_cache_ttl = 900;
  std::vector<std::string> admins;
  std::string fiches_root;
  std::string signal_outbox_token;
  std::vector<IpNetwork> trusted_proxies;
  Analytics analytics;
  std::int64_t emargement_course_id = 2579;
  std::uint64_t emargement_header_ttl = 604800;
  std::uint64_t emargement_ue_ttl = 2592000;
  std::vector<std::string> signature_users;
  std::uint64_t signature_ttl = 2592000;
  std::optional<velk_core::signature::vault::SignatureKeyring> signature_keys;
  std::optional<PushConfig> push;
  Addresses addresses;
  // VELK_CAMPUSES, in the form of velk_core::campus::kDefaultSetting.
  velk_core::campus::Table campuses = velk_core::campus::defaults();
  // VELK_TILE_ORIGIN: an http(s) origin without a path (no subdomains);
  // anything else is logged and the OpenStreetMap servers are kept.
  TileServer tiles;

  // Throws SettingError for a setting the program cannot start with (the
  // campus table); every other unusable value falls back to its default.
  static Config from_env();
  static Config from_env(const EnvLookup& env);

  // Byte-for-byte membership of `admins`.
  bool is_admin(std::string_view user_id) const;
};

// The keys of a comma-separated key-list setting, in order; unusable items
// are logged at error level and skipped.
std::vector<velk_core::signature::vault::SignatureKey> parse_keys(std::string_view setting_name);
std::vector<velk_core::signature::vault::SignatureKey> parse_keys(std::string_view setting_name,
                                                                  const EnvLookup& env);

}  // namespace velk::context::config
