#include "platform/linux/keys/sealed_secret_protect.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace velorn::platform {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

auto crypto_failed(const char* step) { return fail("crypto_failed", std::string("secret protect: ") + step); }

// Wipes and drops plain bytes that must not be handed out.
void discard(std::vector<std::uint8_t>& bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

Result<std::vector<std::uint8_t>> seal_with_key(const UserKey& key, std::span<const std::uint8_t> plain) {
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - k_sealed_overhead)
        return fail("too_large", "secret protect: secret over 2 GiB");
    std::vector<std::uint8_t> out(k_sealed_overhead + plain.size());
    out[0] = k_sealed_version;
    std::uint8_t* nonce = out.data() + 1;
    std::uint8_t* body = nonce + k_sealed_nonce_size;
    std::uint8_t* tag = body + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(k_sealed_nonce_size)) != 1)
        return crypto_failed("no random nonce");

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) != 1 ||  // the version byte as AAD
        EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_sealed_tag_size), tag) != 1)
        return crypto_failed("sealing failed");
    return out;
}

Result<std::vector<std::uint8_t>> open_with_key(const UserKey& key, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < k_sealed_overhead)
        return fail("sealed_malformed", "secret protect: sealed data too short");
    if (sealed[0] != k_sealed_version)
        return fail("sealed_version", "secret protect: unknown sealed format " + std::to_string(sealed[0]));
    if (sealed.size() > static_cast<std::size_t>(INT_MAX))
        return fail("too_large", "secret protect: sealed data over 2 GiB");
    const std::uint8_t* nonce = sealed.data() + 1;
    const std::uint8_t* body = nonce + k_sealed_nonce_size;
    const std::size_t body_size = sealed.size() - k_sealed_overhead;
    // The tag control takes a non-const pointer though it only reads it.
    std::uint8_t tag[k_sealed_tag_size];
    std::copy_n(body + body_size, k_sealed_tag_size, tag);

    std::vector<std::uint8_t> plain(body_size);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_sealed_tag_size), tag) != 1) {
        discard(plain);
        return crypto_failed("opening failed");
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1) {
        discard(plain);
        return fail("sealed_rejected", "secret protect: wrong key, or the sealed data was altered");
    }
    return plain;
}

Result<UserKey> SealedSecretProtect::key() {
    std::lock_guard lock(m_mutex);
    if (m_key) return *m_key;
    UserKey k = VL_TRY(m_keys.load_or_create());
    if (!m_keys.stands_in()) m_key = k;
    return k;
}

Result<std::vector<std::uint8_t>> SealedSecretProtect::protect(std::span<const std::uint8_t> plain) {
    UserKey k = VL_TRY(key());
    return seal_with_key(k, plain);
}

std::vector<UserKey> SealedSecretProtect::earlier_keys() {
    std::lock_guard lock(m_mutex);
    if (m_earlier_keys) return *m_earlier_keys;
    auto keys = m_keys.earlier_keys();
    if (!m_keys.stands_in()) m_earlier_keys = keys;
    return keys;
}

Result<std::vector<std::uint8_t>> SealedSecretProtect::unprotect(std::span<const std::uint8_t> sealed) {
    UserKey k = VL_TRY(key());
    auto opened = open_with_key(k, sealed);
    if (opened || opened.error().code != "sealed_rejected") return opened;
    // Sealed while another key stood in (the keyring's, or the key file's): it opens under that one.
    for (const UserKey& earlier : earlier_keys()) {
        if (auto again = open_with_key(earlier, sealed)) return again;
    }
    return opened;
}

bool SealedSecretProtect::keeps_earlier_keys() {
    if (!key()) return false;
    return !earlier_keys().empty();
}

Result<std::optional<std::vector<std::uint8_t>>> SealedSecretProtect::reseal(std::span<const std::uint8_t> sealed) {
    UserKey k = VL_TRY(key());
    auto opened = open_with_key(k, sealed);
    if (opened) {
        discard(*opened);
        return std::optional<std::vector<std::uint8_t>>();
    }
    if (opened.error().code != "sealed_rejected") return std::unexpected(opened.error());
    for (const UserKey& earlier : earlier_keys()) {
        auto plain = open_with_key(earlier, sealed);
        if (!plain) continue;
        auto again = seal_with_key(k, *plain);
        discard(*plain);
        if (!again) return std::unexpected(again.error());
        return std::optional<std::vector<std::uint8_t>>(std::move(*again));
    }
    return std::unexpected(opened.error());
}

Result<> SealedSecretProtect::retire_earlier_keys() {
    VL_TRY(key());
    const std::vector<UserKey> earlier = earlier_keys();
    std::lock_guard lock(m_mutex);
    if (earlier.empty()) return {};
    VL_TRY(m_keys.retire_earlier_keys(earlier));
    if (m_earlier_keys) m_earlier_keys->clear();
    return {};
}

}  // namespace velorn::platform
