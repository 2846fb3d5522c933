#include "core/src/ssh/fingerprint.hpp"

#include <openssl/evp.h>

#include <vector>

namespace velorn::core::ssh {

std::string ssh_fingerprint_normalize(std::string_view text) {
    if (text.starts_with(k_sha256_prefix)) text.remove_prefix(k_sha256_prefix.size());
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return std::string(text);
}

std::string ssh_fingerprint_of_digest(std::span<const unsigned char> digest) {
    std::vector<unsigned char> out(4 * ((digest.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
    std::string b64(reinterpret_cast<const char*>(out.data()), n > 0 ? static_cast<std::size_t>(n) : 0);
    return std::string(k_sha256_prefix) + ssh_fingerprint_normalize(b64);
}

}  // namespace velorn::core::ssh
