#include <gtest/gtest.h>
#include <fcntl.h>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>
#include <set>

#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/push/pass.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
using test::random_bytes;

class PushScan : public ::testing::Test {
protected:
    void SetUp() override {
        base = stdfs::canonical(dir.path());
        root = base / "Docs";
        stdfs::create_directories(root);
        in.config.device_id = 1;
        in.config.roots = {RootCfg{root.string(), "Docs", "dir", "rw", true, std::nullopt}};
        in.config.mirror_root = (base / "mirrors").string();
        db = std::move(IndexDb::open(base / "state").value());
    }
    ScanOutput scan() { return scan_push_targets(in, *db); }
    // Commits what a scan found as the service would: every upsert gets a version.
    void commit_all(const ScanOutput& out) {
        std::int64_t v = 100;
        for (const PendingChange& c : out.pending) {
            if (c.moved_from) db->index_delete(c.ns, *c.moved_from);
            if (c.is_delete) {
                db->index_delete(c.ns, c.path);
                continue;
            }
            db->index_upsert(c.ns, c.path, FileRow{c.scanned_size, c.scanned_mtime_ms, *c.hash, ++v, join_blocks(c.upload_blocks)},
                             v + 1000);
        }
    }
    const PendingChange* find(const ScanOutput& out, const std::string& path) {
        for (const auto& c : out.pending) {
            if (c.path == path) return &c;
        }
        return nullptr;
    }

    velorn::test::TempDir dir;
    stdfs::path base;
    stdfs::path root;
    ScanInput in;
    std::unique_ptr<IndexDb> db;
};

TEST(PushUnreadable, OnlyFileSystemFaultsOfAFileStillThereCount) {
    struct Case { Error e; bool unreadable; };
    const Case cases[] = {
        {Error::from_errno(EACCES), true},
        {Error::from_errno(EIO), true},
        {Error::from_errno(ENOENT), false},
        {Error::from_errno(ELOOP), false},
        {Error{"cancelled", {}, {}, 0}, false},
        {Error{"crypto", "key", {}, 0}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_unreadable(c.e), c.unreadable) << c.e.text();
}

TEST_F(PushScan, NewFilesAreUpsertsWithTheirBlocks) {
    test::write_text(root / "a.txt", "hello");
    test::write_text(root / "empty", "");
    const ScanOutput out = scan();
    ASSERT_EQ(out.pending.size(), 2u);
    const PendingChange* a = find(out, "Docs/a.txt");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->base_version_id);
    EXPECT_EQ(a->hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(a->upload_blocks, std::vector<std::string>{*a->hash});
    const PendingChange* e = find(out, "Docs/empty");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->hash, k_empty_sha256);
    EXPECT_TRUE(e->blocks && e->blocks->empty());
    EXPECT_EQ(commit_request_json(std::nullopt, {e}).dump(),
              R"({"targetDeviceId":null,"changes":[{"path":"Docs/empty","kind":"file","size":0,)"
              R"("hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","blocks":[],)"
              R"("mtime":")" + *e->mtime + R"("}]})");
}

TEST_F(PushScan, TouchingWithoutChangeOnlyRefreshesTheRow) {
    test::write_text(root / "a.txt", "hello");
    commit_all(scan());
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "a.txt").c_str(), times, 0), 0);
    EXPECT_TRUE(scan().pending.empty());
    EXPECT_EQ(db->index_get(1, "Docs/a.txt")->mtime, 1'700'000'000'000);
    EXPECT_TRUE(db->index_get(1, "Docs/a.txt")->version_id);
    // A row the service never named a version for is committed again.
    test::write_text(root / "b.txt", "b");
    const auto b = hash_file_blocks(root / "b.txt").value();
    db->index_upsert(1, "Docs/b.txt", FileRow{1, file_mtime_ms(root / "b.txt"), b.hash, std::nullopt, std::nullopt}, std::nullopt);
    EXPECT_TRUE(find(scan(), "Docs/b.txt"));
}

TEST_F(PushScan, RenamesAndDeletions) {
    const std::size_t block = k_block_size;
    test::write_text(root / "same.bin", random_bytes(10, 1));
    test::write_text(root / "three.bin", random_bytes(4 * block, 2));
    test::write_text(root / "one.bin", random_bytes(4 * block, 3));
    test::write_text(root / "gone.txt", "bye");
    commit_all(scan());

    stdfs::rename(root / "same.bin", root / "renamed.bin");
    // Renamed and edited: 3 of 4 blocks stay (2 x 3 >= 4), a move with edits.
    std::string three = test::read_text(root / "three.bin");
    three.replace(3 * block, block, random_bytes(block, 4));
    test::write_text(root / "three-new.bin", three);
    stdfs::remove(root / "three.bin");
    // Renamed and edited: 1 of 4 blocks stays (2 x 1 < 4), an upsert and a delete.
    std::string one = test::read_text(root / "one.bin");
    one.replace(block, 3 * block, random_bytes(3 * block, 5));
    test::write_text(root / "one-new.bin", one);
    stdfs::remove(root / "one.bin");
    stdfs::remove(root / "gone.txt");

    const ScanOutput out = scan();
    const PendingChange* renamed = find(out, "Docs/renamed.bin");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->moved_from, "Docs/same.bin");
    EXPECT_TRUE(renamed->base_version_id);
    EXPECT_TRUE(out.pure_moves.contains("Docs/renamed.bin"));
    const PendingChange* three_new = find(out, "Docs/three-new.bin");
    ASSERT_TRUE(three_new);
    EXPECT_EQ(three_new->moved_from, "Docs/three.bin");
    EXPECT_FALSE(out.pure_moves.contains("Docs/three-new.bin"));
    const PendingChange* one_new = find(out, "Docs/one-new.bin");
    ASSERT_TRUE(one_new);
    EXPECT_FALSE(one_new->moved_from);
    for (const char* deleted : {"Docs/one.bin", "Docs/gone.txt"}) {
        const PendingChange* d = find(out, deleted);
        ASSERT_TRUE(d) << deleted;
        EXPECT_TRUE(d->is_delete);
        EXPECT_EQ(commit_request_json(std::nullopt, {d})["changes"][0].dump(),
                  (nlohmann::ordered_json{{"path", deleted}, {"kind", "file"}, {"delete", true}}.dump()));
    }
    EXPECT_FALSE(find(out, "Docs/same.bin"));
    EXPECT_FALSE(find(out, "Docs/three.bin"));
}

// Files of one content renamed together each move from a file of their own.
TEST_F(PushScan, IdenticalFilesRenamedTogetherMoveFromOneEach) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(root / name, "same words");
    commit_all(scan());
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) stdfs::rename(root / name, root / (std::string("moved-") + name));

    const ScanOutput out = scan();
    std::set<std::string> sources;
    for (const char* name : {"moved-a.txt", "moved-b.txt", "moved-c.txt"}) {
        const PendingChange* c = find(out, std::string("Docs/") + name);
        ASSERT_TRUE(c && c->moved_from) << name;
        sources.insert(*c->moved_from);
    }
    EXPECT_EQ(sources, (std::set<std::string>{"Docs/a.txt", "Docs/b.txt", "Docs/c.txt"}));
    EXPECT_EQ(out.pending.size(), 3u);
}

// New files of several blocks are left to the upload to hash, unless a vanished file of their namespace
// could be what they were moved from.
TEST_F(PushScan, NewLargeFilesAreHashedByTheUploadUnlessAFileVanished) {
    in.hash_new_large_later = true;
    const std::string large = random_bytes(k_block_size + 10, 11);
    test::write_text(root / "large.bin", large);
    test::write_text(root / "exactly-one-block.bin", random_bytes(k_block_size, 12));
    test::write_text(root / "small.txt", "small");
    ScanOutput out = scan();
    const PendingChange* later = find(out, "Docs/large.bin");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->hash_later);
    EXPECT_FALSE(later->hash);
    EXPECT_TRUE(later->upload_blocks.empty());
    EXPECT_EQ(later->scanned_size, static_cast<std::int64_t>(large.size()));
    EXPECT_EQ(later->local_path, root / "large.bin");
    for (const char* now : {"Docs/exactly-one-block.bin", "Docs/small.txt"}) {
        ASSERT_TRUE(find(out, now)) << now;
        EXPECT_FALSE(find(out, now)->hash_later) << now;
        EXPECT_TRUE(find(out, now)->hash) << now;
    }

    // Committed, then renamed: hashed by the scan, so the rename is found.
    const auto hashed = hash_file_blocks(root / "large.bin").value();
    out.pending.erase(std::remove_if(out.pending.begin(), out.pending.end(), [](const PendingChange& c) { return c.hash_later; }),
                      out.pending.end());
    commit_all(out);
    db->index_upsert(1, "Docs/large.bin",
                     FileRow{static_cast<std::int64_t>(large.size()), file_mtime_ms(root / "large.bin"), hashed.hash, 7,
                             join_blocks(hashed.blocks)},
                     8);
    stdfs::rename(root / "large.bin", root / "moved.bin");
    test::write_text(root / "another.bin", random_bytes(2 * k_block_size, 13));
    out = scan();
    const PendingChange* moved = find(out, "Docs/moved.bin");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->hash_later);
    EXPECT_EQ(moved->moved_from, "Docs/large.bin");
    EXPECT_TRUE(out.pure_moves.contains("Docs/moved.bin"));
    ASSERT_TRUE(find(out, "Docs/another.bin"));
    EXPECT_EQ(find(out, "Docs/another.bin")->hash, hash_file_blocks(root / "another.bin")->hash);
}

TEST_F(PushScan, ScopeLimitsComparisonAndDeletions) {
    test::write_text(root / "a/x.txt", "x");
    test::write_text(root / "b/y.txt", "y");
    commit_all(scan());
    test::write_text(root / "a/x.txt", "x2");
    test::write_text(root / "b/y.txt", "y2");
    stdfs::remove(root / "b/y.txt");
    in.scope = std::vector<stdfs::path>{root / "a"};
    const ScanOutput out = scan();
    ASSERT_EQ(out.pending.size(), 1u);
    EXPECT_EQ(out.pending[0].path, "Docs/a/x.txt");
}

TEST_F(PushScan, IgnoredTemporaryAndNonPortableNamesStayLocal) {
    test::write_text(root / "a.log", "log");
    test::write_text(root / "a.txt.velorn-tmp", "partial");
    test::write_text(root / "aux.txt", "reserved on other systems");
    test::write_text(root / "a:b.txt", "colon");
    test::write_text(root / "back\\slash", "backslash");
    test::write_text(root / "bad\xFF.txt", "not UTF-8");
    test::write_text(root / "ok.txt", "ok");
    in.ignore_rules = {"*.log"};
    const ScanOutput out = scan();
    ASSERT_EQ(out.pending.size(), 1u);
    EXPECT_EQ(out.pending[0].path, "Docs/ok.txt");
}

TEST_F(PushScan, IgnoredFileStillThereIsNotDeleted) {
    test::write_text(root / "a.log", "log");
    commit_all(scan());
    in.ignore_rules = {"*.log"};
    EXPECT_TRUE(scan().pending.empty());
}

TEST_F(PushScan, DisabledRootAndReadOnlyShareGiveNoTarget) {
    in.config.roots[0].enabled = false;
    in.config.share_mirrors = {ShareMirrorCfg{1, "ayse", 7, "tablet", "S", "dir", "ro", true},
                               ShareMirrorCfg{2, ".ayse", 7, "tablet", "T", "dir", "rw", true},
                               ShareMirrorCfg{3, "ayse", 7, "tablet", "U", "dir", "rw", true}};
    test::write_text(root / "a.txt", "a");
    for (const char* s : {"S", "T", "U"}) test::write_text(base / "mirrors/ayse/tablet" / s / "f.txt", "f");
    test::write_text(base / "mirrors/.ayse/tablet/T/f.txt", "f");
    const ScanOutput out = scan();
    ASSERT_EQ(out.pending.size(), 1u);
    EXPECT_EQ(out.pending[0].path, "U/f.txt");
    EXPECT_EQ(out.pending[0].ns, 7);
    in.config.mirror_root_error = "hidden";
    EXPECT_TRUE(scan().pending.empty());
}

// A root that only looks emptied (a drive not mounted, a folder another program cleared) must not turn
// the index into deletions that the other devices would carry out.
TEST_F(PushScan, DeletionsOfARootThatLooksEmptiedWaitForTheUser) {
    // What the user confirmed before the scan: nothing, the very hold the scan reports, or a hold that
    // is not this one (another root, or fewer deletions than are now missing).
    enum class Confirmed { Nothing, TheHold, AnotherRoot, AnEarlierHold };
    struct Case {
        const char* name;
        std::size_t files;
        std::size_t removed;  // files removed, in name order
        bool remove_marker;
        Confirmed confirmed;
        std::size_t want_deletes;
        std::optional<HoldReason> want_held;
    };
    using C = Confirmed;
    const Case cases[] = {
        {"drive not mounted: marker and files gone", 3, 3, true, C::Nothing, 0, HoldReason::MarkerMissing},
        {"every file gone, marker left", 3, 3, false, C::Nothing, 0, HoldReason::MostFilesGone},
        {"one file of three deleted", 3, 1, false, C::Nothing, 1, std::nullopt},
        {"most of a large root gone", 100, 51, false, C::Nothing, 0, HoldReason::MostFilesGone},
        {"under half of a large root gone", 100, 49, false, C::Nothing, 49, std::nullopt},
        {"the only file deleted", 1, 1, false, C::Nothing, 1, std::nullopt},
        {"user confirmed the empty root", 3, 3, true, C::TheHold, 3, std::nullopt},
        {"user confirmed every file gone", 3, 3, false, C::TheHold, 3, std::nullopt},
        {"user confirmed most of a large root", 100, 60, false, C::TheHold, 60, std::nullopt},
        {"confirmed hold of another root", 3, 3, true, C::AnotherRoot, 0, HoldReason::MarkerMissing},
        {"more files gone than were confirmed", 100, 60, false, C::AnEarlierHold, 0, HoldReason::MostFilesGone},
        {"marker removed, files still there", 3, 0, true, C::Nothing, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root);
        stdfs::create_directories(root);
        for (const auto& rel : db->index_rels(1)) db->index_delete(1, rel);
        in.confirmed_holds.clear();
        for (std::size_t i = 0; i < c.files; ++i) test::write_text(root / fmt::format("f{:03}.txt", i), std::to_string(i));
        const ScanOutput first = scan();
        EXPECT_FALSE(find(first, "Docs/.velorn-root"));
        EXPECT_EQ(first.pending.size(), c.files);
        commit_all(first);
        ASSERT_TRUE(stdfs::exists(root / ".velorn-root"));

        for (std::size_t i = 0; i < c.removed; ++i) stdfs::remove(root / fmt::format("f{:03}.txt", i));
        if (c.remove_marker) stdfs::remove(root / ".velorn-root");
        if (c.confirmed != C::Nothing) {
            // The hold the user was told of, as the scan reports it.
            const ScanOutput told = scan();
            ASSERT_EQ(told.held.size(), 1u);
            HeldDeletes hold = told.held[0];
            if (c.confirmed == C::AnotherRoot) hold.local_path = (base / "Other").string();
            if (c.confirmed == C::AnEarlierHold) {
                test::write_text(root / "f000.txt", "0");  // put back: the hold the user saw was smaller
                const ScanOutput earlier = scan();
                ASSERT_EQ(earlier.held.size(), 1u);
                hold = earlier.held[0];
                stdfs::remove(root / "f000.txt");
            }
            in.confirmed_holds = {hold};
        }
        const ScanOutput out = scan();
        std::size_t deletes = 0;
        for (const PendingChange& p : out.pending) deletes += p.is_delete ? 1 : 0;
        EXPECT_EQ(deletes, c.want_deletes);
        if (c.want_held) {
            ASSERT_EQ(out.held.size(), 1u);
            EXPECT_EQ(out.held[0].reason, *c.want_held);
            EXPECT_EQ(out.held[0].deletes, c.removed);
            EXPECT_EQ(out.held[0].local_path, root.string());
            // Nothing recreates the marker of a root that may not be there.
            EXPECT_EQ(stdfs::exists(root / ".velorn-root"), !c.remove_marker);
        } else {
            EXPECT_TRUE(out.held.empty());
            EXPECT_TRUE(stdfs::exists(root / ".velorn-root"));
        }
    }
}

// A drive mounted on a folder inside a root and then not mounted leaves that folder as it is on the
// disk below: its files are away, not deleted, until the drive is back or the user confirms.
TEST_F(PushScan, FilesOfADriveNotMountedInsideARootWaitForTheUser) {
    const auto result = velorn::test::in_mount_namespace([&]() -> std::string {
        std::string failed;
        auto check = [&](bool ok, const char* what) {
            if (!ok) failed += std::string(what) + "; ";
        };
        auto deletes = [](const ScanOutput& out) {
            std::vector<std::string> d;
            for (const PendingChange& p : out.pending)
                if (p.is_delete) d.push_back(p.path);
            return d;
        };
        db.reset();
        db = std::move(IndexDb::open(base / "state").value());
        const stdfs::path media = base / "media";
        const stdfs::path drive = root / "drive";
        stdfs::create_directories(media);
        stdfs::create_directories(drive);
        if (::mount("tmpfs", media.c_str(), "tmpfs", 0, "size=1m") != 0) return "mount tmpfs";
        for (int i = 0; i < 3; ++i) test::write_text(media / "sub" / fmt::format("d{}.txt", i), std::to_string(i));
        auto plug = [&] { return ::mount(media.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr) == 0; };
        auto unplug = [&] { return ::umount2(drive.c_str(), MNT_DETACH) == 0; };
        test::write_text(root / "top.txt", "top");
        test::write_text(root / "keep.txt", "keep");
        if (!plug()) return "bind mount";
        const ScanOutput first = scan();
        check(first.pending.size() == 5 && first.held.empty(), "first scan");
        commit_all(first);

        // Gone: the drive's files wait; a file deleted elsewhere in the root still goes.
        if (!unplug()) return "umount";
        stdfs::remove(root / "top.txt");
        const ScanOutput away = scan();
        check(deletes(away) == std::vector<std::string>{"Docs/top.txt"}, "deletions while away");
        check(away.held.size() == 1, "one hold");
        if (away.held.size() == 1) {
            check(away.held[0] == HeldDeletes{drive.string(), 3, 3, HoldReason::MarkerMissing}, "the hold");
            check(held_deletes_error(away.held).code == "deletes_held", "the code");
        }
        commit_all(away);
        // A process started anew remembers the drive.
        db.reset();
        db = std::move(IndexDb::open(base / "state").value());
        check(deletes(scan()).empty() && scan().held.size() == 1, "held after a restart");

        // Back: nothing to delete or hold.
        if (!plug()) return "bind mount again";
        const ScanOutput back = scan();
        check(back.pending.empty() && back.held.empty(), "drive back");

        // Gone again and confirmed: the deletions go, and the folder is forgotten as a mount point.
        if (!unplug()) return "umount again";
        const ScanOutput told = scan();
        check(told.held.size() == 1, "held again");
        in.confirmed_holds = told.held;
        const ScanOutput confirmed = scan();
        check(deletes(confirmed).size() == 3 && confirmed.held.empty(), "confirmed deletions");
        commit_all(confirmed);
        check(scan().pending.empty() && db->mount_rels(1).empty(), "nothing left");
        ::umount2(media.c_str(), MNT_DETACH);
        return failed;
    });
    if (!result) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(*result, "");
}

TEST_F(PushScan, SingleFileRootIsScannedEvenWhenIgnored) {
    test::write_text(base / "notes.log", "n");
    in.config.roots = {RootCfg{(base / "notes.log").string(), "Notes.log", "file", "rw", true, std::nullopt}};
    in.ignore_rules = {"*.log"};
    const ScanOutput out = scan();
    ASSERT_EQ(out.pending.size(), 1u);
    EXPECT_EQ(out.pending[0].path, "Notes.log");
}

}  // namespace
}  // namespace velorn::core::sync
