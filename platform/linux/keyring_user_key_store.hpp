#pragma once
// The user's key in the desktop keyring (Secret Service, through libsecret).

#include "platform/include/secret_protect.hpp"

namespace velorn::platform {

// One item in the default collection, found by its attributes. Holds no state; libsecret keeps the
// connection to the session bus.
class KeyringUserKeyStore final : public UserKeyStore {
public:
    // Errors: "unavailable" when no keyring answers (no session bus, no Secret Service, a locked
    // keyring that cannot be opened without a prompt); "keyring_key_invalid" when the stored item is
    // not a 32-byte key (it is left as it is).
    Result<UserKey> load_or_create() override;
};

}  // namespace velorn::platform
