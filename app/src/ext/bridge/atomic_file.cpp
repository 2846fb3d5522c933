#include "app/src/ext/bridge/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/src/ext/bridge/folder_ops.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"

namespace velorn::app::ext {

Result<> ext_write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    const auto parent = path.parent_path();
    if (parent.empty() || !path.has_filename()) return fail(Error::message("klasör yok"));
    const std::filesystem::path temp = parent / atomic_temp_name(path.filename().string());
    core::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(Error::from_errno(errno));
    core::fs::mark_part_owner(fd.get());
    if (const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        remove_dead_writers_vltmp(dir);
        ::close(dir);
    }
    const auto failed = [&](int err) {
        fd = core::fs::UniqueFd();
        ::unlink(temp.c_str());
        return fail(Error::from_errno(err));
    };
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) (void)::fchmod(fd.get(), old.st_mode & 07777);
    // The file keeps no mark of its writer once it is in place.
    if (auto placed = core::fs::place_marked_temp_at(fd, AT_FDCWD, temp.c_str(), path.c_str()); !placed)
        return failed(placed.error().os_errno);
    return {};
}

}  // namespace velorn::app::ext
