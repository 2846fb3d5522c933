// The programs' state files of many gigabytes (a damaged disk, another program of the same user; sparse
// files here) are never taken into memory: each reader fails as it does for an unreadable file, the
// file stays where it is, and nothing is written over it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/src/programs/installed/installed_list.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/runtime_store.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace {

namespace fs = std::filesystem;
constexpr std::uintmax_t k_huge = velorn::test::k_huge_sparse_bytes;

TEST(ProgramsStateFiles, AHugeFileIsReadNoFurtherAndKept) {
    struct Case {
        const char* file;
        // 0 when the read failed "too_large" and a write after it was refused
        std::function<int(const fs::path& dir)> use;
    };
    const Case cases[] = {
        {"installed.json",
         [](const fs::path& dir) {
             app::programs::installed::InstalledList list(dir);
             auto got = list.snapshot();
             if (got || got.error().code != "too_large") return 3;
             auto held = list.lock();
             return list.save_locked({}) ? 4 : 0;
         }},
        {"runtime.json",
         [](const fs::path& dir) {
             app::programs::ui::ProgramProcesses tables;
             if (app::programs::ui::runtime_load(tables, dir) != app::programs::ui::RtStore{}) return 3;
             auto changed = app::programs::ui::runtime_update(tables, dir, [](auto& s) { s.uiOk.insert("n"); });
             return !changed && changed.error().code == "too_large" ? 0 : 4;
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / c.file;
        velorn::test::write_huge_sparse(file, "{");
        const int status = run_with_memory_limit(std::size_t{256} << 20, [&] { return c.use(dir.path()); });
        EXPECT_EQ(status, 0) << c.file << " (3: not refused as too large; 4: written; 125: it threw (std::bad_alloc); -1: the child ended abnormally)";
        EXPECT_EQ(fs::file_size(file), k_huge) << c.file;
        EXPECT_FALSE(fs::exists(dir / (std::string(c.file) + ".corrupt-1"))) << c.file;
    }
}

}  // namespace
}  // namespace velorn::test
