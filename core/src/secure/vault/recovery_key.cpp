#include "core/src/secure/vault/recovery_key.hpp"

#include <cstdint>

#include "core/src/base/utf8.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::core::secure::vault {
namespace {

constexpr std::string_view k_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool is_separator(char32_t c) { return c == U'-' || is_unicode_space(c); }

int symbol_value(char32_t c) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c == U'I' || c == U'L') return 1;
    if (c == U'O') return 0;
    if (c > 0x7F) return -1;
    auto pos = k_alphabet.find(static_cast<char>(c));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string recovery_key_encode(std::span<const std::uint8_t, 32> key) {
    std::string symbols;
    symbols.reserve(52);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : key) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits > 4) {
            symbols.push_back(k_alphabet[(acc >> (bits - 5)) & 0x1F]);
            bits -= 5;
        }
    }
    symbols.push_back(k_alphabet[(acc << (5 - bits)) & 0x1F]);
    acc = 0;
    std::string out;
    out.reserve(64);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back('-');
        out.push_back(symbols[i]);
    }
    secret_store::wipe_memory(symbols.data(), symbols.size());
    return out;
}

Result<secret_store::SecretBytes> recovery_key_decode(std::string_view text) {
    secret_store::SecretBytes out(32);
    std::size_t produced = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        const char32_t c = utf8_scalar_at(text, i, len);
        i += len;
        if (is_separator(c)) continue;
        const int v = symbol_value(c);
        if (v < 0) return fail(Error::message(std::string(k_err_recovery_bad_char)));
        acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0x1FFF;
        bits += 5;
        if (bits >= 8) {
            if (produced < 32) out.data()[produced] = static_cast<std::uint8_t>(acc >> (bits - 8));
            ++produced;
            bits -= 8;
        }
    }
    acc = 0;
    if (produced < 32) return fail(Error::message(std::string(k_err_recovery_short)));
    return out;
}

}  // namespace velorn::core::secure::vault
