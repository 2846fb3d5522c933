#pragma once
// Stored files in the chunked content format: file to file in both directions, and a stored file
// decrypted into memory. Chunk i: AES-256-GCM under the file key, nonce = prefix | i (32-bit big
// endian), AAD = content AAD | (1 for the last chunk, else 0). Synchronous: blocking threads only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/secure/file_handle.hpp"
#include "core/src/secure/key_types.hpp"

namespace velorn::core::secure {

struct EncryptedFile {
    std::string wrapped_key;  // 80 characters
    std::string enc_meta;     // standard base64 of the record's JSON text
    std::string oid;          // base64url, 22 characters
    std::uint64_t size = 0;   // of the encrypted output
};

// A new file for writing (0600); never replaces or truncates anything at `path`.
Result<FileHandle> create_new_file(const std::filesystem::path& path);

Result<EncryptedFile> secure_encrypt_file(const Key32& master, const std::filesystem::path& input,
                                          const std::filesystem::path& output, std::string_view content_type,
                                          const Id16& oid);

// The number of plaintext bytes written. The output is left in place on failure.
Result<std::uint64_t> secure_decrypt_file(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                                          std::optional<std::string_view> oid, const std::filesystem::path& input,
                                          const std::filesystem::path& output);

// Appends the plaintext to `out`; the number of bytes appended. On failure `out` holds what opened
// before it; the caller discards it.
Result<std::uint64_t> decrypt_file_to_memory(const Key32& master, std::string_view wrapped_key,
                                             std::string_view enc_meta, std::optional<std::string_view> oid,
                                             const std::filesystem::path& input, SecretBytes& out);

}  // namespace velorn::core::secure
