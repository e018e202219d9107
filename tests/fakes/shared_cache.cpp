/*
 * Keeps values, locks, scripted answers and a call log in one `State`, guarded by one mutex and
 * used by both the server's routes and the test's own methods. A request is logged first, then
 * passes the scripted answers, the path check and the token check before it touches a value or a
 * lock. The routes share ownership of the state, so they can still answer after the fake itself is
 * gone.
 */
#include "tests/fakes/shared_cache.hpp"

#include <cctype>
#include <map>
#include <mutex>
#include <set>

namespace velk::fakes {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A malformed or cut-off escape is copied as it stands. "%2F" gives 2 * 16 + 15 = 47, a slash,
    // and decoded output is not decoded again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Tells a header sent empty from one not sent, comparing names without regard to case.
bool has_header(const Recorded& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
        same = false;
      }
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

struct SharedCacheFake::State {
  std::string prefix;
  std::string token;
  mutable std::mutex lock;
  std::map<std::string, std::string> values;
  std::set<std::string> locks;
  std::map<std::string, Script> scripts;  // by method, "" for all
  std::vector<Call> calls;

  Script handle(const Recorded& r) {
    // Held for the whole request, so two simultaneous posts for one key cannot both obtain the
    // lock.
    std::lock_guard guard(lock);
    std::string raw = r.target.substr(0, r.target.find('?'));
    Call call{r.method, raw, "", std::nullopt, r.header("Authorization"), r.header("Content-Type"), r.body};
    if (has_header(r, "X-Cache-TTL")) call.ttl = r.header("X-Cache-TTL");

    std::string_view rest = raw;
    // The method picks the segment, so a POST under "/c/" or a GET under "/lock/" is not routed
    // and gets 404.
    const std::string segment = r.method == "POST" ? "/lock/" : "/c/";
    const bool routed = rest.starts_with(prefix + segment);
    if (routed) call.key = percent_decode(rest.substr(prefix.size() + segment.size()));
    // Logged before any answer is chosen, so refused and scripted requests count too; the key
    // stays empty when the path did not match.
    calls.push_back(call);

    // A script for the method wins over the one for all methods. Either skips the token check and
    // the storage, so a scripted PUT stores nothing.
    if (auto s = scripts.find(r.method); s != scripts.end()) return s->second;
    if (auto s = scripts.find(""); s != scripts.end()) return s->second;
    if (!routed) return Script{404, {}, ""};
    if (call.authorization != "Bearer " + token) return Script{401, {}, ""};
    if (r.method == "GET") {
      auto v = values.find(call.key);
      if (v == values.end()) return Script{404, {}, ""};
      return Script{200, {{"Content-Type", "application/json"}}, v->second};
    }
    if (r.method == "PUT") {
      if (!call.ttl) return Script{400, {}, ""};
      values[call.key] = r.body;
      return Script{204, {}, ""};
    }
    // Only POST gets this far, as the constructor routes just three methods. The lifetime is
    // checked before the insert, so a refused request does not take the lock.
    if (!call.ttl) return Script{400, {}, ""};
    if (!locks.insert(call.key).second) return Script{409, {}, ""};
    return Script{204, {}, ""};
  }
};

SharedCacheFake::SharedCacheFake(FakeServer& server, std::string host, std::string prefix, std::string token)
    : state_(std::make_shared<State>()), host_(std::move(host)), prefix_(std::move(prefix)) {
  // Copied from the member because the parameter has already been moved from.
  state_->prefix = prefix_;
  state_->token = std::move(token);
  for (const char* method : {"GET", "PUT", "POST"}) {
    // The "*" path lets requests outside the prefix reach the handler too, where they are logged.
    server.route(host_, method, "*", [state = state_](const Recorded& r) { return state->handle(r); });
  }
}

std::string SharedCacheFake::base_url() const { return "https://" + host_ + prefix_; }
const std::string& SharedCacheFake::token() const { return state_->token; }

void SharedCacheFake::put(const std::string& key, std::string value) {
  std::lock_guard guard(state_->lock);
  state_->values[key] = std::move(value);
}

std::optional<std::string> SharedCacheFake::value(const std::string& key) const {
  std::lock_guard guard(state_->lock);
  auto v = state_->values.find(key);
  if (v == state_->values.end()) return std::nullopt;
  return v->second;
}

void SharedCacheFake::hold_lock(const std::string& key) {
  std::lock_guard guard(state_->lock);
  state_->locks.insert(key);
}

void SharedCacheFake::script(const std::string& method, Script answer) {
  std::lock_guard guard(state_->lock);
  state_->scripts[method] = std::move(answer);
}

void SharedCacheFake::reset_script() {
  std::lock_guard guard(state_->lock);
  state_->scripts.clear();
}

std::vector<SharedCacheFake::Call> SharedCacheFake::calls() const {
  std::lock_guard guard(state_->lock);
  return state_->calls;
}

SharedCacheFake::Call SharedCacheFake::last_call() const {
  std::lock_guard guard(state_->lock);
  return state_->calls.empty() ? Call{} : state_->calls.back();
}

std::size_t SharedCacheFake::count(const std::string& method) const {
  std::lock_guard guard(state_->lock);
  std::size_t n = 0;
  // Here "" is not a wildcard as it is in `script`: methods are compared exactly.
  for (const auto& c : state_->calls) n += c.method == method;
  return n;
}

}  // namespace velk::fakes
