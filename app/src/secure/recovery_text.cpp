#include "app/src/secure/recovery_text.hpp"

#include "core/src/secure/texts.hpp"

namespace velorn::app::secure {

namespace {

constexpr std::string_view k_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool is_separator(char32_t c) {
    return c == '-' || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int symbol_value(char32_t c) {
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 'I' || c == 'L') return 1;
    if (c == 'O') return 0;
    if (c > 0x7F) return -1;
    const auto pos = k_alphabet.find(static_cast<char>(c));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string recovery_key_text(const core::secure::Key32& key) {
    std::string symbols;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        acc = (acc << 8) | key.data()[i];
        bits += 8;
        while (bits > 4) {
            symbols.push_back(k_alphabet[(acc >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    symbols.push_back(k_alphabet[(acc << (5 - bits)) & 31]);
    std::string out;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back('-');
        out.push_back(symbols[i]);
    }
    core::secure::wipe_string(symbols);
    acc = 0;
    return out;
}

Result<core::secure::Key32> recovery_key_from_text(std::string_view text) {
    core::secure::SecretBytes bytes;
    bytes.vec().reserve(text.size());
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size();) {
        // One UTF-8 scalar at a time.
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        if (is_separator(c)) continue;
        const int v = symbol_value(c);
        if (v < 0) return core::secure::refuse("kurtarma anahtarında geçersiz karakter");
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bytes.vec().push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
    }
    acc = 0;
    if (bytes.size() < 32) return core::secure::refuse("kurtarma anahtarı eksik");
    return core::secure::Key32(core::secure::ByteView(bytes.data(), 32));
}

}  // namespace velorn::app::secure
