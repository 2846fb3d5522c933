#pragma once
// The legacy key store on Linux: the desktop keyring (Secret Service), items found by the attributes
// "service" and "username" in any collection.

#include <memory>

#include "platform/include/legacy_key_store.hpp"

typedef struct _GCancellable GCancellable;

namespace velorn::platform {

class KeyringCallStop;

// libsecret keeps the connection to the session bus; every call runs on the keyring thread. A probe, an
// unlock prompt, a read or a removal that has not answered within a minute is cancelled (a probe then
// fails, an unlock fails, a read or a removal reports the keyring as locked); `cancel` ends a pending
// one at once, and every later one, the same way.
class KeyringLegacyKeyStore final : public LegacyKeyStore {
  public:
    KeyringLegacyKeyStore();

    // Unavailable: no session bus or no Secret Service. Locked: the default collection is locked.
    LegacyProbe probe() override;
    std::variant<bool, std::string> unlock() override;
    LegacyResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view service,
                                                               std::string_view user) override;
    LegacyResult<LegacyDone> remove(std::string_view service, std::string_view user) override;
    void cancel() override;

  private:
    // Cancelled once, by cancel(); shared with a call that may outlive the store on the keyring thread.
    std::shared_ptr<GCancellable> m_cancel;
    std::shared_ptr<KeyringCallStop> m_stop;  // ends this store's calls queued or running on the keyring thread
};

}  // namespace velorn::platform
