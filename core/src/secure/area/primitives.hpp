#pragma once
// The primitives every Secure Area value rests on: AES-256-GCM sealing with a fresh nonce, HKDF-SHA256
// with a label, the digest over several parts, the 12-digit code shown to users, random keys and ids,
// object ids, X25519.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

// Derivation labels; every device uses these exact bytes.
namespace label {
inline constexpr std::string_view device_wrap = "dwqutr-fvafyj-bimvqg";
inline constexpr std::string_view recovery_wrap = "czergx-yvvfzy-ltlucrbq";
inline constexpr std::string_view master_key_id = "velorn-secure-mk-id";
inline constexpr std::string_view names = "dmozfc-vwgsfi-hkdmw";
inline constexpr std::string_view fingerprint = "velorn-secure-fp";
inline constexpr std::string_view verify = "velorn-secure-verify";
}  // namespace label

inline constexpr std::size_t k_nonce_size = 12;
inline constexpr std::size_t k_tag_size = 16;
inline constexpr std::size_t k_sealed_overhead = k_nonce_size + k_tag_size;

// nonce (12) | ciphertext | tag (16); "şifreleme başarısız" when the input is too long for GCM.
Result<std::vector<std::uint8_t>> secure_seal(const Key32& key, ByteView plaintext, ByteView aad);
// "bozuk zarf" under 28 bytes, "çözülemedi" when the tag does not verify.
Result<SecretBytes> secure_open(const Key32& key, ByteView sealed, ByteView aad);

// AES-256-GCM with a given nonce: appends ciphertext and tag to `out` / plaintext to `out`.
bool gcm_seal(const Key32& key, const std::uint8_t (&nonce)[k_nonce_size], ByteView plaintext, ByteView aad,
              std::uint8_t* out);
bool gcm_open(const Key32& key, const std::uint8_t (&nonce)[k_nonce_size], ByteView sealed, ByteView aad,
              std::uint8_t* out);

// HKDF-SHA256 (RFC 5869) without salt, `key` as input keying material, `label` as info, 32 bytes.
Key32 hkdf_sha256(ByteView key, std::string_view label);
// SHA-256 over the parts in order, nothing between them.
std::array<std::uint8_t, 32> secure_derive(std::initializer_list<ByteView> parts);
// First 8 bytes big-endian mod 10^12, 12 digits in four groups of three: "500 253 700 074".
std::string format_verify_code(const std::array<std::uint8_t, 32>& digest);

Key32 random_key32();
Id16 random_id16();
void random_fill(std::uint8_t* out, std::size_t n);
std::uint64_t random_u64();

// 22 base64url characters (white space around them ignored) for 16 bytes; "oid geçersiz" otherwise.
Result<Id16> parse_oid(std::string_view text);
std::string oid_text(const Id16& oid);

// X25519 (RFC 7748, the secret clamped).
Key32 x25519_public(const Key32& secret);
// Fails when the shared secret is all zeros (a low-order point).
std::optional<Key32> x25519_shared(const Key32& secret, const Key32& peer_public);

}  // namespace velorn::core::secure::area
