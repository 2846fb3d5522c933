#include "shell/src/bounded_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velorn::shell {

BoundedRead read_bounded_file(const std::string& path, std::size_t max_bytes, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? BoundedRead::Missing : BoundedRead::Failed;
    char piece[65536];
    BoundedRead out = BoundedRead::Read;
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out = BoundedRead::Failed;
            break;
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - text.size()) {
            out = BoundedRead::TooLarge;
            break;
        }
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (out != BoundedRead::Read) text.clear();
    return out;
}

}  // namespace velorn::shell
