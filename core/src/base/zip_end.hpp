#pragma once
// Where a zip's central directory lies, read from its end records: the plain one, and the ZIP64 one
// it points at where its own fields overflow. Every field is read through `ZipReadAt`, so the caller
// decides whether the archive is in memory or in a file.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

namespace velorn {

inline constexpr std::uint32_t k_zip_end_sig = 0x06054b50;
inline constexpr std::uint32_t k_zip_entry_sig = 0x02014b50;
inline constexpr std::size_t k_zip_end_size = 22;
inline constexpr std::size_t k_zip_entry_size = 46;
// An end record sits before a comment of at most this many bytes.
inline constexpr std::size_t k_zip_comment_max = 0xffff;

struct ZipDirectoryPlace {
    std::uint64_t entries = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

enum class ZipEndFault { multi_part, no_zip64_end };

// `n` bytes of the archive at `at`; nullopt where they lie past its end or cannot be read.
using ZipReadAt = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t at, std::size_t n)>;

// The directory the end record at `end` (its signature checked by the caller) names.
std::expected<ZipDirectoryPlace, ZipEndFault> zip_directory_of_end(std::uint64_t end, const ZipReadAt& read);

}  // namespace velorn
