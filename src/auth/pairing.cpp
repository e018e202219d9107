/*
 * Carries a new session from a phone to a waiting browser through one cache entry keyed by the
 * token. `open` writes the entry as pending with the digest of the browser's secret, `pair_phone`
 * rewrites it with a session id once the phone's cookie has yielded a user and a group, and `poll`
 * deletes it and gives the id to a caller whose secret hashes to that digest. The steps keep
 * nothing in memory between them, so the entry is the only pairing state they share.
 */
#include "src/auth/pairing.hpp"

#include <array>

#include <sodium.h>

#include "src/auth/context_script.hpp"
#include "src/auth/phone_cookie.hpp"
#include "src/support/random_id.hpp"

namespace velk::auth::pairing {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBindingSecretBytes = 32;

// sodium_bin2hex writes two digits per byte and a closing NUL, so the buffer is one longer than
// the text: 32 bytes need 65 characters, and dropping the NUL leaves 64.
std::string hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// The hash takes no key, so any process computes the same digest for a secret. Changing its size
// or its hex form would make entries already in the cache stop matching.
std::string digest_of(std::string_view secret) {
  std::array<unsigned char, crypto_generichash_BYTES> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  return hex(out.data(), out.size());
}

}  // namespace

Binding new_binding() {
  Binding b;
  b.secret = support::random_id::random_hex(kBindingSecretBytes);
  b.digest = digest_of(b.secret);
  return b;
}

bool binding_matches(std::string_view digest, std::string_view secret) {
  if (digest.empty() || secret.empty()) return false;
  const std::string actual = digest_of(secret);
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree before
  // it runs.
  if (actual.size() != digest.size()) return false;
  return sodium_memcmp(actual.data(), digest.data(), actual.size()) == 0;
}

std::string binding_cookie_name(std::string_view token) { return std::string("velk_pair_").append(token); }

asio::awaitable<Opened> open(cache::Cache cache) {
  Opened opened{support::random_id::new_uuid(), new_binding()};
  // The empty session id is what marks the entry as pending.
  const Entry entry{.session_id = {}, .binding = opened.binding.digest};
  auto store = cache.set(entry_key(opened.token), entry, kPendingTtlSeconds);
  co_await std::move(store);
  co_return opened;
}

Services Services::of(const context::AppState& state) {
  return {state.cache, state.sessions, state.http, state.config->addresses.pass_base};
}

asio::awaitable<Poll> poll(const Services& services, std::string token, std::optional<std::string> binding_secret) {
  auto read = services.cache.get<Entry>(entry_key(token));
  std::optional<Entry> entry = co_await std::move(read);
  // This check must stay ahead of the deletion below, or a poll with the wrong secret would use up
  // the pairing.
  if (!entry || !binding_secret || !binding_matches(entry->binding, *binding_secret)) co_return Poll{};
  if (entry->pending()) co_return Poll{.state = Poll::State::Pending, .session_id = {}, .max_age = 0};

  // The entry goes before the session is loaded, so the token is spent even when the session turns
  // out to be gone and the answer is Expired.
  auto drop = services.cache.del(entry_key(token));
  co_await std::move(drop);
  auto load = services.sessions.get(entry->session_id);
  std::optional<session::UserSession> session = co_await std::move(load);
  if (!session) co_return Poll{};
  // The cookie's age is computed at collection time. With the default limits, a session made 20
  // seconds ago has 604780 seconds of maximum age left, which the 86400 ttl caps.
  co_return Poll{Poll::State::Ready, std::move(entry->session_id), services.sessions.lifetime().remaining(*session)};
}

namespace {

// The calendar address of a new session: the hub's answer for the login the
// phone claims, else the feed the student saved.
asio::awaitable<std::string> calendar_address(const login::Steps& steps, std::string username, std::string user_id) {
  // A missing step, a failed lookup and an empty address all fall through to the next source; an
  // empty result means no calendar was found.
  if (!username.empty() && steps.calendar_address) {
    auto ask = steps.calendar_address(std::move(username));
    auto found = co_await std::move(ask);
    if (found && !found->empty()) co_return std::move(*found);
  }
  if (steps.remembered_feed) {
    auto read = steps.remembered_feed(std::move(user_id));
    auto saved = co_await std::move(read);
    if (saved && !saved->empty()) co_return std::move(*saved);
  }
  co_return std::string();
}

// The ids the phone's cookie stands for, kept as the sign-in keeps them
// (the user id in canonical decimal, a group id required), so that one
// student never has two records.
asio::awaitable<std::optional<context_script::UserContext>> phone_ids(const Services& services,
                                                                     std::string cookie_header) {
  auto fetch = context_script::fetch(services.http, services.pass_base, std::move(cookie_header));
  auto answer = co_await std::move(fetch);
  // A failed fetch is read as an empty script and meets the same id checks, so it has no failure
  // of its own.
  const std::string script = answer ? std::move(answer->body) : std::string();
  auto user_id = context_script::canonical_user_id(context_script::context_value(script, context_script::kUserId));
  std::string group_id = context_script::context_value(script, context_script::kGroupId);
  if (!user_id || group_id.empty()) co_return std::nullopt;
  co_return context_script::UserContext{std::move(*user_id), std::move(group_id)};
}

}  // namespace

asio::awaitable<std::optional<PhoneFailure>> pair_phone(const Services& services, const login::Steps& steps,
                                                        PhoneHandOver hand_over) {
  auto read = services.cache.get<Entry>(entry_key(hand_over.token));
  std::optional<Entry> entry = co_await std::move(read);
  // An entry that already has a session counts as expired, so a later hand-over with the same
  // token is turned away.
  if (!entry || !entry->pending()) co_return PhoneFailure::Expired;
  if (!hand_over.pass_cookie) co_return PhoneFailure::MissingCookie;
  const std::string cookie = std::move(*hand_over.pass_cookie);

  auto identify = phone_ids(services, cookie);
  auto ids = co_await std::move(identify);
  if (!ids) co_return PhoneFailure::InvalidSession;

  auto making = phone_session(services.pass_base, steps.open_bridge, cookie, ids->user_id, ids->group_id);
  session::UserSession session = co_await std::move(making);
  auto lookup = calendar_address(steps, std::move(hand_over.username), ids->user_id);
  session.ical_url = co_await std::move(lookup);
  session.moodle_token = std::move(hand_over.moodle_token);
  auto opening = login::open_session(services.sessions, steps, std::move(session));
  const std::string session_id = co_await std::move(opening);
  // The session is opened before the entry names it; in the other order a poll could spend the
  // token and find no session to load.
  entry->session_id = session_id;
  // The entry read above is written back with its binding, so the same browser can still collect.
  // The time to live starts again: a phone that answers at second 290 of 300 leaves the page
  // another 120.
  auto attach = services.cache.set(entry_key(hand_over.token), *entry, kPairedTtlSeconds);
  co_await std::move(attach);
  co_return std::nullopt;
}

}  // namespace velk::auth::pairing
