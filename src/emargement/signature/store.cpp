/*
 * Keeps a student's recorded signature gestures in the cache and builds the JSON that describes
 * them. SignatureStore holds a cache handle and the shared configuration and passes them on to the
 * functions that do the work. A save is a fixed chain: count it against the quota, validate the
 * capture, check the gesture on the pool, load the library, admit the capture, write the library
 * back. A refusal at one step ends the chain there with a SaveFailure.
 */
#include "src/emargement/signature/store.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "core/emargement/signing.hpp"
#include "core/numbers.hpp"
#include "core/signature/svg.hpp"
#include "src/context/app_state.hpp"
#include "src/context/config.hpp"
#include "src/emargement/signing.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"

namespace velk::emargement::signature {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace signing = velk::emargement::signing;
namespace core_signing = velk_core::emargement::signing;
using velk_core::err;
using velk_core::Unit;
using velk_core::signature::capture::SignatureCapture;

namespace {

constexpr std::string_view kStoreLog = "velk::emargement::signature::store";

// The check's result, or none when the task did not complete.
using Checked = std::optional<velk_core::Result<Unit, core_signing::SignError>>;

// The gesture check is CPU-heavy: it runs on the blocking-work pool and the
// request resumes on its own loop when it is done.
asio::awaitable<Checked> usable(SignatureCapture capture) {
  // The job takes the capture by move, so it does not depend on this coroutine's frame while it
  // runs. The trailing `Checked()` is the empty answer that stands for a task that did not
  // complete.
  auto check = support::blocking::run(
      [capture = std::move(capture)]() -> Checked {
        // An exception becomes an empty `Checked`, which keeps three outcomes apart: empty for no
        // verdict, an error for a refused gesture, a value for a usable one. The caller words the
        // first two differently for the student.
        try {
          return core_signing::check_usable(capture);
        } catch (const std::exception& e) {
          support::log::error(kStoreLog, "signature: checking the gesture panicked", {{"error", e.what()}});
        } catch (...) {
          support::log::error(kStoreLog, "signature: checking the gesture panicked", {{"error", "unknown"}});
        }
        return std::nullopt;
      },
      Checked());
  co_return co_await std::move(check);
}

// The expiry of a capture made at `now`, held at the end of time.
std::int64_t expiry(std::int64_t now, std::uint64_t ttl_seconds) {
  // The lifetime is cut to the largest signed value before the cast, since a larger one would come
  // out negative and put the expiry before the capture. The addition then stops at the maximum
  // instead of overflowing. With `now` 1000 and 60 seconds the expiry is 1060.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return velk_core::numbers::saturating_add(now, static_cast<std::int64_t>(std::min(ttl_seconds, kMax)));
}

std::string writes_key(std::string_view user_id) { return std::string(kWritesKeyPrefix) + std::string(user_id); }

// Counts one save; false past the quota. A store failure counts as 0.
asio::awaitable<bool> within_write_quota(cache::Cache cache, std::string user_id) {
  // The counter grows before the comparison, so refused saves count as well. With a quota of 30,
  // the 30th save of a window passes and the 31st does not.
  auto incr = cache.incr_with_ttl(writes_key(user_id), kQuotaWindowSeconds);
  const std::uint64_t count = co_await std::move(incr);
  co_return count <= kSaveQuota;
}

asio::awaitable<velk_core::Result<SignatureLibrary, SaveFailure>> save_checked(
    cache::Cache cache, std::shared_ptr<const context::config::Config> config, std::string user_id,
    SignatureCapture capture) {
  // Counting comes first so that captures refused further down still use up the quota, which
  // limits the expensive gesture check.
  auto counted = within_write_quota(cache, user_id);
  if (!co_await std::move(counted)) co_return err(SaveFailure(TooManySaves{}));
  if (auto valid = capture.validate(); !valid) {
    co_return err(SaveFailure(StoreError{StoreError::Capture, valid.error()}));
  }
  auto check = usable(capture);
  Checked checked = co_await std::move(check);
  // The outer optional is tested before the result inside it is read; dereferencing it while empty
  // would be undefined behaviour.
  if (!checked) co_return err(SaveFailure(Unusable{"Vérification du geste impossible."}));
  if (!*checked) {
    const std::string text = checked->error().display_text();
    support::log::info(kStoreLog, "signature: the gesture cannot be signed with", {{"error", text}});
    co_return err(SaveFailure(
        Unusable{"Ce geste n'a pas pu être modélisé : " + text + " Réessaie en signant plus posément."}));
  }

  const auto& keyring = config->signature_keys;
  if (!keyring) co_return err(SaveFailure(StoreError{StoreError::NoKey}));
  const std::int64_t now = unix_now();
  auto read = load(cache, user_id, keyring);
  SignatureLibrary lib = co_await std::move(read);
  StoredCapture stored{std::move(capture), now, expiry(now, config->signature_ttl)};
  if (auto admitted = lib.admit(std::move(stored)); !admitted) co_return err(SaveFailure(admitted.error()));
  auto put = write(cache, user_id, lib, keyring, now);
  auto written = co_await std::move(put);
  if (!written) co_return err(SaveFailure(written.error()));
  co_return lib;
}

asio::awaitable<SignatureLibrary> forget_everything(cache::Cache cache, std::string user_id) {
  auto gone = cache.del(trace_key(user_id));
  co_await std::move(gone);
  co_return SignatureLibrary{};
}

}  // namespace

SignatureStore SignatureStore::of(const context::AppState& state) { return SignatureStore(state.cache, state.config); }

bool SignatureStore::admits(std::string_view user_id) const { return signing::may_sign(*config_, user_id); }

asio::awaitable<SignatureLibrary> SignatureStore::library(std::string user_id) const {
  return load(cache_, std::move(user_id), config_->signature_keys);
}

// Not a coroutine itself: it returns the one from `save_checked`, whose parameters are taken by
// value. The awaitable thus holds its own cache handle, configuration pointer and user id, and can
// outlive this object.
asio::awaitable<velk_core::Result<SignatureLibrary, SaveFailure>> SignatureStore::save(std::string user_id,
                                                                                      SignatureCapture capture) const {
  return save_checked(cache_, config_, std::move(user_id), std::move(capture));
}

asio::awaitable<SignatureLibrary> SignatureStore::forget_all(std::string user_id) const {
  return forget_everything(cache_, std::move(user_id));
}

asio::awaitable<SignatureLibrary> SignatureStore::forget_one(std::string user_id, std::string id) const {
  // The qualifier is needed: inside the class a bare `forget_one` would find this member instead
  // of the free function.
  return signature::forget_one(cache_, std::move(user_id), config_->signature_keys, std::move(id));
}

json::Object drawn(const StoredCapture& stored) {
  const auto& c = stored.capture;
  const auto s = c.summarize();
  json::Object summary = {{"duration_ms", s.duration_ms}, {"has_pressure", s.has_pressure},
                          {"height", s.height},           {"mean_interval_ms", s.mean_interval_ms},
                          {"peak_speed", s.peak_speed},   {"pen_down_ms", s.pen_down_ms},
                          {"points", s.points},           {"strokes", s.strokes},
                          {"width", s.width}};
  return json::Object{{"captured_at", stored.captured_at},
                      {"expires_at", stored.expires_at},
                      {"id", stored.id()},
                      {"pointer_type", c.pointer_type},
                      {"summary", std::move(summary)},
                      {"trace_svg", velk_core::signature::svg::render_trace_svg(c)},
                      {"velocity_svg", velk_core::signature::svg::render_velocity_svg(c)}};
}

json::Object rendered(const SignatureLibrary& lib) {
  // Starts as an array so that an empty library gives an empty list; `stored` is then false, and
  // `expired` is still reported beside it.
  json::Object signatures = json::Object::array();
  for (const auto& stored : lib.captures) signatures.push_back(drawn(stored));
  return json::Object{{"expired", lib.expired},
                      {"max", kLibrarySize},
                      {"signatures", std::move(signatures)},
                      {"stored", !lib.captures.empty()}};
}

}  // namespace velk::emargement::signature
