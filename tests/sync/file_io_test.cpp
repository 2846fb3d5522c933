#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/sync/file_io.hpp"
#include "core/src/sync/placement.hpp"
#include "tests/support/killed_at_move.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace file_io_test {

namespace stdfs = std::filesystem;

// The conflict copy is made before the new version replaces the file: whatever moment a crash comes,
// the edited file is still at its path (so the next push never reads it as deleted).
TEST(ConflictCopy, LeavesTheEditedFileInPlaceAndNeverReplacesAnything) {
    velorn::test::TempDir dir;
    const stdfs::path file = dir.path() / "rapor.docx";
    test::write_text(file, "edited here");
    auto first = keep_conflict_copy(file, "2025-03-07 14.05");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->filename(), "rapor (çakışma 2025-03-07 14.05).docx");
    EXPECT_EQ(test::read_text(file), "edited here");
    EXPECT_EQ(test::read_text(*first), "edited here");
    // Asked again for the same edits by the try that made it (the new version could not take its
    // place): that copy. A copy it did not make, though it holds the same, is another conflict's.
    EXPECT_EQ(keep_conflict_copy(file, "2025-03-07 14.09", first->filename().string()), first);
    auto other = keep_conflict_copy(file, "2025-03-07 14.09");
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->filename(), "rapor (çakışma 2025-03-07 14.09).docx");
    auto outside_name = keep_conflict_copy(file, "2025-03-07 14.09", "../" + dir.path().filename().string() + "/" + other->filename().string());
    ASSERT_TRUE(outside_name) << outside_name.error().text();
    EXPECT_EQ(outside_name->filename(), "rapor (çakışma 2025-03-07 14.09 2).docx") << "only a name, not a path, is taken";

    // A name already taken, even by a link pointing elsewhere, is passed over, never written through.
    const stdfs::path saved = dir.path() / "saved";
    test::write_text(saved, "edited again");
    stdfs::rename(saved, file);
    const stdfs::path outside = dir.path() / "outside.txt";
    test::write_text(outside, "not touched");
    stdfs::create_symlink(outside, dir.path() / "rapor (çakışma 2025-03-07 14.05 2).docx");
    auto third = keep_conflict_copy(file, "2025-03-07 14.05");
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(third->filename(), "rapor (çakışma 2025-03-07 14.05 3).docx");
    EXPECT_EQ(test::read_text(outside), "not touched");
    EXPECT_EQ(test::read_text(*third), "edited again");

    // The new version then goes over the file; the copies keep the edits.
    const stdfs::path incoming = dir.path() / "rapor.docx.velorn-tmp";
    test::write_text(incoming, "from the other device");
    ASSERT_TRUE(rename_replace(incoming, file));
    EXPECT_EQ(test::read_text(file), "from the other device");
    EXPECT_EQ(test::read_text(*first), "edited here");
}

// A pull killed as it renames its temporary file over the target leaves the temporary marked as a
// dead run's: the next pull into the folder takes its name back. The placed file keeps no mark.
TEST(PullTemp, AKillAtTheRenameLeavesATempTheNextPullRemoves) {
    velorn::test::TempDir dir;
    const stdfs::path target = dir.path() / "rapor.docx";
    test::write_text(target, "old");
    const std::string text = "new";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The temporary file used, once the new version is in place.
    const auto pull = [&]() -> std::optional<stdfs::path> {
        auto temp = create_pull_temp(target);
        if (!temp) return std::nullopt;
        auto writer = FileWriter::reopen_empty(*temp);
        if (!writer || !writer->write(bytes) || !writer->finish() || !rename_replace(*temp, target)) return std::nullopt;
        return *temp;
    };
    ASSERT_TRUE(velorn::test::run_killed_at_move([&] { (void)pull(); }));
    const stdfs::path left = pull_temp_path(target);
    ASSERT_TRUE(stdfs::exists(left));
    char buf[256];
    if (::getxattr(left.c_str(), "user.velorn.part-owner", buf, sizeof buf) < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on " << dir.path();
    EXPECT_EQ(fs::part_writer_running(left), false);
    EXPECT_EQ(test::read_text(target), "old");

    EXPECT_EQ(pull(), left);
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_EQ(fs::part_writer_running(target), std::nullopt);
}

TEST(ConflictCopy, MissingFileFailsWithoutMakingAnything) {
    velorn::test::TempDir dir;
    EXPECT_FALSE(keep_conflict_copy(dir.path() / "gone.txt", "2025-03-07 14.05"));
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

// A name near the file system's limit gives up the end of its stem (never half a character) and keeps
// its extension, so its copy can still be made.
TEST(ConflictCopy, LongNamesStillFitAFolderEntry) {
    std::string turkish;
    for (int i = 0; i < 125; ++i) turkish += "ğ";
    for (const std::string& name : {std::string(255, 'a'), turkish + ".docx", turkish + "ğğ"}) {
        SCOPED_TRACE(name.size());
        velorn::test::TempDir dir;
        test::write_text(dir.path() / name, "edited here");
        auto copy = keep_conflict_copy(dir.path() / name, "2025-03-07 14.05");
        ASSERT_TRUE(copy) << copy.error().text();
        const std::string made = copy->filename().string();
        EXPECT_LE(made.size(), 255u);
        EXPECT_TRUE(is_utf8(made));
        EXPECT_NE(made.find(" (çakışma 2025-03-07 14.05)"), std::string::npos);
        if (name.ends_with(".docx")) {
            EXPECT_TRUE(made.ends_with(").docx")) << made;
        }
        EXPECT_EQ(test::read_text(*copy), "edited here");
    }
}

}  // namespace file_io_test
}  // namespace velorn::core::sync
