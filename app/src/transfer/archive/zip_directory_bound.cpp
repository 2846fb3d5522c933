#include "app/src/transfer/archive/zip_directory_bound.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/file_range.hpp"
#include "core/src/base/le_bytes.hpp"
#include "core/src/base/zip_end.hpp"

namespace velorn::app::transfer::archive {
namespace {

// More end records than a comment could hold by chance: each would cost a walk of its directory.
constexpr std::size_t k_most_ends = 16;
constexpr std::size_t k_chunk = std::size_t{1} << 20;

// The directory's records from its start, each only as far as its fixed part: a record that is not
// one ends the walk there.
Result<> walk(int fd, std::uint64_t file_size, const ZipDirectoryPlace& d, const ListingLimits& limits,
              std::string_view doing) {
    if (d.offset >= file_size) return {};
    ListingTally tally(limits);
    const std::uint64_t end = d.offset + std::min(d.size, file_size - d.offset);
    std::vector<std::uint8_t> chunk;
    std::uint64_t chunk_at = 0;
    for (std::uint64_t at = d.offset; at + k_zip_entry_size <= end;) {
        if (at < chunk_at || at + k_zip_entry_size > chunk_at + chunk.size()) {
            auto read = read_at(fd, file_size, at, static_cast<std::size_t>(std::min<std::uint64_t>(k_chunk, end - at)));
            if (!read) return {};
            chunk = std::move(*read);
            chunk_at = at;
        }
        const std::size_t rel = static_cast<std::size_t>(at - chunk_at);
        if (le_field(chunk, rel, 4) != k_zip_entry_sig) return {};
        const std::uint64_t name = le_field(chunk, rel + 28, 2);
        if (!tally.add(static_cast<std::size_t>(name))) return fail(archive_past_limits(limits, doing));
        at += k_zip_entry_size + name + le_field(chunk, rel + 30, 2) + le_field(chunk, rel + 32, 2);
    }
    return {};
}

}  // namespace

Result<> zip_directory_within(int fd, std::uint64_t file_size, const ListingLimits& limits, std::string_view doing) {
    if (file_size < k_zip_end_size) return {};
    // Every end record of the last stretch a comment can cover, nearest the end first: which one the
    // zip reader takes is its own affair, so none may name a directory past the limits.
    const std::uint64_t tail_at = file_size > k_zip_end_size + k_zip_comment_max ? file_size - k_zip_end_size - k_zip_comment_max : 0;
    const auto tail = read_at(fd, file_size, tail_at, static_cast<std::size_t>(file_size - tail_at));
    if (!tail) return {};
    const ZipReadAt read = [fd, file_size](std::uint64_t at, std::size_t n) { return read_at(fd, file_size, at, n); };
    std::set<std::pair<std::uint64_t, std::uint64_t>> walked;
    for (std::size_t rel = tail->size() - k_zip_end_size + 1; rel-- > 0;) {
        if (le_field(*tail, rel, 4) != k_zip_end_sig) continue;
        const auto d = zip_directory_of_end(tail_at + rel, read);
        if (!d || !walked.emplace(d->offset, d->size).second) continue;
        if (walked.size() > k_most_ends) return fail(Error::message("archive: more end records than a zip holds"));
        VL_TRY(walk(fd, file_size, *d, limits, doing));
    }
    return {};
}

}  // namespace velorn::app::transfer::archive
