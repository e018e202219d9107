// The intranet's cookie set for one student, carried through the server as a
// shared handle: session records are copied for nearly every request, so the
// cookies are shared, and a change made through one copy never shows in the
// others (copy on write). Handles may be copied and changed on different
// threads, each handle by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"

namespace velk::session {

using CookieMap = std::unordered_map<std::string, std::string>;

struct AuthSessionInner {
  CookieMap cookies;
  // The same cookies as one Cookie header value ("a=1; b=2").
  std::string cookie_header_str;
  // The intranet origin the cookies were obtained for, without a trailing slash.
  std::string base_url;

  // Rebuilds `cookie_header_str` from `cookies`, in the map's order.
  void update_cookie_header();

  friend bool operator==(const AuthSessionInner&, const AuthSessionInner&) = default;
};

class AuthSession {
 public:
  // An empty cookie set; allocates nothing until it is modified.
  AuthSession() = default;
  explicit AuthSession(AuthSessionInner inner);
  AuthSession(const AuthSession& other) noexcept;
  AuthSession(AuthSession&& other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
  AuthSession& operator=(const AuthSession& other) noexcept;
  AuthSession& operator=(AuthSession&& other) noexcept;
  ~AuthSession() { release(); }

  const AuthSessionInner& operator*() const { return shared_ ? shared_->inner : empty(); }
  const AuthSessionInner* operator->() const { return &**this; }
  const CookieMap& cookies() const { return (**this).cookies; }
  const std::string& cookie_header_str() const { return (**this).cookie_header_str; }
  const std::string& base_url() const { return (**this).base_url; }

  // The record for modification. When another handle shares it, it is first
  // copied, so the other holders keep seeing the old cookie set.
  AuthSessionInner& make_mut();

  // Whether both handles refer to the same record (for tests).
  bool shares_record_with(const AuthSession& other) const { return shared_ && shared_ == other.shared_; }

  friend bool operator==(const AuthSession& a, const AuthSession& b) { return *a == *b; }

 private:
  // The record and how many handles hold it. A handle that lets go
  // decrements with release ordering, and whoever then reads the count with
  // acquire ordering sees every access that holder made to the record: the
  // last holder may delete it or change it in place. (A shared_ptr's
  // use_count() is a relaxed load, which would need a separate fence, and
  // the thread sanitizer does not follow fences.)
  struct Shared {
    std::atomic<std::size_t> owners{1};
    AuthSessionInner inner;
  };

  static const AuthSessionInner& empty();
  void release() noexcept;
  Shared* shared_ = nullptr;
};

// Reads a Cookie header text into a map: pieces split at ';', trimmed, split
// at their first '='; a piece without '=' is skipped; a later name wins.
CookieMap parse_cookie_header(std::string_view header);

}  // namespace velk::session

// Written inside a record as {"cookies":{...},"cookie_header_str":"...","base_url":"..."};
// read from an object (members in any order, others skipped) or an array of
// the three values.
template <>
struct velk_core::json::Codec<velk::session::AuthSession> {
  static constexpr bool reads_events = true;  // mirrored below
  static void write(std::string& out, const velk::session::AuthSession& v);
  static Value to_value(const velk::session::AuthSession& v);
  static bool read(const Value& j, velk::session::AuthSession& out, Error& e);
};

// The cookie set read straight from the text, as its codec reads it: the
// same two forms, every member given, the cookies a map of texts.
namespace velk_core::json::events {

template <>
struct Fill<velk::session::AuthSession> : Refuse {
  static constexpr bool eligible = true;
  using Inner = velk::session::AuthSessionInner;

  struct Cookies : Refuse {
    static bool open_object(Frame& f) { return (as<velk::session::CookieMap>(f.target).clear(), true); }
    static KeyIs key(Frame& f, std::string_view k, Slot& s) {
      auto [at, added] = as<velk::session::CookieMap>(f.target).try_emplace(std::string(k));
      if (!added) return KeyIs::Refused;
      s = {&sink_of<std::string>, &at->second};
      return KeyIs::Field;
    }
  };

  struct Members : Refuse {
    static constexpr std::string_view names[] = {"cookies", "cookie_header_str", "base_url"};
    static Slot slot(std::size_t i, void* t) {
      Inner& inner = as<Inner>(t);
      if (i == 0) return {&sink_with<Cookies>, &inner.cookies};
      return {&sink_of<std::string>, i == 1 ? &inner.cookie_header_str : &inner.base_url};
    }
    static bool open_object(Frame& f) { return (f.seen = 0, true); }
    static KeyIs key(Frame& f, std::string_view k, Slot& s) { return named_field(f, names, k, s, &slot); }
    static bool open_array(Frame&) { return true; }
    static bool item(Frame& f, Slot& s) { return next_field(f, std::size(names), s, &slot); }
    static bool close(Frame& f) { return f.array ? f.items == 3 : f.seen == 7; }
  };

  // The frame fills a new record of its own from here on.
  static void retarget(Frame& f) {
    auto& session = as<velk::session::AuthSession>(f.target);
    session = velk::session::AuthSession(Inner{});
    f.target = &session.make_mut();
    f.sink = &sink_with<Members>;
  }
  static bool open_object(Frame& f) { return retarget(f), Members::open_object(f); }
  static bool open_array(Frame& f) { return retarget(f), Members::open_array(f); }
};

}  // namespace velk_core::json::events
