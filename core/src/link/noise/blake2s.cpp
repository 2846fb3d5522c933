#include "core/src/link/noise/blake2s.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velorn::core::link::noise {
namespace {

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetched once per process; null when the provider has no BLAKE2s.
const EVP_MD* blake2s_md() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
    return md.get();
}

// One digest context per thread, started afresh for every hash.
class Hasher {
public:
    Result<void> start() {
        const EVP_MD* md = blake2s_md();
        if (md == nullptr) return fail("noise", "BLAKE2S-256 not available");
        if (!m_ctx || EVP_DigestInit_ex2(m_ctx.get(), md, nullptr) != 1) {
            return fail("noise", "BLAKE2s init failed");
        }
        return {};
    }
    Result<void> update(Bytes part) {
        if (!part.empty() && EVP_DigestUpdate(m_ctx.get(), part.data(), part.size()) != 1) {
            return fail("noise", "BLAKE2s update failed");
        }
        return {};
    }
    Result<Hash> finish() {
        Hash out{};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(m_ctx.get(), out.data(), &len) != 1 || len != out.size()) {
            return fail("noise", "BLAKE2s final failed");
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m_ctx{EVP_MD_CTX_new()};
};

Hasher& thread_hasher() {
    thread_local Hasher hasher;
    return hasher;
}

Result<Hash> hash_parts(Bytes first, std::initializer_list<Bytes> rest) {
    Hasher& h = thread_hasher();
    VL_TRY(h.start());
    VL_TRY(h.update(first));
    for (const Bytes part : rest) VL_TRY(h.update(part));
    return h.finish();
}

}  // namespace

Result<Hash> blake2s(std::initializer_list<Bytes> parts) { return hash_parts({}, parts); }

Result<SecretKey> hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
    std::array<std::uint8_t, k_hash_block_len> block{};
    if (key.size() > block.size()) {
        Hash hashed = VL_TRY(blake2s({key}));
        std::copy(hashed.begin(), hashed.end(), block.begin());
        secure_wipe(hashed);
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, k_hash_block_len> inner_pad{};
    std::array<std::uint8_t, k_hash_block_len> outer_pad{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        inner_pad[i] = block[i] ^ 0x36;
        outer_pad[i] = block[i] ^ 0x5c;
    }
    secure_wipe(block);
    Result<Hash> inner = hash_parts(inner_pad, parts);
    secure_wipe(inner_pad);
    Result<Hash> outer = inner ? hash_parts(outer_pad, {*inner}) : std::move(inner);
    secure_wipe(outer_pad);
    if (inner) secure_wipe(*inner);
    if (!outer) return std::unexpected(std::move(outer).error());
    SecretKey result(*outer);
    secure_wipe(*outer);
    return result;
}

Result<std::pair<SecretKey, SecretKey>> hkdf2(const SecretKey& chaining_key, Bytes input) {
    const SecretKey temp = VL_TRY(hmac_blake2s(chaining_key.bytes(), {input}));
    static constexpr std::uint8_t one[] = {0x01};
    static constexpr std::uint8_t two[] = {0x02};
    SecretKey first = VL_TRY(hmac_blake2s(temp.bytes(), {one}));
    SecretKey second = VL_TRY(hmac_blake2s(temp.bytes(), {first.bytes(), two}));
    return std::pair<SecretKey, SecretKey>(std::move(first), std::move(second));
}

}  // namespace velorn::core::link::noise
