#pragma once
// A libarchive reader over one archive file, opened for the formats of one archive kind.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

struct archive;
struct archive_entry;

namespace velorn::app::archive {

enum class ArchiveKind { Tar, Zip, SevenZip };

class ArchiveReader {
public:
    // Opens `path` for reading. Errors: the OS error text when the file cannot be opened, the
    // reader's text when it is not an archive of this kind.
    static Result<std::unique_ptr<ArchiveReader>> open(const std::filesystem::path& path, ArchiveKind kind);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next entry, or null at the end.
    Result<archive_entry*> next();
    // The reader's description of its last failure.
    Error error() const;
    ::archive* handle() const { return m_archive; }

private:
    ArchiveReader(::archive* a, int fd) : m_archive(a), m_fd(fd) {}

    ::archive* m_archive;
    int m_fd;
};

// The reader's text for `a` as an error.
Error archive_error(::archive* a);

}  // namespace velorn::app::archive
