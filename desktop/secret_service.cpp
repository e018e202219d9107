#include "desktop/secret_service.hpp"

#include <libsecret/secret.h>

#include <gio/gio.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/parts.hpp"
#include "desktop/secret_schema.hpp"
#include "src/support/secret.hpp"

namespace velk::desktop {

const SecretSchema* secret_service_schema() {
  static const SecretSchema kSchema = {
      "fr.velk.SessionSealKey",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

namespace {

const SecretSchema* schema() { return secret_service_schema(); }

// A keyring that is being started (its name not owned yet, or the bus still
// activating it) is waited for this long at most, so that a start during
// the desktop's own start does not take the key file for the keyring.
constexpr auto kStartingWait = std::chrono::milliseconds(1500);
constexpr auto kStartingPoll = std::chrono::milliseconds(100);

// The bus answered, but nobody owns the keyring's name yet, or the call
// timed out while the bus activated it.
bool keyring_may_be_starting(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_TIMED_OUT;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT: return true;
    default: return false;
  }
}

bool reaches_no_keyring(const GError* error) {
  // The bus itself cannot be reached (no address, no daemon to start).
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_FILE_NOT_FOUND: return true;
    default: return false;
  }
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Lookup lookup() override {
    const auto until = std::chrono::steady_clock::now() + kStartingWait;
    for (;;) {
      Lookup once = lookup_once();
      if (once.kind != Lookup::Kind::Unavailable || !starting_ || std::chrono::steady_clock::now() >= until)
        return once;
      std::this_thread::sleep_for(kStartingPoll);
    }
  }

  // libsecret's simple lookup answers "no value" for an item it cannot
  // read because its keyring is locked, as for no item at all: the search
  // tells them apart. It asks the keyring to unlock what it finds locked (a
  // prompt for the user); an item still locked after that (the prompt
  // cancelled or refused) is there, and only unreadable now.
  Lookup lookup_once() {
    starting_ = false;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    GList* items = nullptr;
    if (service != nullptr) {
      GHashTable* attributes =
          secret_attributes_build(schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
      const auto flags =
          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
      items = secret_service_search_sync(service, schema(), attributes, flags, nullptr, &error);
      g_hash_table_unref(attributes);
      g_object_unref(service);
    }
    if (error) {
      starting_ = keyring_may_be_starting(error);
      // No session bus or no keyring service: there is no keyring to ask.
      // Any other answer of a keyring: it cannot be used now, which is not
      // the same as no item.
      const Lookup::Kind kind = reaches_no_keyring(error) ? Lookup::Kind::Unavailable : Lookup::Kind::Error;
      g_error_free(error);
      g_list_free_full(items, g_object_unref);
      return {kind, {}};
    }
    if (items == nullptr) return {Lookup::Kind::Absent, {}};
    Lookup out{Lookup::Kind::Error, {}};  // every item locked
    for (GList* at = items; at != nullptr && out.kind != Lookup::Kind::Found; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;  // unlocked, yet its secret was not given
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out = {Lookup::Kind::Found, std::string(bytes, length)};
      secret_value_unref(value);  // the library wipes its copy
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  bool store(std::string_view secret) override {
    std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "VELK session key",
                                                   text.c_str(), nullptr, &error, "service", service_.c_str(),
                                                   "account", account_.c_str(), nullptr);
    support::secret::wipe(text);
    if (error) g_error_free(error);
    return ok && !error;
  }

 private:
  std::string service_;
  std::string account_;
  bool starting_ = false;  // the last lookup's error may pass once the keyring is up
};

}  // namespace

std::unique_ptr<SecretStore> secret_service_store(std::string service, std::string account) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace velk::desktop

namespace {

constexpr velk::desktop::parts::KeyringPart kKeyringPart{&velk::desktop::secret_service_store};

}  // namespace

// The part's one exported symbol; everything else in it stays hidden.
extern "C" __attribute__((visibility("default"))) const velk::desktop::parts::KeyringPart* velk_keyring_part() {
  return &kKeyringPart;
}
