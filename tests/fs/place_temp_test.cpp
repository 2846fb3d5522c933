#include "core/src/fs/place_temp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::fs {
namespace place_temp_test {

// A move that fails leaves the temporary marked and its descriptor open; one that succeeds leaves the
// file in place without a mark and the descriptor closed.
TEST(PlaceTemp, TheMarkGoesOnlyOnceTheFileIsInPlace) {
    struct Case {
        const char* what;
        bool target_is_busy_folder;
        bool placed;
        TempTarget into = TempTarget::Replace;
    };
    for (const Case c : {Case{"replaces a file", false, true}, Case{"a folder with files in the way", true, false},
                         Case{"keeps a file in the way", false, false, TempTarget::KeepExisting}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto temp = dir / ".0123456789abcdef.tmp";
        const auto target = dir / "f";
        if (c.target_is_busy_folder) {
            std::filesystem::create_directory(target);
            std::ofstream(target / "inside") << "x";
        } else {
            std::ofstream(target) << "old";
        }
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "new", 3), 3);
        mark_part_owner(fd.get());
        if (!part_writer_running(temp)) GTEST_SKIP() << "no user attributes on " << dir.path();

        const auto placed = place_marked_temp_at(fd, AT_FDCWD, temp.c_str(), target.c_str(), TempSync::Required, c.into);
        EXPECT_EQ(placed.has_value(), c.placed);
        EXPECT_EQ(fd.valid(), !c.placed);
        if (c.placed) {
            EXPECT_EQ(read_file(target).value(), "new");
            EXPECT_FALSE(std::filesystem::exists(temp));
            EXPECT_EQ(part_writer_running(target), std::nullopt);
        } else {
            EXPECT_EQ(placed.error().step, PlaceFailure::Step::Move);
            EXPECT_EQ(part_writer_running(temp), true);
            if (!c.target_is_busy_folder) {
                EXPECT_EQ(placed.error().os_errno, EEXIST);
                EXPECT_EQ(read_file(target).value(), "old");
            }
        }
    }
}

std::filesystem::path g_saved_between;  // where save_between writes

void save_between() { std::ofstream(g_saved_between) << "old"; }

// Where the kernel or file system lacks the no-replace rename, or hard links as well, a new file still
// takes a free name and still leaves a file saved at a taken one alone, even one saved while it moves.
TEST(PlaceTemp, KeepingAnExistingFileWorksWithoutTheNoReplaceRename) {
    struct Case {
        const char* what;
        PlaceTempTestHooks hooks;
    };
    const Case cases[] = {
        {"file system without it", {EINVAL, 0}},
        {"kernel without renameat2", {ENOSYS, 0}},
        {"no hard links (EPERM)", {EINVAL, EPERM}},
        {"no hard links (EOPNOTSUPP)", {ENOSYS, EOPNOTSUPP}},
        {"no linkat", {ENOSYS, ENOSYS}},
        {"no hard links, a file saved meanwhile", {ENOSYS, EPERM, &save_between}},
    };
    struct Unhook {
        ~Unhook() { set_place_temp_test_hooks({}); }
    } unhook;
    for (const Case& c : cases) {
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (taken ? ", name taken" : ", name free"));
            test::TempDir dir;
            const auto temp = dir / ".0123456789abcdef.tmp";
            const auto target = dir / "f";
            if (taken) std::ofstream(target) << "old";
            g_saved_between = target;
            const bool ends_taken = taken || c.hooks.before_name_taken != nullptr;
            UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd.valid());
            ASSERT_EQ(::write(fd.get(), "new", 3), 3);

            set_place_temp_test_hooks(c.hooks);
            const auto placed =
                place_marked_temp_at(fd, AT_FDCWD, temp.c_str(), target.c_str(), TempSync::Required,
                                     TempTarget::KeepExisting);
            set_place_temp_test_hooks({});
            ASSERT_EQ(placed.has_value(), !ends_taken);
            if (ends_taken) {
                EXPECT_EQ(placed.error().os_errno, EEXIST);
                EXPECT_EQ(read_file(target).value(), "old");
                EXPECT_TRUE(std::filesystem::exists(temp));
            } else {
                EXPECT_EQ(read_file(target).value(), "new");
                EXPECT_FALSE(std::filesystem::exists(temp));
            }
        }
    }
}

}  // namespace place_temp_test
}  // namespace velorn::core::fs
