#include "src/http/cookies.hpp"
#include "core/ascii.hpp"

#include <libpsl.h>

#include <algorithm>
#include <ctime>
#include <boost/url/parse.hpp>

#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/http/curl_library.hpp"

namespace velk::http {

namespace {

struct Origin {
  std::string scheme;
  std::string host;  // lower case
  std::string path;
  bool is_ip = false;
};

using velk_core::ascii::iequals;
using velk_core::ascii::to_lower;

std::optional<Origin> origin_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  Origin o;
  o.scheme = to_lower(u->scheme());
  o.host = to_lower(u->encoded_host());
  o.path = std::string(u->encoded_path());
  o.is_ip = u->host_type() == boost::urls::host_type::ipv4 || u->host_type() == boost::urls::host_type::ipv6;
  // A name with an empty label (".example.fr", "a..fr") is no host a cookie
  // can belong to.
  if (o.host.empty() || o.host.front() == '.' || o.host.find("..") != std::string::npos) return std::nullopt;
  return o;
}

bool domain_matches(std::string_view host, std::string_view domain, bool host_is_ip) {
  if (host == domain) return true;
  if (host_is_ip || host.size() <= domain.size()) return false;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path.empty()) request_path = "/";
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  auto last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

// A Set-Cookie line holding a control character other than a tab is ignored
// whole, as browsers do: a CR, LF or NUL kept in a value would end up in the
// Cookie header of our own requests.
bool has_control_character(std::string_view s) {
  return velk_core::unicode::has_control(s, velk_core::unicode::Controls::c0_and_del_but_tab);
}

bool expired(const Cookie& c, std::chrono::system_clock::time_point now) { return c.expires && *c.expires <= now; }

// The longest life a cookie is given, from Max-Age or Expires alike; a far
// "forever" date (year 9999) would not even fit the clock's range.
constexpr std::int64_t kMaxLifetimeSeconds = 400LL * 86400;

std::chrono::system_clock::time_point capped_expiry(std::chrono::system_clock::time_point now, std::time_t at) {
  const std::time_t from = std::chrono::system_clock::to_time_t(now);
  // A date already past is the same as Max-Age=0 (a date before 1678 would
  // not fit the clock's range either).
  if (at <= from) return std::chrono::system_clock::time_point::min();
  if (at - from >= kMaxLifetimeSeconds) return now + std::chrono::seconds(kMaxLifetimeSeconds);
  return std::chrono::system_clock::from_time_t(at);
}

// The public suffix list of the system (or the library's own copy): a
// cookie may not claim a whole suffix such as "co.uk" for itself.
bool is_public_suffix(const std::string& domain) {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list && psl_is_public_suffix(list, domain.c_str()) != 0;
}

}  // namespace

void CookieJar::insert(Cookie cookie) {
  const auto now = std::chrono::system_clock::now();
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path &&
           c.host_only == cookie.host_only;
  });
  if (same != cookies_.end()) {
    cookie.created = same->created;
    cookies_.erase(same);
  } else {
    cookie.created = next_++;
  }
  if (!expired(cookie, now)) cookies_.push_back(std::move(cookie));
  std::erase_if(cookies_, [&](const Cookie& c) { return expired(c, now); });
}

void CookieJar::store(std::string_view url, std::string_view set_cookie) {
  if (has_control_character(set_cookie)) return;
  auto origin = origin_of(url);
  if (!origin) return;
  std::string_view rest = set_cookie;
  auto semi = rest.find(';');
  std::string_view pair = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = std::string(velk_core::ascii::trim_blanks(pair.substr(0, eq)));
  c.value = std::string(velk_core::ascii::trim_blanks(pair.substr(eq + 1)));
  if (c.name.empty()) return;

  std::optional<std::string> domain_attr;
  std::optional<std::string> path_attr;
  std::optional<std::chrono::system_clock::time_point> expires_attr;
  std::optional<std::chrono::system_clock::time_point> max_age_attr;
  const auto now = std::chrono::system_clock::now();
  while (!rest.empty()) {
    semi = rest.find(';');
    std::string_view attr = velk_core::ascii::trim_blanks(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    auto aeq = attr.find('=');
    std::string_view key = velk_core::ascii::trim_blanks(attr.substr(0, aeq));
    std::string_view val = aeq == std::string_view::npos ? std::string_view{} : velk_core::ascii::trim_blanks(attr.substr(aeq + 1));
    if (iequals(key, "expires")) {
      std::string date(val);
      const CurlLibrary* curl = curl_library();
      time_t t = curl != nullptr ? curl->getdate(date.c_str(), nullptr) : -1;
      if (t != -1) expires_attr = capped_expiry(now, t);
    } else if (iequals(key, "max-age")) {
      if (auto secs = velk_core::numbers::parse_i64(val)) {
        max_age_attr = *secs <= 0 ? std::chrono::system_clock::time_point::min()
                                  : now + std::chrono::seconds(std::min<std::int64_t>(*secs, kMaxLifetimeSeconds));
      }
    } else if (iequals(key, "domain")) {
      std::string_view d = val;
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      if (!d.empty()) domain_attr = to_lower(d);
    } else if (iequals(key, "path")) {
      // The last Path wins; an empty one, or one not starting with '/', is the default path.
      path_attr = !val.empty() && val.front() == '/' ? std::string(val) : default_path(origin->path);
    } else if (iequals(key, "secure")) {
      c.secure = true;
    } else if (iequals(key, "httponly")) {
      c.http_only = true;
    }
  }
  // A public suffix is no cookie domain: the host itself keeps the cookie as
  // host-only, any other host's cookie is refused.
  if (domain_attr && !origin->is_ip && is_public_suffix(*domain_attr)) {
    if (*domain_attr != origin->host) return;
    domain_attr.reset();
  }
  if (domain_attr) {
    if (!domain_matches(origin->host, *domain_attr, origin->is_ip)) return;
    c.domain = *domain_attr;
    c.host_only = false;
  } else {
    c.domain = origin->host;
    c.host_only = true;
  }
  c.path = path_attr ? *path_attr : default_path(origin->path);
  c.expires = max_age_attr ? max_age_attr : expires_attr;
  std::lock_guard guard(lock_);
  insert(std::move(c));
}

void CookieJar::seed(std::string_view url, std::string_view name_value) {
  if (has_control_character(name_value)) return;
  auto origin = origin_of(url);
  if (!origin) return;
  auto eq = name_value.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = std::string(velk_core::ascii::trim_blanks(name_value.substr(0, eq)));
  c.value = std::string(velk_core::ascii::trim_blanks(name_value.substr(eq + 1)));
  if (c.name.empty()) return;
  c.domain = origin->host;
  c.host_only = true;  // path stays "/"
  std::lock_guard guard(lock_);
  insert(std::move(c));
}

std::string CookieJar::header_for(std::string_view url) const {
  auto origin = origin_of(url);
  if (!origin) return {};
  const auto now = std::chrono::system_clock::now();
  std::vector<const Cookie*> chosen;
  std::lock_guard guard(lock_);
  for (const auto& c : cookies_) {
    if (expired(c, now)) continue;
    if (c.host_only ? origin->host != c.domain : !domain_matches(origin->host, c.domain, origin->is_ip)) continue;
    if (!path_matches(origin->path, c.path)) continue;
    if (c.secure && origin->scheme != "https") continue;
    chosen.push_back(&c);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (const Cookie* c : chosen) {
    if (!out.empty()) out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

std::vector<Cookie> CookieJar::all() const {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard guard(lock_);
  std::vector<Cookie> out;
  for (const auto& c : cookies_) {
    if (!expired(c, now)) out.push_back(c);
  }
  return out;
}

void CookieJar::clear() {
  std::lock_guard guard(lock_);
  cookies_.clear();
}

}  // namespace velk::http
