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

#include <array>
#include <functional>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/sodium_buffer.hpp"
#include "core/src/secure/area/file_handle.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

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

// The exact length of the stored file of a record that names its plaintext size, once its file key
// opens (the record is then this area's own, its size true); none when it names none. The record's
// errors, as decrypting it would give them.
Result<std::optional<std::uint64_t>> secure_stored_size(const Key32& master, std::string_view wrapped_key,
                                                        std::string_view enc_meta, std::optional<std::string_view> oid);

// The most bytes a download of the record's stored file may take: the exact length when the record
// names its size, else the length of `max_plain` plaintext bytes in the record's chunks when given, else
// the longest file the content format allows (2^32 chunks). The record's errors as secure_stored_size.
Result<std::uint64_t> secure_stored_bound(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                                          std::optional<std::string_view> oid, std::optional<std::uint64_t> max_plain);

// The most plaintext bytes the content format seals (2^32 chunks of 1 MiB).
inline constexpr std::uint64_t k_max_sealed_plain = 0x100000000ULL * 1048576ULL;

// The number of plaintext bytes written. The output is left in place on failure.
Result<std::uint64_t> secure_decrypt_file(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                                          std::optional<std::string_view> oid, const std::filesystem::path& input,
                                          const std::filesystem::path& output);
// The same into a file open for writing.
Result<std::uint64_t> secure_decrypt_file(const Key32& master, std::string_view wrapped_key, std::string_view enc_meta,
                                          std::optional<std::string_view> oid, const std::filesystem::path& input,
                                          const FileHandle& output);

// Appends the plaintext to `out`; the number of bytes appended. On failure `out` holds what opened
// before it; the caller discards it.
Result<std::uint64_t> decrypt_file_to_memory(const Key32& master, std::string_view wrapped_key,
                                             std::string_view enc_meta, std::optional<std::string_view> oid,
                                             const std::filesystem::path& input, SecretBytes& out);

// Content held in memory, sealed as a stream: the values that travel beside the stream (wrapped key,
// encMeta) are known before the first piece, so a request can send them as headers and stream the body.
class ContentSealer {
public:
    // A fresh file key, nonce prefix and version id for `size` plaintext bytes under `oid`.
    static Result<ContentSealer> make(const Key32& master, std::uint64_t size, std::string_view content_type,
                                      const Id16& oid);
    const std::string& wrapped_key() const { return m_wrapped_key; }  // 80 characters
    const std::string& enc_meta() const { return m_enc_meta; }        // standard base64 of the record
    // Plaintext size + 16 bytes a piece.
    std::uint64_t stream_size() const;
    // Hands every sealed piece, in order, to `sink`; `plain` must be the size given to make().
    Result<> seal(ByteView plain, const std::function<Result<>(ByteView piece)>& sink) const;

private:
    Key32 m_file_key;
    std::array<std::uint8_t, 8> m_prefix{};
    std::array<std::uint8_t, 32> m_digest{};
    std::uint64_t m_size = 0;
    std::string m_wrapped_key;
    std::string m_enc_meta;
};

struct OpenedContent {
    std::string content_type;  // the record's `ct`, else the default
    std::uint8_t version = 2;
    std::optional<Id16> oid;   // version 2 only
};

// Decrypts a stored file held in memory into `out` (its capacity at least the encrypted length).
// On failure `out` is cleared.
Result<OpenedContent> secure_decrypt_content(const Key32& master, std::string_view wrapped_key,
                                             std::string_view enc_meta, std::optional<std::string_view> oid,
                                             ByteView encrypted, secret_store::SodiumBuffer& out);

}  // namespace velorn::core::secure::area
