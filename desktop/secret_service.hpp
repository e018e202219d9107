// The user's keyring through the Secret Service (libsecret): one item with
// the attributes service = the application identifier and account = the
// given account.
#pragma once

#include <memory>
#include <string>

#include "desktop/keychain.hpp"

namespace velk::desktop {

std::unique_ptr<SecretStore> secret_service_store(std::string service, std::string account);

}  // namespace velk::desktop
