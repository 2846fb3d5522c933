#include "app/src/transfer/archive/seven_zip_header_bound.hpp"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/file_range.hpp"
#include "app/src/transfer/archive/seven_zip_fields.hpp"
#include "core/src/base/le_bytes.hpp"

namespace velorn::app::transfer::archive {
namespace {

constexpr std::array<std::uint8_t, 6> k_signature{'7', 'z', 0xbc, 0xaf, 0x27, 0x1c};
constexpr std::uint64_t k_start_size = 32;

// What one entry can take in a header beside its name: its bits in the header's bit fields (1), three
// times and a start position (32), attributes (4), its stream's size and checksum (13) and, in an
// archive that packs every file on its own, a folder of its own with up to four coders and their
// properties, bindings, sizes and checksums (about 200).
constexpr std::uint64_t k_bytes_per_entry = 256;
// A name is kept as UTF-16 with a two-byte end: at most two bytes for each byte of its UTF-8.
constexpr std::uint64_t k_name_bytes_per_utf8 = 2;
constexpr std::uint64_t k_name_end = 2;
// The header's own fields and archive properties.
constexpr std::uint64_t k_header_fixed = 64 * 1024;

Error past_end() { return Error::message("archive: 7z header lies past the end of the file"); }

Result<> check_crc(int fd, std::uint64_t file_size, std::uint64_t at, std::uint64_t size, std::uint32_t expected) {
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < size;) {
        const auto chunk = read_at(fd, file_size, at + done, static_cast<std::size_t>(std::min<std::uint64_t>(k_seven_zip_chunk, size - done)));
        if (!chunk) return fail(past_end());
        crc = lzma_crc32(chunk->data(), chunk->size(), crc);
        done += chunk->size();
    }
    if (crc != expected) return fail(Error::message("archive: damaged 7z header (its checksum does not match)"));
    return {};
}

bool is_program(std::span<const std::uint8_t> start) {
    return (start[0] == 'M' && start[1] == 'Z') || std::memcmp(start.data(), "\x7f" "ELF", 4) == 0;
}

}  // namespace

std::uint64_t seven_zip_header_most(const ListingLimits& limits) {
    return k_header_fixed + limits.entries * (k_bytes_per_entry + k_name_end) + k_name_bytes_per_utf8 * limits.name_bytes;
}

Result<> seven_zip_header_within(int fd, std::uint64_t file_size, const ListingLimits& limits, std::string_view doing) {
    const auto start = read_at(fd, file_size, 0, static_cast<std::size_t>(k_start_size));
    if (!start) return {};
    if (!std::equal(k_signature.begin(), k_signature.end(), start->begin())) {
        if (is_program(*start)) return fail(Error::message("archive: a program that carries a 7z archive is not read"));
        return {};
    }
    if (lzma_crc32(start->data() + 12, 20, 0) != le_field(*start, 8, 4))
        return fail(Error::message("archive: damaged 7z start header (its checksum does not match)"));
    const std::uint64_t offset = le_field(*start, 12, 8);
    const std::uint64_t size = le_field(*start, 20, 8);
    const auto crc = static_cast<std::uint32_t>(le_field(*start, 28, 4));
    if (size == 0) {
        // An archive of no entries is its start header alone.
        if (offset == 0 && file_size == k_start_size) return {};
        return fail(Error::message("archive: 7z archive without a header"));
    }
    if (!range_within(offset, size, file_size - k_start_size)) return fail(past_end());
    const std::uint64_t most = seven_zip_header_most(limits);
    if (size > most) return fail(archive_past_limits(limits, doing));
    const std::uint64_t at = k_start_size + offset;
    VL_TRY(check_crc(fd, file_size, at, size, crc));

    SevenZipStream stored(seven_zip_file_chunks(fd, file_size, at, size));
    const std::uint8_t kind = VL_TRY(stored.byte());
    if (kind == k_7z_header) {
        SevenZipStream header(seven_zip_file_chunks(fd, file_size, at, size));
        return read_seven_zip_files(header, limits, doing);
    }
    if (kind == k_7z_encoded_header) {
        const SevenZipStreams packed = VL_TRY(read_seven_zip_streams(stored, limits, doing));
        if (packed.pack_streams == 0 || packed.folders == 0 || packed.first_pack_size == 0)
            return fail(seven_zip_damaged());
        if (packed.first_unpacked > most) return fail(archive_past_limits(limits, doing));
        // The packed header lies between the start header and the header that describes it.
        if (!range_within(packed.pack_pos, packed.first_pack_size, offset)) return fail(past_end());
        if (packed.first_coders.size() != 1)
            return fail(Error::message("archive: 7z header packed with a method that is not read"));
        SevenZipStream header(VL_TRY(seven_zip_unpacked_chunks(fd, file_size, k_start_size + packed.pack_pos,
                                                               packed.first_pack_size, packed.first_coders.front(),
                                                               packed.first_unpacked)));
        return read_seven_zip_files(header, limits, doing);
    }
    return fail(seven_zip_damaged());
}

}  // namespace velorn::app::transfer::archive
