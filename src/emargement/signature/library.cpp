/*
 * Keeps a user's signature gestures as one cache value: JSON, sealed by the keyring, under
 * trace_key. load reads, opens, sorts and prunes it, and may write it back; callers change the
 * SignatureLibrary in memory and pass it to write, which stores the whole value again. The locked
 * flag carries a failed read from load to write, so it must stay with the library between the two.
 * forget_one runs that cycle for a removal.
 */
#include "src/emargement/signature/library.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "src/support/digest.hpp"
#include "src/support/log.hpp"

namespace velk::emargement::signature {

namespace json = velk_core::json;
namespace asio = boost::asio;
using velk_core::Unit;

namespace {

constexpr std::string_view kLibraryLog = "velk::emargement::signature::library";
// Prefixed to the capture's text before hashing; changing it renames every
// stored gesture, so it is fixed for good. Exactly 25 bytes.
constexpr std::string_view kGestureIdLabel = "velk signature gesture v1";
// Stops the build if an edit changes the label's length; an edit that keeps 25 bytes would pass
// unnoticed.
static_assert(kGestureIdLabel.size() == 25);

}  // namespace

std::string trace_key(std::string_view user_id) { return std::string(kTraceKeyPrefix) + std::string(user_id); }

std::string gesture_id(const velk_core::signature::capture::SignatureCapture& gesture) {
  std::string text(kGestureIdLabel);
  // The id depends on the exact JSON text, so a change in how SignatureCapture is serialized
  // renames gestures just as a new label would.
  text += json::to_string(gesture);
  auto id = support::digest::sha256_hex(text);
  // The text holds the gesture in clear, so it is overwritten before its memory is released, once
  // the hash is taken.
  velk_core::signature::vault::wipe(text.data(), text.size());
  return id;
}

std::string StoredCapture::id() const { return gesture_id(capture); }

std::string_view StoreError::token() const {
  switch (kind) {
    case Capture:
      return velk_core::signature::capture::json_name(capture);
    case TooMany:
      return "too_many";
    case NoKey:
      break;
  }
  return "no_key";
}

std::string StoreError::display_text() const {
  switch (kind) {
    case Capture:
      return std::string(velk_core::signature::capture::display_text(capture));
    case TooMany:
      return "Tu gardes déjà " + std::to_string(kLibrarySize) +
             " signatures. Supprimes-en une avant d'en enregistrer une autre.";
    case NoKey:
      break;
  }
  return "Cette instance ne sait pas chiffrer les signatures : rien n'a été enregistré. Préviens "
         "l'administrateur.";
}

void SignatureLibrary::order() {
  // Ids are computed only for gestures saved in the same second.
  std::stable_sort(captures.begin(), captures.end(), [](const StoredCapture& a, const StoredCapture& b) {
    if (a.captured_at != b.captured_at) return a.captured_at < b.captured_at;
    return a.id() < b.id();
  });
}

velk_core::Status<StoreError> SignatureLibrary::admit(StoredCapture stored) {
  const std::string id = stored.id();
  for (const auto& kept : captures) {
    // Tested before the size limit, so recording a kept gesture again succeeds even when the
    // library is full.
    if (kept.id() == id) return Unit{};
  }
  // Expired gestures still count here until prune removes them; load has already done so for a
  // library it returns.
  if (captures.size() >= kLibrarySize) return velk_core::err(StoreError{StoreError::TooMany});
  captures.push_back(std::move(stored));
  order();
  return Unit{};
}

std::size_t SignatureLibrary::prune(std::int64_t now) {
  const auto before = captures.size();
  // The expiry second itself is too late: with now at 1000, a gesture expiring at 1000 goes and
  // one expiring at 1001 stays.
  std::erase_if(captures, [now](const StoredCapture& c) { return c.expires_at <= now; });
  return before - captures.size();
}

std::vector<velk_core::signature::capture::SignatureCapture> SignatureLibrary::gestures() const {
  std::vector<velk_core::signature::capture::SignatureCapture> out;
  out.reserve(captures.size());
  for (const auto& c : captures) out.push_back(c.capture);
  return out;
}

velk_core::Result<LibraryWire, std::string> parse_wire(std::string_view text) {
  auto collection = json::from_string<LibraryWire>(text);
  if (collection) return std::move(*collection);
  auto single = json::from_string<StoredCapture>(text);
  if (single) return LibraryWire{{std::move(*single)}};
  // Reports the error from the "captures" form, the one to_record writes, rather than the one from
  // the bare gesture.
  return velk_core::err(collection.error().message);
}

velk_core::Result<Record, std::string> parse_record(std::string_view text) {
  auto sealed = json::from_string<velk_core::signature::vault::SealedRecord>(text);
  if (sealed) return Record{std::move(*sealed), {}};
  auto wire = parse_wire(text);
  if (wire) return Record{std::nullopt, std::move(*wire)};
  return velk_core::err(wire.error());
}

std::optional<velk_core::signature::vault::SealedRecord> to_record(const std::optional<velk_core::signature::vault::SignatureKeyring>& keyring,
                                             std::string_view user_id, const SignatureLibrary& library) {
  // Gestures are never stored in the clear.
  if (!keyring) return std::nullopt;
  // Only the gestures are serialized; expired and locked describe a single load and are left out.
  std::string plaintext = json::to_string(LibraryWire{library.captures});
  auto sealed = keyring->seal(user_id, plaintext);
  // Wiped before the result is examined, so a failed seal clears the text too.
  velk_core::signature::vault::wipe(plaintext.data(), plaintext.size());
  if (!sealed) {
    support::log::error(kLibraryLog, "signature: mise sous scellé impossible, rien n'est écrit", {{"error", sealed.error().message()}});
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<SignatureLibrary> load(cache::Cache cache, std::string user_id,
                                       std::optional<velk_core::signature::vault::SignatureKeyring> keyring) {
  const std::string key = trace_key(user_id);
  auto read = cache.get_raw(key);
  std::optional<std::string> text = co_await std::move(read);
  SignatureLibrary library;
  if (!text) co_return library;

  SignatureLibrary locked;
  // Prepared once for the failure exits below. Returning the plain empty library instead would let
  // a later write delete or replace a value that merely could not be read.
  locked.locked = true;
  auto record = parse_record(*text);
  if (!record) {
    support::log::warn(kLibraryLog, "cache: stored value could not be read back", {{"key", key}, {"error", record.error()}});
    co_return locked;
  }
  // Stays false for a plain value, which is therefore sealed below once a keyring exists; for an
  // envelope it takes the flag that open reports.
  bool current = false;
  if (record->sealed) {
    if (!keyring) {
      support::log::error(kLibraryLog, "signature: un tracé est sous scellé et l'instance n'a pas de clé");
      co_return locked;
    }
    auto opened = keyring->open(user_id, *record->sealed);
    if (!opened) {
      support::log::error(kLibraryLog, "signature: enveloppe refusée", {{"error", opened.error().message()}});
      co_return locked;
    }
    // Must come before the wipe, which destroys the text being parsed.
    auto wire = parse_wire(velk_core::signature::vault::as_text(opened->plaintext));
    // The plaintext's buffer is wiped by its allocator; the copy is wiped too.
    velk_core::signature::vault::wipe(opened->plaintext.data(), opened->plaintext.size());
    if (!wire) {
      support::log::error(kLibraryLog, "signature: enveloppe ouverte, contenu illisible", {{"error", wire.error()}});
      co_return locked;
    }
    library.captures = std::move(wire->captures);
    current = opened->current;
  } else {
    library.captures = std::move(record->plain.captures);
  }
  library.order();
  const auto dropped = library.prune(unix_now());
  library.expired = dropped;
  const bool reseal = !current && keyring && !library.captures.empty();
  // A value that is current and lost nothing is not written again, so an ordinary read costs no
  // write.
  if (dropped > 0 || reseal) {
    if (library.captures.empty()) {
      auto gone = cache.del(key);
      // An absent key and a library whose gestures have all expired then read the same way.
      co_await std::move(gone);
    } else if (auto sealed = to_record(keyring, user_id, library)) {
      // Only a value still present is replaced, keeping its lifetime, so a
      // deletion made meanwhile stays a deletion.
      auto rewrite = cache.set_existing(key, *sealed);
      co_await std::move(rewrite);
    }
  }
  co_return library;
}

asio::awaitable<velk_core::Status<StoreError>> write(cache::Cache cache, std::string user_id,
                                                     SignatureLibrary library,
                                                     std::optional<velk_core::signature::vault::SignatureKeyring> keyring,
                                                     std::int64_t now) {
  // A value this instance cannot read is never overwritten.
  if (library.locked) co_return velk_core::err(StoreError{StoreError::NoKey});
  const std::string key = trace_key(user_id);
  if (library.captures.empty()) {
    auto gone = cache.del(key);
    co_await std::move(gone);
    co_return Unit{};
  }
  std::int64_t latest = library.captures.front().expires_at;
  // The key must outlast its longest-lived gesture; those that expire earlier are dropped by load.
  for (const auto& c : library.captures) latest = std::max(latest, c.expires_at);
  auto sealed = to_record(keyring, user_id, library);
  // NoKey stands both for a missing keyring and for a seal that failed.
  if (!sealed) co_return velk_core::err(StoreError{StoreError::NoKey});
  // The key goes when its last gesture expires; the difference is taken
  // without overflow, whatever the two times.
  std::uint64_t ttl = 1;
  // With latest 1000 and now 400 the lifetime is 600 seconds. If latest is not after now, it stays
  // at 1, so the subtraction never wraps below zero.
  if (latest > now) ttl = static_cast<std::uint64_t>(latest) - static_cast<std::uint64_t>(now);
  auto set = cache.set(key, *sealed, ttl);
  co_await std::move(set);
  co_return Unit{};
}

asio::awaitable<SignatureLibrary> forget_one(cache::Cache cache, std::string user_id,
                                             std::optional<velk_core::signature::vault::SignatureKeyring> keyring, std::string id) {
  auto first = load(cache, user_id, keyring);
  SignatureLibrary library = co_await std::move(first);
  // An unknown id removes nothing, and the library is still written back. Removing the last
  // gesture makes write delete the key.
  std::erase_if(library.captures, [&id](const StoredCapture& c) { return c.id() == id; });
  // write receives a copy, leaving the local library available to return on success.
  auto put = write(cache, user_id, library, keyring, unix_now());
  auto written = co_await std::move(put);
  if (written) co_return library;
  support::log::error(kLibraryLog, "signature: suppression non écrite", {{"error", written.error().display_text()}});
  // The gesture is already gone from the local copy but not from the cache, so the stored state is
  // read again. For two plain gestures and no keyring, the refused write leaves both in place and
  // the caller sees both.
  auto again = load(cache, user_id, keyring);
  co_return co_await std::move(again);
}

}  // namespace velk::emargement::signature
