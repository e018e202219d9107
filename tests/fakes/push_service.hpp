// A browser push service on a FakeServer host ("push.test" by default). It
// plays the browser's side too: each device has its own P-256 key pair and
// auth secret, and every message posted to a device is decrypted with them
// and its VAPID token checked, so tests see what the browser would show.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/push.hpp"
#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

// A server key pair for VAPID, both halves URL-safe base64 without padding
// (the private key as its raw 32-byte scalar, the public as the 65-byte point).
struct VapidKeys {
  std::string private_key;
  std::string public_key;
  static VapidKeys make();
};

// What the service made of one posted message.
struct PushDelivery {
  std::string device;
  Recorded request;
  // The VAPID token's signature verified with the key named by "k=".
  bool signature_ok = false;
  std::string vapid_key;  // the "k=" value
  std::string audience;
  std::string subject;
  std::int64_t expires = 0;
  // The payload, when the body decrypted and authenticated.
  std::optional<std::string> payload;
};

class PushService {
 public:
  explicit PushService(FakeServer& server, std::string host = "push.test");
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  // A device at "https://<host>/send/<name>" that answers `script`; its
  // subscription as the browser would hand it over.
  velk_core::push::PushSubscription add_device(const std::string& name, Script script = Script{201, {}, ""});

  std::vector<PushDelivery> deliveries() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velk::fakes
