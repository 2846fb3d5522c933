#include "app/src/self_update/appimage_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/src/base/random_id.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::app::self_update {
namespace {

std::unexpected<Error> failed(const char* what) {
    return fail("install_failed", std::string(what) + ": " + std::strerror(errno));
}

std::string update_temp_prefix(const std::filesystem::path& image) {
    return "." + image.filename().string() + ".update-";
}

bool still_the_image(const std::filesystem::path& image, const std::optional<ImageFile>& started_from) {
    return !started_from || image_file_of(image) == started_from;
}

constexpr const char* k_replaced = "the image was replaced or removed since this copy started";

}  // namespace

std::optional<ImageFile> image_file_of(const std::filesystem::path& image) {
    struct stat st {};
    if (image.empty() || ::stat(image.c_str(), &st) != 0) return std::nullopt;
    return ImageFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void remove_stale_update_images(const std::filesystem::path& image) {
    if (image.empty() || !image.has_parent_path()) return;
    const std::string prefix = update_temp_prefix(image);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(image.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only a dead writer's: another instance's exit install may be writing its file now.
        if (name.starts_with(prefix) && name.size() == prefix.size() + 16) (void)core::fs::remove_orphaned_part(it->path());
    }
}

Result<> install_appimage(const std::filesystem::path& image, std::span<const std::uint8_t> package,
                          std::optional<ImageFile> started_from) {
    if (image.empty() || !image.has_parent_path()) return fail("install_failed", "no AppImage path");
    // An image put there since this copy started may be newer than the package; a removed one stays removed.
    if (!still_the_image(image, started_from)) return fail("install_failed", k_replaced);
    const auto temp = image.parent_path() / fmt::format("{}{:016x}", update_temp_prefix(image), random_u64());
    core::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (!fd.valid()) return failed("open");
    core::fs::mark_part_owner(fd.get());
    auto cleanup = [&] {
        fd = core::fs::UniqueFd();
        ::unlink(temp.c_str());
    };
    std::size_t done = 0;
    while (done < package.size()) {
        const ssize_t w = ::write(fd.get(), package.data() + done, package.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            auto e = failed("write");
            cleanup();
            return e;
        }
        done += static_cast<std::size_t>(w);
    }
    if (::fchmod(fd.get(), 0755) != 0) {
        auto e = failed("sync");
        cleanup();
        return e;
    }
    // Checked again after the write, which may take long.
    if (!still_the_image(image, started_from)) {
        cleanup();
        return fail("install_failed", k_replaced);
    }
    // Marked until it is the image, so a kill during the slow sync or before the rename leaves a temp
    // that gets swept; the image keeps no mark.
    if (auto placed = core::fs::place_marked_temp_at(fd, AT_FDCWD, temp.c_str(), image.c_str()); !placed) {
        errno = placed.error().os_errno;
        auto e = failed(placed.error().step == core::fs::PlaceFailure::Step::Sync ? "sync" : "rename");
        cleanup();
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
