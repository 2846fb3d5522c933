#pragma once
// The parts of a 7z header that say how much the reader will hold for it: where a packed header lies
// and how large it unpacks, and how many entries, folders and streams and how many bytes of names the
// real header declares. Everything else is skipped as it streams by.

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/src/transfer/archive/seven_zip_stream.hpp"
#include "app/src/transfer/archive/seven_zip_unpack.hpp"
#include "core/src/base/listing_limits.hpp"

namespace velorn::app::transfer::archive {

inline constexpr std::uint8_t k_7z_end = 0x00;
inline constexpr std::uint8_t k_7z_header = 0x01;
inline constexpr std::uint8_t k_7z_encoded_header = 0x17;

// What a streams block says of its first packed stream and first folder: for a packed header, its
// bytes and their method.
struct SevenZipStreams {
    std::uint64_t pack_pos = 0;
    std::uint64_t pack_streams = 0;
    std::uint64_t first_pack_size = 0;
    std::uint64_t folders = 0;
    std::vector<SevenZipCoder> first_coders;
    std::uint64_t first_unpacked = 0;  // the size of the first folder's final output
};

// Reads a streams block (pack sizes, folders, streams within folders) to its end. Fails as
// `archive_past_limits(limits, doing)` where it names more folders or streams than entries could
// fill.
Result<SevenZipStreams> read_seven_zip_streams(SevenZipStream& s, const ListingLimits& limits, std::string_view doing);

// Reads a header from its first byte (the header mark) to the end of its entries' fields. Fails as
// `archive_past_limits(limits, doing)` where it declares more entries (or folders, or streams) than
// `limits` has, or more bytes of names than those of `limits` take as UTF-16.
Result<> read_seven_zip_files(SevenZipStream& s, const ListingLimits& limits, std::string_view doing);

}  // namespace velorn::app::transfer::archive
