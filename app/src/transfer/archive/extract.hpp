#pragma once
// Unpacking tar (plain, gzip, bzip2, xz, zstd), zip and 7z archives into an existing folder.
//
// Nothing is ever written outside the destination: absolute names and names with ".." are not
// written, link entries are never created, every folder on the way is opened without following a
// link (so a link already in the destination is never written through), and files are only
// created new (an occupied place is skipped with a warning). Entry data is streamed to a hidden file
// beside its place and moved there once whole, so a crash never leaves a partial file under its name.
// The first error ends an extraction; the files written before it stay. A file whose data failed
// (a damaged or truncated entry, a bad checksum, data that differs from the declared size) is
// removed, no file is made longer than the data the archive holds for it, and an extraction that
// would write more than its limits allow stops with an error.

#include <cstdint>
#include <filesystem>

#include "app/src/transfer/archive/budget.hpp"
#include "core/src/base/error.hpp"
#include "core/src/base/listing_limits.hpp"

namespace velorn::app::transfer::archive {

// The most an extraction may write or decode (archive_budget.hpp). Holes of sparse entries count as
// written; an entry that is not written (skipped, a link, a folder) counts with its declared size
// and, in a compressed stream, with all the data decoded to get past it. An archive of more entries
// (or entry names) than a listing may hold fails before anything of the entry past them is made: a
// small archive could otherwise make millions of empty files.
struct ExtractLimits {
    ExpansionLimits expansion{};
    ListingLimits entries{};
};

// Each answers the number of regular files written. Folders, links and skipped entries do not count.
Result<std::uint32_t> extract_tar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                  const ExtractLimits& limits = {});
Result<std::uint32_t> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                  const ExtractLimits& limits = {});
Result<std::uint32_t> extract_7z(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                 const ExtractLimits& limits = {});

}  // namespace velorn::app::transfer::archive
