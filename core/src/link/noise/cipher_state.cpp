#include "core/src/link/noise/cipher_state.hpp"

#include <algorithm>
#include <utility>

namespace velorn::core::link::noise {

CipherState::CipherState(CipherState&& other) noexcept
    : m_key(std::exchange(other.m_key, std::nullopt)), m_nonce(std::exchange(other.m_nonce, 0)) {}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    if (this != &other) {
        m_key = std::exchange(other.m_key, std::nullopt);
        m_nonce = std::exchange(other.m_nonce, 0);
    }
    return *this;
}

void CipherState::initialize_key(SecretKey key) {
    m_key = std::move(key);
    m_nonce = 0;
}

Result<std::size_t> CipherState::encrypt_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<std::uint8_t> out) const {
    if (!m_key) {
        if (out.size() < plaintext.size()) return fail("noise", "output buffer too small");
        std::copy(plaintext.begin(), plaintext.end(), out.begin());
        return plaintext.size();
    }
    if (plaintext.size() > k_max_plaintext_len) return fail("too_large");
    if (nonce == k_reserved_nonce) return fail("noise", "nonce exhausted");
    if (out.size() < plaintext.size() + k_tag_len) return fail("noise", "output buffer too small");
    if (!chachapoly_encrypt(*m_key, nonce, ad, plaintext, out)) return fail("noise", "sealing failed");
    return plaintext.size() + k_tag_len;
}

Result<std::size_t> CipherState::encrypt_parts_at(std::uint64_t nonce, std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> body,
                                                  std::span<std::uint8_t> out) const {
    const std::size_t size = head.size() + body.size();
    if (!m_key) {
        if (out.size() < size) return fail("noise", "output buffer too small");
        std::copy(body.begin(), body.end(), std::copy(head.begin(), head.end(), out.begin()));
        return size;
    }
    if (size > k_max_plaintext_len) return fail("too_large");
    if (nonce == k_reserved_nonce) return fail("noise", "nonce exhausted");
    if (out.size() < size + k_tag_len) return fail("noise", "output buffer too small");
    if (!chachapoly_encrypt_parts(*m_key, nonce, head, body, out)) return fail("noise", "sealing failed");
    return size + k_tag_len;
}

Result<std::size_t> CipherState::decrypt_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> ciphertext,
                                            std::span<std::uint8_t> out) const {
    return decrypt_parts_at(nonce, ad, ciphertext, {}, out);
}

Result<std::size_t> CipherState::decrypt_parts_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                                  std::span<const std::uint8_t> ciphertext,
                                                  std::span<std::uint8_t> head, std::span<std::uint8_t> body) const {
    if (!m_key) {
        const std::size_t first = std::min(head.size(), ciphertext.size());
        if (body.size() < ciphertext.size() - first) return fail("noise", "output buffer too small");
        std::copy(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(first), head.begin());
        std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(first), ciphertext.end(), body.begin());
        return ciphertext.size();
    }
    if (ciphertext.size() < k_tag_len || ciphertext.size() > k_max_message_len) return fail("bad_frame");
    if (nonce == k_reserved_nonce) return fail("decrypt_failed");
    const std::size_t len = ciphertext.size() - k_tag_len;
    const std::size_t first = std::min(head.size(), len);
    if (body.size() < len - first) return fail("noise", "output buffer too small");
    if (!chachapoly_decrypt_parts(*m_key, nonce, ad, ciphertext, head.first(first), body.first(len - first)))
        return fail("decrypt_failed");
    return len;
}

Result<std::size_t> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<std::uint8_t> out) {
    const std::size_t len = VL_TRY(encrypt_at(m_nonce, ad, plaintext, out));
    if (m_key) ++m_nonce;
    return len;
}

Result<std::size_t> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<std::uint8_t> out) {
    const std::size_t len = VL_TRY(decrypt_at(m_nonce, ad, ciphertext, out));
    if (m_key) ++m_nonce;
    return len;
}

Result<std::vector<std::uint8_t>> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                               std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> out(plaintext.size() + (m_key ? k_tag_len : 0));
    out.resize(VL_TRY(encrypt_with_ad(ad, plaintext, std::span<std::uint8_t>(out))));
    return out;
}

Result<std::vector<std::uint8_t>> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                               std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> out(ciphertext.size());
    out.resize(VL_TRY(decrypt_with_ad(ad, ciphertext, std::span<std::uint8_t>(out))));
    return out;
}

}  // namespace velorn::core::link::noise
