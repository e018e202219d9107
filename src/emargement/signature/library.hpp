// A student's library of recorded signature gestures, kept in the cache
// under one key per user, sealed with the signature keyring, every gesture
// with its own expiry.
//
// Reading never fails a request: an absent value is an empty library, and a
// value this instance cannot read is an empty "locked" library that is
// neither shown nor overwritten. Biometric data is never written in the
// clear: without a keyring nothing is stored at all (a plain value left by
// an older installation is still read, and sealed as soon as a key exists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/signature/capture.hpp"
#include "core/signature/vault.hpp"
#include "src/cache/cache.hpp"

namespace velk::emargement::signature {

namespace capture = velk_core::signature::capture;
namespace vault = velk_core::signature::vault;

// The most gestures a library holds.
inline constexpr std::size_t kLibrarySize = 5;
inline constexpr std::string_view kTraceKeyPrefix = "signature:trace:";

std::string trace_key(std::string_view user_id);

struct StoredCapture {
  capture::SignatureCapture capture;
  std::int64_t captured_at = 0;  // Unix seconds (UTC)
  std::int64_t expires_at = 0;   // Unix seconds from which it no longer counts

  // Names the gesture by its content (the times do not count): 64 lower-case
  // hexadecimal digits. Computed afresh, never stored.
  std::string id() const;

  static constexpr std::string_view json_name = "StoredCapture";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("capture", &StoredCapture::capture), field("captured_at", &StoredCapture::captured_at),
                      field("expires_at", &StoredCapture::expires_at)};
  }
  friend bool operator==(const StoredCapture&, const StoredCapture&) = default;
};

// The id of a capture, as `StoredCapture::id`.
std::string gesture_id(const capture::SignatureCapture& gesture);

struct StoreError {
  enum Kind { Capture, TooMany, NoKey };
  Kind kind = NoKey;
  capture::CaptureError capture = capture::CaptureError::UnsupportedVersion;  // for Capture

  // The short name used in JSON answers.
  std::string_view token() const;
  // The French sentence shown to the student.
  std::string display_text() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

struct SignatureLibrary {
  std::vector<StoredCapture> captures;  // library order
  std::uint64_t expired = 0;            // dropped as expired by this load; not stored
  bool locked = false;                  // a stored value exists that cannot be read; not stored

  // Oldest first; gestures saved in the same second by id.
  void order();
  // Success also when the gesture is already kept (its stored times stay).
  velk_core::Status<StoreError> admit(StoredCapture stored);
  // Keeps the gestures whose expiry lies after `now`; gives how many went.
  std::size_t prune(std::int64_t now);
  std::vector<capture::SignatureCapture> gestures() const;
};

// The stored object: only the gestures.
struct LibraryWire {
  std::vector<StoredCapture> captures;

  static constexpr std::string_view json_name = "SignatureLibrary";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("captures", &LibraryWire::captures)};
  }
};

// A stored value read back: the sealed envelope or the plain object.
struct Record {
  std::optional<vault::SealedRecord> sealed;
  LibraryWire plain;  // when not sealed
};
// Tries the envelope, then the object with "captures", then one bare gesture.
velk_core::Result<Record, std::string> parse_record(std::string_view text);
// The plaintext of an envelope, or a plain value: the object with
// "captures", or one bare gesture.
velk_core::Result<LibraryWire, std::string> parse_wire(std::string_view text);

// The sealed form of a library, or none without a keyring or when sealing
// fails (logged).
std::optional<vault::SealedRecord> to_record(const std::optional<vault::SignatureKeyring>& keyring,
                                             std::string_view user_id, const SignatureLibrary& library);

// Unix seconds now (UTC).
std::int64_t unix_now();

boost::asio::awaitable<SignatureLibrary> load(cache::Cache cache, std::string user_id,
                                              std::optional<vault::SignatureKeyring> keyring);
boost::asio::awaitable<velk_core::Status<StoreError>> write(cache::Cache cache, std::string user_id,
                                                            SignatureLibrary library,
                                                            std::optional<vault::SignatureKeyring> keyring,
                                                            std::int64_t now);
// Removes the gesture named `id` and writes the library back; the library
// as written, or as read again after a refused write.
boost::asio::awaitable<SignatureLibrary> forget_one(cache::Cache cache, std::string user_id,
                                                    std::optional<vault::SignatureKeyring> keyring, std::string id);

}  // namespace velk::emargement::signature
