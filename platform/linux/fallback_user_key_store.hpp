#pragma once
// The user's key from the keyring, or from the key file where no Secret Service is there at all.

#include <filesystem>
#include <mutex>

#include "platform/linux/key_file_user_key_store.hpp"

namespace velorn::platform {

// A key file that already exists wins: it holds the key secrets were sealed under while no keyring
// answered. Otherwise the keyring is asked; only when there is no Secret Service to ask (error code
// "unavailable") is the key file made and used, with one warning logged. A keyring that is there but
// locked or refusing is reported, never replaced: a new key would lock out what its key sealed. The
// other of the two keys, when both exist, is an earlier key that still opens what it sealed.
class FallbackUserKeyStore final : public UserKeyStore {
public:
    // Borrows `keyring` for its lifetime; `key_file` is "<config folder>/user.key".
    FallbackUserKeyStore(UserKeyStore& keyring, std::filesystem::path key_file)
        : m_keyring(keyring), m_file(std::move(key_file)) {}

    // Errors: the key file's errors; the keyring's other errors ("keyring_locked", "keyring_refused",
    // "keyring_key_invalid") are reported, not replaced by the file.
    Result<UserKey> load_or_create() override;
    Result<std::optional<UserKey>> find() override;
    std::vector<UserKey> earlier_keys() override;

private:
    UserKeyStore& m_keyring;
    KeyFileUserKeyStore m_file;
    std::mutex m_mutex;
    bool m_warned = false;  // under m_mutex
};

}  // namespace velorn::platform
