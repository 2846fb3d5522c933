#pragma once
// The signed release record of one extension version, its envelope, the trusted signing key, and the
// checks that bind a package's manifest to its record. Pure; any thread. Errors carry the Turkish
// text the front end shows.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::ext {

struct Manifest;

struct Release {
    std::string id;
    std::string version;
    std::string sha256;
    std::uint64_t size = 0;
    std::string trust;  // "verified" or "community"
    std::vector<std::string> permissions;
    std::vector<std::string> net_hosts;  // netHosts
    std::optional<std::string> min_app_version;
    std::string issued_at;
};

// The envelope: `release` exactly as received (member order and number forms kept).
struct Signed {
    nlohmann::ordered_json release;
    std::string signature;
    std::string key_id;
};

// Object form (undeclared keys skipped) or the full positional form; the reader's message on error.
Result<Release> release_from_json(const nlohmann::ordered_json& value);
Result<Signed> signed_from_json(const nlohmann::ordered_json& value);
// The stored envelope file: as above, but a repeated key refuses it.
Result<Signed> signed_from_text(std::string_view text);
// Compact, members `release`, `signature`, `keyId`, `release` written back as received.
std::string signed_to_text(const Signed& s);

struct TrustedKey {
    std::string key_id;
    std::array<std::uint8_t, 32> public_key{};
};

// Strict standard Base64 (padding required, spare bits zero) of 32 bytes that are a valid Ed25519
// point. "imza anahtarı base64 değil", "imza anahtarı 32 bayt değil", "imza anahtarı: ...".
Result<TrustedKey> parse_signing_key(std::string_view key_id, std::string_view public_key);
// The key release records must be signed with: VELORN_EXT_SIGNING_KEY_ID and VELORN_EXT_SIGNING_KEY
// from the environment, else the build's; none when they do not parse.
std::optional<TrustedKey> trusted_signing_key();
// "imza anahtarı yok"
Error ext_no_signing_key_error();

// Key id, strict Base64 of 64 bytes, the Ed25519 signature over the canonical JSON of `release`,
// then the record's fields. Nothing of the record is read before the signature verifies.
Result<Release> verify_signed_record(const Signed& envelope, const TrustedKey& key);

// The application version (cut at "-" or "+") is at least `minimum`; false when either is no x.y.z.
bool version_at_least(std::string_view version, std::string_view minimum);
// ASCII lower-cased copies, same order.
std::vector<std::string> hosts_lowercase(const std::vector<std::string>& hosts);
// Id and version, permission names, net hosts and minAppVersion agree with the record, and the
// application is new enough.
Result<void> manifest_matches_record(const Manifest& m, const Release& r, std::string_view app_version);
// Only the application-version part of the check: whether this build can use the release at all.
Result<void> release_app_version_ok(const Release& r, std::string_view app_version);

// Standard Base64 with its "=" fill and zero spare bits, the text trimmed of white space first.
std::optional<std::vector<std::uint8_t>> strict_base64(std::string_view text);

}  // namespace velorn::core::ext
