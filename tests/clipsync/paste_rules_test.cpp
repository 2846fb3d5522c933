#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/src/clipsync/hashes.hpp"
#include "core/src/clipsync/paste_paths.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::clipsync {
namespace paste_rules_test {

TEST(PasteRules, ModeIsEagerHere) {
    EXPECT_EQ(paste_mode_json(paste_mode(nullptr)).dump(), R"({"mode":"eager","why":"lazy_unsupported"})");
    EXPECT_EQ(paste_mode(nullptr).why, "lazy_unsupported");
    EXPECT_EQ(paste_mode("eager").why, "forced_eager");
    for (const char* other : {"Eager", "1", "lazy", "", "eager "}) EXPECT_EQ(paste_mode(other).why, "lazy_unsupported") << other;
}

TEST(PasteRules, StartsByItselfBounds) {
    EXPECT_TRUE(paste_starts_by_itself(1'073'741'824, "lan"));
    EXPECT_FALSE(paste_starts_by_itself(1'073'741'825, "direct"));
    EXPECT_TRUE(paste_starts_by_itself(67'108'864, "relay"));
    EXPECT_FALSE(paste_starts_by_itself(67'108'865, "relay"));
    EXPECT_TRUE(paste_starts_by_itself(67'108'865, ""));
}

TEST(PasteRules, DownloadFolderFallsBack) {
    EXPECT_EQ(paste_download_dir("/h/Downloads", "/h", "/tmp"), "/h/Downloads/Velorn");
    EXPECT_EQ(paste_download_dir(std::nullopt, "/h", "/tmp"), "/h/Velorn");
    EXPECT_EQ(paste_download_dir(std::filesystem::path(), "/h", "/tmp"), "/h/Velorn");
    velorn::test::TempDir temp;
    EXPECT_EQ(paste_download_dir(std::nullopt, std::nullopt, temp.path()), temp / "Velorn");
    struct stat st {};
    ASSERT_EQ(::lstat((temp / "Velorn").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Ours and private already: used again.
    EXPECT_EQ(paste_download_dir(std::nullopt, std::nullopt, temp.path()), temp / "Velorn");
}

// "Velorn" in the shared temporary folder that someone else could reach is never the paste folder: a
// private folder of its own is made beside it, and what stands there is left as it is.
TEST(PasteRules, TemporaryPasteFolderIsThisUsersAlone) {
    namespace fsys = std::filesystem;
    struct Case {
        const char* name;
        // False when this user cannot make the case (another user's folder needs root).
        std::function<bool(const fsys::path& temp, const fsys::path& fixed)> make;
    };
    const std::vector<Case> cases = {
        {"link", [](const fsys::path& temp, const fsys::path& fixed) {
             fsys::create_directory(temp / "elsewhere");
             fsys::create_directory_symlink(temp / "elsewhere", fixed);
             return true;
         }},
        {"open to others", [](const fsys::path&, const fsys::path& fixed) {
             fsys::create_directory(fixed);
             return ::chmod(fixed.c_str(), 0777) == 0;
         }},
        {"another user's", [](const fsys::path&, const fsys::path& fixed) {
             fsys::create_directory(fixed);
             return ::chmod(fixed.c_str(), 0700) == 0 && ::lchown(fixed.c_str(), 65534, 65534) == 0;
         }},
        {"a file", [](const fsys::path&, const fsys::path& fixed) { return static_cast<bool>(std::ofstream(fixed) << "x"); }},
    };
    for (const auto& c : cases) {
        velorn::test::TempDir temp;
        const auto fixed = temp / "Velorn";
        if (!c.make(temp.path(), fixed)) continue;
        struct stat before {};
        ASSERT_EQ(::lstat(fixed.c_str(), &before), 0) << c.name;
        const auto got = paste_download_dir(std::nullopt, std::nullopt, temp.path());
        EXPECT_NE(got, fixed) << c.name;
        EXPECT_EQ(got.parent_path(), temp.path()) << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(got.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        struct stat after {};
        ASSERT_EQ(::lstat(fixed.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    }
}

TEST(PasteRules, OfferNamesBecomeSafeRelativePaths) {
    auto paths = paste_relative_paths({
        {"photos", 1, 0, true},
        {"../../etc/passwd", 2, 1, false},
        {"/abs/name.txt", 3, 0, false},
        {"a\\b\x01" "c.txt", 4, 1, false},
        {"..", 5, 0, false},
        {"same.txt", 6, 0, false},
        {"same.txt", 7, 0, false},
    });
    ASSERT_TRUE(paths) << paths.error().text();
    ASSERT_EQ(paths->size(), 7u);
    for (const auto& p : *paths) {
        EXPECT_EQ(p.rel_path.find(".."), std::string::npos) << p.rel_path;
        EXPECT_FALSE(p.rel_path.starts_with("/")) << p.rel_path;
        for (char c : p.rel_path) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << p.rel_path;
        auto dest = paste_dest_under("/home/u/Downloads/Velorn", p.rel_path);
        ASSERT_TRUE(dest) << p.rel_path;
        EXPECT_TRUE(dest->native().starts_with("/home/u/Downloads/Velorn/")) << dest->native();
    }
    EXPECT_EQ((*paths)[0].rel_path, "photos");
    EXPECT_TRUE((*paths)[1].rel_path.starts_with("photos/"));
    EXPECT_EQ((*paths)[1].rel_path.find('/', 7), std::string::npos) << (*paths)[1].rel_path;
    EXPECT_EQ((*paths)[5].rel_path, (*paths)[6].rel_path);  // a free numbered name is chosen on disk
    // A backslash is an ordinary character of a name here: it cuts nothing.
    EXPECT_EQ((*paths)[3].rel_path, "photos/a\\bc.txt");
    EXPECT_EQ((*paths)[2].rel_path, "name.txt");

    EXPECT_EQ(paste_relative_paths({{"a", 1, 9, false}}).error().code, "tree");
}

TEST(PasteRules, PathLengthInUtf16Units) {
    EXPECT_EQ(utf16_units("a\xF0\x9F\x98\x80ş"), 4u);
    // one folder of 100 units, a file of 158 units: 259 with the separator
    const std::string folder(100, 'd');
    auto ok = paste_relative_paths({{folder, 1, 0, true}, {std::string(158, 'f'), 2, 1, false}});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(utf16_units((*ok)[1].rel_path), 259u);
    auto over = paste_relative_paths({{folder, 1, 0, true}, {std::string(159, 'f'), 2, 1, false}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "path_too_long");
    // a single 300-character name is cut to a safe length, not refused
    auto long_name = paste_relative_paths({{std::string(300, 'n'), 1, 0, false}});
    ASSERT_TRUE(long_name);
    EXPECT_LE(utf16_units((*long_name)[0].rel_path), 259u);
}

TEST(PasteRules, DestinationStaysUnderTheFolder) {
    for (std::string_view bad : {"", "../x", "a/../../x", "/etc/passwd", "a/./b", ".", ".."}) {
        EXPECT_FALSE(paste_dest_under("/p/Velorn", bad)) << bad;
    }
    EXPECT_EQ(*paste_dest_under("/p/Velorn", "a/b.txt"), "/p/Velorn/a/b.txt");
}

TEST(PasteRules, RangeReadThatStallsIsAProtocolError) {
    EXPECT_EQ(*paste_range_advance(0, 1'048'576, 3'000'000), 1'048'576u);
    EXPECT_EQ(*paste_range_advance(2'097'152, 902'848, 3'000'000), 3'000'000u);
    EXPECT_EQ(paste_range_advance(10, 0, 20).error().code, "proto");
    EXPECT_EQ(paste_range_advance(10, 11, 20).error().code, "proto");
    EXPECT_EQ(*paste_range_advance(20, 0, 20), 20u);
}

TEST(ClipEcho, WatcherSkipsWhatWasMetOrWritten) {
    ClipHashes hashes;
    const auto a = text_fingerprint("A");
    const auto b = text_fingerprint("B");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_TRUE(hashes.consider(a));
    EXPECT_FALSE(hashes.consider(a));
    EXPECT_TRUE(hashes.consider(b));
    EXPECT_TRUE(hashes.consider(a));
    hashes.note_written(b);
    EXPECT_FALSE(hashes.consider(b));
    EXPECT_TRUE(hashes.consider(a));
    EXPECT_FALSE(hashes.consider(b));  // still the remote content
}

TEST(ClipEcho, FailedWriteRestoresThePreviousHashes) {
    ClipHashes hashes;
    const auto secret = text_fingerprint("secret");
    EXPECT_TRUE(hashes.consider(text_fingerprint("old")));
    const auto before = hashes.note_written(secret);
    hashes.restore(before, secret);
    EXPECT_EQ(hashes.snapshot(), before);
    EXPECT_TRUE(hashes.consider(secret));  // the user's own next copy of it is still sent

    // a later writer wins over a stale restore
    const auto first = hashes.note_written(text_fingerprint("x"));
    hashes.note_written(text_fingerprint("y"));
    hashes.restore(first, text_fingerprint("x"));
    EXPECT_EQ(hashes.snapshot().last_remote_hash, text_fingerprint("y"));
}

TEST(ClipEcho, FileListFingerprintFollowsTheFiles) {
    const auto dir = std::filesystem::temp_directory_path() / ("clipsync-fp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "a.txt";
    std::ofstream(file) << "one";
    const auto first = file_list_fingerprint({file, dir / "missing"});
    EXPECT_EQ(first, file_list_fingerprint({file, dir / "missing"}));
    EXPECT_NE(first, file_list_fingerprint({dir / "missing", file}));
    std::ofstream(file) << "longer";
    EXPECT_NE(first, file_list_fingerprint({file, dir / "missing"}));
    std::filesystem::remove_all(dir);
}

TEST(ClipSeenIds, RingOfSixtyFour) {
    SeenIds seen;
    EXPECT_TRUE(seen.insert(1));
    EXPECT_FALSE(seen.insert(1));
    for (std::int64_t id = 100; id < 163; ++id) EXPECT_TRUE(seen.insert(id));
    EXPECT_FALSE(seen.insert(1));  // 64 held: 1 and 100..162
    EXPECT_TRUE(seen.insert(163));  // drops 1
    EXPECT_TRUE(seen.insert(1));
    EXPECT_FALSE(seen.insert(163));
}

TEST(ClipSeenIds, ConcurrentRepeatsLetOneThrough) {
    SeenIds seen;
    std::atomic<int> through{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { through += seen.insert(77) ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(through.load(), 1);
}

}  // namespace paste_rules_test
}  // namespace velorn::core::clipsync
