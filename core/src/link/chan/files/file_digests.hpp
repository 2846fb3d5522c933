#pragma once
// Digests of offered files, remembered by what the file system says of each one: a file offered again
// unchanged (same device, inode, size, modification and change times, to the nanosecond) is not read
// again. A change made within the same tick of the file system's clock as an earlier one can leave
// those times as they were, so a digest is kept only for a file whose times lie at least 2 s before
// its reading began.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/src/link/chan/files/blake3_hash.hpp"

namespace velorn::core::link::chan::files {

// Digests kept at most; the least recently used go first.
inline constexpr std::size_t k_digests_kept = 16'384;

// The digest of the regular file at `path`, which `st` (its lstat) describes: the remembered one when
// the file still is what `st` says, else read (blocking). None when it cannot be read. `now`: the
// wall clock at the start, against which the file's times are judged old enough to remember. Digests
// are remembered by the file (device and inode), not by its name: a file offered again through another
// name (a held item's /proc name is new with each offer) is not read again.
std::optional<Digest> offered_file_digest(const std::filesystem::path& path, const struct stat& st,
                                          std::chrono::system_clock::time_point now);

// How many files offered_file_digest has read so far in this process (tests).
std::uint64_t offered_digests_read();

}  // namespace velorn::core::link::chan::files
