// The schema of the session key's item in the Secret Service: its name and
// its two attributes, for whatever reads or writes the item itself.
#pragma once

#include <libsecret/secret.h>

namespace velk::desktop {

const SecretSchema* secret_service_schema();

}  // namespace velk::desktop
