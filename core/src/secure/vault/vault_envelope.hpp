#pragma once
// The envelope that protects a vault key: {v, alg, salt, m, t, p, wrapped, recoveryWrapped}.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::core::secure::vault {

struct VaultEnvelope {
    std::uint32_t v = 1;
    std::string alg = "argon2id";
    std::string salt;  // standard base64 of 16 bytes
    std::uint32_t m = 65536;
    std::uint32_t t = 3;
    std::uint32_t p = 1;
    std::string wrapped;           // the vault key under the passphrase key
    std::string recovery_wrapped;  // the vault key under the recovery key
};

// From an object with all eight keys (others ignored) or an array of the eight values in order. Errors
// have code "invalid_envelope" with what is wrong.
Result<VaultEnvelope> read_vault_envelope(const nlohmann::json& value);
// The object with its keys in order.
nlohmann::ordered_json vault_envelope_to_json(const VaultEnvelope& e);

}  // namespace velorn::core::secure::vault
