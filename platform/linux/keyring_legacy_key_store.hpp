#pragma once
// The legacy key store on Linux: the desktop keyring (Secret Service), items found by the attributes
// "service" and "username" in any collection.

#include "platform/include/legacy_key_store.hpp"

namespace velorn::platform {

// Holds no state; libsecret keeps the connection to the session bus. An unlock prompt, a read or a
// removal that has not answered within a minute is cancelled (an unlock then fails, a read or a
// removal reports the keyring as locked).
class KeyringLegacyKeyStore final : public LegacyKeyStore {
  public:
    // Unavailable: no session bus or no Secret Service. Locked: the default collection is locked.
    LegacyProbe probe() override;
    std::variant<bool, std::string> unlock() override;
    LegacyResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view service,
                                                               std::string_view user) override;
    LegacyResult<LegacyDone> remove(std::string_view service, std::string_view user) override;
};

}  // namespace velorn::platform
