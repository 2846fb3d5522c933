#pragma once
// A libarchive reader over one archive file, opened for the formats of one archive kind. Entry names
// come out as UTF-8 whatever the process locale.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/base/listing_limits.hpp"

struct archive;
struct archive_entry;

namespace velorn::app::transfer::archive {

enum class ArchiveKind { Tar, Zip, SevenZip };

class ArchiveReader {
public:
    // Opens `path` for reading. Errors: the OS error text when the file cannot be opened, the
    // reader's text when it is not an archive of this kind, `archive_past_limits(limits, doing)` for a
    // zip whose directory alone passes them (the reader would hold it whole before the first entry).
    static Result<std::unique_ptr<ArchiveReader>> open(const std::filesystem::path& path, ArchiveKind kind,
                                                       const ListingLimits& limits, std::string_view doing);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next entry, or null at the end. With `strict`, a header the reader warns about (sizes or
    // checksums that disagree, a damaged stretch skipped) is an error. An uncompressed tar that ends
    // without its end blocks (cut short where an entry ends) is an error at its end.
    Result<archive_entry*> next(bool strict = false);
    // The reader's description of its last failure.
    Error error() const;
    ::archive* handle() const { return m_archive; }
    // The archive file's size in bytes when it was opened.
    std::uint64_t file_size() const { return m_size; }
    // Whether moving past an entry's data decodes it (a compressed tar, 7z) rather than seeking.
    bool skipping_decodes() const;

private:
    ArchiveReader(::archive* a, ArchiveKind kind, int fd, std::uint64_t size)
        : m_archive(a), m_kind(kind), m_fd(fd), m_size(size) {}

    ::archive* m_archive;
    ArchiveKind m_kind;
    int m_fd;
    std::uint64_t m_size;
    bool m_entry_seen = false;
    static constexpr std::int64_t k_tar_block = 512;
};

// The reader's text for `a` as an error.
// The reader's or writer's last error text without the line ends some of its messages carry; empty
// when it has none.
std::string archive_error_text(::archive* a);
Error archive_error(::archive* a);

// An archive with more entries (or bytes of entry names) than `limits` allows one call to `doing`
// ("list", "extract").
Error archive_past_limits(const ListingLimits& limits, std::string_view doing);

}  // namespace velorn::app::transfer::archive
