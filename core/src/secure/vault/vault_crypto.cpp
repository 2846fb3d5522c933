#include "core/src/secure/vault/vault_crypto.hpp"

#include <openssl/evp.h>

#include <memory>

#include "core/src/base/random_id.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::core::secure::vault {
namespace {

constexpr std::size_t k_nonce = 12;
constexpr std::size_t k_tag = 16;
constexpr std::uint64_t k_max_input = std::uint64_t{1} << 36;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes int lengths: feed long inputs in pieces.
bool update_in_pieces(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, const std::uint8_t* in,
                      std::size_t n) {
    constexpr std::size_t k_piece = 1 << 30;
    while (n > 0) {
        const int len = static_cast<int>(std::min(n, k_piece));
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, len)
                               : EVP_DecryptUpdate(ctx, out, &written, in, len);
        if (ok != 1) return false;
        out += written;
        in += len;
        n -= static_cast<std::size_t>(len);
    }
    return true;
}

bool add_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(aad.data());
    return update_in_pieces(ctx, encrypt, nullptr, p, aad.size());
}

}  // namespace

std::string vault_aad(std::string_view name, VaultPurpose purpose) {
    const char* p = purpose == VaultPurpose::Wrap       ? "wrap"
                    : purpose == VaultPurpose::Recovery ? "recovery"
                                                        : "data";
    return "velorn-vault:v1:" + std::string(name) + ":" + p;
}

Result<std::string> vault_aead_seal(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> plain, std::string_view aad) {
    if (plain.size() > k_max_input || aad.size() > k_max_input)
        return fail(Error::message(std::string(k_err_seal_failed)));
    std::vector<std::uint8_t> out(k_nonce + plain.size() + k_tag);
    random_fill(std::span(out.data(), k_nonce));
    Ctx ctx(EVP_CIPHER_CTX_new());
    int tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        !add_aad(ctx.get(), true, aad) ||
        !update_in_pieces(ctx.get(), true, out.data() + k_nonce, plain.data(), plain.size()) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + k_nonce + plain.size(), &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag),
                            out.data() + k_nonce + plain.size()) != 1)
        return fail(Error::message(std::string(k_err_seal_failed)));
    return secret_store::b64_encode(out);
}

Result<secret_store::SecretBytes> vault_aead_open(std::span<const std::uint8_t, 32> key,
                                                  std::string_view sealed, std::string_view aad) {
    auto raw = secret_store::b64_decode(sealed);
    if (!raw || raw->size() < k_nonce + k_tag) return fail(Error::message(std::string(k_err_bad_data)));
    const std::size_t body = raw->size() - k_nonce - k_tag;
    if (body > k_max_input || aad.size() > k_max_input)
        return fail(Error::message(std::string(k_err_open_failed)));
    secret_store::SecretBytes plain(body);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int tail = 0;
    std::uint8_t* tag = raw->data() + k_nonce + body;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) != 1 ||
        !add_aad(ctx.get(), false, aad) ||
        !update_in_pieces(ctx.get(), false, plain.data(), raw->data() + k_nonce, body) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + body, &tail) != 1)
        return fail(Error::message(std::string(k_err_open_failed)));
    return plain;
}

}  // namespace velorn::core::secure::vault
