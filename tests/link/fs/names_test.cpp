// Names from peers made safe, free download names, share path checks and listing pages.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/src/fs/part_owner.hpp"
#include "core/src/link/chan/fs/share_paths.hpp"
#include "core/src/link/chan/fs/transfer_names.hpp"
#include "tests/support/temp_home.hpp"

namespace link_fs_names_test {

using namespace velorn::core::link::chan::fs;
using velorn::core::fs::this_process_mark;

TEST(FsNames, SafeLeafName) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\a.txt", "a.txt"},
        {"dir/", "file"},
        {"a<b>:c|d?.txt", "abcd.txt"},
        {"\u200B\u200B", "file"},
        {"  notes. . ", "notes."},
        {"..", "file"},
        {" . ", "file"},
        {"a\u202Etxt.exe", "atxt.exe"},
        {"x\x01y", "xy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_leaf_name(in), out) << in;
    // One entry's name is never a path: only "/" cuts it, a backslash is one of its characters.
    const std::vector<std::pair<std::string, std::string>> entries{
        {"back\\slash.txt", "back\\slash.txt"},
        {"..\\..\\x", "..\\..\\x"},
        {"../../etc/passwd", "passwd"},
        {"a<b>:c|d?.txt", "abcd.txt"},
        {"..", "file"},
    };
    for (const auto& [in, out] : entries) EXPECT_EQ(safe_entry_name(in), out) << in;
    std::string turkish;
    for (int i = 0; i < 300; ++i) turkish += "ş";
    EXPECT_EQ(safe_leaf_name(turkish).size(), 400u);
}

TEST(FsNames, CleanNameCharsAndRiskyExtensions) {
    EXPECT_EQ(clean_name_chars("dir/SETUP.EXE"), "exe");
    EXPECT_EQ(clean_name_chars("a.exe\u200B. "), "exe");
    EXPECT_EQ(clean_name_chars("readme"), "");
    EXPECT_TRUE(is_risky_extension(clean_name_chars("Tool.EXE")));
    EXPECT_FALSE(is_risky_extension(clean_name_chars("notes.txt")));
}

// Only a ".part" this application marked, whose writing process is gone, gives its name back; a
// foreign or unreadable mark, a live writer (this process) or no mark at all keep the file.
TEST(FsNames, PartLeftByACrashedDownloadFreesItsName) {
    velorn::test::TempDir dir;
    const std::string boot = this_process_mark().substr(0, this_process_mark().find(' '));
    const std::string pid = std::to_string(::getpid());
    struct Case {
        const char* what;
        std::optional<std::string> mark;
        bool freed;
    };
    const std::vector<Case> cases{
        {"another program's", std::nullopt, false},
        {"this process's", this_process_mark(), false},
        {"an unreadable mark", "garbage", false},
        {"a mark whose pid is no number", boot + " 1/.. 0", false},
        {"an earlier process with this pid", boot + " " + pid + " 0", true},
        {"a process of an earlier boot", "00000000-0000-0000-0000-000000000000 1 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto part = dir / "r.pdf.part";
        std::ofstream(part) << "partial";
        if (c.mark) {
            const int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const int set = ::fsetxattr(fd, "user.velorn.part-owner", c.mark->data(), c.mark->size(), 0);
            const int err = errno;
            ::close(fd);
            if (set != 0 && err == ENOTSUP) GTEST_SKIP() << "no user attributes on " << dir.path();
            ASSERT_EQ(set, 0);
        }
        EXPECT_EQ(unique_dest_path(dir.path(), "r.pdf"), c.freed ? dir / "r.pdf" : dir / "r (1).pdf");
        EXPECT_EQ(std::filesystem::exists(part), !c.freed);
        std::filesystem::remove(part);
    }
}

TEST(FsNames, UniqueDestPathSkipsTakenNamesAndPartFiles) {
    velorn::test::TempDir dir;
    std::ofstream(dir / "a.txt") << "x";
    std::ofstream(dir / "a (1).txt.part") << "x";
    EXPECT_EQ(unique_dest_path(dir.path(), "a.txt"), dir / "a (2).txt");
    EXPECT_EQ(split_name_ext("archive.tar.gz"), (std::pair<std::string, std::string>{"archive.tar", ".gz"}));
    EXPECT_EQ(split_name_ext(".env"), (std::pair<std::string, std::string>{".env", ""}));
    EXPECT_EQ(part_path("/x/report.pdf"), std::filesystem::path("/x/report.pdf.part"));
}

// Names safe_leaf_name keeps can be longer in bytes than a folder entry holds (200 characters of
// up to 4 bytes): the destination is cut at a character boundary, keeping the extension, so that it
// and the suffix a receiver writes beside it can be made.
TEST(FsNames, UniqueDestPathFitsLongNamesIntoAFolderEntry) {
    velorn::test::TempDir dir;
    const auto times = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name;
        std::string free;
    };
    const std::vector<Case> cases = {
        {times("\u015f", 200), times("\u015f", 121)},
        {times("\u015f", 150) + ".txt", times("\u015f", 119) + ".txt"},
        {times("\U0001F600", 200) + ".pdf", times("\U0001F600", 59) + ".pdf"},
        {times("a", 200) + "." + times("e", 120), times("a", 200) + "." + times("e", 42)},
        {times("n", 200) + ".txt", times("n", 200) + ".txt"},
        // A cut never brings up another extension from inside the name.
        {times("\u015f", 120) + ".sh." + times("\u011f", 20), times("\u015f", 106) + "." + times("\u011f", 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto free = unique_dest_path(dir.path(), c.name);
        ASSERT_TRUE(free);
        EXPECT_EQ(free->filename().string(), c.free);
        EXPECT_EQ(is_risky_extension(clean_name_chars(free->filename().string())),
                  is_risky_extension(clean_name_chars(c.name)));
        // The longest suffix a receiver puts beside a destination still fits.
        auto temp = *free;
        temp += ".velorn-part";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        ASSERT_EQ(::rename(temp.c_str(), free->c_str()), 0);
        // Taken now: the numbered candidate fits too.
        const auto next = unique_dest_path(dir.path(), c.name);
        ASSERT_TRUE(next);
        EXPECT_LE(next->filename().string().size() + 12, 255u);
        EXPECT_NE(next->filename().string().find(" (1)"), std::string::npos);
        std::filesystem::remove(*free);
    }
}

TEST(FsNames, BadNames) {
    for (const char* bad : {"con.txt", "Nul", "lpt1.log", "COM0", "aux .md", "..", "a\x7f"})
        EXPECT_TRUE(fs_name_is_bad(bad)) << bad;
    for (const char* ok : {"console.txt", "com10", "LPT", ".", "a b"}) EXPECT_FALSE(fs_name_is_bad(ok)) << ok;
}

TEST(FsNames, WireNamesComeBackToTheSameBytes) {
    struct Case {
        std::string bytes;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                       // valid UTF-8 is left alone
        {"caf\xE9", "caf\xEF\x9F\xA9"},                       // a stray byte: U+F7E9
        {"\xEF\x9F\xA9", "\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xA9"},  // the escape itself is escaped
        {"\xC3", "\xEF\x9F\x83"},                             // a cut sequence
        {"\xED\xA0\x80", "\xEF\x9F\xAD\xEF\x9E\xA0\xEF\x9E\x80"},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs_name_to_wire(c.bytes), c.wire);
        EXPECT_EQ(fs_name_from_wire(fs_name_to_wire(c.bytes)), c.bytes);
    }
}

TEST(FsSharePaths, ResolveConfinesToTheRoot) {
    velorn::test::TempDir tmp;
    const auto root = std::filesystem::canonical(tmp.path());
    std::filesystem::create_directories(root / "docs");
    std::filesystem::create_directory_symlink("/etc", root / "out");

    auto a = share_resolve(root, "docs/./a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->local, root / "docs/a.txt");
    EXPECT_EQ(a->rel, "docs/a.txt");
    EXPECT_EQ(share_resolve(root, "docs//a.txt")->rel, "docs/a.txt");
    EXPECT_TRUE(share_resolve(root, "")->is_root());
    EXPECT_TRUE(share_resolve(root, "/")->is_root());

    for (const char* escape : {"docs/../secret", "../..", "C:/Windows", "out/passwd", "a\\b", "con"})
        EXPECT_EQ(share_resolve(root, escape).error(), FsCode::Escape) << escape;

    EXPECT_EQ(share_resolve_new(root, "docs/new.txt/")->rel, "docs/new.txt");
    EXPECT_EQ(share_resolve_new(root, "docs/")->rel, "docs");
    EXPECT_EQ(share_resolve_new(root, "docs/.").error(), FsCode::Denied);
    EXPECT_EQ(share_resolve_new(root, "").error(), FsCode::Denied);
    EXPECT_EQ(share_resolve_new(root, "docs/..").error(), FsCode::Escape);
}

TEST(FsSharePaths, ListPages) {
    FolderListing entries;
    for (int i = 0; i < 2500; ++i) entries.add("0123456789", 1, 1, false);
    auto p1 = fs_list_page(entries, 0);
    EXPECT_EQ(p1.page.size(), 1000u);
    EXPECT_EQ(p1.next, 1000u);
    auto p3 = fs_list_page(entries, 2000);
    EXPECT_EQ(p3.page.size(), 500u);
    EXPECT_EQ(p3.next, 0u);
    EXPECT_TRUE(fs_list_page(entries, 2500).page.empty());

    FolderListing long_names;
    for (int i = 0; i < 300; ++i) long_names.add(std::string(200, 'n'), 1, 1, false);
    EXPECT_EQ(fs_list_page(long_names, 0).page.size(), 223u);
}

}  // namespace link_fs_names_test
