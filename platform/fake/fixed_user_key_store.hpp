#pragma once
// A user key held in memory, and secret protection under it, for tests.

#include <mutex>
#include <optional>

#include "platform/include/secret_protect.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"

namespace velorn::platform {

class FixedUserKeyStore final : public UserKeyStore {
public:
    // The same fixed key every time unless another is given.
    FixedUserKeyStore();
    explicit FixedUserKeyStore(UserKey key) : m_key(std::move(key)) {}

    Result<UserKey> load_or_create() override;
    Result<std::optional<UserKey>> find() override;

    // Answers every later call with `error` (none: answer again); code "unavailable" plays a desktop
    // without a keyring.
    void fail_with(std::optional<Error> error);

private:
    std::mutex m_mutex;
    UserKey m_key;                 // under m_mutex
    std::optional<Error> m_error;  // under m_mutex
};

// The real sealing under the fixed key.
class FixedKeySecretProtect final : public SecretProtect {
public:
    FixedKeySecretProtect() : m_sealed(m_keys) {}

    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
        return m_sealed.protect(plain);
    }
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override {
        return m_sealed.unprotect(sealed);
    }
    bool keeps_earlier_keys() override { return m_sealed.keeps_earlier_keys(); }
    Result<std::optional<std::vector<std::uint8_t>>> reseal(std::span<const std::uint8_t> sealed) override {
        return m_sealed.reseal(sealed);
    }
    Result<> retire_earlier_keys() override { return m_sealed.retire_earlier_keys(); }

private:
    FixedUserKeyStore m_keys;
    SealedSecretProtect m_sealed;
};

}  // namespace velorn::platform
