#include "core/src/transfer/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/src/base/random_id.hpp"

namespace velorn::core::transfer {

std::string sha256_hex(std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return to_hex(out);
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new()) {
    if (m_ctx) EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_ctx); }

void Sha256::update(std::string_view data) {
    if (m_ctx) EVP_DigestUpdate(m_ctx, data.data(), data.size());
}

std::string Sha256::hex() {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    if (m_ctx) EVP_DigestFinal_ex(m_ctx, out.data(), &len);
    return to_hex(out);
}

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return to_hex(out);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace velorn::core::transfer
