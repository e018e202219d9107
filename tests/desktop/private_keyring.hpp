// A real Secret Service for the keyring tests: gnome-keyring on a private
// D-Bus session bus, with a login keyring of its own, and the keyring's
// unlock prompts answered by libgcr's mock prompter as the test says (the
// password typed, or the prompt cancelled). One per test program, started
// at its first use: libsecret keeps its connection to the bus for the
// process. Tests keep apart by the service name of their items.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "desktop/keychain.hpp"

namespace velk::testing {

class PrivateKeyring {
 public:
  static PrivateKeyring& shared();

  // The program's own adapter, for the item (service, "session-seal-key").
  std::unique_ptr<desktop::SecretStore> store(const std::string& service) const;

  void lock() const;
  bool locked() const;
  // As the user would from another program: through an unlock prompt,
  // answered with the password.
  void unlock() const;

  // The next unlock prompts, in order: each answered with the password
  // (true) or cancelled (false). A prompt nobody expects is a failure.
  void expect_prompts(std::initializer_list<bool> answers) const;
  // Whether some expected prompt has not been shown.
  bool prompts_pending() const;

  struct Item {
    std::string secret;
    std::uint64_t created = 0, modified = 0;
  };
  // The item of `service`, read with the keyring unlocked; none when there
  // is none. Fails the test when there are several.
  std::optional<Item> item(const std::string& service) const;
  void put(const std::string& service, const std::string& secret) const;

  struct Impl;
  ~PrivateKeyring();

 private:
  PrivateKeyring();
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
