#include "app/src/transfer/download/move_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <unistd.h>

#include "core/src/fs/move_held.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::app::transfer::download {

namespace fs = std::filesystem;

namespace {
Error io(int err) { return Error::message("io: " + Error::from_errno(err).text()); }
Error not_regular() { return Error::message("io: not a regular file"); }
}  // namespace

Result<> move_file(const fs::path& source, const fs::path& target, std::uint64_t length, int written) {
    core::fs::RegularFd held = std::unexpected(core::fs::OpenFailure{ENOENT});
    if (length == 0) {
        core::fs::UniqueFd made(::open(source.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (made.valid()) held = std::move(made);
        else if (errno != EEXIST) return fail(io(errno));
    }
    if (!held) held = core::fs::open_regular(source, O_RDONLY | O_NOFOLLOW);
    if (!held && held.error().not_regular()) return fail(not_regular());
    if (!held) return fail(io(held.error().os_errno));
    struct stat st {};
    if (::fstat(held->get(), &st) != 0) return fail(io(errno));
    if (static_cast<std::uint64_t>(st.st_size) != length) return fail(not_regular());
    if (written >= 0) {
        struct stat own {};
        if (::fstat(written, &own) != 0) return fail(io(errno));
        if (own.st_dev != st.st_dev || own.st_ino != st.st_ino) return fail(not_regular());
    }
    // The bytes reach the disk before the name does, so a crash never leaves a short file in place.
    if (::fsync(held->get()) != 0 && errno != EINVAL) return fail(io(errno));
    if (auto moved = core::fs::move_held(held->get(), source, target); !moved) {
        if (moved.error().not_regular()) return fail(not_regular());
        if (moved.error().os_errno == EEXIST) return fail(Error::message("exists"));
        return fail(io(moved.error().os_errno));
    }
    // The link (and the partial file's removal beside it) last only once the folder is flushed. The
    // file is in place by now: a folder that cannot be flushed does not undo that.
    (void)core::fs::sync_folder(target.parent_path());
    return {};
}

}  // namespace velorn::app::transfer::download
