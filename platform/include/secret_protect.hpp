#pragma once
// Small secrets sealed for the current user, and the user's key they are sealed under.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

// The user's 32-byte key. Wiped when destroyed, overwritten or moved from.
class UserKey {
public:
    static constexpr std::size_t k_size = 32;

    UserKey();  // all zero
    explicit UserKey(std::span<const std::uint8_t, k_size> bytes);
    UserKey(const UserKey& other);
    UserKey(UserKey&& other) noexcept;
    UserKey& operator=(const UserKey& other);
    UserKey& operator=(UserKey&& other) noexcept;
    ~UserKey();

    // A fresh key from the system's random source; fails only when that source does.
    static Result<UserKey> generate();

    std::span<const std::uint8_t, k_size> bytes() const { return m_bytes; }
    std::span<std::uint8_t, k_size> bytes() { return m_bytes; }

    bool operator==(const UserKey& other) const;

private:
    void wipe() noexcept;
    std::array<std::uint8_t, k_size> m_bytes{};
};

// Where the user's key is kept.
class UserKeyStore {
public:
    virtual ~UserKeyStore() = default;

    // The user's key, made and stored on first use. Blocks on the disk or the session bus: call it from
    // a blocking-pool thread. Fails when no key can be read or kept, with code "unavailable" when the
    // store does not answer at all (so another may stand in); never hands out a key it did not store.
    virtual Result<UserKey> load_or_create() = 0;

    // The stored key, none when none is stored; never makes one. Blocks like load_or_create.
    virtual Result<std::optional<UserKey>> find() = 0;

    // Keys that sealed secrets before the one load_or_create gives and may still open some (a keyring's
    // key while a key file stands in for it). Blocks like load_or_create; errors count as none.
    virtual std::vector<UserKey> earlier_keys() { return {}; }

    // True while the key load_or_create last gave stands in for a store that did not answer (a key
    // file in place of the keyring): neither it nor the earlier keys are final, and callers ask again.
    virtual bool stands_in() { return false; }

    // Removes the earlier keys for good, only while the key in use is another one and the earlier key is
    // still `expected` (never a key made since). Call only once nothing sealed under it is left.
    virtual Result<> retire_earlier_keys(const std::vector<UserKey>& expected) {
        (void)expected;
        return {};
    }

    // Ends a call waiting on the store (an unlock prompt nobody answers), and every later one, as
    // locked: for the store's owner at exit, from any thread.
    virtual void cancel() {}
};

class SecretProtect {
public:
    virtual ~SecretProtect() = default;

    // Seals `plain` under the user's key. Any thread, but the first call of either method may block
    // loading the key (keep it off the GTK thread and async workers). Fails when the key cannot be had
    // or the secret is over 2 GiB.
    virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) = 0;

    // Opens what protect() sealed. Fails on a wrong key, altered or truncated data, an unknown format
    // version, or when the key cannot be had; never returns bytes it could not authenticate. The
    // caller wipes the plain bytes after use.
    virtual Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) = 0;

    // Whether an earlier key is kept beside the one in use only to open what it sealed (a key file
    // beside the keyring). Blocks like the first protect().
    virtual bool keeps_earlier_keys() { return false; }

    // `sealed` sealed again under the key in use when only an earlier key opens it; none when the key
    // in use opens it already. Errors as unprotect ("sealed_rejected": no key opens it) and protect.
    virtual Result<std::optional<std::vector<std::uint8_t>>> reseal(std::span<const std::uint8_t> sealed) {
        (void)sealed;
        return std::optional<std::vector<std::uint8_t>>();
    }

    // Drops the earlier keys for good (the key file is removed). Call only once every value sealed under
    // them was sealed again and written to disk; fails, keeping them, when that cannot be done.
    virtual Result<> retire_earlier_keys() { return {}; }

    // Ends a wait for the user's key, and every later one, as the key store's cancel does: at exit.
    virtual void cancel() {}
};

}  // namespace velorn::platform
