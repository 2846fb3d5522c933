#pragma once
// Decodes a packed 7z header as a stream, through the LZMA library, 64 KiB at a time.

#include <cstdint>
#include <vector>

#include "app/src/transfer/archive/seven_zip_stream.hpp"

namespace velorn::app::transfer::archive {

struct SevenZipCoder {
    std::uint64_t id = 0;
    bool simple = true;  // one stream in, one out
    std::vector<std::uint8_t> props;
};

// Methods a packed header is read with: 7z writers pack theirs with LZMA.
inline constexpr std::uint64_t k_7z_copy = 0x00;
inline constexpr std::uint64_t k_7z_lzma = 0x030101;
inline constexpr std::uint64_t k_7z_lzma2 = 0x21;

// The header `coder` makes of the `packed` bytes at `at`, to at most `unpacked` bytes. Fails for a
// method other than those above, or properties the decoder refuses.
Result<SevenZipStream::Chunks> seven_zip_unpacked_chunks(int fd, std::uint64_t file_size, std::uint64_t at,
                                                         std::uint64_t packed, const SevenZipCoder& coder,
                                                         std::uint64_t unpacked);

}  // namespace velorn::app::transfer::archive
