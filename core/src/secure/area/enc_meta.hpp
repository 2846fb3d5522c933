#pragma once
// The values that travel beside a stored Secure Area file: the `encMeta` record, the wrapped file key,
// key envelopes and the password's `kdf` record.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

inline constexpr std::uint64_t k_chunk_size = 1048576;
inline constexpr std::string_view k_default_content_type = "application/octet-stream";

struct EncMeta {
    std::uint8_t version = 2;
    std::string content_type;
    std::array<std::uint8_t, 8> nonce_prefix{};
    std::uint64_t chunk = 0;
    std::optional<Id16> oid;  // version 2 only
    std::optional<std::uint64_t> size;       // version 2: the plaintext size, when the record names it
    std::vector<std::uint8_t> content_aad;   // "vls2|c|" + digest; empty in version 1
    std::vector<std::uint8_t> file_key_aad;  // "vls2|fk|" + oid + vid + digest; empty in version 1
};

// The content type as written: printable ASCII only, at most 200 characters, else the default.
std::string clean_content_type(std::string_view content_type);

// The record's compact JSON text (version 2), byte-identical for the same input.
std::string build_enc_meta(const Id16& oid, const Id16& vid, const std::array<std::uint8_t, 8>& nonce_prefix,
                           std::uint64_t size, std::string_view content_type);

std::vector<std::uint8_t> content_aad(const std::array<std::uint8_t, 32>& digest);
std::vector<std::uint8_t> file_key_aad(const Id16& oid, const Id16& vid, const std::array<std::uint8_t, 32>& digest);

// Reads a record given as raw JSON (text starting with "{" after blanks) or as standard base64 of it.
Result<EncMeta> secure_read_enc_meta(std::string_view text);

// Opens the wrapped file key. Version 2 needs the object id the record names ("oid_missing",
// "oid_mismatch_local" before any decryption); version 1 names none, and takes a given non-empty id
// only when it reads as one ("oid geçersiz").
Result<Key32> secure_open_file_key(const Key32& master, std::string_view wrapped, const EncMeta& meta,
                                   std::optional<std::string_view> oid);
// Standard base64 of the file key sealed under the master key with the file-key AAD (80 characters).
Result<std::string> wrap_file_key(const Key32& master, const Key32& file_key, const std::vector<std::uint8_t>& aad);

// Standard base64 of `key` sealed under `wrapping` with empty AAD (80 characters).
Result<std::string> seal_key_envelope(const Key32& wrapping, const Key32& key);
Result<Key32> open_key_envelope(const Key32& wrapping, std::string_view envelope);

// The password's key from a `kdf` record {alg, salt, params{m,t,p}}; runs Argon2id (blocking).
Result<Key32> parse_kdf(const nlohmann::json& record, ByteView password);

}  // namespace velorn::core::secure::area
