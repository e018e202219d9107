// A sealing-key source for tests: a fixed key that can be taken away (a
// keyring that is locked) or changed (another installation's key), other
// keys the program holds besides it, and a lookup that can be held up (a
// keyring slow to load or to answer) until it is let go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "src/session/local_session.hpp"

namespace velk::fakes {

class FakeKeyProvider final : public velk::session::local_session::KeyProvider {
 public:
  explicit FakeKeyProvider(unsigned char fill = 7) { set_fill(fill); }

  std::optional<velk::session::local_session::Key> key() const override {
    calls_++;
    std::unique_lock guard(lock_);
    waiting_ = true;
    let_go_.notify_all();
    let_go_.wait(guard, [this] { return !held_; });
    waiting_ = false;
    return key_;
  }

  // Lookups wait from now until `let_go`.
  void hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void let_go() {
    std::lock_guard guard(lock_);
    held_ = false;
    let_go_.notify_all();
  }
  // While held: waits until a lookup is under way, held up.
  void wait_for_lookup() const {
    std::unique_lock guard(lock_);
    let_go_.wait(guard, [this] { return waiting_; });
  }

  static velk::session::local_session::Key key_of(unsigned char fill) {
    velk::session::local_session::Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(fill + i);
    return k;
  }
  void set_fill(unsigned char fill) {
    auto k = key_of(fill);
    std::lock_guard guard(lock_);
    key_ = k;
  }
  std::vector<velk::session::local_session::Key> other_keys() const override {
    std::lock_guard guard(lock_);
    return others_;
  }
  void add_other(unsigned char fill) {
    auto other = key_of(fill);
    std::lock_guard guard(lock_);
    others_.push_back(other);
  }

  void remove() {
    std::lock_guard guard(lock_);
    key_.reset();
  }
  int calls() const { return calls_; }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable let_go_;
  bool held_ = false;
  mutable bool waiting_ = false;
  std::optional<velk::session::local_session::Key> key_;
  std::vector<velk::session::local_session::Key> others_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace velk::fakes
