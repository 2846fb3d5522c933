#include "core/src/link/noise/chachapoly.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

#include "core/src/link/noise/sodium_init.hpp"

namespace velorn::core::link::noise {
namespace {

std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> noise_nonce(std::uint64_t n) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return bytes;
}

}  // namespace

void chachapoly_encrypt(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    ensure_sodium();
    const auto npub = noise_nonce(nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                              ad.data(), ad.size(), nullptr, npub.data(), key.bytes().data());
}

bool chachapoly_decrypt(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    if (ciphertext.size() < k_tag_len) return false;
    ensure_sodium();
    const auto npub = noise_nonce(nonce);
    unsigned long long written = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                             ciphertext.size(), ad.data(), ad.size(),
                                                             npub.data(), key.bytes().data());
    if (rc != 0) {
        sodium_memzero(out.data(), ciphertext.size() - k_tag_len);
        return false;
    }
    return true;
}

}  // namespace velorn::core::link::noise
