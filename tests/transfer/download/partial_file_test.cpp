// The partial download file, its sidecar, the resume decision and the destination guard.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "app/src/transfer/download/move_file.hpp"
#include "app/src/transfer/download/partial_file.hpp"
#include "app/src/transfer/download/resume_decision.hpp"
#include "app/src/transfer/common/dest_guard.hpp"
#include "core/src/fs/part_owner.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/killed_at_move.hpp"
#include "tests/support/sync_calls.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::transfer::download {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(Sidecar, WrittenCompactAndReadBack) {
    Sidecar s{url_sha256("https://api.velorn.test/f"), "\"abc\"", std::nullopt, 1000};
    const std::string text = write_sidecar_text(s);
    EXPECT_EQ(text, "{\"urlSha256\":\"" + s.url_sha256 + "\",\"etag\":\"\\\"abc\\\"\",\"lastModified\":null,\"total\":1000}");
    EXPECT_EQ(read_sidecar_text(text), s);
    EXPECT_EQ(read_sidecar_text(R"({"urlSha256":"x","extra":1})")->total, 0u);
    EXPECT_FALSE(read_sidecar_text(R"({"urlSha256":"x","urlSha256":"y"})"));
    EXPECT_FALSE(read_sidecar_text(R"({"etag":"x"})"));
    EXPECT_FALSE(read_sidecar_text(R"({"urlSha256":"x","total":-1})"));
    EXPECT_FALSE(read_sidecar_text(R"({"urlSha256":"x"} x)"));
}

// A sidecar write that fails midway (here: past a file-size limit, as on a full disk) keeps the
// record before it whole, so the bytes it describes stay resumable, and leaves no temporary file.
TEST(Sidecar, FailedWriteKeepsThePreviousRecord) {
    test::TempDir tmp;
    const fs::path dest = tmp / "big.iso";
    const Sidecar before{url_sha256("https://api.velorn.test/big"), "\"v1\"", std::nullopt, 5000};
    ASSERT_TRUE(write_sidecar(dest, before));
    const std::size_t limit = write_sidecar_text(before).size() + 8;
    const int status = test::run_with_file_size_limit(limit, [&] {
        auto w = write_sidecar(dest, Sidecar{before.url_sha256, std::string(4096, 'e'), std::nullopt, 5000});
        return !w && w.error().text().starts_with("io: ") ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "the write did not fail";
    EXPECT_EQ(read_sidecar(dest), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"big.iso.vldl.json"});
}

// A body that starts the file over, cut short by a crash at either step, never leaves the new record
// beside the old bytes, where a later start would append the new file's rest to them.
TEST(Sidecar, StartingOverNeverPairsTheNewRecordWithOldBytes) {
    struct Case {
        const char* at;
        std::function<bool(const std::function<void()>&)> run;
    };
    const std::vector<Case> cases{
        {"emptying the partial file", [](const auto& body) { return test::run_killed_at({long{__NR_ftruncate}}, body); }},
        {"placing the record", test::run_killed_at_move},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        test::TempDir tmp;
        const fs::path dest = tmp / "movie.mkv";
        const Sidecar old_record{url_sha256("https://api.velorn.test/movie"), "\"v1\"", std::nullopt, 5000};
        const Sidecar new_record{old_record.url_sha256, "\"v2\"", std::nullopt, 7000};
        write(partial_path(dest), std::string(1000, 'o'));
        ASSERT_TRUE(write_sidecar(dest, old_record));
        const int fd = ::open(partial_path(dest).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(c.run([&] { (void)start_partial_over(fd, dest, new_record); }));
        ::close(fd);
        const bool emptied = fs::file_size(partial_path(dest)) == 0;
        EXPECT_TRUE(read_sidecar(dest) == old_record || emptied);
    }
    test::TempDir tmp;
    const fs::path dest = tmp / "movie.mkv";
    write(partial_path(dest), std::string(1000, 'o'));
    const int fd = ::open(partial_path(dest).c_str(), O_WRONLY | O_CLOEXEC);
    const Sidecar record{url_sha256("https://api.velorn.test/movie"), "\"v2\"", std::nullopt, 7000};
    ASSERT_TRUE(start_partial_over(fd, dest, record));
    ::close(fd);
    EXPECT_EQ(fs::file_size(partial_path(dest)), 0u);
    EXPECT_EQ(read_sidecar(dest), record);
}

// A finished download's bytes reach the disk before its name does, and the folder holding the new
// name (and the partial file's removal) is flushed before the move counts as done.
TEST(MoveFile, FlushesTheFileBeforeTheLinkAndTheFolderAfter) {
    test::TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path dest = dir / "done.bin";
    write(partial_path(dest), std::string(1000, 'd'));
    const int fd = ::open(partial_path(dest).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::optional<Result<>> moved;
    const auto calls = test::record_sync_calls([&] { moved = move_file(partial_path(dest), dest, 1000, fd); });
    ::close(fd);
    if (!calls) GTEST_SKIP() << "this kernel hands no calls over";
    ASSERT_TRUE(moved && *moved) << (moved ? moved->error().text() : "not run");
    EXPECT_EQ(*calls, (std::vector<std::string>{"sync " + partial_path(dest).string(), "link", "unlink",
                                                "sync " + dir.string()}));
    EXPECT_EQ(fs::file_size(dest), 1000u);
}

class Prepare : public testing::Test {
protected:
    test::TempDir tmp;
    fs::path dest = tmp / "report.pdf";
    const std::string url_a = "https://api.velorn.test/a";
};

TEST_F(Prepare, OtherAddressRefusedAndLeftAlone) {
    write(partial_path(dest), "1234");
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256("https://api.velorn.test/b"), {}, {}, 0}));
    EXPECT_EQ(prepare_partial_download(dest, url_a, std::nullopt).error().text(), "exists");
    EXPECT_TRUE(fs::exists(partial_path(dest)));
    EXPECT_TRUE(fs::exists(sidecar_path(dest)));
}

TEST_F(Prepare, ContradictingExpectedSizeDropsBoth) {
    write(partial_path(dest), "1234");
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(url_a), {}, {}, 1000}));
    ASSERT_TRUE(prepare_partial_download(dest, url_a, 0));
    EXPECT_TRUE(fs::exists(partial_path(dest)));
    ASSERT_TRUE(prepare_partial_download(dest, url_a, 1000));
    EXPECT_TRUE(fs::exists(partial_path(dest)));
    ASSERT_TRUE(prepare_partial_download(dest, url_a, 2000));
    EXPECT_FALSE(fs::exists(partial_path(dest)));
    EXPECT_FALSE(fs::exists(sidecar_path(dest)));
}

// Files under the partial file's or the sidecar's name that this application did not make are the
// user's: neither the check before a start nor a discard deletes or replaces them.
TEST_F(Prepare, UsersOwnFilesOfThoseNamesStay) {
    struct Case {
        const char* what;
        const char* partial;  // null: none
        const char* sidecar;
    };
    for (const Case& c : {Case{"a file under the partial name", "my notes", nullptr},
                          Case{"a file under the sidecar name", nullptr, R"({"total":5})"},
                          Case{"both, the second not a record", "my notes", "[1,2]"}}) {
        SCOPED_TRACE(c.what);
        if (c.partial) write(partial_path(dest), c.partial);
        if (c.sidecar) write(sidecar_path(dest), c.sidecar);
        auto prepared = prepare_partial_download(dest, url_a, std::nullopt);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().text(), "exists");
        (void)remove_partial_download(dest);
        EXPECT_EQ(fs::exists(partial_path(dest)), c.partial != nullptr);
        EXPECT_EQ(fs::exists(sidecar_path(dest)), c.sidecar != nullptr);
        fs::remove(partial_path(dest));
        fs::remove(sidecar_path(dest));
    }
}

TEST_F(Prepare, OwnOrphansAreCleared) {
    ASSERT_TRUE(write_sidecar(dest, Sidecar{url_sha256(url_a), {}, {}, 0}));
    ASSERT_TRUE(prepare_partial_download(dest, url_a, std::nullopt));
    EXPECT_FALSE(fs::exists(sidecar_path(dest)));
    EXPECT_FALSE(remove_partial_download(dest));  // nothing there: the sidecar's deletion fails

    // A partial file a download of ours wrote, whose sidecar is gone.
    {
        const int fd = ::open(partial_path(dest).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "1234", 4), 4);
        core::fs::mark_part_owner(fd);
        char probe[8];
        const bool marked = ::fgetxattr(fd, "user.velorn.part-owner", probe, 0) > 0;
        ::close(fd);
        if (!marked) GTEST_SKIP() << "no user attributes on this file system";
    }
    ASSERT_TRUE(prepare_partial_download(dest, url_a, std::nullopt));
    EXPECT_FALSE(fs::exists(partial_path(dest)));
}

TEST(ResumeDecisionTable, Cases) {
    const Sidecar etagged{"h", "\"v1\"", "Mon", 1000};
    const Sidecar dated{"h", std::nullopt, "Mon", 1000};
    const std::string cr = "bytes 500-999/1000";
    struct Case {
        std::uint64_t offset;
        long status;
        std::optional<std::string> range;
        Sidecar sidecar;
        std::optional<std::string> etag, lm;
        ResumeDecision want;
    };
    const std::vector<Case> cases{
        {0, 206, cr, etagged, {}, {}, ResumeDecision::Mismatch},
        {0, 206, "bytes 0-499/1000", etagged, {}, {}, ResumeDecision::Fresh},
        {0, 206, {}, etagged, {}, {}, ResumeDecision::Mismatch},
        {0, 204, {}, etagged, {}, {}, ResumeDecision::Fresh},
        {500, 200, {}, etagged, {}, {}, ResumeDecision::Fresh},
        {500, 206, {}, etagged, {}, {}, ResumeDecision::Mismatch},
        {1000, 206, cr, etagged, {}, {}, ResumeDecision::Mismatch},
        {500, 206, "bytes 500-999/2000", etagged, {}, {}, ResumeDecision::Mismatch},
        {500, 206, cr, etagged, "\"v1\"", {}, ResumeDecision::Append},
        {500, 206, cr, etagged, "\"v2\"", {}, ResumeDecision::Mismatch},
        {500, 206, cr, etagged, {}, {}, ResumeDecision::Append},
        {500, 206, cr, dated, {}, "Mon", ResumeDecision::Append},
        {500, 206, cr, dated, {}, "Tue", ResumeDecision::Mismatch},
        // Tags on one side only: the dates decide, so a range answered for another version is not appended.
        {500, 206, cr, dated, "\"v1\"", "Tue", ResumeDecision::Mismatch},
        {500, 206, cr, dated, "\"v1\"", "Mon", ResumeDecision::Append},
        {500, 206, cr, etagged, {}, "Tue", ResumeDecision::Mismatch},
        {500, 206, cr, etagged, {}, "Mon", ResumeDecision::Append},
        // Tags on both sides decide alone.
        {500, 206, cr, etagged, "\"v1\"", "Tue", ResumeDecision::Append},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(resume_decision(c.offset, c.status, c.range, c.sidecar, c.etag, c.lm), c.want) << "case " << i;
    }
    EXPECT_EQ(if_range_value(Sidecar{"h", "W/\"x\"", "Mon", 0}), "Mon");
    EXPECT_EQ(if_range_value(Sidecar{"h", "W", std::nullopt, 0}), "W");
}

TEST(DestinationGuard, Table) {
    test::TempDir tmp;
    const fs::path root = tmp / "Downloads";
    fs::create_directories(root / "sub");
    fs::create_directories(tmp / "Downloads2");
    fs::create_directory_symlink(tmp.path(), root / "escape");
    test::GrantedPaths access;
    access.add_root(root);
    const fs::path canon_root = fs::canonical(root);
    struct Case {
        std::string path;
        std::optional<fs::path> want;
    };
    const std::vector<Case> cases{
        {(root / "new/deeper/file.bin").string(), canon_root / "new/deeper/file.bin"},
        {root.string(), canon_root},
        {(root / "sub/../file").string(), std::nullopt},
        {(tmp / "Downloads2/file").string(), std::nullopt},
        {"Downloads/file", std::nullopt},
        {(root / "escape/file").string(), std::nullopt},
        // Text the system calls would cut at the NUL, or not take at all.
        {(root / "file.txt").string() + std::string(1, '\0') + ".desktop", std::nullopt},
        {(root / std::string(4096, 'n')).string(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = transfer::common::check_download_dest(access, c.path);
        if (c.want) {
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().text(), transfer::common::k_no_access);
        }
    }
    write(root / "taken", "x");
    EXPECT_EQ(transfer::common::check_new_dest(access, (root / "taken").string()).error().text(), "exists");
}

}  // namespace
}  // namespace velorn::app::transfer::download
