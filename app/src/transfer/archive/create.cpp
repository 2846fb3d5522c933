#include "app/src/transfer/archive/create.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/utf8_names.hpp"
#include "app/src/transfer/archive/dest_dir.hpp"
#include "app/src/transfer/archive/utf8_text.hpp"
#include "app/src/transfer/common/path_access.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::app::transfer::archive {
namespace {

namespace fs = std::filesystem;

struct WriterDeleter {
    void operator()(::archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

Error io_error(const std::error_code& ec) {
    return ec.value() ? Error::from_errno(ec.value()) : Error::message(ec.message());
}

class Packer {
public:
    // `output` is the file the archive is written to: a folder item that holds it leaves it out.
    Packer(::archive* a, bool tar_style, std::time_t started, const struct stat& output)
        : m_a(a), m_tar(tar_style), m_started(started), m_output_dev(output.st_dev), m_output_ino(output.st_ino) {}

    // `read` is where the item's content is read: the held object's name.
    Result<> add_item(const PackItem& item, const fs::path& read) {
        std::string name = utf8_lossy(item.named.filename().native());
        if (name.empty()) name = utf8_lossy(item.named.native());
        if (m_tar) {
            // An item named by a link to a file is kept as that link, read from its own name.
            struct stat own {};
            std::error_code ec;
            if (::lstat(item.named.c_str(), &own) == 0 && S_ISLNK(own.st_mode) &&
                !fs::is_directory(fs::status(read, ec)))
                return add_tar(item.named, name, /*is_item=*/true, /*held=*/false);
            return add_tar(read, name, /*is_item=*/true, /*held=*/true);
        }
        return add_zip(read, name, /*is_item=*/true);
    }

private:
    // zip and 7z: the entry name is the path below the item's parent folder.
    Result<> add_zip(const fs::path& path, std::string name, bool is_item) {
        std::error_code ec;
        const auto own = fs::symlink_status(path, ec);
        if (ec) return fail(io_error(ec));
        if (fs::is_symlink(own) && !is_item) return {};
        const auto st = fs::status(path, ec);
        if (ec || !fs::is_directory(st)) return add_file(path, name, 0644, m_started);
        if (!name.ends_with('/')) name += '/';
        VL_TRY(add_dir_entry(name, 0755, m_started));
        fs::directory_iterator it(path, ec);
        if (ec) return fail(io_error(ec));
        for (const auto& child : it) {
            if (is_output(child.path())) continue;
            VL_TRY(add_zip(child.path(), name + utf8_lossy(child.path().filename().native()), false));
        }
        return {};
    }

    // tar: own names, own times and modes, links kept as links. A held item (its descriptor's name)
    // is the object itself, never a link.
    Result<> add_tar(const fs::path& path, const std::string& name, bool is_item, bool held = false) {
        struct stat st {};
        if ((held ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            return fail(Error::from_errno(errno));
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            if (is_item && fs::is_directory(fs::status(path, ec))) {
                if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
            } else {
                const fs::path target = fs::read_symlink(path, ec);
                if (ec) return fail(io_error(ec));
                EntryPtr e(archive_entry_new());
                archive_entry_set_pathname(e.get(), name.c_str());
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_perm(e.get(), 0777);
                archive_entry_set_symlink(e.get(), target.c_str());
                archive_entry_set_mtime(e.get(), st.st_mtime, 0);
                return write_header(e.get());
            }
        }
        if (S_ISDIR(st.st_mode)) {
            VL_TRY(add_dir_entry(name + "/", st.st_mode & 07777, st.st_mtime));
            std::error_code ec;
            fs::directory_iterator it(path, ec);
            if (ec) return fail(io_error(ec));
            for (const auto& child : it) {
                if (is_output(child.path())) continue;
                VL_TRY(add_tar(child.path(), name + "/" + utf8_lossy(child.path().filename().native()), false));
            }
            return {};
        }
        return add_file(path, name, st.st_mode & 07777, st.st_mtime);
    }

    bool is_output(const fs::path& path) const {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && st.st_dev == m_output_dev && st.st_ino == m_output_ino;
    }

    Result<> write_header(archive_entry* e) {
        if (archive_write_header(m_a, e) < ARCHIVE_WARN) return fail(archive_error(m_a));
        return {};
    }

    Result<> note_name(const std::string& name) {
        if (!m_tar && !m_names.insert(name).second) {
            return fail(Error::message("duplicate entry name: " + name));
        }
        return {};
    }

    Result<> add_dir_entry(const std::string& name, unsigned mode, std::time_t mtime) {
        VL_TRY(note_name(name));
        EntryPtr e(archive_entry_new());
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), mode);
        archive_entry_set_mtime(e.get(), mtime, 0);
        return write_header(e.get());
    }

    Result<> add_file(const fs::path& path, const std::string& name, unsigned mode, std::time_t mtime) {
        VL_TRY(note_name(name));
        // Opened only as a regular file: a pipe's open would wait for a writer, a device's has effects.
        auto opened = core::fs::open_regular(path);
        if (!opened) {
            if (opened.error().not_regular()) return fail(Error::message("not a regular file: " + name));
            return fail(Error::from_errno(opened.error().os_errno));
        }
        UniqueFd fd = std::move(*opened);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
        EntryPtr e(archive_entry_new());
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), mode);
        archive_entry_set_size(e.get(), st.st_size);
        archive_entry_set_mtime(e.get(), mtime, 0);
        if (m_tar) {
            archive_entry_set_uid(e.get(), st.st_uid);
            archive_entry_set_gid(e.get(), st.st_gid);
        }
        VL_TRY(write_header(e.get()));
        std::int64_t left = st.st_size;
        while (left > 0) {
            const ssize_t n = ::read(fd.get(), m_buffer.data(), m_buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(Error::from_errno(errno));
            }
            if (n == 0) break;
            const auto take = static_cast<std::size_t>(std::min<std::int64_t>(n, left));
            if (archive_write_data(m_a, m_buffer.data(), take) < 0) return fail(archive_error(m_a));
            left -= static_cast<std::int64_t>(take);
        }
        if (left > 0) return fail(Error::message("file shrank while it was read: " + utf8_lossy(path.native())));
        return {};
    }

    ::archive* m_a;
    bool m_tar;
    std::time_t m_started;
    dev_t m_output_dev;
    ino_t m_output_ino;
    std::set<std::string> m_names;
    std::array<char, 64 * 1024> m_buffer{};
};

// Configures the writer for `format`; false for a format that cannot be created.
bool configure(::archive* a, std::string_view format) {
    if (format == "zip") {
        archive_write_set_format_zip(a);
        archive_write_set_format_option(a, "zip", "compression", "deflate");
        archive_write_set_format_option(a, "zip", "compression-level", "6");
        return true;
    }
    if (format == "7z") {
        archive_write_set_format_7zip(a);
        return true;
    }
    if (format == "tar" || format == "tar.gz" || format == "tar.bz2" || format == "tar.xz" || format == "tar.zst") {
        archive_write_set_format_pax_restricted(a);
        if (format == "tar.gz") {
            archive_write_add_filter_gzip(a);
            archive_write_set_filter_option(a, "gzip", "compression-level", "6");
        } else if (format == "tar.bz2") {
            archive_write_add_filter_bzip2(a);
        } else if (format == "tar.xz") {
            archive_write_add_filter_xz(a);
        } else if (format == "tar.zst") {
            archive_write_add_filter_zstd(a);
        }
        archive_write_set_bytes_in_last_block(a, 1);
        return true;
    }
    return false;
}

// The item's checked path, opened with no link followed, still the object its check found.
Result<UniqueFd> hold_item(const PackItem& item) {
    const auto refused = [] { return fail(Error::message(std::string(transfer::common::k_no_access))); };
    auto held = core::fs::open_link_free(item.checked);
    if (!held && (held.error() == ELOOP || held.error() == EXDEV)) return refused();
    if (!held) return fail(Error::from_errno(held.error()));
    struct stat st {};
    if (::fstat(held->get(), &st) != 0) return fail(Error::from_errno(errno));
    if (st.st_dev != item.dev || st.st_ino != item.ino) return refused();
    return std::move(*held);
}

}  // namespace

bool can_create_format(std::string_view format) {
    std::unique_ptr<::archive, WriterDeleter> a(archive_write_new());
    return configure(a.get(), format);
}

Result<> create_archive(std::string_view format, const fs::path& target, bool replace,
                        std::span<const PackItem> items) {
    const Utf8NameScope names;
    std::unique_ptr<::archive, WriterDeleter> a(archive_write_new());
    if (!a) return fail(Error::from_errno(ENOMEM));
    if (!configure(a.get(), format)) {
        return fail(Error::message("Oluşturma için desteklenmeyen format: " + std::string(format)));
    }
    // Written beside the target and moved over it once whole: a failure leaves no half archive under
    // the target's name, and a file the user chose to replace keeps its content. The sibling carries
    // this process's owner mark until then, so one a crash left goes with the next archive made there.
    // The folder as checked, reached without following a link: one swapped in since fails.
    const DestDir folder = VL_TRY(DestDir::open(target.parent_path()));
    const int dir = folder.fd();
    const std::string leaf = target.filename().string();
    const std::string temp = core::fs::temp_sibling_name(random_u64());
    UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(Error::from_errno(errno));
    core::fs::mark_part_owner(fd.get());
    core::fs::remove_dead_writers_temps_at(dir);
    auto written = [&]() -> Result<> {
        if (archive_write_open_fd(a.get(), fd.get()) != ARCHIVE_OK) return fail(archive_error(a.get()));
        struct stat output {};
        if (::fstat(fd.get(), &output) != 0) return fail(Error::from_errno(errno));
        Packer packer(a.get(), format != "zip" && format != "7z", std::time(nullptr), output);
        for (const auto& item : items) {
            const UniqueFd held = VL_TRY(hold_item(item));
            VL_TRY(packer.add_item(item, core::fs::held_name(held.get())));
        }
        if (archive_write_close(a.get()) != ARCHIVE_OK) return fail(archive_error(a.get()));
        struct stat st {};
        if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::fchmod(fd.get(), st.st_mode & 07777);
        // Marked until it is the target: a crash before leaves a sibling the next archive removes.
        const auto into = replace ? core::fs::TempTarget::Replace : core::fs::TempTarget::KeepExisting;
        if (auto placed = core::fs::place_marked_temp_at(fd, dir, temp.c_str(), leaf.c_str(),
                                                         core::fs::TempSync::WhereSupported, into);
            !placed) {
            if (!replace && placed.error().step == core::fs::PlaceFailure::Step::Move &&
                placed.error().os_errno == EEXIST)
                return fail(Error::message("exists"));
            return fail(Error::from_errno(placed.error().os_errno));
        }
        return {};
    }();
    if (!written) {
        // Freed unfinished, the writer would close the archive into the descriptor closed here.
        archive_write_fail(a.get());
        ::unlinkat(dir, temp.c_str(), 0);
    }
    return written;
}

}  // namespace velorn::app::transfer::archive
