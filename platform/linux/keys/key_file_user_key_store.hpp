#pragma once
// The user's key in a private file: the fallback where no keyring answers.

#include <filesystem>

#include "platform/include/secret_protect.hpp"

namespace velorn::platform {

// The key file's name in the application's configuration folder.
inline constexpr const char* k_user_key_file_name = "user.key";

// A file of exactly 32 bytes, owned by this user and readable by nobody else (0600). A file that is
// not so is refused with a clear error, never replaced: it may hold the key earlier secrets were
// sealed under.
class KeyFileUserKeyStore final : public UserKeyStore {
public:
    explicit KeyFileUserKeyStore(std::filesystem::path file) : m_file(std::move(file)) {}

    // Errors: "key_file_unsafe" (not a regular file of this user, or readable or writable by others),
    // "key_file_invalid" (wrong size), "io" for the system's failures.
    Result<UserKey> load_or_create() override;
    Result<std::optional<UserKey>> find() override;

    // Removes the file and makes the removal durable; succeeds when there is none.
    Result<> remove();

    // True when the file exists (whatever its state); false also when that cannot be told.
    bool exists() const;
    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
};

}  // namespace velorn::platform
