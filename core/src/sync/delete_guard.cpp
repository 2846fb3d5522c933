#include "core/src/sync/delete_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <vector>

#include "core/src/base/random_id.hpp"
#include "core/src/sync/canonical_path.hpp"

namespace velorn::core::sync {
namespace {

bool folder_has_entries(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    // An unreadable folder counts as empty: nothing in it can be trusted to be the user's tree.
    return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace

bool is_mount_point(const std::filesystem::path& folder) {
    struct stat here {};
    struct stat above {};
    if (::lstat(folder.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
    const std::filesystem::path parent = folder.parent_path();
    return ::stat(parent.c_str(), &above) == 0 && above.st_dev != here.st_dev;
}

Result<> create_root_marker(const std::filesystem::path& root) {
    const std::filesystem::path marker = root / k_root_marker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return fail(Error::from_errno(errno));
    }
    // The root's token (root_identity.hpp): a marker that holds none is a marker all the same.
    const std::string token = random_hex_id();
    (void)!::write(fd, token.data(), token.size());
    ::close(fd);
    return {};
}

RootMarker check_root_marker(const std::filesystem::path& root, std::size_t indexed_files) {
    if (exists_no_follow(root / k_root_marker)) return RootMarker::Present;
    if (indexed_files > 0 && !folder_has_entries(root)) return RootMarker::MissingWhileEmpty;
    (void)create_root_marker(root);
    return RootMarker::Created;
}

bool deletes_need_confirmation(std::size_t deletes, std::size_t indexed_files) {
    if (deletes == 0) return false;
    if (deletes == indexed_files && indexed_files >= 2) return true;
    return deletes >= k_mass_delete_min && 2 * deletes > indexed_files;
}

bool hold_confirmed(const std::vector<HeldDeletes>& confirmed, const HeldDeletes& hold) {
    return std::any_of(confirmed.begin(), confirmed.end(), [&](const HeldDeletes& c) {
        // A root confirmed empty covers most of its files going too: a pass that failed after it made
        // the marker again sees the rest of the deletions so.
        const bool reason = c.reason == hold.reason || c.reason == HoldReason::MarkerMissing;
        return c.local_path == hold.local_path && reason && hold.deletes <= c.deletes;
    });
}

Error held_deletes_error(const std::vector<HeldDeletes>& held) {
    std::string roots;
    std::size_t deletes = 0;
    for (const HeldDeletes& h : held) {
        if (!roots.empty()) roots += ", ";
        roots += h.local_path;
        deletes += h.deletes;
    }
    Error e;
    e.code = "deletes_held";
    e.user_text = fmt::format(
        "{} dosyanın silinmesi bekletiliyor: {} boş görünüyor. Sürücünün takılı olduğunu denetleyin; "
        "silmeyi onaylamak için yeniden tarayın.",
        deletes, roots);
    return e;
}

}  // namespace velorn::core::sync
