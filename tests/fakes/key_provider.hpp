// A sealing-key source for tests: a fixed key that can be taken away (a
// keyring that is locked) or changed (another installation's key).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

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

  void set_fill(unsigned char fill) {
    velk::session::local_session::Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(fill + i);
    std::lock_guard guard(lock_);
    key_ = k;
  }
  void remove() {
    std::lock_guard guard(lock_);
    key_.reset();
  }
  int calls() const { return calls_; }

 private:
  mutable std::mutex lock_;
  std::optional<velk::session::local_session::Key> key_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace velk::fakes
