// A sealing-key source for tests: a fixed key that can be taken away (a
// keyring that is locked) or changed (another installation's key), and
// other keys the program holds besides it.
#pragma once

#include <atomic>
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
    std::lock_guard guard(lock_);
    return key_;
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
  std::optional<velk::session::local_session::Key> key_;
  std::vector<velk::session::local_session::Key> others_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace velk::fakes
