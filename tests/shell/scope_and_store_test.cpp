// The file-system scope and the key-value store files.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "shell/include/fs_scope.hpp"
#include "shell/include/store_files.hpp"
#include "shell/include/autostart.hpp"
#include "shell/src/automation_picks.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::shell {
namespace {

TEST(FsScope, EntriesByKind) {
    FsScope scope;
    std::vector<std::string> heard;
    scope.listen([&](const FsScope::Event& e) { heard.push_back(e.path); });
    ASSERT_TRUE(scope.allow_directory("/data/tree", true));
    ASSERT_TRUE(scope.allow_directory("/data/flat", false));
    ASSERT_TRUE(scope.allow_file("/data/one.txt"));
    EXPECT_FALSE(scope.allow_file("relative.txt"));
    struct Row {
        const char* path;
        bool allowed;
    };
    const Row rows[] = {
        {"/data/tree", true},
        {"/data/tree/a/b/c", true},
        {"/data/flat/x", true},
        {"/data/flat/x/y", false},
        {"/data/one.txt", true},
        {"/data/one.txt/x", false},
        {"/data/tree/../secret", false},
        {"/data/treehouse", false},
        {"/data", false},
    };
    for (const auto& r : rows) EXPECT_EQ(scope.is_allowed(r.path), r.allowed) << r.path;
    EXPECT_EQ(heard, (std::vector<std::string>{"/data/tree", "/data/flat", "/data/one.txt"}));
}

TEST(StoreFiles, SavesAfterChangesAndLoadsBack) {
    test::TempDir dir;
    std::vector<std::string> written;
    std::mutex m;
    auto write = [&](const std::string& path, const std::string& bytes) -> ShellResult<> {
        std::lock_guard lock(m);
        written.push_back(path);
        std::ofstream(path) << bytes;
        return {};
    };
    {
        StoreFiles stores(dir.path().string(), write);
        auto s = stores.open("settings.json", std::chrono::milliseconds(100));
        ASSERT_TRUE(s) << s.error();
        ASSERT_TRUE((*s)->set("theme", R"("dark")"));
        EXPECT_FALSE((*s)->set("bad", "{"));
        EXPECT_EQ(stores.open("settings.json", std::chrono::milliseconds(100)).value(),
                  *s);  // the same store
    }                   // pending changes are saved when the stores close
    StoreFiles again(dir.path().string(), write);
    auto s = again.open("settings.json", std::chrono::milliseconds(100));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->get("theme"), std::optional<std::string>(R"("dark")"));
    std::ofstream(dir / "broken.json") << "[1,2";
    EXPECT_FALSE(again.open("broken.json", std::chrono::milliseconds(100)));
    // Nested past what the process can copy or write out: refused like a broken file, not held.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    std::ofstream(dir / "deep.json") << R"({"a":)" << deep << "}";
    EXPECT_FALSE(again.open("deep.json", std::chrono::milliseconds(100)));
    EXPECT_FALSE((*s)->set("deep", deep));
    EXPECT_TRUE((*s)->set("shallow", std::string(500, '[') + std::string(500, ']')));
}

// A file of many gigabytes the shell would read back (sparse here: a page's store, the autostart entry)
// is not taken into memory, in a child whose memory may grow by 256 MiB at most: each read fails
// "too_large" and the file stays; a store's value past what a read takes is never written.
TEST(StoreFiles, AHugeFileIsReadNoFurther) {
    test::TempDir dir;
    constexpr std::uintmax_t k_huge = velorn::test::k_huge_sparse_bytes;
    auto write = [](const std::string& path, const std::string& bytes) -> ShellResult<> {
        std::ofstream(path) << bytes;
        return {};
    };
    Autostart autostart((dir / "autostart").string(), "com.velorn.omnidesk", "Velorn Omnidesk", "/opt/velorn", {});
    struct Case {
        std::filesystem::path file;
        std::function<std::string()> read;  // the error text
    };
    const Case cases[] = {
        {dir / "huge.json",
         [&] {
             StoreFiles stores(dir.path().string(), write);  // its saver thread is the child's own
             auto s = stores.open("huge.json", std::chrono::milliseconds(100));
             return s ? "read" : s.error();
         }},
        {autostart.entry_path(), [&] { auto e = autostart.is_enabled(); return e ? "read" : e.error(); }},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(c.file.parent_path());
        velorn::test::write_huge_sparse(c.file, "{");
        const int status = test::run_with_memory_limit(std::size_t{256} << 20, [&] {
            return c.read().find("too_large") != std::string::npos ? 0 : 3;
        });
        EXPECT_EQ(status, 0) << c.file << " (3: not too_large; 125: it threw (std::bad_alloc); -1: the child ended abnormally)";
        EXPECT_EQ(std::filesystem::file_size(c.file), k_huge) << c.file;
    }
    StoreFiles stores(dir.path().string(), write);
    auto s = stores.open("big.json", std::chrono::milliseconds(100));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE((*s)->set("big", "\"" + std::string(std::size_t{16} << 20, 'x') + "\""));
    auto saved = (*s)->save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("too_large"), std::string::npos) << saved.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "big.json"));
}

// Answers queued for file dialogs under automation: one line each, an empty line a cancel.
TEST(AutomationPicks, EachLineAnswersOneDialogThenTheRealChooserShows) {
    test::TempDir dir;
    const auto file = dir.path() / "picks";
    EXPECT_FALSE(take_automation_pick(file));  // no file
    std::ofstream(file) << "/data/one.txt\n\n/data/two (1).txt";
    EXPECT_EQ(take_automation_pick(file), std::optional<std::optional<std::string>>("/data/one.txt"));
    EXPECT_EQ(take_automation_pick(file), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_EQ(take_automation_pick(file), std::optional<std::optional<std::string>>("/data/two (1).txt"));
    EXPECT_FALSE(take_automation_pick(file));  // used up
}

}  // namespace
}  // namespace velorn::shell
