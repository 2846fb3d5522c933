#pragma once
// The user's key in the desktop keyring (Secret Service, through libsecret).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/include/secret_protect.hpp"

namespace velorn::platform {

class KeyringCallStop;

// One item in the default collection, found by its attributes. Holds no state; libsecret keeps the
// connection to the session bus. Every call to the Secret Service is cancelled when it has not
// answered within the limit (an unlock or create prompt nobody answers, a service that hangs): it
// then fails with "keyring_locked", as it does at once after `cancel`.
class KeyringUserKeyStore final : public UserKeyStore {
public:
    explicit KeyringUserKeyStore(std::chrono::milliseconds limit = std::chrono::milliseconds(60'000));

    // Errors: "unavailable" only when there is no Secret Service to ask (no session bus, the service's
    // name neither owned nor startable); "keyring_locked" when the keyring stays locked (an unlock
    // prompt dismissed or not possible); "keyring_refused" for any other failure of a service that is
    // there; "keyring_key_invalid" when the stored item is not a 32-byte key (it is left as it is).
    Result<UserKey> load_or_create() override;
    Result<std::optional<UserKey>> find() override;
    void cancel() override;

private:
    std::chrono::milliseconds m_limit;
    std::shared_ptr<KeyringCallStop> m_stop;  // ends this store's calls on the keyring thread
};

// The code of a keyring failure by its GLib error domain and code (see load_or_create).
Error keyring_error(std::uint32_t domain, int code, std::string detail);

}  // namespace velorn::platform
