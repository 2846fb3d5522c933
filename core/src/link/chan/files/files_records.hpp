#pragma once
// The file channel's records (channel kind 3, codec 1): an offer of a file set with its entries
// addressed by id and their BLAKE3 digests, the acceptance, the contents in chunks, the end of each
// file, a cancel from either side and the receiver's final word.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/chan/files/blake3_hash.hpp"

namespace velorn::core::link::chan::files {

namespace kind {
inline constexpr std::uint8_t offer = 0x90;
inline constexpr std::uint8_t accept = 0x91;
inline constexpr std::uint8_t chunk = 0x92;
inline constexpr std::uint8_t file_end = 0x93;
inline constexpr std::uint8_t cancel = 0x94;
inline constexpr std::uint8_t finished = 0x95;
}  // namespace kind

struct OfferEntry {
    std::uint32_t id = 0;      // from 1
    std::uint32_t parent = 0;  // 0: top level; a parent precedes its children
    bool dir = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;    // Unix milliseconds
    std::string name;
    Digest hash{};             // of the contents; zero for a folder
};

struct Offer { std::uint32_t offer_id; std::uint32_t set; std::vector<OfferEntry> entries; };
struct Accept { std::uint32_t offer_id; };
struct Chunk { std::uint32_t offer_id; std::uint32_t entry; std::uint64_t offset; std::vector<std::uint8_t> data; };
struct FileEnd { std::uint32_t offer_id; std::uint32_t entry; };
// `reason`: "cancelled", "hash_mismatch", "io", "disk_write_failed", ...
struct Cancel { std::uint32_t offer_id; std::string reason; };
struct Finished { std::uint32_t offer_id; };

using FilesRecord = std::variant<Offer, Accept, Chunk, FileEnd, Cancel, Finished>;

std::vector<std::uint8_t> files_encode(const FilesRecord& record);
// Every record of a message; unknown kinds are skipped.
ChanResult<std::vector<FilesRecord>> files_decode(std::span<const std::uint8_t> body);

inline constexpr std::size_t k_max_entries = 10'000;

}  // namespace velorn::core::link::chan::files
