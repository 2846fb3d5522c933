#include "core/src/grants/key_forms.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>

#include "core/src/base/random_id.hpp"

namespace velorn::core::grants {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<Key32> parse_peer_pubkey(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.size() != 44) return fail("bad_key");
    Key32 key{};
    std::size_t len = 0;
    const std::string in(t);
    if (sodium_base642bin(key.data(), key.size(), in.c_str(), in.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != key.size()) {
        return fail("bad_key");
    }
    return key;
}

std::string key_text(const Key32& key) {
    std::array<char, 64> out{};
    sodium_bin2base64(out.data(), out.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return std::string(out.data());
}

std::string key_fp16(const Key32& key) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string key_verify_code(std::span<const std::uint8_t> digest) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) v = (v << 8) | digest[i];
    const std::string digits = fmt::format("{:012}", v % 1'000'000'000'000ULL);
    return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4);
}

std::string kvm_key_fingerprint(const Key32& key) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, k_key_code_label.data(), k_key_code_label.size());
    EVP_DigestUpdate(md, key.data(), key.size());
    EVP_DigestFinal_ex(md, digest.data(), &len);
    EVP_MD_CTX_free(md);
    return key_verify_code(digest);
}

bool fp16_equal(std::string_view a, std::string_view b) {
    a = trim(a);
    b = trim(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace velorn::core::grants
