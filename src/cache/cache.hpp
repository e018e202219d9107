// The one key/value store of the server. Every handler and background task
// holds a copy of one `Cache`; all copies share the same backend and the
// same remote shared cache client. Values go in and out as JSON text; the
// cache never looks inside them.
//
// Every operation is asynchronous, so that a backend that talks to a server
// can sit beside the in-process one without callers changing. No operation
// reports an error: a failure of the backend becomes a neutral result
// (nothing written, false, 0, empty, absent).
//
// Each operation returns an awaitable that owns a copy of the handle and of
// its arguments, so the `Cache` it was called on may go away before it is
// awaited.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/unicode.hpp"
#include "src/cache/mem/store.hpp"
#include "src/cache/redis.hpp"
#include "src/cache/remote.hpp"

namespace velk::cache {

// How long a value filled from the remote shared cache is served locally.
inline constexpr std::uint64_t kRemoteFillTtlSeconds = 900;

// The Redis counter with a fixed window: the increment and the first
// expiry in one atomic step on the server.
inline constexpr std::string_view kCounterScript =
    "local v = redis.call('INCR', KEYS[1])\n"
    "if v == 1 then\n"
    "    redis.call('EXPIRE', KEYS[1], ARGV[1])\n"
    "end\n"
    "return v";
// Its SHA-1, the name under which the server keeps it.
inline constexpr std::string_view kCounterScriptSha1 = "12bf17a04226ff5ca1f3ed0232a89fd7107c6b45";

// The in-process backend (the desktop program's, always).
struct Memory {
  std::shared_ptr<mem::MemStore> store;
};

// A Redis server (the hosted configuration). Every copy shares the one
// connection.
struct Redis {
  std::shared_ptr<redis::Connection> conn;
};

// Where this installation keeps its values.
using Backend = std::variant<Memory, Redis>;

// How many values `get_shared` keeps decoded, with their texts.
inline constexpr std::size_t kMostDecodedValues = 128;

// Values read with `get_shared`, each kept with the text it was decoded
// from and the type it was decoded as: a later read that finds the same
// text under the key takes the same value, without reading the JSON again.
// A text of the memory store comes with its write mark (`written`, 0 from
// elsewhere): the same mark is the same text, which is then not compared.
// When full, the value read longest ago goes. Safe from any thread.
class DecodedValues {
 public:
  std::shared_ptr<const void> find(const std::string& key, std::type_index type, std::string_view text,
                                   std::uint64_t written = 0);
  void keep(const std::string& key, std::type_index type, std::string text, std::shared_ptr<const void> value,
            std::uint64_t written = 0);
  // Drops the key's value: a record written anew or deleted (a session's,
  // with its cookies) is not kept decoded beyond its text.
  void forget(const std::string& key);

 private:
  struct Entry {
    std::type_index type;
    std::string text;
    std::shared_ptr<const void> value;
    std::uint64_t last_read = 0;
    std::uint64_t written = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t reads_ = 0;
};

// A direct connection to the backend's server, for commands the cache does
// not offer. Only the Redis backend has one.
using RawConnection = redis::Connection;

class Cache {
 public:
  static Cache in_memory(std::shared_ptr<const mem::Clock> clock = mem::steady_clock());
  static Cache in_memory_with_remote(remote::RemoteCache remote,
                                     std::shared_ptr<const mem::Clock> clock = mem::steady_clock());
  // On the Redis server at `url` (the REDIS_URL setting). Nothing is sent
  // yet: the connection is made by the first command, and a server that
  // cannot be reached gives neutral results until it can.
  static Cache on_redis(std::string_view url, redis::Options options = {});
  static Cache on_redis_with_remote(std::string_view url, remote::RemoteCache remote, redis::Options options = {});

  // A further handle on the same storage and the same remote client.
  Cache clone() const { return *this; }

  const Backend& backend() const { return backend_; }
  // The remote client when `key` is of shared scope and a remote is
  // configured; none otherwise.
  const remote::RemoteCache* shared_remote(std::string_view key) const;
  velk_core::Result<std::shared_ptr<RawConnection>, std::string> raw_conn() const;

  // --- text values ----------------------------------------------------------

  // The value under `key` read back from its JSON text. A local miss of a
  // shared key is filled from the remote shared cache and kept locally for
  // `kRemoteFillTtlSeconds`.
  template <class T>
  boost::asio::awaitable<std::optional<T>> get(std::string key) const {
    return get_typed<T>(*this, std::move(key));
  }
  // The same, shared: while the stored text stays the same, every read
  // gives the one value decoded from it (`DecodedValues`), for values large
  // enough that their reading counts. Null when `get` gives nothing.
  template <class T>
  boost::asio::awaitable<std::shared_ptr<const T>> get_shared(std::string key) const {
    return get_shared_typed<T>(*this, std::move(key));
  }
  // Stores the text as given, locally only, whatever the key's scope.
  boost::asio::awaitable<void> set_local(std::string key, std::string text, std::uint64_t ttl_seconds) const;
  // The stored text without reading it as JSON (counters, marks).
  boost::asio::awaitable<std::optional<std::string>> get_raw(std::string key) const;

  // Stores the value's compact JSON text; a shared key's value also goes to
  // the remote shared cache, after the local write.
  template <class T>
  boost::asio::awaitable<void> set(std::string key, const T& value, std::uint64_t ttl_seconds) const {
    return set_json(*this, std::move(key), write_json(value), ttl_seconds);
  }
  // Rewrites a live value only, keeping its remaining lifetime.
  template <class T>
  boost::asio::awaitable<void> set_existing(std::string key, const T& value) const {
    return rewrite(*this, std::move(key), write_json(value), std::nullopt);
  }
  // Rewrites a live value only, with a new lifetime from now.
  template <class T>
  boost::asio::awaitable<void> set_existing_with_ttl(std::string key, const T& value, std::uint64_t ttl_seconds) const {
    return rewrite(*this, std::move(key), write_json(value), ttl_seconds);
  }

  // --- keys -----------------------------------------------------------------

  // Removes the key's text value and its collection alike.
  boost::asio::awaitable<void> del(std::string key) const;
  boost::asio::awaitable<bool> exists(std::string key) const;
  // A new lifetime from now for a live key; nothing for a missing one.
  boost::asio::awaitable<void> touch(std::string key, std::uint64_t ttl_seconds) const;

  // --- locks and counters ---------------------------------------------------

  // Creates `key` holding "1" only when absent. There is no owner: `del`
  // by anyone releases it.
  boost::asio::awaitable<bool> try_lock(std::string key, std::uint64_t ttl_seconds) const;
  // The clock the lifetimes of this process's store count on: the memory
  // store's own, the machine's steady one before Redis.
  std::shared_ptr<const mem::Clock> clock() const;
  // A lock across installations, held in the remote shared cache. True
  // without a remote, and when the remote cannot be reached: only an answer
  // that the lock is held elsewhere gives false.
  boost::asio::awaitable<bool> try_shared_lock(std::string key, std::uint64_t ttl_seconds) const;
  // Adds 1; the lifetime is set when the counter is created and never
  // moves, so the window is fixed. A negative count reads as 0.
  boost::asio::awaitable<std::uint64_t> incr_with_ttl(std::string key, std::uint64_t ttl_seconds) const;
  boost::asio::awaitable<std::int64_t> incr_by(std::string key, std::int64_t delta) const;

  // --- collections (never shared, whatever the key) -------------------------

  boost::asio::awaitable<void> set_add(std::string key, std::string member) const;
  // One addition of all members, then the set's lifetime; nothing at all
  // for an empty list.
  boost::asio::awaitable<void> set_add_many(std::string key, std::vector<std::string> members,
                                            std::uint64_t ttl_seconds) const;
  // The same for members that stay with their owner (ids added again on
  // every answer): the memory store reads them where they are.
  boost::asio::awaitable<void> set_add_shared(std::string key, std::shared_ptr<const std::vector<std::string>> members,
                                              std::uint64_t ttl_seconds) const;
  boost::asio::awaitable<void> set_remove(std::string key, std::string member) const;
  boost::asio::awaitable<std::vector<std::string>> set_members(std::string key) const;
  boost::asio::awaitable<bool> set_is_member(std::string key, std::string member) const;

  boost::asio::awaitable<void> add_to_sorted(std::string key, std::string member, std::int64_t score) const;
  boost::asio::awaitable<void> remove_from_sorted(std::string key, std::string member) const;
  // Members only, highest score first.
  boost::asio::awaitable<std::vector<std::string>> sorted_members(std::string key) const;

  boost::asio::awaitable<void> hset(std::string key, std::string field, std::string value) const;
  // Sets the field, then the whole hash's lifetime from now.
  boost::asio::awaitable<void> hset_with_ttl(std::string key, std::string field, std::string value,
                                             std::uint64_t ttl_seconds) const;
  boost::asio::awaitable<std::uint64_t> hlen(std::string key) const;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> hgetall(std::string key) const;
  // Adds to the field, then renews the whole hash's lifetime.
  boost::asio::awaitable<void> hincrby(std::string key, std::string field, std::int64_t delta,
                                       std::uint64_t ttl_seconds) const;
  boost::asio::awaitable<void> hdel(std::string key, std::string field) const;

  // The list's items, and the list gone, in one step: each item reaches one
  // caller only.
  boost::asio::awaitable<std::vector<std::string>> list_drain(std::string key) const;

 private:
  Cache(Backend backend, std::shared_ptr<const remote::RemoteCache> remote)
      : backend_(std::move(backend)), remote_(std::move(remote)), decoded_(std::make_shared<DecodedValues>()) {}

  // Compact JSON text, or none when the writer refuses the value or the
  // text is not UTF-8 (no reader could take it back: it would only make
  // every later read a miss).
  template <class T>
  static std::optional<std::string> write_json(const T& value) {
    try {
      std::string text = velk_core::json::to_string(value);
      if (!velk_core::unicode::is_valid_utf8(text)) return std::nullopt;
      return text;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The local half of the typed read: the stored text parsed as T, where
  // the backend holds it (on Redis, in the reply's own buffer).
  template <class T>
  static boost::asio::awaitable<std::optional<T>> get_typed(Cache self, std::string key) {
    // A value stored, read or not, is the answer: the remote shared cache
    // is not asked, since filling would not replace it.
    if (const auto* r = std::get_if<Redis>(&self.backend_)) {
      auto read = r->conn->get(key);
      const redis::TextReply reply = co_await std::move(read);
      if (const auto text = reply.text()) co_return parse_stored<T>(key, *text);
    } else if (const auto text = self.memory()->strings.get(key)) {
      co_return parse_stored<T>(key, *text);
    }
    auto filling = get_remote_typed<T>(std::move(self), std::move(key));
    co_return co_await std::move(filling);
  }

  // The stored text read as T; none, with a warning, when it does not read.
  template <class T>
  static std::optional<T> parse_stored(const std::string& key, std::string_view text) {
    auto parsed = velk_core::json::from_string<T>(text);
    if (parsed) return std::move(*parsed);
    warn_unreadable(key, parsed.error().message);
    return std::nullopt;
  }

  // A local miss: the remote shared cache's value, kept locally.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> get_remote_typed(Cache self, std::string key) {
    const remote::RemoteCache* remote = self.shared_remote(key);
    if (!remote) co_return std::nullopt;
    auto fetch = remote->get(key);
    std::optional<std::string> fetched = co_await std::move(fetch);
    if (!fetched) co_return std::nullopt;
    auto parsed = velk_core::json::from_string<T>(*fetched);
    if (!parsed) co_return std::nullopt;
    auto keep = fill_local(self, std::move(key), std::move(*fetched));
    co_await std::move(keep);
    co_return std::move(*parsed);
  }

  template <class T>
  static boost::asio::awaitable<std::shared_ptr<const T>> get_shared_typed(Cache self, std::string key) {
    if (const auto* r = std::get_if<Redis>(&self.backend_)) {
      auto read = r->conn->get(key);
      const redis::TextReply reply = co_await std::move(read);
      if (const auto text = reply.text()) co_return self.decode_shared<T>(key, *text);
    } else {
      // The stored text is looked at where it is: only a text not yet
      // decoded is copied out, to be read outside the store's lock.
      std::shared_ptr<const void> kept;
      std::optional<std::string> unread;
      std::uint64_t unread_written = 0;
      const bool stored = self.memory()->strings.look_at(key, [&](std::string_view text, std::uint64_t written) {
        kept = self.decoded_->find(key, typeid(T), text, written);
        if (!kept) {
          unread.emplace(text);
          unread_written = written;
        }
      });
      if (kept) co_return std::static_pointer_cast<const T>(kept);
      if (stored) co_return self.decode_and_keep<T>(key, std::move(*unread), unread_written);
    }
    auto filling = get_remote_typed<T>(self, std::move(key));
    std::optional<T> filled = co_await std::move(filling);
    if (!filled) co_return nullptr;
    co_return std::make_shared<const T>(std::move(*filled));
  }

  // The value kept for the same text, else the text read and kept; null,
  // with a warning, when it does not read.
  template <class T>
  std::shared_ptr<const T> decode_shared(const std::string& key, std::string_view text) const {
    if (auto kept = decoded_->find(key, typeid(T), text)) return std::static_pointer_cast<const T>(kept);
    return decode_and_keep<T>(key, std::string(text));
  }

  // A text no kept value matches, read and kept with its write mark; null,
  // with a warning, when it does not read.
  template <class T>
  std::shared_ptr<const T> decode_and_keep(const std::string& key, std::string text, std::uint64_t written = 0) const {
    auto parsed = velk_core::json::from_string<T>(text);
    if (!parsed) {
      warn_unreadable(key, parsed.error().message);
      return nullptr;
    }
    auto value = std::make_shared<const T>(std::move(*parsed));
    decoded_->keep(key, typeid(T), std::move(text), value, written);
    return value;
  }

  static void warn_unreadable(const std::string& key, const std::string& error);
  // Keeps a remote value locally, only while the key is still absent here.
  static boost::asio::awaitable<void> fill_local(Cache self, std::string key, std::string text);
  static boost::asio::awaitable<void> set_json(Cache self, std::string key, std::optional<std::string> text,
                                               std::uint64_t ttl_seconds);
  static boost::asio::awaitable<void> rewrite(Cache self, std::string key, std::optional<std::string> text,
                                              std::optional<std::uint64_t> ttl_seconds);

  // The coroutines behind the non-template operations.
  struct Ops;

  mem::MemStore* memory() const;
  std::shared_ptr<redis::Connection> redis_conn() const;

  Backend backend_;
  std::shared_ptr<const remote::RemoteCache> remote_;
  std::shared_ptr<DecodedValues> decoded_;
};

}  // namespace velk::cache
