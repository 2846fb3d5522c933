#include "core/src/link/noise/chachapoly.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace velorn::core::link::noise {
namespace {

constexpr std::size_t k_nonce_len = 12;

std::array<std::uint8_t, k_nonce_len> noise_nonce(std::uint64_t n) {
    std::array<std::uint8_t, k_nonce_len> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return bytes;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// One cipher context per thread, bound once to the cipher fetched once: a message then sets only its
// key and nonce (OpenSSL resets and fetches again whenever a cipher is passed in). OpenSSL's
// ChaCha20-Poly1305 uses the widest vector units the processor has.
EVP_CIPHER_CTX* thread_ctx() {
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    thread_local const std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx = [] {
        std::unique_ptr<EVP_CIPHER_CTX, CtxFree> made(EVP_CIPHER_CTX_new());
        if (made && (!cipher || EVP_CipherInit_ex2(made.get(), cipher.get(), nullptr, nullptr, 1, nullptr) != 1))
            made.reset();
        return made;
    }();
    return ctx.get();
}

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

bool chachapoly_encrypt(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    EVP_CIPHER_CTX* ctx = thread_ctx();
    if (!ctx || !fits_int(plaintext.size()) || !fits_int(ad.size()) || out.size() < plaintext.size() + k_tag_len)
        return false;
    const auto iv = noise_nonce(nonce);
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, key.bytes().data(), iv.data(), nullptr) != 1)
        return false;
    if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    if (EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(k_tag_len), out.data() + plaintext.size()) != 1)
        return false;
    return true;
}

bool chachapoly_encrypt_parts(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> head,
                              std::span<const std::uint8_t> body, std::span<std::uint8_t> out) {
    EVP_CIPHER_CTX* ctx = thread_ctx();
    const std::size_t size = head.size() + body.size();
    if (!ctx || !fits_int(size) || out.size() < size + k_tag_len) return false;
    const auto iv = noise_nonce(nonce);
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, key.bytes().data(), iv.data(), nullptr) != 1) return false;
    // The cipher is a stream: the body continues the key stream where the head left it.
    if (!head.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, head.data(), static_cast<int>(head.size())) != 1)
        return false;
    if (!body.empty() &&
        EVP_EncryptUpdate(ctx, out.data() + head.size(), &len, body.data(), static_cast<int>(body.size())) != 1)
        return false;
    return EVP_EncryptFinal_ex(ctx, out.data() + size, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(k_tag_len), out.data() + size) == 1;
}

bool chachapoly_decrypt(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                        std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    return chachapoly_decrypt_parts(key, nonce, ad, ciphertext, {}, out);
}

bool chachapoly_decrypt_parts(const SecretKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                              std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> head,
                              std::span<std::uint8_t> body) {
    if (ciphertext.size() < k_tag_len) return false;
    const std::size_t size = ciphertext.size() - k_tag_len;
    const std::size_t first = std::min(head.size(), size);
    EVP_CIPHER_CTX* ctx = thread_ctx();
    if (!ctx || !fits_int(size) || !fits_int(ad.size()) || body.size() < size - first) return false;
    // The tag is taken before the body is opened: the caller may open in place.
    std::uint8_t tag[k_tag_len];
    std::memcpy(tag, ciphertext.data() + size, k_tag_len);
    const auto iv = noise_nonce(nonce);
    int len = 0;
    // The cipher is a stream: the body continues the key stream where the head left it.
    bool ok = EVP_DecryptInit_ex2(ctx, nullptr, key.bytes().data(), iv.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(k_tag_len), tag) == 1 &&
              (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
              (first == 0 || EVP_DecryptUpdate(ctx, head.data(), &len, ciphertext.data(), static_cast<int>(first)) == 1) &&
              (size == first || EVP_DecryptUpdate(ctx, body.data(), &len, ciphertext.data() + first,
                                                  static_cast<int>(size - first)) == 1);
    int tail = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx, body.data() + (size - first), &tail) == 1;
    if (!ok) {
        OPENSSL_cleanse(head.data(), first);
        OPENSSL_cleanse(body.data(), size - first);
    }
    return ok;
}

}  // namespace velorn::core::link::noise
