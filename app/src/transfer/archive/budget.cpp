#include "app/src/transfer/archive/budget.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>

#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/utf8_text.hpp"

namespace velorn::app::transfer::archive {

OutputBudget::OutputBudget(std::uint64_t archive_size, const ExpansionLimits& limits)
    : m_limit(std::max(limits.floor, archive_size > UINT64_MAX / std::max<std::uint64_t>(limits.ratio, 1)
                                         ? UINT64_MAX
                                         : archive_size * limits.ratio)) {}

bool OutputBudget::take(std::uint64_t bytes) {
    if (bytes > m_limit - m_used) return false;
    m_used += bytes;
    return true;
}

Error too_large(const OutputBudget& budget, std::string_view stored) {
    return Error::message(fmt::format("archive expands beyond the extraction limit of {} bytes: {}",
                                      budget.limit(), utf8_lossy(stored)));
}

Result<> skip_entry_data(::archive* a, archive_entry* entry, std::string_view stored, OutputBudget& budget,
                         bool decoded) {
    std::uint64_t taken = 0;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
        taken = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (!budget.take(taken)) return fail(too_large(budget, stored));
    }
    // The reader seeks past the data of a plain file.
    if (!decoded) return {};
    std::uint64_t read = 0;
    for (;;) {
        const void* buf = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return fail(archive_error(a));
        read += size;
        if (read > taken) {
            if (!budget.take(read - taken)) return fail(too_large(budget, stored));
            taken = read;
        }
    }
}

}  // namespace velorn::app::transfer::archive
