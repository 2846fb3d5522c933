#include "core/src/fs/write_behind.hpp"

#include <fcntl.h>

namespace velorn::core::fs {

void WriteBehind::wrote(int fd, std::uint64_t end) {
    if (end < m_started + m_step) return;
    (void)::sync_file_range(fd, static_cast<off64_t>(m_started), static_cast<off64_t>(end - m_started),
                            SYNC_FILE_RANGE_WRITE);
    m_started = end;
}

}  // namespace velorn::core::fs
