#pragma once
// UTF-8 checks and the Unicode white space the readers of names and texts trim.

#include <cstddef>
#include <string>
#include <string_view>

namespace velorn {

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

// Appends the UTF-8 bytes of the scalar value `c` (at most U+10FFFF, no surrogate) to `out`.
void append_utf8(std::string& out, char32_t c);

// Unicode lower-casing of UTF-8 text, appended to `out`: ASCII letters folded directly, other letters
// by their lower-case mapping (U+0130 to "i" and U+0307, as the full mapping has it); every ill-formed
// sequence becomes U+FFFD.
void append_utf8_lower(std::string& out, std::string_view text);
std::string utf8_lower(std::string_view text);

// Zero-width, bidirectional and other format characters that hide what a text says.
bool is_invisible_char(char32_t c);

// The number of characters (not bytes) of a UTF-8 text; each byte of an ill-formed sequence counts one.
std::size_t char_count(std::string_view text);
// The first `max_chars` characters (not bytes) of a UTF-8 text.
std::string cut_chars(const std::string& text, std::size_t max_chars);
// The longest start of `text` of at most `max_bytes` bytes that cuts no character.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace velorn
