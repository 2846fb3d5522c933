#pragma once
// The user's key from the keyring, or from the key file when no keyring answers.

#include <filesystem>
#include <mutex>

#include "platform/linux/key_file_user_key_store.hpp"

namespace velorn::platform {

// A key file that already exists wins: it holds the key secrets were sealed under while no keyring
// answered, and a new key in the keyring would lock them out. Otherwise the keyring is asked; when it
// does not answer (error code "unavailable"), the key file is made and used, with one warning logged.
class FallbackUserKeyStore final : public UserKeyStore {
public:
    // Borrows `keyring` for its lifetime; `key_file` is "<config folder>/user.key".
    FallbackUserKeyStore(UserKeyStore& keyring, std::filesystem::path key_file)
        : m_keyring(keyring), m_file(std::move(key_file)) {}

    // Errors: the key file's errors; a keyring that answers with a broken item ("keyring_key_invalid")
    // is reported, not replaced by the file.
    Result<UserKey> load_or_create() override;

private:
    UserKeyStore& m_keyring;
    KeyFileUserKeyStore m_file;
    std::mutex m_mutex;
    bool m_warned = false;  // under m_mutex
};

}  // namespace velorn::platform
