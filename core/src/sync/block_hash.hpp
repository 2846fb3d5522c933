#pragma once
// Content-addressed blocks: files travel as 4 MiB blocks named by the lowercase hex SHA-256 of their
// bytes; a file is named by the SHA-256 of its whole content. Blocking file access: call these off
// async workers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::sync {

inline constexpr std::size_t k_block_size = 4 * 1024 * 1024;
inline constexpr std::string_view k_empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Which file a path named when it was listed (its device and inode).
struct FileId {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileId&) const = default;
};

struct FileHashes {
    std::string hash;                 // of the whole content
    std::uint64_t size = 0;           // bytes read
    std::vector<std::string> blocks;  // one digest per block; none for an empty file
};

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// A hex digest as the service wrote it, in our form: its letters in lowercase (the service may send
// them in either case). Text that is not hex is left as it is.
std::string digest_from_service(std::string text);

// Told each block's index, name and bytes, in order, as soon as the block is hashed (the bytes are valid
// only during the call); false stops the hashing, which then fails with "cancelled". Called on a helper
// thread.
using BlockNamed = std::function<bool(std::size_t, const std::string&, std::span<const std::uint8_t>)>;

// Given each block's bytes (by index) once both digests are done with them: the buffer they were read
// into, handed over instead of copied. Blocks may come out of order; none after a failure. Called on a
// helper thread.
using BlockBytes = std::function<void(std::size_t, std::string)>;

// Reads the file once; the digests are of the bytes actually read. A file whose size or times moved
// while it was read (another program wrote to it) fails "changed": what was read may be part old, part
// new, a content the file never held. With `listed`, only that file is read: another one at the path
// by now (a link put in its place, or a folder of the path swapped for one) fails "changed" unread.
Result<FileHashes> hash_file_blocks(const std::filesystem::path& path, const BlockNamed& on_block = {},
                                    const BlockBytes& on_bytes = {}, std::optional<FileId> listed = std::nullopt);

// Block `index` of a file (fewer bytes for the last one, none at or past the end).
Result<std::vector<std::uint8_t>> read_file_block(const std::filesystem::path& path, std::uint64_t index);
// The same bytes in a string, ready to be a request's body.
Result<std::string> read_file_block_bytes(const std::filesystem::path& path, std::uint64_t index);

// How many entries of `list` (repeats counted) are in `known`.
std::size_t count_known_blocks(const std::vector<std::string>& list, const std::set<std::string>& known);

// "a,b,c" and back; an empty list joins to none.
std::optional<std::string> join_blocks(const std::vector<std::string>& blocks);
std::vector<std::string> split_blocks(std::string_view joined);

// Last-write time in milliseconds since the Unix epoch (links followed); 0 when unreadable or not after
// the epoch.
std::int64_t file_mtime_ms(const std::filesystem::path& path);
// The same from a stat's seconds and nanoseconds.
std::int64_t mtime_ms_from(std::int64_t seconds, std::int64_t nanoseconds);

// A file's times may stay as they are through a change soon after they were set (a coarse clock). An
// index row keeps the time a file had when it was hashed only when that time was at least a second
// before the hashing began (`hashed_at_ms`, this computer's clock); otherwise `k_unsettled_mtime`,
// which no file's time matches, so the next scan hashes it again. A time ahead of this clock never
// grows old: there the file's last change (`ctime_ms`, always set from this clock) must be a second old,
// and any write since moves the time back to now.
inline constexpr std::int64_t k_unsettled_mtime = -1;
std::int64_t settled_mtime_ms(std::int64_t mtime_ms, std::int64_t ctime_ms, std::int64_t hashed_at_ms);
// This computer's clock, for `settled_mtime_ms`.
std::int64_t hash_clock_ms();
// Tests only: the clock `hash_clock_ms` reads instead (none: this computer's again).
void set_hash_clock_test_hook(std::function<std::int64_t()> clock);
// The row time of `path` as it is now, read before its content is hashed.
std::int64_t settled_file_mtime_ms(const std::filesystem::path& path);
// The same time as "2024-03-05T07:08:09Z" (1970-01-01T00:00:00Z when unreadable).
std::string file_mtime_utc_text(const std::filesystem::path& path);
// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ" (0 below the epoch).
std::string utc_text_from_seconds(std::int64_t seconds);

}  // namespace velorn::core::sync
