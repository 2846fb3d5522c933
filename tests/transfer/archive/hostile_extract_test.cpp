// Hostile archives: nothing may be written outside the destination, whatever the entries say.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/transfer/archive/commands.hpp"
#include "tests/transfer/archive/archive_builder.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace {

namespace fs = std::filesystem;

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

// The apparent length of the regular files below `dir`, links not followed.
std::uintmax_t file_bytes(const fs::path& dir) {
    std::uintmax_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink()) n += e.file_size();
    return n;
}

// Overwrites a 32-bit field of every local header (unless `local_offset` is 0) and central-directory
// record of a zip.
void patch_zip_field(const fs::path& file, std::size_t local_offset, std::size_t central_offset,
                     std::uint32_t value) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
    }
    const char le[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                        static_cast<char>(value >> 24)};
    for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
        if (local_offset != 0 && bytes.compare(i, 4, "PK\3\4", 4) == 0) bytes.replace(i + local_offset, 4, le, 4);
        if (bytes.compare(i, 4, "PK\1\2", 4) == 0) bytes.replace(i + central_offset, 4, le, 4);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives the first local header of a zip the name `local` (as long as the name the central directory
// keeps).
void rename_first_local_header(const fs::path& file, const std::string& local) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto at = bytes.find(std::string("PK\3\4", 4));
    ASSERT_NE(at, std::string::npos);
    const std::size_t name_len = static_cast<unsigned char>(bytes[at + 26]) | static_cast<unsigned char>(bytes[at + 27]) << 8;
    ASSERT_EQ(name_len, local.size());
    bytes.replace(at + 30, local.size(), local);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A zip of empty stored files written field by field: `claimed` is the count its end record gives,
// and `after` bytes that follow the end record without being its comment.
void write_stored_zip(const fs::path& file, const std::vector<std::string>& names, std::uint16_t claimed,
                      const std::string& after = "") {
    std::string locals, directory;
    auto put = [](std::string& to, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) to.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    for (const auto& name : names) {
        const std::size_t at = locals.size();
        put(locals, 0x04034b50, 4);
        put(locals, 20, 2);
        put(locals, 0, 20);  // flags, method, time, date, crc, sizes: an empty stored file
        put(locals, name.size(), 2);
        put(locals, 0, 2);
        locals += name;
        put(directory, 0x02014b50, 4);
        put(directory, 20, 2);
        put(directory, 20, 2);
        put(directory, 0, 20);
        put(directory, name.size(), 2);
        put(directory, 0, 10);  // extra, comment, disk, internal and external attributes
        put(directory, 0, 2);
        put(directory, at, 4);
        directory += name;
    }
    std::string end;
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    put(end, claimed, 2);
    put(end, claimed, 2);
    put(end, directory.size(), 4);
    put(end, locals.size(), 4);
    put(end, 0, 2);
    std::ofstream(file, std::ios::binary) << locals << directory << end << after;
}

// A tar whose only entry declares far more data than the archive holds.
void write_truncated_tar(const fs::path& file) {
    char header[512] = {};
    std::snprintf(header, 100, "%s", "big.bin");
    std::snprintf(header + 100, 8, "%07o", 0644);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::memcpy(header + 124, "77777777777", 11);  // ~8 GiB declared
    std::memcpy(header + 136, "00000000000", 11);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    std::ofstream out(file, std::ios::binary);
    out.write(header, sizeof header);
    out << std::string(4096, 'x');
}

// A gzip-compressed old-GNU sparse tar whose one entry maps its four blocks of `block` bytes all to
// offset 0: the reader decodes four blocks for a file of one.
void write_overlapping_sparse_tar_gz(const fs::path& file, std::size_t block) {
    const auto octal = [](char* at, std::size_t width, std::uint64_t value) {
        std::snprintf(at, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    };
    char header[512] = {};
    std::snprintf(header, 100, "%s", "overlap.bin");
    octal(header + 100, 8, 0644);
    octal(header + 108, 8, 0);
    octal(header + 116, 8, 0);
    octal(header + 124, 12, 4 * block);  // the data the archive holds
    octal(header + 136, 12, 0);
    header[156] = 'S';
    std::memcpy(header + 257, "ustar  ", 8);
    for (int i = 0; i < 4; ++i) {
        octal(header + 386 + i * 24, 12, 0);
        octal(header + 386 + i * 24 + 12, 12, block);
    }
    octal(header + 483, 12, block);  // the file's length
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    std::string tar(header, sizeof header);
    tar += std::string(4 * block, 'x');
    tar += std::string(1024, '\0');

    ::archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "raw");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(tar.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, tar.data(), tar.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
}

struct HostileCase {
    std::string name;
    std::string format;  // "tar", "tar.gz", "zip", "7z"
    // Builds the archive; `outside` is a folder next to the destination.
    std::function<void(const fs::path& archive, const fs::path& outside)> build;
    bool link_in_dest = false;  // the destination already holds "link" -> outside
    bool expect_error = false;
    std::uint32_t expect_count = 0;
    app::transfer::archive::ExtractLimits limits = {};
    // The files left in the destination, and their total length, when given.
    std::optional<std::size_t> left_in_dest = std::nullopt;
    std::optional<std::uintmax_t> dest_bytes = std::nullopt;
};

std::string case_name(const testing::TestParamInfo<HostileCase>& info) { return info.param.name; }

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileArchive : public testing::TestWithParam<HostileCase> {};

// A granted Downloads folder with an empty destination in it.
struct Downloads {
    Downloads() {
        fs::create_directories(dest);
        access.add_root(root);
    }
    test::TempDir tmp;
    const fs::path root = tmp / "Downloads";
    const fs::path dest = root / "out";
    test::GrantedPaths access;
};

TEST_P(HostileArchive, WritesNothingOutsideTheDestination) {
    const HostileCase& c = GetParam();
    test::TempDir tmp;
    const fs::path root = tmp / "Downloads";
    const fs::path dest = root / "out";
    const fs::path outside = tmp / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    test::GrantedPaths access;
    access.add_root(root);

    const fs::path archive = root / ("hostile." + c.format);
    c.build(archive, outside);
    if (c.link_in_dest) fs::create_directory_symlink(outside, dest / "link");

    auto result = app::transfer::archive::archive_extract(access, archive.string(), dest.string(), c.limits);

    EXPECT_EQ(count_files(outside), 0u) << "an entry escaped the destination";
    // No file is longer than the data the archive holds.
    EXPECT_LE(file_bytes(dest), 1u << 20);
    if (c.left_in_dest) {
        EXPECT_EQ(count_files(dest), *c.left_in_dest);
    }
    if (c.dest_bytes) {
        EXPECT_EQ(file_bytes(dest), *c.dest_bytes);
    }
    if (c.expect_error) {
        EXPECT_FALSE(result.has_value());
    } else {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->get<std::uint32_t>(), c.expect_count);
    }
}

std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> cases;
    for (std::string format : {"tar", "tar.gz", "zip", "7z"}) {
        const bool tar = format.starts_with("tar");
        const bool sevenzip = format == "7z";
        std::string tag = format == "tar.gz" ? "targz" : format == "7z" ? "sevenzip" : format;

        cases.push_back({tag + "_absolute", format,
                         [format](const fs::path& a, const fs::path& outside) {
                             test::ArchiveBuilder(a, format).file((outside / "abs.txt").string(), "x");
                         },
                         false, sevenzip, tar ? 1u : 0u});
        cases.push_back({tag + "_dotdot", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("../../outside/up.txt", "x").file("ok.txt", "y");
                         },
                         false, sevenzip, 1u});
        cases.push_back({tag + "_symlink_then_file", format,
                         [format](const fs::path& a, const fs::path& outside) {
                             test::ArchiveBuilder(a, format)
                                 .symlink("link", outside.string())
                                 .file("link/evil.txt", "x");
                         },
                         false, false, 1u});
        cases.push_back({tag + "_existing_link_in_dest", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("link/evil.txt", "x");
                         },
                         true, true, 0u});
        cases.push_back({tag + "_existing_link_replaced", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("link", "x");
                         },
                         true, false, 0u});
        if (tar) {
            cases.push_back({tag + "_hardlink_outside", format,
                             [format](const fs::path& a, const fs::path& outside) {
                                 test::ArchiveBuilder(a, format).hardlink("h", (outside / "x").string());
                             },
                             false, false, 0u});
        }
    }
    const std::string page(4096, 'x');
    const std::string zeros(4u << 20, '\0');
    const app::transfer::archive::ExtractLimits small{.expansion = {.ratio = 10, .floor = 1u << 20}};
    for (std::string format : {"tar.gz", "zip", "7z"}) {
        std::string tag = format == "tar.gz" ? "targz" : format == "7z" ? "sevenzip" : format;
        // Writing stops at the limit; the file that passed it is removed, the one before stays.
        cases.push_back({tag + "_expands_past_limit", format,
                         [format, zeros](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("ok.txt", "fine").file("zeros.bin", zeros);
                         },
                         false, true, 0u, small, 1u});
    }
    // Folders cost the disk too: a short name nested a thousand deep, or many folder entries, stops at
    // the limit however little data they hold.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "d/";
    for (std::string format : {"tar.gz", "zip", "7z"}) {
        std::string tag = format == "tar.gz" ? "targz" : format == "7z" ? "sevenzip" : format;
        cases.push_back({tag + "_deep_nesting_past_limit", format,
                         [format, deep](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file(deep + "f.txt", "x");
                         },
                         false, true, 0u, small});
        cases.push_back({tag + "_many_folders_past_limit", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder b(a, format);
                             for (int i = 0; i < 1000; ++i) b.dir("f" + std::to_string(i) + "/");
                         },
                         false, true, 0u, small});
        cases.push_back({tag + "_nesting_within_limit", format,
                         [format](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).file("a/b/c/d/e/f.txt", "x");
                         },
                         false, false, 1u, small});
    }
    // A small archive of many empty entries: past the listing's bounds it fails before the entry past
    // them makes anything (the folder "f", last in every format); the entries before stay, as on any
    // failure.
    for (std::string format : {"tar.gz", "zip", "7z"}) {
        std::string tag = format == "tar.gz" ? "targz" : format == "7z" ? "sevenzip" : format;
        const auto many = [format](const fs::path& a, const fs::path&) {
            test::ArchiveBuilder(a, format).file("a/b", "").file("c", "").file("d/e", "").dir("f/");
        };
        const auto limited = [](std::size_t entries, std::size_t name_bytes) {
            return app::transfer::archive::ExtractLimits{
                .entries = {.entries = entries, .name_bytes = name_bytes}};
        };
        cases.push_back({tag + "_entries_within_bounds", format, many, false, false, 3u, limited(4, 1u << 20), 6u});
        // A zip's directory and a 7z's header are counted before the reader takes them, so those make
        // nothing.
        cases.push_back({tag + "_more_entries_than_bounds", format, many, false, true, 0u, limited(3, 1u << 20),
                         format == "tar.gz" ? 5u : 0u});
        cases.push_back({tag + "_entry_names_past_bounds", format, many, false, true, 0u, limited(100, 1), 0u});
    }
    for (std::string format : {"tar", "tar.gz"}) {
        std::string tag = format == "tar.gz" ? "targz" : format;
        cases.push_back({tag + "_sparse_terabyte", format,
                         [format, page](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).sparse_file("sparse.bin", page, std::int64_t{1} << 40);
                         },
                         false, true, 0u, {}, 0u});
        // A sparse file within the limit keeps its trailing hole.
        cases.push_back({tag + "_sparse_within_limit", format,
                         [format, page](const fs::path& a, const fs::path&) {
                             test::ArchiveBuilder(a, format).sparse_file("sparse.bin", page, 64 * 1024);
                         },
                         false, false, 1u, {}, 1u, 64u * 1024});
    }
    // Data decoded for a sparse entry counts whether or not it makes the file longer: blocks mapped
    // over each other stop at the limit too.
    cases.push_back({"targz_sparse_overlapping_past_limit", "tar.gz",
                     [](const fs::path& a, const fs::path&) { write_overlapping_sparse_tar_gz(a, 512 * 1024); },
                     false, true, 0u, small, 0u});
    cases.push_back({"targz_sparse_overlapping_within_limit", "tar.gz",
                     [](const fs::path& a, const fs::path&) { write_overlapping_sparse_tar_gz(a, 64 * 1024); },
                     false, false, 1u, small, 1u, 64u * 1024});
    // Cut short where its first entry ends, before the second entry's first header block and the end
    // blocks: not a whole archive.
    cases.push_back({"tar_cut_where_an_entry_ends", "tar",
                     [](const fs::path& a, const fs::path&) {
                         test::ArchiveBuilder(a, "tar").file("one.txt", "first").file("two.txt", "second").close();
                         std::ifstream in(a, std::ios::binary);
                         const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                         const auto second = bytes.find("two.txt");
                         ASSERT_NE(second, std::string::npos);
                         fs::resize_file(a, second / 512 * 512);
                     },
                     false, true, 0u, {}, 1u});
    // A declared length the data does not fill: the partial file is removed.
    cases.push_back({"tar_huge_declared_size", "tar",
                     [](const fs::path& a, const fs::path&) { write_truncated_tar(a); }, false, true, 0u, {}, 0u});
    cases.push_back({"zip_bad_crc", "zip",
                     [page](const fs::path& a, const fs::path&) {
                         test::ArchiveBuilder(a, "zip").file("page.txt", page).close();
                         patch_zip_field(a, 14, 16, 0x12345678);
                     },
                     false, true, 0u, {}, 0u});
    cases.push_back({"zip_declares_more_than_it_holds", "zip",
                     [page](const fs::path& a, const fs::path&) {
                         test::ArchiveBuilder(a, "zip").file("page.txt", page).close();
                         patch_zip_field(a, 22, 24, 0xFFFFFFF0);
                     },
                     false, true, 0u, {}, 0u});
    cases.push_back({"zip_central_size_differs_from_local", "zip",
                     [page](const fs::path& a, const fs::path&) {
                         test::ArchiveBuilder(a, "zip").file("page.txt", page).close();
                         patch_zip_field(a, 0, 24, 0xFFFFFFF0);  // the local header keeps its size
                     },
                     false, true, 0u, {}, 0u});
    // The reader names a zip entry after its local header: one whose local header climbs out while the
    // central directory names a file inside is skipped like any such name.
    cases.push_back({"zip_local_header_names_a_path_out", "zip",
                     [](const fs::path& a, const fs::path&) {
                         const std::string local = "../../outside/up.txt";
                         test::ArchiveBuilder(a, "zip")
                             .file("safe/" + std::string(local.size() - 9, 'x') + ".txt", "x")
                             .file("ok.txt", "y")
                             .close();
                         rename_first_local_header(a, local);
                     },
                     false, false, 1u, {}, 1u});
    // The zip reader reads the directory its end record places, to its end, whatever count the record
    // gives, and takes an end record followed by bytes that are no comment: neither gets past the
    // bounds, and nothing is made.
    const app::transfer::archive::ExtractLimits three{.entries = {.entries = 3}};
    const std::vector<std::string> four{"a.txt", "b.txt", "c.txt", "d.txt"};
    cases.push_back({"zip_end_record_counts_fewer_entries_than_its_directory_holds", "zip",
                     [four](const fs::path& a, const fs::path&) { write_stored_zip(a, four, 1); },
                     false, true, 0u, three, 0u});
    cases.push_back({"zip_end_record_followed_by_bytes_that_are_no_comment", "zip",
                     [four](const fs::path& a, const fs::path&) { write_stored_zip(a, four, 4, "not a comment"); },
                     false, true, 0u, three, 0u});
    cases.push_back({"zip_written_field_by_field_within_bounds", "zip",
                     [](const fs::path& a, const fs::path&) { write_stored_zip(a, {"a.txt", "b.txt", "c.txt"}, 3, "xx"); },
                     false, false, 3u, three, 3u});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileArchive, testing::ValuesIn(hostile_cases()), case_name);

// Set-id and sticky bits never reach a written file, and devices and pipes are never made,
// whatever mode the archive gives them.
TEST(HostileArchiveModes, SetIdBitsAndSpecialFilesAreNotKept) {
    for (const std::string format : {"tar", "tar.gz", "zip", "7z"}) {
        SCOPED_TRACE(format);
        Downloads downloads;
        const fs::path& dest = downloads.dest;
        test::GrantedPaths& access = downloads.access;
        const fs::path archive = downloads.root / ("modes." + format);
        {
            test::ArchiveBuilder b(archive, format);
            b.node("run.sh", AE_IFREG, 06755, "#!/bin/sh\n").node("keep.txt", AE_IFREG, 01644, "k");
            if (format.starts_with("tar")) {
                b.node("null", AE_IFCHR, 0666).node("disk", AE_IFBLK, 0660).node("pipe", AE_IFIFO, 0644);
            }
        }
        auto result = app::transfer::archive::archive_extract(access, archive.string(), dest.string(), {});
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->get<std::uint32_t>(), 2u);
        std::map<std::string, fs::perms> found;
        for (const auto& e : fs::directory_iterator(dest)) {
            EXPECT_EQ(e.symlink_status().type(), fs::file_type::regular) << e.path();
            found[e.path().filename().string()] = e.symlink_status().permissions();
        }
        ASSERT_EQ(found.size(), 2u);
        const fs::perms special = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit;
        EXPECT_EQ(found.at("run.sh") & special, fs::perms::none);
        EXPECT_EQ(found.at("keep.txt") & special, fs::perms::none);
        // The owner's execute bit is what the archive asked for.
        EXPECT_NE(found.at("run.sh") & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(found.at("keep.txt") & fs::perms::owner_exec, fs::perms::none);
    }
}

// Runs `body` in a child whose files cannot grow past 64 KiB, as on a disk full by then: a write past
// that fails (EFBIG) instead of ending the process. Answers the child's exit code.
int exit_code_with_full_disk(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A disk that fills up during an extraction fails it: the file being written goes with its temporary
// file, and the file written before stays whole.
TEST(HostileArchiveDisk, AFullDiskFailsTheExtractionAndLeavesNoPartialFile) {
    for (const std::string format : {"tar.gz", "zip", "7z"}) {
        SCOPED_TRACE(format);
        Downloads downloads;
        const fs::path& dest = downloads.dest;
        test::GrantedPaths& access = downloads.access;
        const fs::path archive = downloads.root / ("full." + format);
        test::ArchiveBuilder(archive, format).file("first.txt", "whole").file("sub/big.bin", std::string(1u << 20, 'z'));
        const int code = exit_code_with_full_disk([&] {
            auto r = app::transfer::archive::archive_extract(access, archive.string(), dest.string(), {});
            return r ? 0 : 1;
        });
        EXPECT_EQ(code, 1) << "the extraction did not report the full disk";
        std::ifstream first(dest / "first.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "whole");
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(dest))
            if (!e.is_directory()) left.push_back(e.path().lexically_relative(dest).string());
        EXPECT_EQ(left, std::vector<std::string>{"first.txt"});
    }
}

}  // namespace
}  // namespace velorn
