#pragma once
// Writes test archives with libarchive's writer, names exactly as given (hostile ones included), as
// UTF-8 whatever the locale.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/src/transfer/archive/utf8_names.hpp"

namespace velorn::test {

class ArchiveBuilder {
public:
    // format: "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst", "zip", "7z".
    ArchiveBuilder(const std::filesystem::path& file, const std::string& format, const char* passphrase = nullptr);
    ~ArchiveBuilder();
    ArchiveBuilder(const ArchiveBuilder&) = delete;
    ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

    ArchiveBuilder& file(const std::string& name, const std::string& content);
    // A sparse entry of `declared` bytes whose only data is `content` at offset 0 (tar formats).
    ArchiveBuilder& sparse_file(const std::string& name, const std::string& content, std::int64_t declared);
    ArchiveBuilder& dir(const std::string& name);
    ArchiveBuilder& symlink(const std::string& name, const std::string& target);
    ArchiveBuilder& hardlink(const std::string& name, const std::string& target);
    // An entry of any type (AE_IFCHR, AE_IFIFO, ...) with the permission bits as given, set-id and
    // sticky bits included; a device entry names device 1,3.
    ArchiveBuilder& node(const std::string& name, unsigned type, unsigned perm, const std::string& content = "");
    void close();

private:
    app::transfer::archive::Utf8NameScope m_names;  // names are written as UTF-8
    ::archive* m_a;
    bool m_closed = false;
};

}  // namespace velorn::test
