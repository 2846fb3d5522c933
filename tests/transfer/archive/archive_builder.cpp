#include "tests/transfer/archive/archive_builder.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace velorn::test {

ArchiveBuilder::ArchiveBuilder(const std::filesystem::path& file, const std::string& format, const char* passphrase)
    : m_a(archive_write_new()) {
    if (format == "zip") {
        archive_write_set_format_zip(m_a);
        if (passphrase) {
            archive_write_set_options(m_a, "zip:encryption=zipcrypt");
            archive_write_set_passphrase(m_a, passphrase);
        }
    } else if (format == "7z") {
        archive_write_set_format_7zip(m_a);
    } else {
        archive_write_set_format_pax_restricted(m_a);
        if (format == "tar.gz") archive_write_add_filter_gzip(m_a);
        if (format == "tar.bz2") archive_write_add_filter_bzip2(m_a);
        if (format == "tar.xz") archive_write_add_filter_xz(m_a);
        if (format == "tar.zst") archive_write_add_filter_zstd(m_a);
    }
    EXPECT_EQ(archive_write_open_filename(m_a, file.c_str()), ARCHIVE_OK) << archive_error_string(m_a);
}

ArchiveBuilder::~ArchiveBuilder() {
    close();
    archive_write_free(m_a);
}

void ArchiveBuilder::close() {
    if (!m_closed) archive_write_close(m_a);
    m_closed = true;
}

ArchiveBuilder& ArchiveBuilder::file(const std::string& name, const std::string& content) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    EXPECT_GE(archive_write_header(m_a, e), ARCHIVE_WARN) << archive_error_string(m_a);
    archive_write_data(m_a, content.data(), content.size());
    archive_entry_free(e);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::sparse_file(const std::string& name, const std::string& content,
                                            std::int64_t declared) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, declared);
    archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(content.size()));
    EXPECT_GE(archive_write_header(m_a, e), ARCHIVE_WARN) << archive_error_string(m_a);
    archive_write_data(m_a, content.data(), content.size());
    archive_entry_free(e);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::dir(const std::string& name) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    EXPECT_GE(archive_write_header(m_a, e), ARCHIVE_WARN) << archive_error_string(m_a);
    archive_entry_free(e);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::symlink(const std::string& name, const std::string& target) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    EXPECT_GE(archive_write_header(m_a, e), ARCHIVE_WARN) << archive_error_string(m_a);
    archive_entry_free(e);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::hardlink(const std::string& name, const std::string& target) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_hardlink(e, target.c_str());
    archive_entry_set_size(e, 0);
    EXPECT_GE(archive_write_header(m_a, e), ARCHIVE_WARN) << archive_error_string(m_a);
    archive_entry_free(e);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::node(const std::string& name, unsigned type, unsigned perm, const std::string& content) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    if (type == AE_IFCHR || type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    EXPECT_GE(archive_write_header(m_a, e), ARCHIVE_WARN) << archive_error_string(m_a);
    if (!content.empty()) archive_write_data(m_a, content.data(), content.size());
    archive_entry_free(e);
    return *this;
}

}  // namespace velorn::test
