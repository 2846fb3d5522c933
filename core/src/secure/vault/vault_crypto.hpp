#pragma once
// A vault's sealed values: standard base64 of nonce (12) ‖ AES-256-GCM ciphertext ‖ tag (16), bound to
// "velorn-vault:v1:{name}:{purpose}" as associated data.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secure::vault {

inline constexpr std::string_view k_err_seal_failed = "şifreleme başarısız";
inline constexpr std::string_view k_err_bad_data = "bozuk veri";
inline constexpr std::string_view k_err_open_failed = "çözülemedi";

enum class VaultPurpose { Wrap, Recovery, Data };

std::string vault_aad(std::string_view name, VaultPurpose purpose);

// Fresh random nonce for every seal.
Result<std::string> vault_aead_seal(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> plain, std::string_view aad);
// "bozuk veri" for text that is not canonical base64 or is under 28 bytes; "çözülemedi" when the tag
// does not verify.
Result<secret_store::SecretBytes> vault_aead_open(std::span<const std::uint8_t, 32> key,
                                                  std::string_view sealed, std::string_view aad);

}  // namespace velorn::core::secure::vault
