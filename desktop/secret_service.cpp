#include "desktop/secret_service.hpp"

#include <libsecret/secret.h>

#include <cstring>

#include "src/support/secret.hpp"

namespace velk::desktop {

namespace {

const SecretSchema* schema() {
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

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Lookup lookup() override {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                               account_.c_str(), nullptr);
    if (error) {
      // No session bus, no keyring daemon, a locked collection: the
      // service cannot be used now, which is not the same as no item.
      g_error_free(error);
      if (found) secret_password_free(found);
      return {Lookup::Kind::Error, {}};
    }
    if (!found) return {Lookup::Kind::Absent, {}};
    Lookup out{Lookup::Kind::Found, std::string(found)};
    secret_password_free(found);  // wipes the library's copy
    return out;
  }

  bool store(std::string_view secret) override {
    std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "VELK session key",
                                                   text.c_str(), nullptr, &error, "service", service_.c_str(),
                                                   "account", account_.c_str(), nullptr);
    secret::wipe(text);
    if (error) g_error_free(error);
    return ok && !error;
  }

 private:
  std::string service_;
  std::string account_;
};

}  // namespace

std::unique_ptr<SecretStore> secret_service_store(std::string service, std::string account) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace velk::desktop
