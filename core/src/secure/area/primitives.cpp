#include "core/src/secure/area/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "core/src/base/utf8.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"

namespace velorn::core::secure::area {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

bool gcm_seal(const Key32& key, const std::uint8_t (&nonce)[k_nonce_size], ByteView plaintext, ByteView aad,
              std::uint8_t* out) {
    // GCM's own limit is 2^36 - 32 bytes; one call here takes at most INT_MAX.
    if (!fits_int(plaintext.size()) || !fits_int(aad.size())) return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return false;
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return false;
    if (EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, k_tag_size, out + plaintext.size()) == 1;
}

bool gcm_open(const Key32& key, const std::uint8_t (&nonce)[k_nonce_size], ByteView sealed, ByteView aad,
              std::uint8_t* out) {
    if (sealed.size() < k_tag_size || !fits_int(sealed.size()) || !fits_int(aad.size())) return false;
    const std::size_t ct_len = sealed.size() - k_tag_size;
    std::uint8_t spare = 0;
    if (out == nullptr) out = &spare;  // nothing to write, but the library wants a place
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data(), static_cast<int>(ct_len)) != 1)
        return false;
    std::uint8_t tag[k_tag_size];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), sealed.end(), tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, k_tag_size, tag) != 1) return false;
    return EVP_DecryptFinal_ex(ctx.get(), out + ct_len, &len) == 1;
}

Result<std::vector<std::uint8_t>> secure_seal(const Key32& key, ByteView plaintext, ByteView aad) {
    std::vector<std::uint8_t> out(k_sealed_overhead + plaintext.size());
    std::uint8_t nonce[k_nonce_size];
    random_fill(nonce, sizeof nonce);
    std::copy(std::begin(nonce), std::end(nonce), out.begin());
    if (!gcm_seal(key, nonce, plaintext, aad, out.data() + k_nonce_size)) {
        wipe_memory(out.data(), out.size());
        return refuse(text::seal_failed);
    }
    return out;
}

Result<SecretBytes> secure_open(const Key32& key, ByteView sealed, ByteView aad) {
    if (sealed.size() < k_sealed_overhead) return refuse(text::bad_envelope);
    std::uint8_t nonce[k_nonce_size];
    std::copy(sealed.begin(), sealed.begin() + k_nonce_size, nonce);
    SecretBytes out(sealed.size() - k_sealed_overhead);
    if (!gcm_open(key, nonce, sealed.subspan(k_nonce_size), aad, out.data())) return refuse(text::open_failed);
    return out;
}

Key32 hkdf_sha256(ByteView key, std::string_view label) {
    Key32 out;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_end(),
    };
    // With SHA-256 and a 32-byte output HKDF cannot fail; an allocation failure ends the process.
    if (ctx == nullptr || EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) {
        EVP_KDF_CTX_free(ctx);
        std::abort();
    }
    EVP_KDF_CTX_free(ctx);
    return out;
}

std::array<std::uint8_t, 32> secure_derive(std::initializer_list<ByteView> parts) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (const auto& p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256_final(&st, out.data());
    return out;
}

std::string format_verify_code(const std::array<std::uint8_t, 32>& digest) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
    v %= 1'000'000'000'000ULL;
    std::string digits(12, '0');
    for (int i = 11; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6, 3) + " " + digits.substr(9, 3);
}

void random_fill(std::uint8_t* out, std::size_t n) {
    [[maybe_unused]] static const int ready = sodium_init();
    randombytes_buf(out, n);
}

Key32 random_key32() {
    Key32 k;
    random_fill(k.data(), k.size());
    return k;
}

Id16 random_id16() {
    Id16 id{};
    random_fill(id.data(), id.size());
    return id;
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    random_fill(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
    return v;
}

Result<Id16> parse_oid(std::string_view text) {
    const auto t = trim_unicode_space(text);
    if (t.size() != 22) return refuse(text::bad_oid);
    auto bytes = b64url_decode(t);
    if (!bytes || bytes->size() != 16) return refuse(text::bad_oid);
    Id16 id{};
    std::copy(bytes->vec().begin(), bytes->vec().end(), id.begin());
    return id;
}

std::string oid_text(const Id16& oid) { return b64url_encode(oid); }

Key32 x25519_public(const Key32& secret) {
    Key32 pub;
    crypto_scalarmult_base(pub.data(), secret.data());
    return pub;
}

std::optional<Key32> x25519_shared(const Key32& secret, const Key32& peer_public) {
    Key32 shared;
    if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
    return shared;
}

}  // namespace velorn::core::secure::area
