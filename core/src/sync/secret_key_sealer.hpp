#pragma once
// The device key of config.json sealed with the platform's secret protection (the user's key,
// AES-256-GCM): what the application gives the sync state.

#include <memory>

#include "core/src/sync/config.hpp"
#include "platform/include/secret_protect.hpp"

namespace velorn::core::sync {

class SecretKeySealer final : public KeySealer {
public:
    // Shares `protect` with the other features that seal their secrets under the user's key.
    explicit SecretKeySealer(std::shared_ptr<platform::SecretProtect> protect) : m_protect(std::move(protect)) {}

    Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plain) override {
        return m_protect->protect(plain);
    }
    Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> sealed) override {
        return m_protect->unprotect(sealed);
    }

private:
    std::shared_ptr<platform::SecretProtect> m_protect;
};

}  // namespace velorn::core::sync
