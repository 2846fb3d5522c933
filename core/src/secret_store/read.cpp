#include "core/src/secret_store/read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/fs/regular_file.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::secret_store {

std::optional<std::string> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto fd = fs::open_regular(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    // One byte past the bound tells a file that is too large.
    std::string text(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto n = ::read(fd->get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            wipe_string(text);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) {
        wipe_string(text);
        return std::nullopt;
    }
    text.resize(got);  // keeps the allocation
    return text;
}

}  // namespace velorn::core::secret_store
