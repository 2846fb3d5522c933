#include "core/src/secret_store/base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

namespace velorn::core::secret_store {
namespace {

int sodium_variant(B64 v) {
    return v == B64::Standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string b64_encode(std::span<const std::uint8_t> bytes, B64 variant) {
    const int v = sodium_variant(variant);
    std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string b64_encode_public(std::span<const std::uint8_t> bytes) {
    // Whole groups of three bytes per call, so the pieces join without padding between them.
    constexpr std::size_t k_piece = 3 * 64 * 1024;
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t at = 0; at < bytes.size(); at += k_piece) {
        const std::size_t n = std::min(k_piece, bytes.size() - at);
        to += EVP_EncodeBlock(to, bytes.data() + at, static_cast<int>(n));
    }
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text, B64 variant) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // No end pointer: the whole text must be consumed; libsodium also refuses non-zero trailing bits.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_variant(variant)) != 0) {
        sodium_memzero(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::optional<std::vector<std::uint8_t>> b64_decode_public(std::string_view text) {
    // OpenSSL's block decoder reads "=" as a zero digit anywhere, skips white space at either end of
    // what it is given and keeps spare bits: the canonical form is checked here, the characters inside
    // each block there.
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::vector<std::uint8_t>();
    const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const std::string_view body = text.substr(0, text.size() - pad);
    if (body.empty() || body.find('=') != std::string_view::npos) return std::nullopt;
    const int last = b64_value(body.back());
    if (last < 0 || (pad == 2 && (last & 0xf) != 0) || (pad == 1 && (last & 0x3) != 0)) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    // Whole groups of four characters per call, each block starting and ending on a digit or the
    // padding, so the decoder has nothing to skip.
    constexpr std::size_t k_piece = 4 * 64 * 1024;
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); at += k_piece) {
        const std::string_view block = text.substr(at, k_piece);
        if (b64_value(block.front()) < 0 || (b64_value(block.back()) < 0 && block.back() != '=')) return std::nullopt;
        const int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(block.data()),
                                        static_cast<int>(block.size()));
        if (got < 0) return std::nullopt;
        written += static_cast<std::size_t>(got);
    }
    out.resize(written - pad);
    return out;
}

std::optional<SodiumBuffer> b64_decode_guarded(std::string_view text, B64 variant) {
    auto out = SodiumBuffer::make(text.size() / 4 * 3 + 3);
    if (!out) return std::nullopt;
    std::size_t len = 0;
    if (sodium_base642bin(out->data(), out->capacity(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_variant(variant)) != 0)
        return std::nullopt;
    out->set_size(len);
    return out;
}

}  // namespace velorn::core::secret_store
