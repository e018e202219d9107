/*
 * Keeps a cookie set in a reference-counted record shared by handles, and converts it to and from
 * Cookie header text and JSON. Copying a handle only raises the count; make_mut() is the way to
 * write, and it gives the handle a record of its own when others share it. The header text is
 * stored beside the map and is not kept in step automatically, so code that changes cookies must
 * call update_cookie_header() afterwards. The JSON codec writes and reads both as they stand.
 */
#include "src/session/pass_session.hpp"

#include "core/unicode.hpp"

namespace velk::session {

namespace json = velk_core::json;

void AuthSessionInner::update_cookie_header() {
  std::string header;
  for (const auto& [name, value] : cookies) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  cookie_header_str = std::move(header);
}

AuthSession::AuthSession(AuthSessionInner inner) : shared_(new Shared{1, std::move(inner)}) {}

AuthSession::AuthSession(const AuthSession& other) noexcept : shared_(other.shared_) {
  // A new holder needs no ordering: it got the record through a handle its
  // thread already sees.
  if (shared_) shared_->owners.fetch_add(1, std::memory_order_relaxed);
}

AuthSession& AuthSession::operator=(const AuthSession& other) noexcept {
  // Taken before letting go of ours, which may be the same record.
  Shared* const incoming = other.shared_;
  // Assigning a sole handle to itself takes the count from 1 to 2 and back to 1, so release() does
  // not delete the record.
  if (incoming) incoming->owners.fetch_add(1, std::memory_order_relaxed);
  release();
  shared_ = incoming;
  return *this;
}

AuthSession& AuthSession::operator=(AuthSession&& other) noexcept {
  // Without this test a self-move would release the record and leave the handle null.
  if (this != &other) {
    release();
    shared_ = other.shared_;
    other.shared_ = nullptr;
  }
  return *this;
}

void AuthSession::release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  if (shared_ && shared_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
  shared_ = nullptr;
}

const AuthSessionInner& AuthSession::empty() {
  static const AuthSessionInner kEmpty;
  return kEmpty;
}

// The reference stays tied to the record: if this handle is copied afterwards, writes through the
// old reference show in the copy too, so call this again after copying.
AuthSessionInner& AuthSession::make_mut() {
  if (!shared_) {
    shared_ = new Shared{};
  } else if (shared_->owners.load(std::memory_order_acquire) != 1) {
    // Copied before this handle lets go of the shared record.
    auto* own = new Shared{1, shared_->inner};
    release();
    shared_ = own;
  }
  return shared_->inner;
}

CookieMap parse_cookie_header(std::string_view header) {
  namespace u = velk_core::unicode;
  CookieMap out;
  std::size_t start = 0;
  // A last piece ending at the text's end sets start to size + 1, which stops the loop. For "a=1;
  // b=x=y" (10 characters) start goes 0, 4, 11, giving a → "1" and b → "x=y".
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view piece = u::trim(header.substr(start, end - start));
    start = end + 1;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    out.insert_or_assign(std::string(u::trim(piece.substr(0, eq))), std::string(u::trim(piece.substr(eq + 1))));
  }
  return out;
}

}  // namespace velk::session

namespace velk_core::json {

namespace {

constexpr std::string_view kRecordName = "AuthSessionInner";

// On failure `out` may be partly filled, so callers pass a record they can discard.
bool read_cookies(const Value& j, velk::session::CookieMap& out, Error& e) {
  if (!j.is_object()) return (e = invalid_type(j, "a map"), false);
  out.clear();
  out.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return (e = invalid_type(it.value(), "a string"), false);
    out.insert_or_assign(it.key(), it.value().get<std::string>());
  }
  return true;
}

bool read_text(const Value& j, std::string& out, Error& e) { return Codec<std::string>::read(j, out, e); }

}  // namespace

void Codec<velk::session::AuthSession>::write(std::string& out, const velk::session::AuthSession& v) {
  out += "{\"cookies\":{";
  bool first = true;
  for (const auto& [name, value] : v.cookies()) {
    if (!first) out.push_back(',');
    first = false;
    write_string(out, name);
    out.push_back(':');
    write_string(out, value);
  }
  out += "},\"cookie_header_str\":";
  write_string(out, v.cookie_header_str());
  out += ",\"base_url\":";
  write_string(out, v.base_url());
  out.push_back('}');
}

Value Codec<velk::session::AuthSession>::to_value(const velk::session::AuthSession& v) {
  Value cookies = Value::object();
  for (const auto& [name, value] : v.cookies()) cookies[name] = value;
  Value out = Value::object();
  out["cookies"] = std::move(cookies);
  out["cookie_header_str"] = v.cookie_header_str();
  out["base_url"] = v.base_url();
  return out;
}

// Fills a local record and assigns it only on success, so a failed read leaves `out` unchanged.
bool Codec<velk::session::AuthSession>::read(const Value& j, velk::session::AuthSession& out, Error& e) {
  velk::session::AuthSessionInner inner;
  if (j.is_array()) {
    if (j.size() != 3) return (e = invalid_length(j.size(), kRecordName, 3), false);
    if (!read_cookies(j[0], inner.cookies, e) || !read_text(j[1], inner.cookie_header_str, e) ||
        !read_text(j[2], inner.base_url, e))
      return false;
  } else if (j.is_object()) {
    // These flags tell an absent member from one given with an empty value.
    bool has_cookies = false, has_header = false, has_base = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      bool ok = true;
      if (key == "cookies") {
        has_cookies = true;
        ok = read_cookies(it.value(), inner.cookies, e);
      } else if (key == "cookie_header_str") {
        has_header = true;
        ok = read_text(it.value(), inner.cookie_header_str, e);
      } else if (key == "base_url") {
        has_base = true;
        ok = read_text(it.value(), inner.base_url, e);
      }
      // An unknown key leaves `ok` true and is skipped.
      if (!ok) return false;
    }
    if (!has_cookies) return (e = missing_field("cookies"), false);
    if (!has_header) return (e = missing_field("cookie_header_str"), false);
    if (!has_base) return (e = missing_field("base_url"), false);
  } else {
    return (e = invalid_type(j, std::string("struct ") + std::string(kRecordName)), false);
  }
  // The handle gets a new record, so others sharing its previous one are unaffected.
  out = velk::session::AuthSession(std::move(inner));
  return true;
}

}  // namespace velk_core::json
