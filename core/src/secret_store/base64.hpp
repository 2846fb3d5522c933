#pragma once
// Base64 as the secret formats use it, strict on reading: canonical padding, zero trailing bits, no
// white space or other characters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/secret_store/sodium_buffer.hpp"

namespace velorn::core::secret_store {

enum class B64 {
    Standard,      // "+/" with "=" padding
    UrlNoPadding,  // "-_" without padding
};

// The value of a character of the standard alphabet, or -1.
int b64_value(char c);
std::string b64_encode(std::span<const std::uint8_t> bytes, B64 variant = B64::Standard);
// The standard form (with padding) of bytes that are no secret, such as network answers: table lookups,
// several times faster than the constant-time form above.
std::string b64_encode_public(std::span<const std::uint8_t> bytes);
// None for any text that is not the canonical encoding of some bytes in `variant`.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text, B64 variant = B64::Standard);
// The standard form read as strictly as `b64_decode` does, for bytes that are no secret (device data,
// network bodies): table lookups, many times faster than the constant-time form.
std::optional<std::vector<std::uint8_t>> b64_decode_public(std::string_view text);
// The same into guarded memory, for plaintext.
std::optional<SodiumBuffer> b64_decode_guarded(std::string_view text, B64 variant = B64::Standard);

}  // namespace velorn::core::secret_store
