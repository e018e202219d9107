// The user's keyring through the Secret Service (libsecret): one item with
// the attributes service = the application identifier and account = the
// given account. A lookup asks the keyring to unlock a locked item (a
// prompt); an item that stays locked is an error of the lookup, never "no
// item", so that no fresh key is stored over it.
#pragma once

#include <memory>
#include <string>

#include "desktop/keychain.hpp"

namespace velk::desktop {

std::unique_ptr<SecretStore> secret_service_store(std::string service, std::string account);

}  // namespace velk::desktop
