#include "app/src/transfer/archive/reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "app/src/transfer/archive/seven_zip_header_bound.hpp"
#include "app/src/transfer/archive/utf8_names.hpp"
#include "app/src/transfer/archive/zip_directory_bound.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::app::transfer::archive {

std::string archive_error_text(::archive* a) {
    const char* raw = archive_error_string(a);
    std::string text = raw ? raw : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

Error archive_error(::archive* a) {
    std::string text = archive_error_text(a);
    return Error::message(text.empty() ? "archive: unknown error" : std::move(text));
}

Error archive_past_limits(const ListingLimits& limits, std::string_view doing) {
    return Error::message(fmt::format("archive holds more than {} entries or {} bytes of entry names to {}",
                                      limits.entries, limits.name_bytes, doing));
}

Result<std::unique_ptr<ArchiveReader>> ArchiveReader::open(const std::filesystem::path& path, ArchiveKind kind,
                                                           const ListingLimits& limits, std::string_view doing) {
    const Utf8NameScope names;
    // A pipe put at the path after the path guard's check would make a plain open wait for a writer,
    // and a folder swapped for a link since would lead elsewhere: the checked path holds no link.
    auto opened = core::fs::open_or_create_regular(AT_FDCWD, path.c_str(), O_RDONLY, 0, RESOLVE_NO_SYMLINKS);
    if (!opened) {
        if (opened.error().not_regular()) return fail(Error::message("not a regular file: " + path.string()));
        return fail(Error::from_errno(opened.error().os_errno));
    }
    const int fd = opened->release();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err));
    }
    ::archive* a = archive_read_new();
    if (!a) {
        ::close(fd);
        return fail(Error::from_errno(ENOMEM));
    }
    std::unique_ptr<ArchiveReader> reader(
        new ArchiveReader(a, kind, fd, static_cast<std::uint64_t>(st.st_size)));
    switch (kind) {
    case ArchiveKind::Tar:
        archive_read_support_format_tar(a);
        archive_read_support_filter_gzip(a);
        archive_read_support_filter_bzip2(a);
        archive_read_support_filter_xz(a);
        archive_read_support_filter_zstd(a);
        break;
    case ArchiveKind::Zip:
        VL_TRY(zip_directory_within(fd, static_cast<std::uint64_t>(st.st_size), limits, doing));
        archive_read_support_format_zip_seekable(a);
        break;
    case ArchiveKind::SevenZip:
        VL_TRY(seven_zip_header_within(fd, static_cast<std::uint64_t>(st.st_size), limits, doing));
        archive_read_support_format_7zip(a);
        break;
    }
    if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) return fail(archive_error(a));
    return reader;
}

ArchiveReader::~ArchiveReader() {
    archive_read_free(m_archive);
    ::close(m_fd);
}

Result<archive_entry*> ArchiveReader::next(bool strict) {
    const Utf8NameScope names;
    archive_entry* entry = nullptr;
    // A tar stored as it is has nothing but its end blocks to tell a whole archive from one cut short
    // where an entry ends (the reader takes the bare end of the file for an end too): the end counts
    // only when the reader took at least one of those blocks reaching it. A compressed one has its
    // compression's own end to tell.
    std::optional<std::int64_t> before;
    if (m_kind == ArchiveKind::Tar && archive_filter_count(m_archive) == 1) {
        if (m_entry_seen && archive_read_data_skip(m_archive) < ARCHIVE_WARN) return fail(archive_error(m_archive));
        before = archive_filter_bytes(m_archive, 0);
    }
    const int r = archive_read_next_header(m_archive, &entry);
    if (r == ARCHIVE_EOF) {
        if (before && archive_filter_bytes(m_archive, 0) - *before < k_tar_block)
            return fail(Error::message("Truncated tar archive: it ends without its end blocks"));
        return nullptr;
    }
    if (r < ARCHIVE_WARN || (strict && r != ARCHIVE_OK)) return fail(archive_error(m_archive));
    m_entry_seen = true;
    return entry;
}

bool ArchiveReader::skipping_decodes() const {
    // A tar read straight from the file has one filter, the file itself.
    return m_kind == ArchiveKind::SevenZip ||
           (m_kind == ArchiveKind::Tar && archive_filter_count(m_archive) > 1);
}

Error ArchiveReader::error() const { return archive_error(m_archive); }

}  // namespace velorn::app::transfer::archive
