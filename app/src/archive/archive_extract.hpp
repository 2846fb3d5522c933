#pragma once
// Unpacking tar (plain, gzip, bzip2, xz, zstd), zip and 7z archives into an existing folder.
//
// Nothing is ever written outside the destination: absolute names and names with ".." are not
// written, link entries are never created, every folder on the way is opened without following a
// link (so a link already in the destination is never written through), and files are only
// created new (an occupied place is skipped with a warning). Entry data is streamed to disk.
// The first error ends an extraction; what was written stays.

#include <cstdint>
#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::app::archive {

// Each answers the number of regular files written. Folders, links and skipped entries do not count.
Result<std::uint32_t> extract_tar(const std::filesystem::path& archive, const std::filesystem::path& dest);
Result<std::uint32_t> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);
Result<std::uint32_t> extract_7z(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace velorn::app::archive
