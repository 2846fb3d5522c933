#pragma once
// A 7z header's bytes, read once in order from a source of chunks: the file itself for a header stored
// as it is, or the decoder of a packed one. Nothing read is kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/src/base/error.hpp"

namespace velorn::app::transfer::archive {

// How much of a header is read from the file, or decoded, at a time.
inline constexpr std::size_t k_seven_zip_chunk = 64 * 1024;

// A header whose fields end early or do not fit together.
Error seven_zip_damaged();

class SevenZipStream {
  public:
    // The next chunk of the header; empty at its end.
    using Chunks = std::function<Result<std::span<const std::uint8_t>>()>;
    explicit SevenZipStream(Chunks next) : m_next(std::move(next)) {}

    Result<std::uint8_t> byte();
    // A number as the format writes one: the first byte's leading one bits count the bytes that
    // follow (little-endian), its remaining bits are the highest ones.
    Result<std::uint64_t> number();
    Result<> skip(std::uint64_t n);

  private:
    Result<> fill();

    Chunks m_next;
    std::span<const std::uint8_t> m_chunk;
};

// The `size` bytes of the file `fd` (of `file_size` bytes) from `at`, read 64 KiB at a time.
SevenZipStream::Chunks seven_zip_file_chunks(int fd, std::uint64_t file_size, std::uint64_t at, std::uint64_t size);

}  // namespace velorn::app::transfer::archive
