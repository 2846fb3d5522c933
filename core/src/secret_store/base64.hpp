#pragma once
// Base64 as the secret formats use it, strict on reading: canonical padding, zero trailing bits, no
// white space or other characters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::secret_store {

enum class B64 {
    Standard,      // "+/" with "=" padding
    UrlNoPadding,  // "-_" without padding
};

std::string b64_encode(std::span<const std::uint8_t> bytes, B64 variant = B64::Standard);
// None for any text that is not the canonical encoding of some bytes in `variant`.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text, B64 variant = B64::Standard);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_utf8(std::string_view s);

inline constexpr char32_t k_not_scalar = 0xFFFFFFFF;
// The scalar value starting at byte `i` of `s` and its length in `len`; `k_not_scalar` with `len` 1
// for a byte that starts no well-formed sequence.
char32_t utf8_scalar_at(std::string_view s, std::size_t i, std::size_t& len);
// Characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `text` without such characters at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velorn::core::secret_store
