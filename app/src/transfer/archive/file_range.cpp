#include "app/src/transfer/archive/file_range.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/src/base/le_bytes.hpp"

namespace velorn::app::transfer::archive {

std::optional<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t file_size, std::uint64_t at, std::size_t n) {
    if (!range_within(at, n, file_size)) return std::nullopt;
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

}  // namespace velorn::app::transfer::archive
