#pragma once
// How much one archive may expand to: what an extraction writes, and what reading it decodes to get
// from entry to entry. A compressed stream of a few hundred bytes can hold gigabytes of zeros, and the
// reader decodes the data of an entry it skips all the same.

#include <cstdint>
#include <string_view>

#include "core/src/base/error.hpp"

struct archive;
struct archive_entry;

namespace velorn::app::transfer::archive {

// The most an archive may expand to: `ratio` times its size, and never less than `floor`.
struct ExpansionLimits {
    std::uint64_t ratio = 1000;
    std::uint64_t floor = std::uint64_t{1} << 30;
};

// What one folder an extraction makes counts as: a block of the file system, so a small archive of
// deeply nested names cannot fill the disk with folders.
inline constexpr std::uint64_t k_folder_cost = 4096;

// The bytes one pass over an archive has written or decoded so far, against its limit.
class OutputBudget {
  public:
    OutputBudget(std::uint64_t archive_size, const ExpansionLimits& limits);

    // Takes `bytes` more; false (nothing taken) when that would pass the limit.
    bool take(std::uint64_t bytes);
    std::uint64_t limit() const { return m_limit; }

  private:
    std::uint64_t m_limit;
    std::uint64_t m_used = 0;
};

// "archive expands beyond the extraction limit of {} bytes: {entry name}".
Error too_large(const OutputBudget& budget, std::string_view stored);

// Moves past the data of the current entry without writing it. Its declared size is taken from the
// budget first; with `decoded` (a compressed stream, where skipping means decoding), the data is read
// block by block and whatever it holds past the declared size is taken too, so a size that lies stops
// at the limit as well. Fails with too_large past the limit, or with the reader's error.
Result<> skip_entry_data(::archive* a, archive_entry* entry, std::string_view stored, OutputBudget& budget,
                         bool decoded);

}  // namespace velorn::app::transfer::archive
