#pragma once
// Reads a stretch of an archive file by offset, refusing one that leaves the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velorn::app::transfer::archive {

// `n` bytes of the file `fd` of `file_size` bytes at `at`; nullopt where they lie past its end or
// cannot be read.
std::optional<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t file_size, std::uint64_t at, std::size_t n);

}  // namespace velorn::app::transfer::archive
