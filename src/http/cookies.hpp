// A browser-like cookie jar: host-only and domain cookies, paths, Secure,
// expiry. Set-Cookie is read on every hop of a redirect chain. Cookie values
// are secrets: the jar has no printing operator and nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::http {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, no leading dot
  bool host_only = true;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::chrono::system_clock::time_point> expires;
  std::uint64_t created = 0;  // insertion order, for the header's order
};

class CookieJar {
 public:
  // Reads one Set-Cookie header received from `url`. Refused cookies (a
  // Domain that does not cover the host or is a public suffix such as
  // "co.uk", a bad name, a control character other than a tab anywhere in
  // the line) are dropped. Lifetimes are capped at 400 days.
  void store(std::string_view url, std::string_view set_cookie);
  // Adds a host-only cookie for `url`'s host, path "/", from "name=value".
  void seed(std::string_view url, std::string_view name_value);
  // The Cookie header this jar would send to `url`; empty when none applies.
  std::string header_for(std::string_view url) const;
  // Every live cookie (copies).
  std::vector<Cookie> all() const;
  void clear();

 private:
  void insert(Cookie cookie);  // under the lock
  mutable std::mutex lock_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_ = 0;
};

}  // namespace velk::http
