// Sync passes against the stand-in service: folder deletions, names that differ in case or
// normalisation, case-insensitive disks, folders swapped for links, secure roots, full storage, files
// that change or go while they go up.

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>

#include "core/src/fs/free_space.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/net/http.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/control.hpp"
#include "core/src/sync/device/roots_mirrors.hpp"
#include "core/src/sync/device/version_download.hpp"
#include "core/src/sync/file_io.hpp"
#include "core/src/sync/index_db.hpp"
#include "core/src/sync/pull_pass.hpp"
#include "core/src/sync/push/pass.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/sync/sync_loop.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/masked_secret.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/sync/passes_fixture.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync::passes {
namespace {

using test::random_bytes;
using namespace std::chrono_literals;

// This device makes a file in a folder whose deletion it has not applied yet: the deletion waited for
// its root, or came a page of the feed before this device's commit. The deletion takes what the folder
// held when the service deleted it; the new file stays here and on the service.
TEST_F(SyncPasses, FolderDeletionSparesAFileThisDeviceCommittedThereSince) {
    for (const bool root_away : {true, false}) {
        SCOPED_TRACE(root_away ? "deletion waited for its root" : "deletion a page before the commit");
        reset_service();
        auto a = engine("laptop");
        for (const char* name : {"sub/old.txt", "keep.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));

        const stdfs::path drive = a->base / "drive";
        if (root_away) stdfs::rename(a->docs, drive);
        feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                  {"authorDeviceId", a->id + 1000}},
             "Docs/sub", 95000);
        if (root_away) {
            ASSERT_TRUE(sync_pull_pass(*a->state));
            ASSERT_EQ(a->index()->retry_list().size(), 1u);
            stdfs::rename(drive, a->docs);
        }
        // A page of changes in a tree this device does not keep lies between the deletion and the commit.
        json elsewhere = json::array();
        for (int i = 0; i < k_changes_page; ++i) {
            elsewhere.push_back(json{{"id", 96000 + i}, {"deviceId", a->id + 2000}, {"path", fmt::format("Other/{}", i)},
                                     {"kind", "dir"}, {"isDeleted", false}, {"hasConflict", false}});
        }
        control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", elsewhere}});
        test::write_text(a->docs / "sub" / "new.txt", "made here since");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));

        EXPECT_EQ(test::read_text(a->docs / "sub" / "new.txt"), "made here since");
        EXPECT_TRUE(a->index()->index_get(a->id, "Docs/sub/new.txt"));
        EXPECT_FALSE(stdfs::exists(a->docs / "sub" / "old.txt"));
        EXPECT_FALSE(a->index()->index_get(a->id, "Docs/sub/old.txt"));
        EXPECT_EQ(test::read_text(a->docs / "keep.txt"), "keep.txt");
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
        bool on_service = false;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/sub/new.txt") on_service = !n.value("isDeleted", false);
        }
        EXPECT_TRUE(on_service);
    }
}

// A version that waits for another try (its download came damaged) is part of what a folder deletion
// after it takes: its later try brings nothing back, here or on the service. A version newer than the
// deletion (a file made there since, waiting with the deletion for the root) still arrives.
TEST_F(SyncPasses, FolderDeletionTakesTheVersionsWaitingInIt) {
    enum class When { LaterPass, SamePage, NewerWhileTheRootWasAway };
    const std::pair<When, const char*> cases[] = {{When::LaterPass, "deleted in a later pass"},
                                                  {When::SamePage, "deleted later in the page"},
                                                  {When::NewerWhileTheRootWasAway, "newer than the deletion"}};
    for (const auto& [when, what] : cases) {
        SCOPED_TRACE(what);
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        auto b = engine("desktop");
        mirror(*b, *a);
        for (const char* name : {"sub/doc.txt", "keep.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path drive = a->base / "drive";
        const json deletion{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                            {"authorDeviceId", b->id}};

        if (when == When::NewerWhileTheRootWasAway) {
            stdfs::rename(a->docs, drive);
            feed(deletion, "Docs/sub", 95000);
            test::write_text(b->mirror_of(*a) / "sub" / "new.txt", "made there since");
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
            ASSERT_TRUE(sync_pull_pass(*a->state));
            ASSERT_EQ(a->index()->retry_list().size(), 2u);
            stdfs::rename(drive, a->docs);
        } else {
            test::write_text(b->mirror_of(*a) / "sub" / "doc.txt", "edited on the desktop");
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
            service().set_faults(json{{"path", "/api/sync/versions/*"}, {"status", 200}, {"body", "damaged"}, {"times", 1}});
            if (when == When::LaterPass) {
                ASSERT_TRUE(sync_pull_pass(*a->state));
                ASSERT_EQ(a->index()->retry_list().size(), 1u);
            }
            feed(deletion, "Docs/sub", 95000);
        }
        ASSERT_TRUE(sync_pull_pass(*a->state));
        clock.advance(k_pull_retry_max + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));

        EXPECT_FALSE(stdfs::exists(a->docs / "sub" / "doc.txt"));
        EXPECT_FALSE(a->index()->index_get(a->id, "Docs/sub/doc.txt"));
        EXPECT_EQ(test::read_text(a->docs / "keep.txt"), "keep.txt");
        if (when == When::NewerWhileTheRootWasAway) {
            EXPECT_EQ(test::read_text(a->docs / "sub" / "new.txt"), "made there since");
        }
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
        service().clear_faults();
    }
}

// Names that differ only in case or in Unicode normalisation are different files here: a name the feed
// brings beside a local one never replaces it, and a known node the service reports under its other
// form is moved, not lost.
TEST_F(SyncPasses, NamesThatDifferInCaseOrNormalisationKeepEveryFile) {
    const std::string nfc = "Docs/\u00c1.txt";
    const std::string nfd = "Docs/A\u0301.txt";
    auto a = engine("laptop");
    test::write_text(a->docs / "seed.txt", "from the service");
    test::write_text(a->docs / "A\u0301 known.txt", "known here");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json seed, known;
    const json pushed = nodes();
    for (const auto& n : pushed["nodes"]) (n["path"] == "Docs/seed.txt" ? seed : known) = n;
    seed["authorDeviceId"] = a->id + 1000;
    known["authorDeviceId"] = a->id + 1000;

    struct Case {
        std::string local;
        std::string incoming;
    };
    const std::vector<Case> cases = {{nfd, nfc}, {"Docs/Report.txt", "Docs/report.txt"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        test::write_text(a->base / cases[i].local, "written here, never synced");
        feed(seed, cases[i].incoming, 90000 + static_cast<std::int64_t>(i));
    }
    feed(known, "Docs/\u00c1 known.txt", known["id"].get<std::int64_t>());
    ASSERT_TRUE(sync_pull_pass(*a->state));
    for (const Case& k : cases) {
        EXPECT_EQ(test::read_text(a->base / k.local), "written here, never synced") << k.local;
        EXPECT_EQ(test::read_text(a->base / k.incoming), "from the service") << k.incoming;
    }
    EXPECT_EQ(test::read_text(a->docs / "\u00c1 known.txt"), "known here");
    EXPECT_FALSE(stdfs::exists(a->docs / "A\u0301 known.txt"));

    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    for (const auto& commit : requests("POST", "/api/sync/commit")) {
        for (const auto& change : commit["json"]["changes"]) EXPECT_FALSE(change.value("delete", false)) << change;
    }
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}


// On a case-insensitive disk a rename elsewhere that changes only the case of a name renames the copy
// here: nothing is downloaded, no conflict copy is made, and the next push sends nothing.
TEST_F(SyncPasses, CaseOnlyRenameOnACaseInsensitiveDisk) {
    auto [a, b] = laptop_and_desktop();
    const CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "report.txt", "the report");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirror_of(*a);
    ASSERT_EQ(names_in(copy), std::set<std::string>{"report.txt"});

    stdfs::rename(a->docs / "report.txt", a->docs / "Report.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(names_in(copy), std::set<std::string>{"Report.txt"});
    EXPECT_EQ(test::read_text(copy / "Report.txt"), "the report");
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty());
    EXPECT_FALSE(b->index()->index_get(a->id, "Docs/report.txt"));
    EXPECT_TRUE(b->index()->index_get(a->id, "Docs/Report.txt"));
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
    EXPECT_EQ(state_of(*b), "idle");
}


// A file moved elsewhere is moved here too, but a file the user makes at its new name while the move
// reads the old one to see that it is unchanged is never renamed over: both contents stay.
TEST_F(SyncPasses, MoveHereNeverReplacesAFileMadeAtTheNewNameMeanwhile) {
    auto [a, b] = laptop_and_desktop();
    CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "a.txt", "moved content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    stdfs::rename(a->docs / "a.txt", a->docs / "b.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    mount.hold_read_in("laptop/Docs");
    std::thread pass([&] { (void)sync_pull_pass(*b->state); });
    const bool held = mount.rename_held();
    if (held) mount.write_behind("laptop/Docs/b.txt", "made here meanwhile");
    mount.release_rename();
    pass.join();
    ASSERT_TRUE(held);
    std::multiset<std::string> contents;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) {
        if (entry.is_regular_file()) contents.insert(test::read_text(entry.path()));
    }
    EXPECT_TRUE(contents.contains("made here meanwhile"));
    EXPECT_TRUE(contents.contains("moved content"));
}
// A file renamed here in the case of its name only, on a case-insensitive disk, goes up as a move.
TEST_F(SyncPasses, CaseOnlyRenameHereOnACaseInsensitiveDiskIsAMove) {
    auto a = engine("laptop");
    const CaseInsensitiveMount mount(a->docs);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "report.txt", "the report");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    // As a file manager does it there: through another name.
    stdfs::rename(a->docs / "report.txt", a->docs / "report.txt.renaming");
    stdfs::rename(a->docs / "report.txt.renaming", a->docs / "Report.txt");
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const auto commits = requests("POST", "/api/sync/commit");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["json"]["changes"][0]["movedFrom"], "Docs/report.txt");
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/Report.txt");
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/report.txt"));
}

// Files of a folder that cannot be read now (a failing disk or network share answers EIO) are not
// gone: the push deletes none of them.
TEST_F(SyncPasses, UnreadableFolderDeletesNothing) {
    auto a = engine("laptop");
    const CaseInsensitiveMount mount(a->docs);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    for (const char* name : {"box/a.txt", "box/b.txt", "c.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    mount.break_folder("box");
    service().clear_requests();
    (void)sync_push_pass(*a->state, std::nullopt);
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
    const json n = nodes();
    for (const auto& node : n["nodes"]) EXPECT_FALSE(node.value("isDeleted", false)) << node;
    EXPECT_TRUE(a->index()->index_get(a->id, "Docs/box/a.txt"));
}

// Two files whose names differ only in case (made on a disk that tells them apart) meet one name on a
// case-insensitive disk: the first stays as it is, the second waits and is reported, and nothing of
// either changes on the service.
TEST_F(SyncPasses, NamesOfOneSpellingOnACaseInsensitiveDisk) {
    auto [a, b] = laptop_and_desktop();
    const CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "A.txt", "the first");
    test::write_text(a->docs / "a.txt", "the second");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json before = nodes();

    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirror_of(*a);
    const std::set<std::string> here = names_in(copy);
    ASSERT_EQ(here.size(), 1u);
    const std::string name = *here.begin();
    EXPECT_EQ(test::read_text(copy / name), name == "A.txt" ? "the first" : "the second");
    EXPECT_EQ(state_of(*b), "error");
    EXPECT_EQ(nodes(), before);
}

// Names the push never sends are not taken from the feed either: they would steer or break this
// computer's own files (its ignore rules, the root marker, the pull's temporary files).
TEST_F(SyncPasses, LocalOnlyNamesFromTheFeedAreNotWritten) {
    auto a = engine("laptop");
    test::write_text(a->docs / "a.txt", "a");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const std::string marker = test::read_text(a->docs / ".velorn-root");
    json change = nodes()["nodes"][0];
    change["authorDeviceId"] = a->id + 1000;
    const std::vector<std::string> names = {"Docs/.velornignore", "Docs/sub/.velornignore", "Docs/b.txt.velorn-tmp",
                                            "Docs/.velorn-root"};
    for (std::size_t i = 0; i < names.size(); ++i) feed(change, names[i], 90000 + static_cast<std::int64_t>(i));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_FALSE(stdfs::exists(a->docs / ".velornignore"));
    EXPECT_FALSE(stdfs::exists(a->docs / "sub/.velornignore"));
    EXPECT_FALSE(stdfs::exists(a->docs / "b.txt.velorn-tmp"));
    EXPECT_EQ(test::read_text(a->docs / ".velorn-root"), marker);
    EXPECT_EQ(state_of(*a), "idle");
}

// A download cut off by the network ends the pass (the page is read again) and leaves no partial file.
TEST_F(SyncPasses, DroppedDownloadLeavesNoPartialFile) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "whole");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    // Dropped however often the client tries the request again by itself.
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"drop", true}});
    EXPECT_FALSE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
    service().clear_faults();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "whole");
}

// The folder a version is being downloaded into is replaced by a link to a folder outside the copy
// while the download waits for its answer: nothing of the version reaches the link's folder, and it
// arrives once the folder is back.
TEST_F(SyncPasses, FolderSwappedForALinkDuringADownloadIsNotWrittenThrough) {
    auto [a, b] = laptop_and_desktop();
    stdfs::create_directories(a->docs / "sub");
    test::write_text(a->docs / "sub" / "doc.txt", "pulled bytes");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path sub = b->mirror_of(*a) / "sub";
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { (void)sync_pull_pass(*b->state); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
    stdfs::rename(sub, b->base / "sub.moved");
    stdfs::create_directory_symlink(outside, sub);
    service().release_delays();
    pass.join();
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "sub" / "doc.txt"));
    EXPECT_TRUE(stdfs::is_empty(b->base / "sub.moved"));  // no temporary file left where the folder went

    stdfs::remove(sub);
    stdfs::rename(b->base / "sub.moved", sub);
    b->state->with([](SyncRecord& r) { restart_change_feed(r); });
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(sub / "doc.txt"), "pulled bytes");
}

// The same while an edit is rebuilt from the blocks the local file holds: a file of the temporary
// file's name in the link's folder is neither emptied, written nor removed.
TEST_F(SyncPasses, FolderSwappedForALinkWhileAnEditIsAssembledIsNotWrittenThrough) {
    auto [a, b] = laptop_and_desktop();
    std::string content = random_bytes(2 * k_block_size + 500, 2);
    stdfs::create_directories(a->docs / "sub");
    test::write_text(a->docs / "sub" / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    content.replace(2 * k_block_size, 500, random_bytes(500, 3));
    test::write_text(a->docs / "sub" / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path sub = b->mirror_of(*a) / "sub";
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    test::write_text(outside / "big.bin.velorn-tmp", "a file of the user's");
    service().set_faults(json{{"path", "/api/sync/nodes/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { (void)sync_pull_pass(*b->state); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/nodes/"));
    stdfs::rename(sub, b->base / "sub.moved");
    stdfs::create_directory_symlink(outside, sub);
    service().release_delays();
    pass.join();
    std::vector<std::string> there;
    for (const auto& entry : stdfs::directory_iterator(outside)) there.push_back(entry.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"big.bin.velorn-tmp"});
    EXPECT_EQ(test::read_text(outside / "big.bin.velorn-tmp"), "a file of the user's");
}

// The folder is swapped for a link while the pull reads the local file there: nothing is made in the
// link's folder, not even for a moment, and the change waits.
TEST_F(SyncPasses, FolderSwappedForALinkBeforeTheTemporaryFileGetsNothingMadeThere) {
    auto [a, b] = laptop_and_desktop();
    stdfs::create_directories(a->docs / "sub");
    test::write_text(a->docs / "sub" / "doc.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(a->docs / "sub" / "doc.txt", "v2, a new version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path sub = b->mirror_of(*a) / "sub";
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    {
        velorn::test::OpenGate gate(sub, "doc.txt", [&] {
            stdfs::rename(sub, b->base / "sub.moved");
            stdfs::create_directory_symlink(outside, sub);
        });
        if (!gate.watching()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
        (void)sync_pull_pass(*b->state);
    }
    EXPECT_TRUE(stdfs::is_symlink(sub));  // swapped while the file was read
    char buf[4096];
    EXPECT_LT(::read(watch, buf, sizeof buf), 0);  // nothing was made there
    ::close(watch);
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_EQ(b->index()->retry_list().size(), 1u);
}

// A root the service keeps in the Secure Area: the push sends nothing of it in the clear, neither its
// blocks nor its names; the other roots go up as before.
TEST_F(SyncPasses, SecureRootsSendNothingInTheClear) {
    auto a = engine("laptop", &SystemClock::instance(), {"Private"});
    a->state->with([](SyncRecord& r) { r.config.secure_roots = {"/Private/"}; });
    const std::string secret = "plaintext that must stay here";
    test::write_text(a->docs / "open.txt", "open");
    test::write_text(a->base / "Private" / "secret.txt", secret);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    std::vector<std::string> paths;
    const json all = nodes();
    for (const auto& n : all["nodes"]) paths.push_back(n["path"].get<std::string>());
    EXPECT_EQ(paths, std::vector<std::string>{"Docs/open.txt"});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/" + sha256_hex(std::span(bytes, secret.size()))).empty());
}

// Another device's root that the service keeps in the Secure Area, mirrored here read-write: what is
// written into the copy is not sent in the clear; the device's other roots take writes as before.
TEST_F(SyncPasses, MirrorOfAnotherDevicesSecureRootSendsNothingInTheClear) {
    auto a = engine("laptop", &SystemClock::instance(), {"Private", "Vault"});
    auto b = engine("desktop");
    mirror(*b, *a);
    json roots = json::array();
    for (const auto& [name, mark] : std::vector<std::pair<std::string, json>>{
             {"Docs", json::object()}, {"Private", json{{"secure", true}}}, {"Vault", json{{"secureSince", "2026-01-02"}}}}) {
        json root{{"localPath", (a->base / name).string()}, {"relPath", name}, {"kind", "dir"}, {"mode", "rw"}, {"enabled", true}};
        root.update(mark);
        roots.push_back(root);
    }
    auto put = a->state->client().value().put_json(fmt::format("/api/sync/devices/{}/roots", a->id), roots);
    ASSERT_TRUE(put && put->status == 200);
    ASSERT_TRUE(sync_pull_pass(*b->state));

    const std::string secret = "typed into the copy of a secure root";
    test::write_text(b->mirror_of(*a) / "ok.txt", "open");
    for (const char* name : {"Private", "Vault"}) test::write_text(b->mirrors / a->slug / name / "secret.txt", secret);
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    std::vector<std::string> paths;
    const json all = nodes();
    for (const auto& n : all["nodes"]) paths.push_back(n["path"].get<std::string>());
    EXPECT_EQ(paths, std::vector<std::string>{"Docs/ok.txt"});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/" + sha256_hex(std::span(bytes, secret.size()))).empty());
}

// A plain root whose folder holds a secure root's folder, or lies inside one: the secure root's files
// are not sent through it, and those it sent before the root was secure are not deleted when they go.
TEST_F(SyncPasses, PlainRootsAroundOrInsideASecureRootSendNothingOfIt) {
    struct Case {
        const char* what;
        std::vector<std::string> plain;  // folders below the engine's base, each its own relPath
        std::string secure;              // the same for the secure root
        std::string files;               // where the secure root's files are
        std::vector<std::string> nodes;  // the device's paths at the service afterwards, none deleted
    };
    const Case cases[] = {
        {"secure root inside the plain root", {"Docs"}, "Docs/Private", "Docs/Private",
         {"Docs/Private/old.txt", "Docs/open.txt"}},
        {"plain root inside the secure root", {"Docs", "Vault/Inner"}, "Vault", "Vault/Inner",
         {"Docs/open.txt", "Vault/Inner/old.txt"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string secret = std::string("plaintext of a secure root, ") + c.what;
        auto a = engine("laptop-" + std::to_string(n++));
        auto root = [&](const std::string& rel) {
            stdfs::create_directories(a->base / rel);
            return RootCfg{(a->base / rel).string(), rel, "dir", "rw", true, std::nullopt};
        };
        a->state->with([&](SyncRecord& r) {
            r.config.roots.clear();
            for (const std::string& rel : c.plain) r.config.roots.push_back(root(rel));
        });
        test::write_text(a->base / c.files / "old.txt", "sent while the root was plain");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

        a->state->with([&](SyncRecord& r) {
            r.config.roots.push_back(root(c.secure));
            r.config.secure_roots = {c.secure};
        });
        stdfs::remove(a->base / c.files / "old.txt");
        test::write_text(a->base / c.files / "secret.txt", secret);
        test::write_text(a->docs / "open.txt", "open");
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

        std::vector<std::string> paths;
        const json all = nodes();
        for (const auto& node : all["nodes"]) {
            if (node["deviceId"] != a->id) continue;
            EXPECT_FALSE(node.value("isDeleted", false)) << node;
            paths.push_back(node["path"].get<std::string>());
        }
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.nodes);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret.data());
        EXPECT_TRUE(requests("PUT", "/api/sync/blocks/" + sha256_hex(std::span(bytes, secret.size()))).empty());
    }
}

// A mirror root inside one of this device's roots: the other devices' copies there are not sent as this
// device's own files (each device would send the others' files back, nested one level deeper each time).
TEST_F(SyncPasses, CopiesOfOtherDevicesInsideAnOwnRootAreNotSentAsItsOwn) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*a, *b);
    a->state->with([&](SyncRecord& r) { r.config.mirror_root = (a->docs / "copies").string(); });
    test::write_text(b->docs / "b.txt", "from the desktop");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_EQ(test::read_text(a->docs / "copies" / b->slug / "Docs" / "b.txt"), "from the desktop");
    test::write_text(a->docs / "own.txt", "own");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    std::vector<std::string> own;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["deviceId"] == a->id) own.push_back(n["path"].get<std::string>());
    }
    EXPECT_EQ(own, std::vector<std::string>{"Docs/own.txt"});
}

TEST_F(SyncPasses, FullStorageStopsUploadsButCommitsRenames) {
    auto a = engine("laptop");
    test::write_text(a->docs / "small.txt", "small");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    control("POST", "/__test/sync/quota", json{{"userId", k_user}, {"totalBytes", 100}});
    stdfs::rename(a->docs / "small.txt", a->docs / "moved.txt");
    test::write_text(a->docs / "large.bin", random_bytes(1000, 5));
    test::write_text(a->docs / "huge.bin", random_bytes(k_block_size + 1, 6));  // hashed during the upload
    service().clear_requests();
    velorn::test::capture_log();
    const std::size_t logged_before = velorn::test::logged_text().size();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_TRUE(a->state->quota().active());
    const std::string logged = velorn::test::logged_text().substr(logged_before);
    const std::string warning = "kota dolu (507)";
    ASSERT_NE(logged.find(warning), std::string::npos);
    EXPECT_EQ(logged.find(warning, logged.find(warning) + 1), std::string::npos);  // once
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/").size(), 1u);
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/moved.txt");
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/large.bin"));
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/huge.bin"));
    EXPECT_EQ(a->events.payloads("sync:status").back()["state"], "quota");
    EXPECT_EQ(a->events.payloads("sync:status").back()["error"], "Alan dolu");
}

TEST_F(SyncPasses, EditDuringUploadIsPushedByTheNextPass) {
    auto a = engine("laptop");
    test::write_text(a->docs / "draft.txt", "first words");
    // The commit answer comes late: the file is edited after it was hashed and before the row is written.
    service().set_faults(json{{"path", "/api/sync/commit"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("POST", "/api/sync/commit"));
    test::write_text(a->docs / "draft.txt", "second, longer words");
    service().release_delays();
    pass.join();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hash_file_blocks(a->docs / "draft.txt")->hash);
}

TEST_F(SyncPasses, FileChangedBeforeItsBlockGoesUpWaitsForTheNextPass) {
    auto a = engine("laptop");
    test::write_text(a->docs / "log.txt", "version one");
    service().set_faults(json{{"path", "/api/sync/blocks/check"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("POST", "/api/sync/blocks/check"));
    test::write_text(a->docs / "log.txt", "version two");
    service().release_delays();
    pass.join();
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty());  // never sent under a name that no longer fits
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hash_file_blocks(a->docs / "log.txt")->hash);
}

// A file deleted or renamed after the scan and before its blocks are read is left for the next pass,
// which sees where it went; the other files of the pass still go up.
TEST_F(SyncPasses, FileGoneBeforeItsBlocksAreReadWaitsForTheNextPass) {
    struct Case {
        const char* what;
        std::size_t size;
        const char* renamed_to;  // else deleted
    };
    const std::vector<Case> cases = {
        {"deleted", 100, nullptr},
        {"renamed", 100, "moved.bin"},
        {"large, deleted", k_block_size + 100, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto a = engine("laptop");
        test::write_text(a->docs / "a.txt", "stays");
        const std::string bytes = random_bytes(k.size, 51);
        test::write_text(a->docs / "gone.bin", bytes);
        service().set_faults(json{{"path", "/api/sync/blocks/check"}, {"delayMs", 30000}, {"times", 1}});
        std::optional<Result<>> pushed;
        std::thread pass([&] { pushed = sync_push_pass(*a->state, std::nullopt); });
        EXPECT_TRUE(wait_request("POST", "/api/sync/blocks/check"));
        if (k.renamed_to) {
            stdfs::rename(a->docs / "gone.bin", a->docs / k.renamed_to);
        } else {
            stdfs::remove(a->docs / "gone.bin");
        }
        service().release_delays();
        pass.join();
        ASSERT_TRUE(pushed);
        EXPECT_TRUE(*pushed) << pushed->error().text();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        std::map<std::string, std::string> paths;
        const json after = nodes();
        for (const auto& n : after["nodes"]) {
            if (!n.value("isDeleted", false)) paths.emplace(n["path"].get<std::string>(), n["hash"].get<std::string>());
        }
        std::map<std::string, std::string> expected{{"Docs/a.txt", hash_file_blocks(a->docs / "a.txt")->hash}};
        if (k.renamed_to) expected.emplace(std::string("Docs/") + k.renamed_to, hash_file_blocks(a->docs / k.renamed_to)->hash);
        EXPECT_EQ(paths, expected);
    }
}

// A file that is there but cannot be read (here another program holds a lease on it, as a file server
// does) is not shown as sent: the pass sends the others and ends in an error naming it; once it can be
// read it goes up and the status is idle again.
TEST_F(SyncPasses, FileThatCannotBeReadIsReportedNotPassedOver) {
    struct Case {
        const char* what;
        std::size_t size;
    };
    for (const Case& k : {Case{"hashed by the scan", 100}, Case{"hashed during its upload", k_block_size + 100}}) {
        SCOPED_TRACE(k.what);
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        test::write_text(a->docs / "a.txt", "stays");
        const stdfs::path held = a->docs / "held.bin";
        test::write_text(held, random_bytes(k.size, 61));
        const int fd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void (*const was)(int) = std::signal(SIGIO, SIG_IGN);  // a lease break is not waited for here
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            ::close(fd);
            std::signal(SIGIO, was);
            GTEST_SKIP() << "no file leases here";
        }
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0);
        ASSERT_TRUE(loop.run_cycle());
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::close(fd);
        std::signal(SIGIO, was);
        EXPECT_EQ(state_of(*a), "error");
        EXPECT_NE(a->state->with([](SyncRecord& r) { return r.status.error.value_or(""); }).find("Docs/held.bin"),
                  std::string::npos);
        ASSERT_EQ(nodes()["nodes"].size(), 1u);

        clock.advance(k_full_scan_every + 1s);
        ASSERT_TRUE(loop.run_cycle());
        EXPECT_EQ(nodes()["nodes"].size(), 2u);
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// A file another program rewrites while its blocks are read to be hashed (the first block read before,
// the rest after) is never sent as a version made of the two contents, not even where the blocks read
// before the change are already on the service and need no upload: the pass leaves it, and the next
// one sends what the file holds.
TEST_F(SyncPasses, FileRewrittenWhileItIsHashedIsNeverCommittedAsAMixOfBoth) {
    struct Case {
        const char* what;
        bool committed_before;  // else a new file of the same blocks, hashed during its upload
        bool cut_short;         // else rewritten in place at the same size
    };
    const std::vector<Case> cases = {
        {"hashed by the scan, rewritten in place", true, false},
        {"hashed by the scan, cut short", true, true},
        {"hashed during its upload, rewritten in place", false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto a = engine("laptop");
        const std::string first = random_bytes(2 * k_block_size, 71);
        const std::string second = k.cut_short ? std::string("a short new text") : random_bytes(2 * k_block_size, 72);
        test::write_text(a->docs / "video.bin", first);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));  // the first content's blocks are on the service
        const stdfs::path file = a->docs / (k.committed_before ? "video.bin" : "copy.bin");
        if (k.committed_before) {
            const struct timespec long_ago[2] = {{1709622489, 0}, {1709622489, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);  // hashed again, same content
        } else {
            test::write_text(file, first);
        }
        // The first block is read as it was; the file is rewritten before the second read.
        const std::string mixed = first.substr(0, k_block_size) + (k.cut_short ? std::string() : second.substr(k_block_size));
        {
            velorn::test::ReadGate gate(file, 2, [&] {
                const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | (k.cut_short ? O_TRUNC : 0));
                ASSERT_GE(fd, 0);
                EXPECT_EQ(::pwrite(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
                ::close(fd);
            });
            if (!gate.watching()) GTEST_SKIP() << "fanotify access permissions need CAP_SYS_ADMIN";
            ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        }
        const std::string rel = "Docs/" + file.filename().string();
        const auto hash_at = [&] {
            const json listed = nodes();
            for (const auto& n : listed["nodes"]) {
                if (n["path"] == rel && !n.value("isDeleted", false)) return n["hash"].get<std::string>();
            }
            return std::string();
        };
        EXPECT_NE(hash_at(), sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(mixed.data()), mixed.size())));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_EQ(hash_at(), sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size())));
    }
}

// A listed file that another program replaces with a link to a file outside the root (or whose folder
// it swaps for a link to a folder outside) before its content is read is not read through that link:
// nothing of the linked file reaches the service, neither as a version nor as a block, and the file the
// walk listed, a new one, gets no row.
TEST_F(SyncPasses, FileSwappedForALinkAfterTheWalkIsNotReadThroughIt) {
    struct Case {
        const char* what;
        std::size_t size;
        bool folder;  // its folder swapped, else the file itself
    };
    const std::vector<Case> cases = {
        {"hashed by the scan", 100, false},
        {"hashed during its upload", k_block_size + 100, false},
        {"its folder swapped", 100, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto a = engine("laptop");
        const stdfs::path outside = a->base / "outside" / "notes.bin";
        stdfs::create_directories(outside.parent_path());
        test::write_text(outside, random_bytes(k.size, 81));
        const stdfs::path sub = a->docs / "sub";
        stdfs::create_directories(sub);
        const stdfs::path file = sub / "notes.bin";
        test::write_text(file, random_bytes(k.size, 82));
        // The hashing asks the clock first, right before it opens the file: the swap comes then.
        struct Unhook {
            ~Unhook() { set_hash_clock_test_hook({}); }
        } unhook;
        std::atomic<bool> swapped{false};
        set_hash_clock_test_hook([&] {
            if (!swapped.exchange(true)) {
                if (k.folder) {
                    stdfs::rename(sub, a->base / "sub.moved");
                    stdfs::create_directory_symlink(outside.parent_path(), sub);
                } else {
                    stdfs::remove(file);
                    stdfs::create_symlink(outside, file);
                }
            }
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            return mtime_ms_from(now.tv_sec, now.tv_nsec);
        });
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        set_hash_clock_test_hook({});
        ASSERT_TRUE(swapped);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const auto linked = hash_file_blocks(outside);
        ASSERT_TRUE(linked);
        const json listed = nodes();
        for (const auto& n : listed["nodes"]) EXPECT_NE(n["hash"], linked->hash) << n.dump();
        for (const auto& b : linked->blocks) EXPECT_TRUE(requests("PUT", "/api/sync/blocks/" + b).empty()) << b;
        EXPECT_FALSE(a->index()->index_get(a->id, "Docs/sub/notes.bin"));
    }
}

// Just written, the file's blocks are read again and checked before they go; written long ago, they go
// from the bytes hashed while the file's times show it as it was.
class SyncPassesLargeChange : public SyncPasses, public testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(WrittenLongAgo, SyncPassesLargeChange, testing::Bool());

TEST_P(SyncPassesLargeChange, LargeFileChangedWhileItGoesUpWaitsForTheNextPass) {
    auto a = engine("laptop");
    const std::string before = random_bytes(2 * k_block_size + 10, 31);
    test::write_text(a->docs / "video.bin", before);
    const struct timespec long_ago[2] = {{1709622489, 0}, {1709622489, 0}};
    if (GetParam()) {
        ASSERT_EQ(::utimensat(AT_FDCWD, (a->docs / "video.bin").c_str(), long_ago, 0), 0);
    }
    // Its first block's name is checked, then the file changes before that block is read again.
    service().set_faults(json{{"path", "/api/sync/blocks/check"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("POST", "/api/sync/blocks/check"));
    test::write_text(a->docs / "video.bin", random_bytes(2 * k_block_size + 10, 32));
    service().release_delays();
    pass.join();
    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty());  // never sent under a name that no longer fits
    EXPECT_TRUE(nodes()["nodes"].empty());
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/video.bin"));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hash_file_blocks(a->docs / "video.bin")->hash);
}

}  // namespace
}  // namespace velorn::core::sync::passes
