#pragma once
// Passphrase key derivation: Argon2id, version 0x13, 32 bytes, no secret and no associated data.
// Slow by design (up to 1 GiB): never call on the GTK thread or an async worker.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secure::vault {

inline constexpr std::string_view k_err_bad_kdf_params = "geçersiz kdf parametreleri";

struct Argon2Params {
    std::uint32_t m_kib = 65536;
    std::uint32_t t = 3;
    std::uint32_t p = 1;
};

// Refuses p outside 1..4, m outside 8,192..1,048,576 KiB, t outside 1..10 and salts under 16 bytes
// with "geçersiz kdf parametreleri".
Result<secret_store::SecretBytes> argon2id_derive(std::string_view passphrase,
                                                  std::span<const std::uint8_t> salt, Argon2Params params);

}  // namespace velorn::core::secure::vault
