#include "desktop/parts.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop/keychain.hpp"
#include "src/support/modules.hpp"
#include "desktop/secret_service.hpp"
#include "desktop/window.hpp"

namespace velk::desktop {

namespace {

// A part's table, from the file of that name next to the executable; null
// (and a line on standard error) when it cannot be loaded.
template <class Part, class Entry>
const Part* load(const char* file, const char* entry) {
  auto get = reinterpret_cast<Entry>(support::modules::load_entry(file, entry));
  return get != nullptr ? get() : nullptr;
}

const parts::WindowPart* window_part() {
  static const parts::WindowPart* part = load<parts::WindowPart, VelkWindowEntry>(VELK_WINDOW_PART, parts::kWindowEntry);
  return part;
}

const parts::KeyringPart* keyring_part() {
  static const parts::KeyringPart* part =
      load<parts::KeyringPart, VelkKeyringEntry>(VELK_KEYRING_PART, parts::kKeyringEntry);
  return part;
}

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// The Secret Service, its part loaded at the first lookup or store; a part
// that cannot be loaded counts as a machine without a keyring.
class KeyringOnDemand final : public SecretStore {
 public:
  KeyringOnDemand(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Lookup lookup() override {
    SecretStore* inner = open();
    if (inner == nullptr) return Lookup{Lookup::Kind::Unavailable, {}};
    return inner->lookup();
  }
  bool store(std::string_view secret) override {
    SecretStore* inner = open();
    return inner != nullptr && inner->store(secret);
  }

 private:
  SecretStore* open() {
    if (!inner_ && !tried_) {
      tried_ = true;
      if (const auto* part = keyring_part()) inner_ = part->secret_service_store(service_, account_);
    }
    return inner_.get();
  }

  std::string service_;
  std::string account_;
  bool tried_ = false;
  std::unique_ptr<SecretStore> inner_;
};

}  // namespace

bool parts::display_named() { return named("DISPLAY") || named("WAYLAND_DISPLAY"); }

bool open_display(int* argc, char*** argv) {
  if (!parts::display_named()) return false;
  const parts::WindowPart* part = window_part();
  return part != nullptr && part->open_display(argc, argv);
}

int run_main_window(const MainWindow& window) {
  const parts::WindowPart* part = window_part();
  return part != nullptr ? part->run_main_window(window) : 1;
}

std::unique_ptr<SecretStore> secret_service_store(std::string service, std::string account) {
  return std::make_unique<KeyringOnDemand>(std::move(service), std::move(account));
}

}  // namespace velk::desktop
