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
