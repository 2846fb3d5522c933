#pragma once
// The user's key from the keyring, or from the key file where no Secret Service is there at all.

#include <filesystem>
#include <mutex>

#include "platform/linux/keys/key_file_user_key_store.hpp"

namespace velorn::platform {

// The keyring's key is used whenever the keyring answers. Where it does not, a key file that already
// exists stands in (it holds the key secrets were sealed under while no keyring answered); only when
// there is no Secret Service to ask at all (error code "unavailable") is the key file made, with one
// warning logged. A keyring that is there but locked or refusing is reported, never replaced by a new
// key file: a new key would lock out what the keyring's key sealed. The other of the two keys, when
// both exist, is an earlier key that still opens what it sealed; once everything it sealed was sealed
// again under the keyring's key, the key file is removed.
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
    // While the key file is in use: the keyring may answer later.
    bool stands_in() override;
    // Removes the key file while the keyring's key is in use and the file still holds a key of `expected`.
    // Errors: "key_file_changed" (the file holds another key), the key file's errors.
    Result<> retire_earlier_keys(const std::vector<UserKey>& expected) override;
    // Cancels the keyring's waits (the key file never waits on a prompt).
    void cancel() override { m_keyring.cancel(); }

private:
    enum class Source { Unknown, Keyring, File };

    UserKeyStore& m_keyring;
    KeyFileUserKeyStore m_file;
    std::mutex m_mutex;
    Source m_in_use = Source::Unknown;  // under m_mutex: where load_or_create last found the key
    bool m_warned = false;              // under m_mutex
};

}  // namespace velorn::platform
