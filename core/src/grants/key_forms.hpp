#pragma once
// The forms of a device public key the grants use: the raw 32 bytes, the Base64 text (44 characters)
// and the short fingerprint fp16 (the first 8 bytes of its SHA-256 as 16 lower-case hex digits).

#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"

namespace velorn::core::grants {

using Key32 = ctx::Key32;

// Trims white space, then strict standard Base64 with padding, exactly 32 bytes; else "bad_key".
Result<Key32> parse_peer_pubkey(std::string_view text);
std::string key_text(const Key32& key);
std::string key_fp16(const Key32& key);

// The 14-byte label hashed in front of a key for its verification code; the same on every device.
inline constexpr std::string_view k_key_code_label = "velorn-kvm-key";
static_assert(k_key_code_label.size() == 14);

// A digest's first 8 bytes big-endian modulo 10^12, as "dddd dddd dddd".
std::string key_verify_code(std::span<const std::uint8_t> digest);
// The verification code shown to the user for a key: key_verify_code of SHA-256(label || key).
std::string kvm_key_fingerprint(const Key32& key);

// Equal after trimming white space from both, ignoring ASCII case.
bool fp16_equal(std::string_view a, std::string_view b);

}  // namespace velorn::core::grants
