#pragma once
// The master key's wrapped forms: under the password (Argon2id `kdf` record), under a recovery key,
// and for a device's X25519 key; password scores; the master key id and the codes users compare.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

// 0..4 from length (Unicode scalar values) and character classes.
int password_strength(std::string_view password);

struct PasswordWrap {
    nlohmann::ordered_json kdf;  // {alg, v, salt, params{m, t, p}}
    std::string wrapped;         // key envelope, 80 characters
};
// "parola en az 8 karakter olmalı", "weak_password", the texts of the derivation. Runs Argon2id
// (64 MiB): blocking threads only.
Result<PasswordWrap> wrap_with_password(const Key32& master, std::string_view password);

struct RecoveryWrap {
    std::string wrapped;  // key envelope, 80 characters
    Key32 recovery_key;   // the caller shows its text form once
};
Result<RecoveryWrap> wrap_with_recovery(const Key32& master);
// The key that opens a recovery wrap.
Key32 recovery_wrapping_key(const Key32& recovery_key);

// "cihaz anahtarı bozuk" / "cihaz anahtarı 32 bayt olmalı".
Result<Key32> parse_device_public_key(std::string_view text);
// Standard base64 of ephemeral public key (32) | sealed master key (60): 124 characters.
Result<std::string> wrap_for_device(const Key32& master, std::string_view device_public_key);
// Opens a device wrap with this device's secret: "bozuk cihaz zarfı", the texts of `secure_open`,
// "anahtar boyu geçersiz".
Result<Key32> open_device_wrap(const Key32& device_secret, std::string_view wrap);

Key32 master_key_id(const Key32& master);
std::string fingerprint_code(const Key32& device_public);
std::string grant_verify_code(const Key32& device_public, const Key32& mk_id);

}  // namespace velorn::core::secure::area
