#pragma once
// The recovery key's text: 32 bytes in Crockford base32, 13 groups of four symbols joined by "-".

#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secure::vault {

inline constexpr std::string_view k_err_recovery_bad_char = "kurtarma anahtarında geçersiz karakter";
inline constexpr std::string_view k_err_recovery_short = "kurtarma anahtarı eksik";

// 64 characters; the caller wipes the text.
std::string recovery_key_encode(std::span<const std::uint8_t, 32> key);

// As typed: dashes and white space skipped, a-z folded, I and L read as 1, O as 0. Errors carry the two
// texts above as their user text.
Result<secret_store::SecretBytes> recovery_key_decode(std::string_view text);

}  // namespace velorn::core::secure::vault
