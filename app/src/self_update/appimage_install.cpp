#include "app/src/self_update/appimage_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/src/base/random_id.hpp"
#include "core/src/fs/atomic_write.hpp"

namespace velorn::app::self_update {
namespace {

std::unexpected<Error> failed(const char* what) {
    return fail("install_failed", std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<> install_appimage(const std::filesystem::path& image, std::span<const std::uint8_t> package) {
    if (image.empty() || !image.has_parent_path()) return fail("install_failed", "no AppImage path");
    const auto temp = image.parent_path() / core::fs::temp_sibling_name(random_u64());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return failed("open");
    auto cleanup = [&] {
        ::close(fd);
        ::unlink(temp.c_str());
    };
    std::size_t done = 0;
    while (done < package.size()) {
        const ssize_t w = ::write(fd, package.data() + done, package.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            auto e = failed("write");
            cleanup();
            return e;
        }
        done += static_cast<std::size_t>(w);
    }
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        auto e = failed("sync");
        cleanup();
        return e;
    }
    ::close(fd);
    if (::rename(temp.c_str(), image.c_str()) != 0) {
        auto e = failed("rename");
        ::unlink(temp.c_str());
        return e;
    }
    // The rename itself survives a power loss once the folder is flushed.
    if (const int dir = ::open(image.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace velorn::app::self_update
