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
inline constexpr std::uint8_t range_req = 0x96;
inline constexpr std::uint8_t range_data = 0x97;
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
// A read of part of an offered file, without accepting the offer (lazy paste); answered by one
// RangeData with the same `req`: at most `length` bytes from `offset` (none at the end), or `error`.
struct RangeReq { std::uint32_t offer_id; std::uint32_t req; std::uint32_t entry; std::uint64_t offset; std::uint32_t length; };
struct RangeData { std::uint32_t offer_id; std::uint32_t req; std::string error; std::vector<std::uint8_t> data; };

using FilesRecord = std::variant<Offer, Accept, Chunk, FileEnd, Cancel, Finished, RangeReq, RangeData>;

std::vector<std::uint8_t> files_encode(const FilesRecord& record);
// Every record of a message; unknown kinds are skipped.
ChanResult<std::vector<FilesRecord>> files_decode(std::span<const std::uint8_t> body);

inline constexpr std::size_t k_max_entries = 10'000;
// The most one range read answers.
inline constexpr std::uint32_t k_max_range = 1024 * 1024;

}  // namespace velorn::core::link::chan::files
