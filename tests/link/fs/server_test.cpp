// The serving end against a real folder, driven by a raw (and hostile) peer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <set>

#include "core/src/link/session/registry.hpp"
#include "tests/link/fs/fs_fixture.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/pipe_swap.hpp"
#include "tests/support/test_clock.hpp"
#include "tests/support/watched_tty.hpp"

namespace link_fs_server_test {

using velorn::test::in_mount_namespace;

using namespace link_fs_fixture;
using namespace velorn::core::link::chan::fs;

std::vector<DataAns> data_of(const std::vector<FsRecord>& rs) {
    std::vector<DataAns> out;
    for (const auto& r : rs)
        if (const auto* d = std::get_if<DataAns>(&r)) out.push_back(*d);
    return out;
}

TEST(FsServer, SendsTheDriveListWhenTheChannelOpens) {
    SharedDrive drive;
    RawPeer peer({drive.store});
    ASSERT_TRUE(peer.raw->wait([](const auto& m) { return !m.empty(); }));
    const auto list = std::get<DriveListNote>(peer.records().front());
    ASSERT_EQ(list.drives.size(), 1u);
    EXPECT_EQ(list.drives[0].id, "vol-1");
    EXPECT_TRUE(list.drives[0].writable);
}

TEST(FsServer, ReadsStreamInChunksAndEndAtTheFileEnd) {
    SharedDrive drive(false);
    write_file(drive.share / "big.bin", std::string(150'000, 'b'));
    write_file(drive.share / "small.bin", std::string(90'000, 's'));
    write_file(drive.share / "five.bin", std::string(5'000, 'f'));
    RawPeer peer({drive.store});

    peer.send(ReadReq{1, "vol-1", "big.bin", 0, 100'000});
    auto big = data_of(peer.await(1, 100'000));
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0].data.size(), 61'440u);
    EXPECT_EQ(big[1].data.size(), 38'560u);
    EXPECT_EQ(big[1].offset, 61'440u);
    EXPECT_FALSE(big[0].last);
    EXPECT_FALSE(big[1].last);

    peer.send(ReadReq{2, "vol-1", "small.bin", 0, 100'000});
    auto small = data_of(peer.await(2));
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(small[1].data.size(), 28'560u);
    EXPECT_TRUE(small[1].last);

    peer.send(ReadReq{3, "vol-1", "five.bin", 5'000, 10});
    auto at_end = data_of(peer.await(3));
    ASSERT_EQ(at_end.size(), 1u);
    EXPECT_EQ(at_end[0].offset, 5'000u);
    EXPECT_TRUE(at_end[0].data.empty());
    EXPECT_TRUE(at_end[0].last);

    // A READ of length 0 is answered instead of left waiting.
    peer.send(ReadReq{4, "vol-1", "five.bin", 10, 0});
    auto zero = data_of(peer.await(4));
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_TRUE(zero[0].data.empty());

    peer.send(ReadReq{5, "vol-1", "", 0, 10});
    EXPECT_EQ(peer.error_of(5), 2);  // a folder
}

TEST(FsServer, HostilePathsAreRefusedAndNothingOutsideIsTouched) {
    SharedDrive drive;
    write_file(drive.outside / "secret.txt", "secret");
    write_file(drive.share / "docs/a.txt", "a");
    std::filesystem::create_directory_symlink(drive.outside, drive.share / "link_out");
    std::filesystem::create_symlink(drive.outside / "secret.txt", drive.share / "file_out");
    RawPeer peer({drive.store});

    struct Case {
        FsRecord request;
        std::uint8_t code;
    };
    std::uint32_t id = 100;
    const std::vector<Case> cases{
        {ReadReq{++id, "vol-1", "../outside/secret.txt", 0, 100}, 5},
        {ReadReq{++id, "vol-1", "docs/../x", 0, 100}, 5},
        {ReadReq{++id, "vol-1", "/etc/passwd", 0, 100}, 1},  // a leading "/" is the drive's root
        {ReadReq{++id, "vol-1", "link_out/secret.txt", 0, 100}, 5},
        {ReadReq{++id, "vol-1", "file_out", 0, 100}, 5},
        {WriteReq{++id, "vol-1", "link_out/new.txt", 0, {'x'}, true}, 5},
        {MkdirReq{++id, "vol-1", "link_out/d"}, 5},
        {RenameReq{++id, "vol-1", "docs/a.txt", "../../moved.txt"}, 5},
        {DeleteReq{++id, "vol-1", "link_out/secret.txt"}, 5},
        {StatReq{++id, "vol-1", "C:/Windows"}, 5},
        {ListReq{++id, "vol-1", "nope", 0}, 1},
        {ListReq{++id, "vol-2", "", 0}, 6},
        {DeleteReq{++id, "vol-1", "/"}, 2},
        {DeleteReq{++id, "vol-1", ""}, 2},
        {RenameReq{++id, "vol-1", "", "moved"}, 2},
        {RenameReq{++id, "vol-1", "./", "moved"}, 2},
        {RenameReq{++id, "vol-1", "docs", "/"}, 2},
        {RenameReq{++id, "vol-1", "docs/..", "moved"}, 5},
        {WriteReq{++id, "vol-1", "", 0, {'x'}, true}, 2},
        {ReadReq{++id, "vol-1", "con.txt", 0, 1}, 5},
        {ReadReq{++id, "vol-1", "a\x01", 0, 1}, 5},
    };
    for (const auto& c : cases) peer.send(c.request);
    for (const auto& c : cases) {
        const auto rid = *fs_record_id(c.request);
        EXPECT_EQ(peer.error_of(rid), c.code) << "request " << rid;
    }
    EXPECT_EQ(read_file(drive.outside / "secret.txt"), "secret");
    EXPECT_FALSE(std::filesystem::exists(drive.outside / "new.txt"));
    EXPECT_FALSE(std::filesystem::exists(drive.outside / "d"));
    EXPECT_TRUE(std::filesystem::exists(drive.share / "docs/a.txt"));

    // A link to a folder outside is left out of the listing; deleting the link removes the link only.
    peer.send(ListReq{200, "vol-1", "", 0});
    const auto listed = std::get<EntriesAns>(peer.await(200).front()).entries;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "docs");
    peer.send(DeleteReq{201, "vol-1", "link_out"});
    peer.await(201);
    EXPECT_FALSE(std::filesystem::exists(drive.share / "link_out"));
    EXPECT_EQ(read_file(drive.outside / "secret.txt"), "secret");
}

TEST(FsServer, ListsFoldersFirstAndChangesTheTree) {
    SharedDrive drive;
    write_file(drive.share / "b.txt", "bb");
    write_file(drive.share / "A.txt", "a");
    std::filesystem::create_directories(drive.share / "zdir/inner");
    write_file(drive.share / "zdir/inner/x", "x");
    RawPeer peer({drive.store});

    peer.send(ListReq{1, "vol-1", "/", 0});
    auto entries = std::get<EntriesAns>(peer.await(1).front()).entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "zdir");
    EXPECT_TRUE(entries[0].dir);
    EXPECT_EQ(entries[1].name, "A.txt");
    EXPECT_EQ(entries[2].name, "b.txt");
    EXPECT_EQ(entries[2].size, 2u);

    peer.send(StatReq{2, "vol-1", ""});
    auto root = std::get<EntriesAns>(peer.await(2).front()).entries.at(0);
    EXPECT_EQ(root.name, "");
    EXPECT_TRUE(root.dir);

    peer.send(MkdirReq{3, "vol-1", "new"});
    EXPECT_TRUE(std::holds_alternative<OkAns>(peer.await(3).front()));
    peer.send(MkdirReq{4, "vol-1", "new"});
    EXPECT_EQ(peer.error_of(4), 2);
    peer.send(MkdirReq{5, "vol-1", "missing/b"});
    EXPECT_EQ(peer.error_of(5), 1);
    peer.send(RenameReq{6, "vol-1", "A.txt", "b.txt"});
    EXPECT_EQ(peer.error_of(6), 2);
    EXPECT_EQ(read_file(drive.share / "b.txt"), "bb");
    peer.send(RenameReq{7, "vol-1", "A.txt", "new/A.txt"});
    peer.await(7);
    EXPECT_TRUE(std::filesystem::exists(drive.share / "new/A.txt"));
    peer.send(DeleteReq{8, "vol-1", "zdir"});
    peer.await(8);
    EXPECT_FALSE(std::filesystem::exists(drive.share / "zdir"));

    // CHANGED for the parent of each path changed (each follows its OK).
    const auto changed = [](const RawPeer::Messages& m) {
        std::vector<std::string> out;
        for (const auto& r : RawPeer::decode(m))
            if (const auto* c = std::get_if<ChangedNote>(&r)) out.push_back(c->path);
        return out;
    };
    EXPECT_TRUE(peer.raw->wait([&](const auto& m) { return changed(m).size() >= 4; }));
    EXPECT_EQ(changed(peer.raw->messages()), (std::vector<std::string>{"/", "/", "new", "/"}));
}

// Pages of 1,000: an empty folder and one of exactly a page come whole; the pages after the first are
// cut from the first reading even when the folder changes between them; a new first page reads it again.
TEST(FsServer, LaterPagesComeFromTheFirstReadingOfTheFolder) {
    SharedDrive drive;
    const struct {
        const char* folder;
        int files;
        std::vector<std::size_t> pages;
    } cases[] = {{"empty", 0, {0}}, {"one-page", 1000, {1000}}, {"one-more", 1001, {1000, 1}}, {"large", 2500, {1000, 1000, 500}}};
    for (const auto& c : cases) {
        std::filesystem::create_directories(drive.share / c.folder);
        for (int i = 0; i < c.files; ++i) write_file(drive.share / c.folder / fmt::format("F{:05}", (i * 7919) % c.files), "");
    }
    RawPeer peer({drive.store});
    std::uint32_t id = 0;
    for (const auto& c : cases) {
        std::vector<std::string> names;
        std::uint32_t cursor = 0;
        for (std::size_t page = 0; page < c.pages.size(); ++page) {
            peer.send(ListReq{++id, "vol-1", c.folder, cursor});
            const auto answer = std::get<EntriesAns>(peer.await(id).front());
            EXPECT_EQ(answer.entries.size(), c.pages[page]) << c.folder << " page " << page;
            for (const auto& e : answer.entries) names.push_back(e.name);
            cursor = answer.next;
            EXPECT_EQ(cursor, page + 1 < c.pages.size() ? names.size() : 0u) << c.folder << " page " << page;
            // Another program changes the folder between the pages.
            write_file(drive.share / c.folder / fmt::format("a-new-{}", page), "");
            if (cursor == 0) break;
        }
        ASSERT_EQ(names.size(), static_cast<std::size_t>(c.files)) << c.folder;
        for (int i = 0; i < c.files; ++i) EXPECT_EQ(names[i], fmt::format("F{:05}", i)) << c.folder;
    }
    peer.send(ListReq{++id, "vol-1", "large", 0});
    const auto again = std::get<EntriesAns>(peer.await(id).front()).entries;
    ASSERT_EQ(again.size(), 1000u);
    EXPECT_EQ(again[0].name, "a-new-0") << "a first page reads the folder again";
}

// A volume mounted inside another's folder: a link in it to a file beside it stays in the outer
// share but leaves the inner one. A later page asked of the inner drive comes from the inner drive's
// own listing, never from the outer one's listing of the same folder.
TEST(FsServer, ALaterPageOfOneDriveIsNeverCutFromAnotherDrivesListing) {
    SharedDrive drive;
    const auto inner = drive.share / "inner";
    for (int i = 0; i < 1000; ++i) write_file(inner / fmt::format("f{:04}", i), "x");
    write_file(drive.share / "secret.txt", "outside the inner drive");
    std::filesystem::create_symlink("../secret.txt", inner / "zz-link");
    drive.store->apply({drive::Drive{"vol-1", "STICK (sdb1)", drive.share, "vfat", "sdb1", 1000, 500, false},
                        drive::Drive{"vol-2", "CARD (sdc1)", inner, "vfat", "sdc1", 1000, 500, false}});
    EXPECT_FALSE(drive.store->show_confirmed("vol-2"));
    RawPeer peer({drive.store});

    peer.send(ListReq{1, "vol-1", "inner", 0});
    const auto outer = std::get<EntriesAns>(peer.await(1).front());
    ASSERT_EQ(outer.entries.size(), 1000u);
    ASSERT_EQ(outer.next, 1000u) << "the link is on the outer drive's second page";

    peer.send(ListReq{2, "vol-2", "", outer.next});
    const auto later = std::get<EntriesAns>(peer.await(2).front());
    EXPECT_TRUE(std::ranges::none_of(later.entries, [](const FsEntry& e) { return e.name == "zz-link"; }))
        << "the inner drive listed a link that leaves it";
    peer.send(StatReq{3, "vol-2", "zz-link"});
    EXPECT_TRUE(peer.error_of(3).has_value()) << "the inner drive itself does not reach the link's target";
}

TEST(FsServer, EveryListedNameReadsTheFileItWasListedFor) {
    SharedDrive drive;
    // Names as the disk holds them, each file holding its own text.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"caf\xE9.txt", "latin-1 name"},
        {"caf\xEF\xBF\xBD.txt", "a real replacement character"},
        {"esc\xEF\x9F\xA9.txt", "a character from the escape range"},
        {"esc\xE9.txt", "the byte that escapes to it"},
        {"\xFF\xFE", "two stray bytes"},
        {"plain.txt", "plain"},
    };
    for (const auto& [name, text] : files) write_file(drive.share / name, text);
    write_file(drive.share / "line\nbreak.txt", "a name no request can carry");
    RawPeer peer({drive.store});

    peer.send(ListReq{1, "vol-1", "", 0});
    const auto entries = std::get<EntriesAns>(peer.await(1).front()).entries;
    EXPECT_EQ(entries.size(), files.size()) << "the name with a line break is not listed";
    std::set<std::string> texts;
    std::uint32_t id = 10;
    for (const auto& e : entries) {
        peer.send(ReadReq{++id, "vol-1", e.name, 0, 1024});
        const auto data = data_of(peer.await(id));
        ASSERT_EQ(data.size(), 1u) << e.name;
        texts.insert(std::string(data[0].data.begin(), data[0].data.end()));
    }
    std::set<std::string> want;
    for (const auto& f : files) want.insert(f.second);
    EXPECT_EQ(texts, want) << "each listed name opened its own file";

    // A listed name written back names the same bytes on the disk.
    const auto latin = std::ranges::find_if(entries, [](const FsEntry& e) { return e.name.starts_with("caf") &&
                                                                                 e.name != "caf\xEF\xBF\xBD.txt"; });
    ASSERT_NE(latin, entries.end());
    peer.send(WriteReq{100, "vol-1", latin->name, 0, {'n', 'e', 'w'}, true});
    EXPECT_TRUE(std::holds_alternative<OkAns>(peer.await(100).front()));
    EXPECT_EQ(read_file(drive.share / "caf\xE9.txt"), "new");
    EXPECT_EQ(read_file(drive.share / "caf\xEF\xBF\xBD.txt"), "a real replacement character");
}

TEST(FsServer, WritesChunksAndRefusesReadOnlyDrives) {
    SharedDrive drive;
    RawPeer peer({drive.store});
    peer.send(WriteReq{1, "vol-1", "up.bin", 0, std::vector<std::uint8_t>(10, 'a'), false});
    peer.send(WriteReq{2, "vol-1", "up.bin", 10, std::vector<std::uint8_t>(5, 'b'), true});
    peer.await(2);
    EXPECT_EQ(read_file(drive.share / "up.bin"), "aaaaaaaaaabbbbb");
    peer.send(WriteReq{3, "vol-1", "missing.bin", 61'440, {'x'}, false});
    EXPECT_EQ(peer.error_of(3), 1);
    // An oversized chunk is refused before it is queued.
    peer.send(WriteReq{4, "vol-1", "huge.bin", 0, std::vector<std::uint8_t>(k_write_max + 1, 'h'), true});
    EXPECT_EQ(peer.error_of(4), 4);
    EXPECT_FALSE(std::filesystem::exists(drive.share / "huge.bin"));

    SharedDrive ro(false);
    write_file(ro.share / "keep.txt", "keep");
    RawPeer reader({ro.store});
    for (const FsRecord& r : std::vector<FsRecord>{WriteReq{11, "vol-1", "x", 0, {'x'}, true}, MkdirReq{12, "vol-1", "d"},
                                                   RenameReq{13, "vol-1", "keep.txt", "k"},
                                                   DeleteReq{14, "vol-1", "keep.txt"}, EjectReq{15, "vol-1"}}) {
        reader.send(r);
        EXPECT_EQ(reader.error_of(*fs_record_id(r)), 3) << *fs_record_id(r);
    }
    EXPECT_EQ(read_file(ro.share / "keep.txt"), "keep");
    reader.send(ReadReq{20, "vol-1", "keep.txt", 0, 100});
    EXPECT_EQ(data_of(reader.await(20)).at(0).data.size(), 4u);
}

// A chunk that would leave a gap before it is refused: one small WRITE must not grow a file by
// terabytes (on FAT sticks the gap is written out as zeros), nor wrap to a negative position.
TEST(FsServer, WritesPastTheFilesEndAreRefused) {
    SharedDrive drive;
    write_file(drive.share / "have.bin", "12345");
    RawPeer peer({drive.store});
    std::uint32_t id = 0;
    for (const std::uint64_t offset : {std::uint64_t{6}, std::uint64_t{1} << 40, ~std::uint64_t{0} - 3}) {
        SCOPED_TRACE(offset);
        peer.send(WriteReq{++id, "vol-1", "have.bin", offset, {'x'}, false});
        EXPECT_EQ(peer.error_of(id), 4);
        EXPECT_EQ(std::filesystem::file_size(drive.share / "have.bin"), 5u);
        // The same through an upload that is open.
        peer.send(WriteReq{++id, "vol-1", "open.bin", 0, {'a'}, false});
        EXPECT_EQ(peer.error_of(id), std::nullopt);
        peer.send(WriteReq{++id, "vol-1", "open.bin", 1 + offset, {'b'}, true});
        EXPECT_EQ(peer.error_of(id), 4);
        EXPECT_EQ(std::filesystem::file_size(drive.share / "open.bin"), 1u);
    }
    // Writing at the end, or over what is there, still works.
    peer.send(WriteReq{++id, "vol-1", "have.bin", 5, {'6'}, false});
    peer.send(WriteReq{++id, "vol-1", "have.bin", 0, {'0'}, true});
    peer.await(id);
    EXPECT_EQ(read_file(drive.share / "have.bin"), "0");
    peer.send(WriteReq{++id, "vol-1", "have.bin", 1, {'1'}, true});
    EXPECT_EQ(peer.error_of(id), std::nullopt);
    EXPECT_EQ(read_file(drive.share / "have.bin"), "01");
}

// Only regular files are read or written: opening a pipe found on a drive would hold the serving
// thread (and the channel's close) until someone else opens its other end.
TEST(FsServer, PipesAreNeitherReadNorWritten) {
    SharedDrive drive;
    ASSERT_EQ(::mkfifo((drive.share / "pipe").c_str(), 0644), 0);
    RawPeer peer({drive.store});
    // Lets a server blocked on the pipe go on, so that a failure ends instead of hanging.
    const auto release = [&](int flags) {
        const int fd = ::open((drive.share / "pipe").c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    };
    peer.send(ReadReq{1, "vol-1", "pipe", 0, 100});
    const auto read = peer.error_of(1);
    release(O_WRONLY);
    EXPECT_EQ(read, 2);
    peer.send(WriteReq{2, "vol-1", "pipe", 0, {'x'}, true});
    const auto written = peer.error_of(2);
    release(O_RDONLY);
    EXPECT_EQ(written, 2);
    peer.send(WriteReq{3, "vol-1", "pipe", 1, {'x'}, true});
    const auto continued = peer.error_of(3);
    release(O_RDONLY);
    EXPECT_EQ(continued, 2);
}

// A device on a drive (one mounted without nodev) is refused without being opened: opening one can
// take a terminal or rewind a tape.
TEST(FsServer, DevicesAreRefusedWithoutBeingOpened) {
    auto tty = velorn::test::WatchedTty::open();
    if (!tty) GTEST_SKIP() << "no pseudo-terminals here";
    auto store = std::make_shared<drive::DriveStore>(std::nullopt);
    store->apply({drive::Drive{"vol-1", "TERMINALS", tty->path().parent_path(), "devpts", "pts", 1000, 500, true}});
    ASSERT_FALSE(store->show_confirmed("vol-1"));
    RawPeer peer({store});
    peer.send(ReadReq{1, "vol-1", tty->path().filename().string(), 0, 100});
    EXPECT_EQ(peer.error_of(1), 2);
    EXPECT_FALSE(tty->opened());
}

// A pipe swapped in for a file while the server goes to write it is never opened.
TEST(FsServer, APipeSwappedInForAFileIsNeverOpenedForWriting) {
    SharedDrive drive;
    auto swap = velorn::test::PipeSwap::start(drive.share, "file");
    if (!swap) GTEST_SKIP() << "no pipe that swaps names with a file here";
    RawPeer peer({drive.store});
    bool opened = false;
    std::uint32_t id = 0;
    // Writes past the first byte take no rate tokens; each is a new open (the last of its file).
    for (int batch = 0; batch < 4 && !opened; ++batch) {
        for (int i = 0; i < 250; ++i) peer.send(WriteReq{++id, "vol-1", "file", 1, {'y'}, true});
        peer.await(id);
        opened = swap->opened();
    }
    EXPECT_FALSE(opened) << "the pipe was opened for writing";
}

// A peer can nest folders deeper than any path it may send (renaming deep trees into each other);
// deleting such a tree must fail, not exhaust the serving thread's stack.
TEST(FsServer, DeletingATreeTooDeepFailsWithoutHarm) {
    SharedDrive drive;
    constexpr int k_depth = 8000;
    const int root = ::open(drive.share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    ASSERT_EQ(::mkdirat(root, "deep", 0755), 0);
    int at = ::openat(root, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < k_depth && at >= 0; ++i) {
        ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    ASSERT_GE(at, 0);
    ::close(at);
    write_file(drive.share / "shallow/a/b/c.txt", "c");
    {
        RawPeer peer({drive.store});
        peer.send(DeleteReq{1, "vol-1", "deep"});
        EXPECT_EQ(peer.error_of(1), 4);
        peer.send(DeleteReq{2, "vol-1", "shallow"});
        EXPECT_EQ(peer.error_of(2), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(drive.share / "shallow"));
    }
    // What is left is taken apart one level at a time (a recursive removal would run out of handles).
    while (::renameat(root, "deep/d", root, "next") == 0) {
        ASSERT_EQ(::unlinkat(root, "deep", AT_REMOVEDIR), 0);
        ASSERT_EQ(::renameat(root, "next", root, "deep"), 0);
    }
    ::unlinkat(root, "deep", AT_REMOVEDIR);
    ::close(root);
}

TEST(FsServer, RateLimitRefusesABurstBeyondTheBucket) {
    SharedDrive drive;
    velorn::test::TestClock clock;
    RawPeer peer({drive.store, &clock});
    // One message of 250 STAT requests arrives at once.
    std::vector<FsRecord> burst;
    for (std::uint32_t i = 1; i <= 250; ++i) burst.emplace_back(StatReq{i, "vol-1", ""});
    peer.raw->send(fs_encode_all(burst));
    ASSERT_TRUE(peer.raw->wait([&](const auto& m) {
        std::size_t answers = 0;
        for (auto& r : RawPeer::decode(m))
            if (std::holds_alternative<EntriesAns>(r) || std::holds_alternative<ErrorAns>(r)) ++answers;
        return answers == 250;
    }));
    std::size_t refused = 0;
    for (auto& r : peer.records())
        if (const auto* e = std::get_if<ErrorAns>(&r); e && e->code == 7) ++refused;
    EXPECT_EQ(refused, 50u);

    // Continuation chunks of an upload do not use the bucket.
    peer.send(WriteReq{300, "vol-1", "c.bin", 0, {'a'}, false});
    EXPECT_EQ(peer.error_of(300), 7);
    clock.advance(std::chrono::milliseconds(10));  // two tokens
    peer.send(WriteReq{301, "vol-1", "c.bin", 0, {'a'}, false});
    peer.send(WriteReq{302, "vol-1", "c.bin", 1, {'b'}, false});
    peer.send(WriteReq{303, "vol-1", "c.bin", 2, {'c'}, true});
    peer.await(303);
    EXPECT_EQ(read_file(drive.share / "c.bin"), "abc");
}

TEST(FsServer, OverlongTextsAreRefusedAtIntakeAheadOfQueuedWork) {
    SharedDrive drive(false);
    write_file(drive.share / "big.bin", std::string(8 * 1024 * 1024, 'x'));
    RawPeer peer({drive.store});
    // The worker is held in a READ: the peer reads nothing, the server's send buffer fills.
    peer.pair->hold_b_to_a(true);
    peer.send(ReadReq{1, "vol-1", "big.bin", 0, 8 * 1024 * 1024});
    struct Case {
        FsRecord request;
        std::uint8_t code;
    };
    const std::vector<Case> cases = {
        {StatReq{2, "vol-1", std::string(60'000, 'a')}, 5},
        {MkdirReq{3, "vol-1", std::string(4'097, 'b')}, 5},
        {RenameReq{4, "vol-1", "a", std::string(5'000, 'c')}, 5},
        {ListReq{5, std::string(300, 'v'), "", 0}, 6},
        {WriteReq{6, "vol-1", std::string(10'000, 'd'), 0, {'x'}, true}, 5},
    };
    for (const auto& c : cases) peer.send(c.request);
    // The intake has seen every request before the peer reads again.
    ASSERT_TRUE(velorn::test::core_task::eventually(
        [&] { return peer.pair->sink_of_a()->buffered(peer.pair->channel()) == 0; }));
    peer.pair->hold_b_to_a(false);
    peer.await(1, 8 * 1024 * 1024);
    const auto records = peer.records();
    std::size_t read_end = 0;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (const auto* d = std::get_if<DataAns>(&records[i]); d && d->id == 1) read_end = i;
    for (const auto& c : cases) {
        const auto id = *fs_record_id(c.request);
        EXPECT_EQ(peer.error_of(id), c.code) << id;
        std::size_t at = 0;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (fs_record_id(records[i]) == id && std::holds_alternative<ErrorAns>(records[i])) at = i;
        EXPECT_LT(at, read_end) << "request " << id << " waited in the queue behind the READ";
    }
}

TEST(FsServer, APeersChannelsShareOneBucketAndAFewChannels) {
    SharedDrive drive;
    velorn::test::TestClock clock;
    struct Channel {
        std::shared_ptr<velorn::test::RecordingEnd> raw = std::make_shared<velorn::test::RecordingEnd>(4);
        std::unique_ptr<velorn::test::ChannelPair> pair;
    };
    std::vector<Channel> channels(2);
    for (auto& c : channels) {
        c.pair = std::make_unique<velorn::test::ChannelPair>(c.raw, fs_server_handler_new({drive.store, &clock}));
        c.pair->peer_seen_by_b.device_id = 91;
        c.pair->open();
    }
    const auto answered = [](std::uint32_t from, std::uint32_t to) {
        return [=](const RawPeer::Messages& m) {
            for (std::uint32_t id = from; id <= to; ++id)
                if (RawPeer::answers(m, id).empty()) return false;
            return true;
        };
    };
    // The first channel spends the whole bucket.
    std::vector<FsRecord> burst;
    for (std::uint32_t i = 1; i <= static_cast<std::uint32_t>(k_bucket_size); ++i)
        burst.emplace_back(StatReq{i, "vol-1", ""});
    channels[0].raw->send(fs_encode_all(burst));
    ASSERT_TRUE(channels[0].raw->wait(answered(1, 200)));
    // A second channel of the same peer finds it empty.
    const std::vector<FsRecord> one{StatReq{500, "vol-1", ""}};
    channels[1].raw->send(fs_encode_all(one));
    ASSERT_TRUE(channels[1].raw->wait(answered(500, 500)));
    const auto answer = RawPeer::answers(channels[1].raw->messages(), 500);
    ASSERT_TRUE(std::holds_alternative<ErrorAns>(answer.front()));
    EXPECT_EQ(std::get<ErrorAns>(answer.front()).code, 7);
    for (auto& c : channels) c.pair->close();

    // Each channel is a queue and a thread: a peer holds a few at once.
    auto service = fs_channel_service({drive.store, &clock});
    velorn::core::link::session::PeerRecord peer;
    peer.device_id = 92;
    std::vector<std::unique_ptr<velorn::core::link::session::ChanHandler>> held;
    for (std::size_t i = 0; i < k_peer_channels_max; ++i) {
        auto h = service->accept(peer, "");
        ASSERT_TRUE(h) << i;
        held.push_back(std::move(*h));
    }
    EXPECT_FALSE(service->accept(peer, ""));
    peer.device_id = 93;
    EXPECT_TRUE(service->accept(peer, "")) << "another peer has its own";
    peer.device_id = 92;
    held.pop_back();
    EXPECT_TRUE(service->accept(peer, "")) << "a closed channel makes room";
}

TEST(FsServer, IgnoresAnswersAndUnknownKindsAndRefusesOtherCodecs) {
    SharedDrive drive;
    RawPeer peer({drive.store});
    peer.send(DataAns{1, 0, {1, 2}, true});
    peer.send(OtherRecord{{0xBE, {1, 2, 3, 4}}});
    peer.raw->send(std::vector<std::uint8_t>{0xA1, 9, 0, 0}, 1);  // a broken record
    const std::vector<FsRecord> stat{StatReq{5, "vol-1", ""}};
    peer.raw->send(fs_encode_all(stat), 2);  // another codec
    peer.send(StatReq{6, "vol-1", ""});
    peer.await(6);
    EXPECT_TRUE(peer.for_id(1).empty());
    EXPECT_TRUE(peer.for_id(5).empty());
    const auto errors = peer.pair->handler_errors();
    EXPECT_NE(std::ranges::find(errors, "fs_codec"), errors.end());
    EXPECT_NE(std::ranges::find(errors, "proto:short_rec"), errors.end());
}

TEST(FsServer, ADrivePulledDuringAReadEndsItWithGone) {
    SharedDrive drive(false);
    write_file(drive.share / "big.bin", std::string(8 * 1024 * 1024, 'x'));
    RawPeer peer({drive.store});
    peer.pair->hold_b_to_a(true);  // the peer stops reading: the server's send buffer fills
    peer.send(ReadReq{1, "vol-1", "big.bin", 0, 8 * 1024 * 1024});
    // The drive is pulled while the server waits for the buffer to drain.
    drive.store->apply({});
    peer.pair->hold_b_to_a(false);
    const auto answers = peer.await(1);
    ASSERT_TRUE(std::holds_alternative<ErrorAns>(answers.back()));
    EXPECT_EQ(std::get<ErrorAns>(answers.back()).code, 6);
    // The peer also heard that the drive is gone.
    bool gone = false;
    for (const auto& r : peer.records())
        if (const auto* g = std::get_if<DriveGoneNote>(&r)) gone = g->drive == "vol-1";
    EXPECT_TRUE(gone);
}

// A session that only notes the channels closed on it.
class ClosingLink final : public velorn::core::link::session::LinkHandle {
public:
    const velorn::core::link::session::PeerRecord& peer() const override { return m_peer; }
    velorn::core::link::session::SessionState state() const override {
        return velorn::core::link::session::SessionState::Ready;
    }
    velorn::core::link::noise_tcp::PathCode path() const override { return velorn::core::link::noise_tcp::PathCode::Host; }
    void close_channel(std::uint8_t channel, std::uint8_t) override {
        std::lock_guard lock(mutex);
        closed.push_back(channel);
    }
    velorn::core::link::chan::ChanResult<void> send_records(std::vector<velorn::core::link::session::LinkRecord>) override {
        return {};
    }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override { return nullptr; }
    std::vector<std::uint8_t> closed_ids() {
        std::lock_guard lock(mutex);
        return closed;
    }

private:
    velorn::core::link::session::PeerRecord m_peer{"peer", "linux", "", 55};
    std::mutex mutex;
    std::vector<std::uint8_t> closed;
};

TEST(FsServer, APeerThatLostItsGrantIsNoLongerServed) {
    SharedDrive drive;
    auto raw = std::make_shared<velorn::test::RecordingEnd>(4);
    std::shared_ptr<velorn::core::link::session::ChanHandler> server = fs_server_handler_new({drive.store});
    velorn::test::ChannelPair pair(raw, server);
    pair.peer_seen_by_b.device_id = 55;
    // The channel is on an older session of the device; the registry already lists a newer one.
    auto on = std::make_shared<ClosingLink>();
    auto newer = std::make_shared<ClosingLink>();
    velorn::core::link::session::session_registry()->insert_live(55, newer);
    pair.link_of_b = on;
    pair.open();
    const auto send = [&](const FsRecord& r) {
        const std::vector<FsRecord> one{r};
        raw->send(fs_encode_all(one));
    };
    const auto answered = [](std::uint32_t id) {
        return [id](const RawPeer::Messages& m) { return !RawPeer::answers(m, id).empty(); };
    };
    send(StatReq{1, "vol-1", ""});
    ASSERT_TRUE(raw->wait(answered(1)));
    const auto has_peer = [] {
        const auto peers = fs_server_peers();
        return std::ranges::find(peers, 55) != peers.end();
    };
    EXPECT_TRUE(has_peer());

    fs_server_close_peer(55);
    EXPECT_FALSE(has_peer());
    EXPECT_EQ(on->closed_ids(), (std::vector<std::uint8_t>{pair.channel()}));
    EXPECT_TRUE(newer->closed_ids().empty()) << "the close landed on the device's newer session";
    send(StatReq{2, "vol-1", ""});
    EXPECT_FALSE(raw->wait(answered(2), std::chrono::milliseconds(300)));
    velorn::core::link::session::session_registry()->remove_live(55, newer.get());
    pair.close();
}

// A drive unmounted before the watcher noticed leaves its mount point behind as an empty folder of
// the system disk: nothing a peer sends may land there or be read from it.
TEST(FsServer, AnUnmountedDrivesMountPointFolderIsNeverServed) {
    SharedDrive drive;
    write_file(drive.share / "kept.txt", "kept");
    RawPeer peer({drive.store});
    peer.send(StatReq{1, "vol-1", "kept.txt"});
    ASSERT_EQ(peer.error_of(1), std::nullopt);

    // The volume goes; the folder it was mounted on stays, with a file of the system disk in it.
    std::filesystem::rename(drive.share, drive.tmp / "volume");
    write_file(drive.share / "below.txt", "below");

    std::uint32_t id = 10;
    const std::vector<FsRecord> requests{
        WriteReq{++id, "vol-1", "new.txt", 0, {'x'}, true},
        MkdirReq{++id, "vol-1", "d"},
        RenameReq{++id, "vol-1", "below.txt", "moved.txt"},
        DeleteReq{++id, "vol-1", "below.txt"},
        ReadReq{++id, "vol-1", "below.txt", 0, 10},
        ListReq{++id, "vol-1", "", 0},
        StatReq{++id, "vol-1", "below.txt"},
    };
    for (const auto& r : requests) peer.send(r);
    for (const auto& r : requests) EXPECT_EQ(peer.error_of(*fs_record_id(r)), 6) << *fs_record_id(r);
    std::set<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(drive.share)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"below.txt"});

    // Mounted again at the same place and seen by the watcher: served again.
    std::filesystem::remove_all(drive.share);
    std::filesystem::rename(drive.tmp / "volume", drive.share);
    drive.store->apply({drive::Drive{"vol-1", "STICK (sdb1)", drive.share, "vfat", "sdb1", 1000, 500, false}});
    peer.send(ReadReq{30, "vol-1", "kept.txt", 0, 10});
    const auto data = data_of(peer.await(30));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(std::string(data[0].data.begin(), data[0].data.end()), "kept");
}

// A file that another program holds a lease on (a file server sharing the stick) cannot be opened
// until that program lets go: the request is answered at once instead of waiting for it.
TEST(FsServer, AFileHeldByAnotherProgramIsAnsweredAtOnce) {
    SharedDrive drive;
    write_file(drive.share / "held.txt", "held");
    // The holder hears of each attempt by a signal it does not need here.
    const auto old = ::signal(SIGIO, SIG_IGN);
    struct Case {
        int holder_flags;
        int lease;
        FsRecord request;
    };
    const Case cases[] = {
        {O_RDONLY, F_RDLCK, WriteReq{1, "vol-1", "held.txt", 0, {'x'}, true}},
        {O_RDONLY, F_RDLCK, WriteReq{2, "vol-1", "held.txt", 4, {'x'}, true}},
        {O_WRONLY, F_WRLCK, ReadReq{3, "vol-1", "held.txt", 0, 10}},
    };
    RawPeer peer({drive.store});
    for (const auto& c : cases) {
        const auto id = *fs_record_id(c.request);
        SCOPED_TRACE(id);
        const int holder = ::open((drive.share / "held.txt").c_str(), c.holder_flags | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::fcntl(holder, F_SETLEASE, c.lease), 0);
        peer.send(c.request);
        const auto answer = peer.error_of(id);
        ::close(holder);  // lets a server that waits on the lease go on
        EXPECT_EQ(answer, 4);
    }
    EXPECT_EQ(read_file(drive.share / "held.txt"), "held");
    ::signal(SIGIO, old);
}

// Another volume mounted inside a shared drive is not part of the share: nothing on it is read,
// written or deleted through the drive.
TEST(FsServer, AVolumeMountedInsideADriveIsOutOfReach) {
    const auto result = in_mount_namespace([]() -> std::string {
        std::string failed;
        {
            SharedDrive drive;
            const auto inner = drive.share / "sub/inner";
            std::filesystem::create_directories(inner);
            write_file(drive.share / "sub/a.txt", "a");
            if (::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=1m") != 0) return "mount";
            write_file(inner / "other.txt", "other");
            {
                RawPeer peer({drive.store});
                // Listed as the drive holds it: the folder the volume is mounted on is not shown.
                peer.send(ListReq{100, "vol-1", "sub", 0});
                std::string names;
                for (const auto& r : peer.await(100))
                    if (const auto* e = std::get_if<EntriesAns>(&r))
                        for (const auto& entry : e->entries) names += entry.name + ";";
                if (names != "a.txt;") failed += "listed " + names + "; ";
                struct Case {
                    FsRecord request;
                    std::uint8_t code;
                };
                const Case cases[] = {
                    {ReadReq{1, "vol-1", "sub/inner/other.txt", 0, 10}, 5},
                    {WriteReq{2, "vol-1", "sub/inner/new.txt", 0, {'x'}, true}, 5},
                    {ListReq{3, "vol-1", "sub/inner", 0}, 5},
                    {DeleteReq{4, "vol-1", "sub/inner/other.txt"}, 5},
                    {DeleteReq{5, "vol-1", "sub/inner"}, 5},
                    {DeleteReq{6, "vol-1", "sub"}, 5},
                };
                for (const auto& c : cases) {
                    const auto id = *fs_record_id(c.request);
                    peer.send(c.request);
                    if (const auto code = peer.error_of(id); code != c.code)
                        failed += fmt::format("request {}: code {}; ", id, code ? int(*code) : 0);
                }
            }
            if (read_file(inner / "other.txt") != "other") failed += "other.txt gone; ";
            if (std::filesystem::exists(inner / "new.txt")) failed += "new.txt written; ";
            ::umount2(inner.c_str(), MNT_DETACH);
        }
        return failed;
    });
    if (!result) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(*result, "");
}

}  // namespace link_fs_server_test
