// The signature library service behind the signature routes: listing,
// saving a capture (under a save quota, after the gesture check), forgetting
// all or one, and the library's JSON form. No answer ever carries a
// gesture's points: a summary and two drawings made here stand for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/signature/capture.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/emargement/signature/library.hpp"

namespace velk::context {
struct AppState;
}  // namespace velk::context

namespace velk::emargement::signature {

// Saves counted per window, and the window's length.
inline constexpr std::uint64_t kSaveQuota = 30;
inline constexpr std::uint64_t kQuotaWindowSeconds = 3600;
inline constexpr std::string_view kWritesKeyPrefix = "signature:writes:";

// Past the saves of the window.
struct TooManySaves {};
// The gesture passed its checks but cannot be signed with; `message` is
// the French sentence shown to the student.
struct Unusable {
  std::string message;
};
// Why a capture was not saved.
using SaveFailure = std::variant<TooManySaves, Unusable, StoreError>;

class SignatureStore {
 public:
  SignatureStore(cache::Cache cache, std::shared_ptr<const context::config::Config> config)
      : cache_(std::move(cache)), config_(std::move(config)) {}
  static SignatureStore of(const context::AppState& state);

  // Whether the user may sign (`signing::may_sign`).
  bool admits(std::string_view user_id) const;

  boost::asio::awaitable<SignatureLibrary> library(std::string user_id) const;
  // Counts the save, checks the capture and the gesture (on the
  // blocking-work pool), then keeps it for the signature lifetime.
  boost::asio::awaitable<velk_core::Result<SignatureLibrary, SaveFailure>> save(
      std::string user_id, velk_core::signature::capture::SignatureCapture capture) const;
  // The save counter is kept: forgetting everything must not open a fresh
  // window of expensive gesture checks.
  boost::asio::awaitable<SignatureLibrary> forget_all(std::string user_id) const;
  boost::asio::awaitable<SignatureLibrary> forget_one(std::string user_id, std::string id) const;

 private:
  cache::Cache cache_;
  std::shared_ptr<const context::config::Config> config_;
};

// The library's JSON form and one gesture's object (keys in byte order).
velk_core::json::Object rendered(const SignatureLibrary& lib);
velk_core::json::Object drawn(const StoredCapture& stored);

}  // namespace velk::emargement::signature
