// Push and pull passes of two devices of one user against the stand-in service: what goes up and
// comes down, holds on emptied roots, feeds that go back, damaged answers, conflicts, disk space,
// deletions within a page.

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
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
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

TEST_F(SyncPasses, PushOfANewFileUploadsItsBlocksAndRecordsTheVersion) {
    auto a = engine("laptop");
    const std::string content = random_bytes(k_block_size + 100, 1);
    test::write_text(a->docs / "report.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    const auto hashes = hash_file_blocks(a->docs / "report.bin").value();
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/").size(), 2u);
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/report.bin");
    EXPECT_EQ(n["nodes"][0]["hash"], hashes.hash);
    const auto row = a->index()->index_get(a->id, "Docs/report.bin");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->version_id, n["nodes"][0]["versionId"].get<std::int64_t>());
    EXPECT_EQ(a->events.names().back(), "sync:changed");

    // Nothing changed: the next pass sends nothing.
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_TRUE(service().requests().empty());
}

// A pull that finds nothing new leaves config.json as it was: the position it saves did not move.
TEST_F(SyncPasses, APullWithNothingNewWritesNoConfig) {
    auto a = engine("laptop");
    auto b = engine("desk");
    mirror(*b, *a);
    test::write_text(a->docs / "a.txt", "a");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const auto config = b->base / "state" / "config.json";
    struct stat before {};
    ASSERT_EQ(::stat(config.c_str(), &before), 0);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    struct stat after {};
    ASSERT_EQ(::stat(config.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "config.json written again";
}

// The service checks every committed file against its blocks, whether it hashed them together as they
// came (in upload order), hashes them again, or names a one-block file by its block.
TEST_F(SyncPasses, ServiceCommitsOnlyContentTheBlocksMake) {
    auto a = engine("laptop");
    const SyncClient client = a->state->client().value();
    const std::string first = random_bytes(k_block_size, 21);
    const std::string second = random_bytes(k_block_size, 22);
    const std::string tail = random_bytes(1000, 23);
    auto name_of = [](const std::string& bytes) {
        return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    for (const std::string* block : {&first, &second, &tail}) {
        auto put = client.put_block("/api/sync/blocks/" + name_of(*block), *block);
        ASSERT_TRUE(put);
        ASSERT_EQ(put->status, 200) << put->body;
    }
    const std::string b1 = name_of(first), b2 = name_of(second), b3 = name_of(tail);
    struct Case {
        const char* what;
        std::vector<std::string> blocks;
        std::string content;  // what the hash is made of
        std::int64_t size_offset;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"blocks in upload order", {b1, b2, b3}, first + second + tail, 0, "ok"},
        {"the first of them", {b1, b2}, first + second, 0, "ok"},
        {"another order", {b2, b1, b3}, second + first + tail, 0, "ok"},
        {"one block", {b3}, tail, 0, "ok"},
        {"no block", {}, "", 0, "ok"},
        {"a hash the blocks do not make", {b1, b2, b3}, first + tail + second, 0, "invalid"},
        {"a prefix's hash for all of them", {b1, b2, b3}, first + second, 0, "invalid"},
        {"one block under another hash", {b3}, first, 0, "invalid"},
        {"the wrong size", {b1, b2, b3}, first + second + tail, 1, "invalid"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const json change{{"path", fmt::format("Docs/f{}.bin", i)},
                          {"kind", "file"},
                          {"size", static_cast<std::int64_t>(c.content.size()) + c.size_offset},
                          {"hash", name_of(c.content)},
                          {"blocks", c.blocks}};
        auto answer = client.post_json("/api/sync/commit", nlohmann::ordered_json{{"changes", {change}}});
        ASSERT_TRUE(answer) << c.what;
        ASSERT_EQ(answer->status, 200) << c.what << " " << answer->body;
        EXPECT_EQ(json::parse(answer->body)["results"][0]["status"], c.status) << c.what;
    }
}

TEST_F(SyncPasses, EmptiedRootDeletesNothingUntilTheUserRescans) {
    auto a = engine("laptop");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto live = [&] {
        std::size_t n = 0;
        const json all = nodes();
        for (const auto& node : all["nodes"]) n += node.value("isDeleted", false) ? 0 : 1;
        return n;
    };
    ASSERT_EQ(live(), 3u);
    // Another program empties the folder, marker and all.
    stdfs::remove_all(a->docs);
    stdfs::create_directories(a->docs);
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_NE(pushed.error().text().find(a->docs.string()), std::string::npos);
    EXPECT_EQ(live(), 3u);
    EXPECT_FALSE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(live(), 3u);

    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(live(), 0u);
    EXPECT_TRUE(stdfs::exists(a->docs / ".velorn-root"));
}

// The user's word stays until a push gets the deletions it confirmed to the service: a push that fails
// before it deletes anything (its blocks or its commit refused for a while) leaves it for the next one.
TEST_F(SyncPasses, ConfirmedDeletionsOutlastAPushThatFailsBeforeThem) {
    for (const char* refused : {"/api/sync/commit", "/api/sync/blocks/check"}) {
        SCOPED_TRACE(refused);
        reset_service();
        auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        stdfs::remove_all(a->docs);
        stdfs::create_directories(a->docs);
        ASSERT_EQ(sync_push_pass(*a->state, std::nullopt).error().code, "deletes_held");

        device::sync_request_rescan(*a->state);
        test::write_text(a->base / "Photos" / "new.jpg", "new");  // something to upload as well
        service().set_faults(json{{"path", refused}, {"status", 503}, {"times", 1}});
        ASSERT_FALSE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        std::set<std::string> live;
        const json all = nodes();
        for (const auto& node : all["nodes"])
            if (!node.value("isDeleted", false)) live.insert(node["path"].get<std::string>());
        EXPECT_EQ(live, std::set<std::string>{"Photos/new.jpg"});
    }
}

// A rescan confirms only the deletions that were held and reported, for that root: one asked for
// before any hold, or for another root, lets nothing through.
// The service deletes a root's own folder, or every file of it: the pull deletes nothing of the root
// until the user confirms with a rescan, as the push holds such deletions.
TEST_F(SyncPasses, ServiceEmptyingARootDeletesNothingUntilTheUserRescans) {
    for (const bool whole_folder : {true, false}) {
        SCOPED_TRACE(whole_folder);
        reset_service();
        auto a = engine("laptop");
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));
        if (whole_folder) {
            feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}}, "Docs", 424242);
        } else {
            const json all = nodes();
            for (const auto& n : all["nodes"]) {
                json gone = n;
                gone.erase("versions");
                gone["isDeleted"] = true;
                feed(gone, n["path"].get<std::string>(), n["id"].get<std::int64_t>());
            }
        }

        auto pulled = sync_pull_pass(*a->state);
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().code, "deletes_held");
        EXPECT_TRUE(stdfs::exists(a->docs / "a.txt"));
        EXPECT_TRUE(stdfs::exists(a->docs / "c.txt"));
        EXPECT_FALSE(sync_pull_pass(*a->state));  // held again until the user says so
        EXPECT_TRUE(stdfs::exists(a->docs / "b.txt"));

        device::sync_request_rescan(*a->state);
        ASSERT_TRUE(sync_pull_pass(*a->state));
        EXPECT_FALSE(stdfs::exists(a->docs / "a.txt"));
        EXPECT_FALSE(stdfs::exists(a->docs / "c.txt"));
    }
}

// While the service's deletions of one root wait for the user's word, that root's later changes wait
// with them, and the other roots' changes, of that page and the later ones, arrive.
TEST_F(SyncPasses, AHeldRootLeavesTheOtherRootsToSync) {
    auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
    auto b = engine("desk");
    mirror(*b, *a);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        json gone = n;
        gone.erase("versions");
        gone["isDeleted"] = true;
        feed(gone, n["path"].get<std::string>(), n["id"].get<std::int64_t>());
    }
    const stdfs::path copy = b->mirrors / a->slug;
    test::write_text(copy / "Photos" / "one.jpg", "in the page of the hold");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    auto pulled = sync_pull_pass(*a->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "deletes_held");
    EXPECT_NE(pulled.error().text().find("sunucudan gelen 3 dosya silmesi"), std::string::npos) << pulled.error().text();
    EXPECT_EQ(test::read_text(a->base / "Photos" / "one.jpg"), "in the page of the hold");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(stdfs::exists(a->docs / name)) << name;

    test::write_text(copy / "Docs" / "d.txt", "after the hold");
    test::write_text(copy / "Photos" / "two.jpg", "after the hold");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    pulled = sync_pull_pass(*a->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "deletes_held");
    EXPECT_EQ(test::read_text(a->base / "Photos" / "two.jpg"), "after the hold");
    EXPECT_FALSE(stdfs::exists(a->docs / "d.txt"));
    EXPECT_TRUE(stdfs::exists(a->docs / "a.txt"));

    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_pull_pass(*a->state));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_FALSE(stdfs::exists(a->docs / name)) << name;
    EXPECT_EQ(test::read_text(a->docs / "d.txt"), "after the hold");
}

// A root emptied from another device comes as one deletion per file over many pages: the pull sums
// them over the pass and holds before the page that would take most of the root, not only the last
// pages. A rescan's confirmation survives a pass that fails before the held page, and still covers the
// hold once the root has fewer files.
TEST_F(SyncPasses, RootEmptiedOverManyPagesIsHeldBeforeMostOfItGoes) {
    auto a = engine("laptop");
    constexpr int k_files = 4 * k_changes_page;
    for (int i = 0; i < k_files; ++i) test::write_text(a->docs / fmt::format("f{:04}.txt", i), "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    json gone = json::array();
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        json change = n;
        change.erase("versions");
        change["isDeleted"] = true;
        gone.push_back(change);
    }
    ASSERT_EQ(gone.size(), static_cast<std::size_t>(k_files));
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", gone}});
    auto left = [&] {
        std::size_t n = 0;
        for (const auto& e : stdfs::directory_iterator(a->docs)) n += e.path().extension() == ".txt" ? 1 : 0;
        return n;
    };

    auto pulled = sync_pull_pass(*a->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "deletes_held");
    EXPECT_GE(2 * left(), static_cast<std::size_t>(k_files));  // at most half went before the hold
    // The figure is of the deletions that wait, not of those the pages before applied.
    EXPECT_NE(pulled.error().text().find(fmt::format("sunucudan gelen {} dosya silmesi", left())), std::string::npos)
        << pulled.error().text();

    device::sync_request_rescan(*a->state);
    service().set_faults(json{{"path", "/api/sync/changes"}, {"status", 503}, {"times", 1}});
    ASSERT_FALSE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(left(), 0u);
}

// A held root stays held until the user rescans, though the pages before the hold deleted so many of
// its files that what waits is no longer most of those left.
TEST_F(SyncPasses, HeldRootStaysHeldUntilARescanWhateverIsLeft) {
    auto a = engine("laptop");
    constexpr int k_files = 2 * k_changes_page;
    for (int i = 0; i < k_files; ++i) test::write_text(a->docs / fmt::format("f{:04}.txt", i), "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    // A first page of half the files goes; the one more of the next page takes the sum past half.
    json gone = json::array();
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (gone.size() == static_cast<std::size_t>(k_changes_page + 1)) break;
        json change = n;
        change.erase("versions");
        change["isDeleted"] = true;
        gone.push_back(change);
    }
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", gone}});
    auto left = [&] {
        std::size_t n = 0;
        for (const auto& e : stdfs::directory_iterator(a->docs)) n += e.path().extension() == ".txt" ? 1 : 0;
        return n;
    };
    constexpr std::size_t k_after_first_page = k_files - k_changes_page;

    for (int pass = 0; pass < 2; ++pass) {
        auto pulled = sync_pull_pass(*a->state);
        ASSERT_FALSE(pulled) << "pass " << pass;
        EXPECT_EQ(pulled.error().code, "deletes_held") << "pass " << pass;
        EXPECT_EQ(left(), k_after_first_page) << "pass " << pass;
    }
    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(left(), k_after_first_page - 1);
}

// A root that is away keeps its changes waiting in the index, however many: the bound on what a pass
// leaves unapplied counts only what its own pages bring, so the other roots still sync.
TEST_F(SyncPasses, ManyChangesWaitingForARootAwayDoNotStopOtherRoots) {
    auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
    auto b = engine("desk");
    mirror(*b, *a);
    a->state->with([](SyncRecord& r) { r.pull_unapplied_max = 2; });
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    stdfs::remove_all(a->base / "Photos");
    auto photo = [&](int i) {
        feed(json{{"deviceId", a->id}, {"kind", "file"}, {"isDeleted", false}, {"size", 1},
                  {"hash", std::string(64, 'a')}, {"versionId", 90000 + i}},
             fmt::format("Photos/p{}.jpg", i), 80000 + i);
    };
    photo(1);
    photo(2);
    (void)sync_pull_pass(*a->state);
    ASSERT_EQ(a->index()->retry_list().size(), 2u);

    photo(3);
    test::write_text(b->mirror_of(*a) / "new.txt", "from the desk");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    (void)sync_pull_pass(*a->state);
    EXPECT_EQ(test::read_text(a->docs / "new.txt"), "from the desk");
    EXPECT_EQ(a->index()->retry_list().size(), 3u);
}

TEST_F(SyncPasses, RescanConfirmsOnlyTheHoldTheUserWasToldOf) {
    auto a = engine("laptop", &SystemClock::instance(), {"Photos"});
    auto b = engine("desk");
    mirror(*b, *a);
    const stdfs::path photos = a->base / "Photos";
    for (int i = 0; i < 5; ++i) test::write_text(a->docs / fmt::format("d{}.txt", i), std::to_string(i));
    for (int i = 0; i < 3; ++i) test::write_text(photos / fmt::format("p{}.jpg", i), std::to_string(i));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    auto kept_by_b = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(b->mirrors / a->slug, ec), end; !ec && it != end; it.increment(ec))
            n += it->is_regular_file() && it->path().filename() != ".velorn-root" ? 1 : 0;
        return n;
    };
    ASSERT_EQ(kept_by_b(), 8u);

    // A rescan for another reason, then the drive under "Docs" goes away.
    device::sync_request_rescan(*a->state);
    stdfs::remove_all(a->docs);
    stdfs::create_directories(a->docs);
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(kept_by_b(), 8u);

    // The user confirms "Docs"; meanwhile "Photos" empties too: only what was asked about goes.
    device::sync_request_rescan(*a->state);
    stdfs::remove_all(photos);
    stdfs::create_directories(photos);
    pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_EQ(pushed.error().text().find(a->docs.string()), std::string::npos) << pushed.error().text();
    EXPECT_NE(pushed.error().text().find(photos.string()), std::string::npos) << pushed.error().text();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(kept_by_b(), 3u);

    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(kept_by_b(), 0u);
}

// A hold that a later pass saw through is not kept for a rescan to confirm: when the same root empties
// again with the same numbers, a rescan before any hold still lets nothing through.
TEST_F(SyncPasses, AHoldOnceConfirmedDoesNotConfirmTheNextEmptying) {
    auto a = engine("laptop");
    auto fill = [&] {
        for (int i = 0; i < 4; ++i) test::write_text(a->docs / fmt::format("d{}.txt", i), std::to_string(i));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    };
    auto empty = [&] {
        stdfs::remove_all(a->docs);
        stdfs::create_directories(a->docs);
    };
    auto live = [&] {
        std::size_t n = 0;
        const json all = nodes();
        for (const auto& node : all["nodes"]) n += node.value("isDeleted", false) ? 0 : 1;
        return n;
    };
    fill();
    empty();
    ASSERT_EQ(sync_push_pass(*a->state, std::nullopt).error().code, "deletes_held");
    // Confirmed, and carried out by a pass over the changed folder (as the loop runs it).
    device::sync_request_rescan(*a->state);
    ASSERT_TRUE(sync_push_pass(*a->state, std::vector<stdfs::path>{a->docs / "d0.txt"}));
    ASSERT_EQ(live(), 0u);

    fill();
    ASSERT_EQ(live(), 4u);
    empty();
    device::sync_request_rescan(*a->state);
    auto pushed = sync_push_pass(*a->state, std::vector<stdfs::path>{a->docs / "d0.txt"});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_EQ(live(), 4u);
}

TEST_F(SyncPasses, RenameCommitsAMoveWithoutUploading) {
    auto a = engine("laptop");
    test::write_text(a->docs / "old.txt", "same content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const std::int64_t node = nodes()["nodes"][0]["id"].get<std::int64_t>();
    service().clear_requests();
    stdfs::rename(a->docs / "old.txt", a->docs / "new.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_TRUE(requests("PUT", "/api/sync/blocks/").empty());
    EXPECT_TRUE(requests("POST", "/api/sync/blocks/check").empty());
    const auto commits = requests("POST", "/api/sync/commit");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0]["json"]["changes"][0]["movedFrom"], "Docs/old.txt");
    const json n = nodes();
    ASSERT_EQ(n["nodes"].size(), 1u);
    EXPECT_EQ(n["nodes"][0]["id"], node);
    EXPECT_EQ(n["nodes"][0]["path"], "Docs/new.txt");
    EXPECT_FALSE(a->index()->index_get(a->id, "Docs/old.txt"));
}

TEST_F(SyncPasses, OwnCommitDoesNotSkipEarlierChangesOfOtherDevices) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "from-laptop.txt", "laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(b->docs / "from-desktop.txt", "desktop");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));  // its commit comes after the laptop's in the feed
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "from-laptop.txt"), "laptop");
}

// A page read again (the pass before ended early, or stopped before its seq was kept) brings changes
// older than what this device committed since: they undo neither its edit nor its rename.
TEST_F(SyncPasses, PageReadAgainLeavesAnOwnLaterCommitAlone) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> act;  // on the laptop, after it pulled the desktop's edit
        const char* path;                  // where the file then is
    };
    const std::vector<Case> cases = {
        {"edit", [](Engine& e) { test::write_text(e.docs / "plan.txt", "edited on the laptop later"); }, "plan.txt"},
        {"rename", [](Engine& e) { stdfs::rename(e.docs / "plan.txt", e.docs / "renamed.txt"); }, "renamed.txt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reset_service();
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "plan.txt", "v1");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        test::write_text(b->mirror_of(*a) / "plan.txt", "edited on the desktop");
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*a->state));
        ASSERT_EQ(test::read_text(a->docs / "plan.txt"), "edited on the desktop");
        a->state->with([](SyncRecord& r) { r.config.last_seq = 0; });

        k.act(*a);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const std::string content = test::read_text(a->docs / k.path);
        const std::string rel = std::string("Docs/") + k.path;
        const auto row = a->index()->index_get(a->id, rel);
        ASSERT_TRUE(row);
        ASSERT_TRUE(sync_pull_pass(*a->state));

        std::set<std::string> here;
        for (const auto& entry : stdfs::directory_iterator(a->docs)) here.insert(entry.path().filename().string());
        EXPECT_EQ(here, (std::set<std::string>{".velorn-root", k.path}));
        EXPECT_EQ(test::read_text(a->docs / k.path), content);
        EXPECT_EQ(a->index()->index_get(a->id, rel), row);
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
        const json n = nodes();
        for (const auto& node : n["nodes"]) {
            if (node["deviceId"] == a->id) {
                EXPECT_EQ(node["path"], rel);
            }
        }
    }
}

// A service whose sequence went back (its data restored) answers a position ahead of it with its own
// latest sequence. The first such answer is refused, as a passing fault may give it; the next pass
// that gets it again reads the feed from its beginning: what was made since arrives, an edit here
// stays, and nothing goes up as deleted.
TEST_F(SyncPasses, AFeedWhoseSequenceWentBackIsReadAgainFromItsBeginning) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const std::int64_t ahead = nodes()["seq"].get<std::int64_t>() + 100;
    b->state->with([&](SyncRecord& r) { r.config.last_seq = ahead; });
    test::write_text(b->mirror_of(*a) / "one.txt", "edited on the desktop");
    test::write_text(a->docs / "two.txt", "made since");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_FALSE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "two.txt"));
    const auto again = sync_pull_pass(*b->state);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "two.txt"), "made since");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "one.txt"), "edited on the desktop");
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());

    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    std::vector<std::string> sent;
    for (const auto& commit : requests("POST", "/api/sync/commit")) {
        for (const auto& change : commit["json"]["changes"]) {
            EXPECT_FALSE(change.value("delete", false)) << change;
            sent.push_back(change["path"].get<std::string>());
        }
    }
    EXPECT_EQ(sent, std::vector<std::string>{"Docs/one.txt"});
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(test::read_text(a->docs / "one.txt"), "edited on the desktop");
    EXPECT_EQ(test::read_text(a->docs / "two.txt"), "made since");
}

// A commit this device made before the service went back (its data restored) carries a `seq` the
// restored feed has not reached: the feed read again from its beginning still brings the edits made
// since by other devices to that file.
TEST_F(SyncPasses, OwnCommitsFromBeforeTheFeedWentBackDoNotHideLaterEdits) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    // What the desktop kept of the time before: its position and its commit of the file, both past
    // where the restored feed stands.
    const std::int64_t ahead = nodes()["seq"].get<std::int64_t>() + 100;
    b->state->with([&](SyncRecord& r) { r.config.last_seq = ahead; });
    b->index()->index_set_committed(a->id, "Docs/one.txt", ahead);
    test::write_text(a->docs / "one.txt", "v2, edited on the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    EXPECT_FALSE(sync_pull_pass(*b->state));
    const auto again = sync_pull_pass(*b->state);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "one.txt"), "v2, edited on the laptop");
}

TEST_F(SyncPasses, PulledEditReusesTheLocalBlocks) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    std::string content = random_bytes(2 * k_block_size + 500, 2);
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);

    content.replace(2 * k_block_size, 500, random_bytes(500, 3));  // only the last block changes
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));

    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);
    EXPECT_EQ(requests("GET", "/api/sync/blocks/").size(), 1u);  // two blocks came from the local file
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty());
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "big.bin.velorn-tmp"));
}

// A block that comes longer than a block can be is not read past that length: the whole version comes
// instead.
TEST_F(SyncPasses, BlockAnswerPastABlocksLengthIsCutOff) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    std::string content = random_bytes(2 * k_block_size + 500, 2);
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    content.replace(2 * k_block_size, 500, random_bytes(500, 3));
    test::write_text(a->docs / "big.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().clear_requests();
    constexpr std::int64_t k_flood = 48 * 1024 * 1024;
    service().set_faults(json{{"method", "GET"}, {"path", "/api/sync/blocks/*"}, {"flood", k_flood}, {"times", 1}});

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        const auto got = requests("GET", "/api/sync/blocks/");
        return !got.empty() && got[0].contains("flooded");
    }));
    EXPECT_LT(requests("GET", "/api/sync/blocks/")[0]["flooded"].get<std::int64_t>(), k_flood / 2);
    service().clear_faults();
}

// Each kind of answer is held only up to what a valid one can be: a flood past it is cut off early,
// and a pass that needs the answer fails "too_large".
TEST_F(SyncPasses, AnswersPastWhatTheirKindCanBeAreCutOff) {
    constexpr std::int64_t k_flood = 48 * 1024 * 1024;
    struct Case {
        const char* method;
        const char* path;  // the fault's path (a prefix when it ends in '*')
        bool push;         // else a pull
        bool fails;        // the pass needs the answer
    };
    const std::vector<Case> cases = {
        {"GET", "/api/sync/devices", false, false},
        {"GET", "/api/sync/devices/*", false, false},  // the mirrored device's roots
        {"POST", "/api/sync/blocks/check", true, true},
        {"POST", "/api/sync/commit", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        reset_service();
        auto [a, b] = laptop_and_desktop();
        test::write_text(b->docs / "x.txt", "x");
        service().clear_requests();
        service().set_faults(json{{"method", k.method}, {"path", k.path}, {"flood", k_flood}, {"times", 1}});
        const auto passed = k.push ? sync_push_pass(*b->state, std::nullopt) : sync_pull_pass(*b->state);
        if (k.fails) {
            ASSERT_FALSE(passed);
            EXPECT_EQ(passed.error().code, "too_large") << passed.error().text();
        } else {
            EXPECT_TRUE(passed) << passed.error().text();
        }
        const std::string logged = std::string(k.path).substr(0, std::string(k.path).find('*'));
        ASSERT_TRUE(velorn::test::core_task::eventually([&] {
            for (const auto& r : requests(k.method, logged)) {
                if (r.contains("flooded")) return true;
            }
            return false;
        }));
        for (const auto& r : requests(k.method, logged)) {
            if (r.contains("flooded")) {
                EXPECT_LT(r["flooded"].get<std::int64_t>(), k_flood / 2) << r;
            }
        }
        service().clear_faults();
    }
}

// A block list that cannot make the version (a name that is no digest, more blocks than the size
// holds) is not followed: nothing is asked for by such names and the whole version comes instead.
TEST_F(SyncPasses, BlockListsThatDoNotAddUpAreNotFollowed) {
    // The list the service gives, from the three block names the desktop holds.
    using MakeList = std::function<json(const std::vector<std::string>&)>;
    const std::vector<std::pair<const char*, MakeList>> cases = {
        {"no digest", [](const auto& l) { return json::array({l[0], "not-a-digest", l[1]}); }},
        {"too many", [](const auto& l) { return json::array({l[0], l[1], l[0], l[1], std::string(64, 'a')}); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto a = engine(fmt::format("laptop-{}", i));
        auto b = engine(fmt::format("desktop-{}", i));
        mirror(*b, *a);
        std::string content = random_bytes(2 * k_block_size + 500, 5);
        test::write_text(a->docs / "big.bin", content);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const auto local = split_blocks(b->index()->index_get(a->id, "Docs/big.bin").value().blocks.value());
        ASSERT_EQ(local.size(), 3u);
        content.replace(2 * k_block_size, 500, random_bytes(500, 6));
        test::write_text(a->docs / "big.bin", content);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        json node;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["deviceId"] == a->id) node = n;
        }
        service().clear_requests();
        service().set_faults(json{{"path", fmt::format("/api/sync/nodes/{}/versions", node["id"].get<std::int64_t>())},
                                  {"body", json::array({json{{"id", node["versionId"]}, {"blocks", cases[i].second(local)}}})},
                                  {"times", 1}});
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "big.bin"), content);
        EXPECT_TRUE(requests("GET", "/api/sync/blocks/").empty());
        EXPECT_EQ(requests("GET", "/api/sync/versions/").size(), 1u);
        service().clear_faults();
    }
}

TEST_F(SyncPasses, BandwidthLimitPacesWholeDownloadsInRanges) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    const std::string content = random_bytes(2 * k_block_size + 10, 4);
    test::write_text(a->docs / "video.bin", content);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    set_sync_policy(*b->state, true, 1'000'000);  // 1 Gbit/s: paced, but quickly
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "video.bin"), content);
    const auto downloads = requests("GET", "/api/sync/versions/");
    ASSERT_EQ(downloads.size(), 3u);
    EXPECT_EQ(downloads[0]["headers"]["range"], "bytes=0-4194303");
}

TEST_F(SyncPasses, ConflictOnBothSidesKeepsBothContents) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "plan.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));  // B holds A's tree and A's roots now
    const stdfs::path b_copy = b->mirror_of(*a) / "plan.txt";
    ASSERT_EQ(test::read_text(b_copy), "v1");

    test::write_text(a->docs / "plan.txt", "edited on the laptop");
    test::write_text(b_copy, "edited on the desktop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));  // into A's namespace, based on v1: a conflict
    EXPECT_EQ(b->events.payloads("sync:conflict").size(), 1u);

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b_copy), "edited on the laptop");
    std::vector<std::string> copies;
    for (const auto& entry : stdfs::directory_iterator(b_copy.parent_path())) {
        if (entry.path().filename().string().starts_with("plan (çakışma ")) copies.push_back(test::read_text(entry.path()));
    }
    EXPECT_EQ(copies, std::vector<std::string>{"edited on the desktop"});
    // The copy goes up as a new file; the laptop gets it, and hears of the conflict.
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    std::size_t found = 0;
    for (const auto& entry : stdfs::directory_iterator(a->docs)) {
        if (entry.path().filename().string().starts_with("plan (çakışma ")) ++found;
    }
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(test::read_text(a->docs / "plan.txt"), "edited on the laptop");
    EXPECT_FALSE(a->events.payloads("sync:conflict").empty());
}

TEST_F(SyncPasses, PullKeepsALocalFileWithUnsyncedEditsAsConflictCopy) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "notes.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    // The desktop made its own file at the same place before it ever synced.
    test::write_text(b->mirror_of(*a) / "notes.txt", "written here, never synced");
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "notes.txt"), "from the laptop");
    bool kept = false;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) {
        kept = kept || test::read_text(entry.path()) == "written here, never synced";
    }
    EXPECT_TRUE(kept);
}

// A new version that cannot take its place (here the local file is a mount point) waits and is tried
// again; the local edits it found there are kept as one conflict copy, not one more at each try. A copy
// of an earlier conflict that happens to hold the same is left as it is, not taken for this one.
TEST_F(SyncPasses, RetriesOfAVersionKeepLocalEditsOnce) {
    test::ManualClock clock;
    auto a = engine("laptop");
    auto b = engine("desktop", &clock);
    mirror(*b, *a);
    test::write_text(a->docs / "notes.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const stdfs::path notes = b->mirror_of(*a) / "notes.txt";
    stdfs::create_directories(notes.parent_path());
    test::write_text(notes, "written here, never synced");
    const stdfs::path old_copy = notes.parent_path() / conflict_copy_name("notes.txt", "2024-01-02 09.30");
    test::write_text(old_copy, "written here, never synced");
    if (::mount(notes.c_str(), notes.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "no bind mount here";
    struct Unmount {
        stdfs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{notes};
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(b->index()->retry_list().size(), 1u);
        clock.advance(pull_retry_delay(i) + 1s);
    }
    int copies = 0;
    for (const auto& entry : stdfs::directory_iterator(notes.parent_path())) {
        if (entry.path().filename().string().find("çakışma") == std::string::npos) continue;
        ++copies;
        EXPECT_EQ(test::read_text(entry.path()), "written here, never synced");
    }
    EXPECT_EQ(copies, 2) << "the earlier conflict's copy and this one's";
    ASSERT_EQ(b->index()->retry_list().size(), 1u);
    EXPECT_NE(b->index()->retry_list()[0].conflict_copy.value_or(""), old_copy.filename().string());
}

TEST_F(SyncPasses, DownloadThatDoesNotMatchItsHashReplacesNothingAndIsTriedAgainLater) {
    test::ManualClock clock;
    auto a = engine("laptop");
    auto b = engine("desktop", &clock);
    mirror(*b, *a);
    test::write_text(a->docs / "doc.txt", "the real content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const auto row_before = b->index()->index_get(a->id, "Docs/doc.txt");
    test::write_text(a->docs / "doc.txt", "the second version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "later.txt", "made after");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    std::int64_t version = 0;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/doc.txt") version = n["versionId"].get<std::int64_t>();
    }
    const std::string download = fmt::format("/api/sync/versions/{}/download", version);
    // The bytes of the second version arrive damaged once.
    service().set_faults(json{{"path", download}, {"status", 200}, {"body", "damaged on the way"}, {"times", 1}});

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "the real content");
    EXPECT_EQ(b->index()->index_get(a->id, "Docs/doc.txt"), row_before);
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
    // The feed went on past it.
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "later.txt"), "made after");
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    ASSERT_EQ(b->index()->retry_list().size(), 1u);

    // Not before its back-off.
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_TRUE(requests("GET", download).empty());
    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "the second version");
    EXPECT_TRUE(b->index()->retry_list().empty());
}

// A service that writes its digests in uppercase: a pulled version still matches its hash (it is not
// taken for damaged and fetched again), and a block it names as missing still goes up.
TEST_F(SyncPasses, DigestsInUppercaseFromTheServiceMatchOurs) {
    auto upper = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "the first version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(a->docs / "doc.txt", "the second version");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json entry;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/doc.txt") entry = n;
    }
    ASSERT_TRUE(entry.is_object());
    entry.erase("versions");
    entry["hash"] = upper(entry["hash"].get<std::string>());
    entry["seq"] = all["seq"];
    service().set_faults(json{{"path", "/api/sync/changes"},
                              {"status", 200},
                              {"body", json{{"seq", all["seq"]}, {"more", false}, {"changes", json::array({entry})}}},
                              {"times", 1}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "the second version");
    EXPECT_TRUE(b->index()->retry_list().empty());
    EXPECT_EQ(state_of(*b), "idle");
    const std::string second = "the second version";
    EXPECT_EQ(b->index()->index_get(a->id, "Docs/doc.txt")->hash,
              sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size())));

    const std::string fresh = "a block the service has not seen";
    test::write_text(a->docs / "new.txt", fresh);
    const std::string name = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()));
    service().set_faults(json{{"path", "/api/sync/blocks/check"},
                              {"status", 200},
                              {"body", json{{"missing", json::array({upper(name)})}}},
                              {"times", 1}});
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/" + name).size(), 1u);
}

// A service that goes on sending past the version's declared size, whole or in ranges: the pull stops
// reading one byte past that size and treats it as a damaged version, leaving no partial file.
TEST_F(SyncPasses, VersionBodyPastItsDeclaredSizeIsCutOffAsDamaged) {
    constexpr std::int64_t k_flood = 64 * 1024 * 1024;
    for (std::uint32_t kbps : {0u, 1'000'000u}) {
        SCOPED_TRACE(kbps);
        auto a = engine(fmt::format("laptop-{}", kbps));
        auto b = engine(fmt::format("desktop-{}", kbps));
        mirror(*b, *a);
        b->state->throttle().set_limit_kbps(kbps);
        test::write_text(a->docs / "doc.txt", "sixteen bytes!!!");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        service().clear_requests();
        service().set_faults(json{{"path", "/api/sync/versions/*"}, {"flood", k_flood}, {"times", 1}});

        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
        ASSERT_EQ(b->index()->retry_list().size(), 1u);
        ASSERT_TRUE(velorn::test::core_task::eventually([&] {
            const auto got = requests("GET", "/api/sync/versions/");
            return !got.empty() && got[0].contains("flooded");
        }));
        EXPECT_LT(requests("GET", "/api/sync/versions/")[0]["flooded"].get<std::int64_t>(), k_flood);
        service().clear_faults();
    }
}

// A version whose body would fill the disk, one without a size whose body does not end, or one whose
// size is past the room the disk has, waits for another try; the pass goes on with the other files.
TEST_F(SyncPasses, VersionsThatWouldFillTheDiskWait) {
    constexpr std::int64_t k_flood = 64 * 1024 * 1024;
    for (const std::optional<std::int64_t> size : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1LL << 30)}) {
        SCOPED_TRACE(size ? "a size past the room" : "no size");
        reset_service();
        auto [a, b] = laptop_and_desktop();
        stdfs::create_directories(b->mirrors);
        const velorn::test::SmallDisk disk(b->mirrors, "16m");
        if (!disk.made()) GTEST_SKIP() << "no tmpfs mount here";
        test::write_text(a->docs / "doc.txt", "small");
        test::write_text(a->docs / "other.txt", "other");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
        ASSERT_TRUE(whole);
        json page = json::parse(whole->body);
        std::int64_t version = 0;
        for (json& c : page["changes"]) {
            if (c["path"] != "Docs/doc.txt") continue;
            c["size"] = size ? json(*size) : json(nullptr);
            version = c["versionId"].get<std::int64_t>();
        }
        const std::string download = fmt::format("/api/sync/versions/{}/download", version);
        service().set_faults(json::array({json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}},
                                          json{{"path", download}, {"flood", k_flood}}}));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "other.txt"), "other");
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt.velorn-tmp"));
        EXPECT_EQ(b->index()->retry_list().size(), 1u);
        if (size) {
            EXPECT_TRUE(requests("GET", download).empty());
        }
        service().clear_faults();
    }
}

// A body of no declared size takes what any download of no known bound may: it stops while the disk
// still has the floor free, not once it is all but full.
TEST_F(SyncPasses, VersionWithoutASizeLeavesTheFloorFree) {
    constexpr std::int64_t k_flood = 32 << 20;
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "small");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
    ASSERT_TRUE(whole);
    json page = json::parse(whole->body);
    ASSERT_EQ(page["changes"].size(), 1u);
    page["changes"][0]["size"] = nullptr;
    const std::string download = fmt::format("/api/sync/versions/{}/download", page["changes"][0]["versionId"].get<std::int64_t>());
    service().set_faults(json::array({json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}},
                                      json{{"path", download}, {"flood", k_flood}}}));
    // A large disk with 8 MiB free past the floor: far more than the body less the usual reserve.
    fs::set_statvfs_test_hook([](struct statvfs& vfs) {
        vfs.f_frsize = vfs.f_bsize = 4096;
        vfs.f_blocks = (8ULL << 30) / 4096;
        vfs.f_bavail = vfs.f_bfree = (fs::k_free_space_floor + (8 << 20)) / 4096;
    });
    struct Unhook {
        ~Unhook() { fs::set_statvfs_test_hook({}); }
    } unhook;
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
    EXPECT_EQ(b->index()->retry_list().size(), 1u);
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        const auto got = requests("GET", download);
        return !got.empty() && got[0].contains("flooded");
    }));
    EXPECT_LT(requests("GET", download)[0]["flooded"].get<std::int64_t>(), k_flood);
}

// A file system that tells no figures (zero blocks, as a user-space one without statfs answers) is
// not judged: its versions arrive rather than waiting for room that is never told.
TEST_F(SyncPasses, ADiskThatTellsNoFiguresStillGetsItsFiles) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "small");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    fs::set_statvfs_test_hook([](struct statvfs& vfs) { vfs = {}; });
    struct Unhook {
        ~Unhook() { fs::set_statvfs_test_hook({}); }
    } unhook;
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "small");
    EXPECT_TRUE(b->index()->retry_list().empty());
}

TEST_F(SyncPasses, DamagedVersionIsDroppedWhenANewerOneComes) {
    test::ManualClock clock;
    auto a = engine("laptop");
    auto b = engine("desktop", &clock);
    mirror(*b, *a);
    test::write_text(a->docs / "doc.txt", "first");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json node = nodes()["nodes"][0];
    json change = node;
    change["hash"] = std::string(64, 'a');  // no download can ever match it
    change["authorDeviceId"] = a->id;
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"change", change}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(b->index()->retry_list().size(), 1u);
    // Tried again and again, each wait longer, never longer than the cap.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        clock.advance(pull_retry_delay(attempt) + 1s);
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_EQ(b->index()->retry_list().size(), 1u);
        EXPECT_EQ(b->index()->retry_list()[0].attempts, attempt + 1);
    }
    EXPECT_LT(pull_retry_delay(1), pull_retry_delay(2));
    EXPECT_EQ(pull_retry_delay(60), k_pull_retry_max);
    test::write_text(a->docs / "doc.txt", "second");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "doc.txt"), "second");
    EXPECT_TRUE(b->index()->retry_list().empty());
}

// A version the service refused waits for another try, unless a later change of its node in the same
// page settles it: a deletion leaves nothing waiting and nothing to report.
TEST_F(SyncPasses, RefusedVersionOfANodeDeletedLaterInThePageIsForgotten) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "doc.txt", "short-lived");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "stays.txt", "stays");  // so the deletion is not one of all the root's files
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    stdfs::remove(a->docs / "doc.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_EQ(nodes()["nodes"][0]["isDeleted"], true);
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"status", 404}, {"times", 1}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "doc.txt"));
    EXPECT_TRUE(b->index()->retry_list().empty());
    EXPECT_EQ(state_of(*b), "idle");
}

// Changes of one node that reach a device in one page count in their order: a file made (or renamed)
// and then deleted between two pulls does not stay, while a deletion followed by the node alive again
// (a move reported at its old place) leaves the file.
TEST_F(SyncPasses, DeletionAfterTheNodesLastChangeInAPageEndsIt) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "stays.txt", "stays");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(a->docs / "brief.txt", "made and deleted");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "draft.txt", "made, renamed and deleted");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    stdfs::rename(a->docs / "draft.txt", a->docs / "final.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    stdfs::remove(a->docs / "brief.txt");
    stdfs::remove(a->docs / "final.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json moved;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/stays.txt") moved = n;
    }
    json gone = moved;
    gone["isDeleted"] = true;
    feed(gone, "Docs/stays.txt", moved["id"].get<std::int64_t>());
    feed(moved, "Docs/moved.txt", moved["id"].get<std::int64_t>());

    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path m = b->mirror_of(*a);
    for (const char* name : {"brief.txt", "draft.txt", "final.txt"}) {
        EXPECT_FALSE(stdfs::exists(m / name)) << name;
        EXPECT_FALSE(b->index()->index_get(a->id, fmt::format("Docs/{}", name))) << name;
    }
    EXPECT_EQ(test::read_text(m / "moved.txt"), "stays");
    EXPECT_TRUE(b->index()->index_get(a->id, "Docs/moved.txt"));
    EXPECT_EQ(state_of(*b), "idle");
}

}  // namespace
}  // namespace velorn::core::sync::passes
