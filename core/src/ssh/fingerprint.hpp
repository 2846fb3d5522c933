#pragma once
// Server key fingerprints: SHA-256 over the public key blob, shown as "SHA256:" and unpadded base64.

#include <span>
#include <string>
#include <string_view>

namespace velorn::core::ssh {

inline constexpr std::string_view k_sha256_prefix = "SHA256:";

// The bare form: without a leading "SHA256:" and without trailing "=".
std::string ssh_fingerprint_normalize(std::string_view text);

// "SHA256:" + base64 of the 32-byte digest without padding.
std::string ssh_fingerprint_of_digest(std::span<const unsigned char> digest);

}  // namespace velorn::core::ssh
