// Sync passes against the stand-in service: edits that keep their times, failed commits and pushes,
// replaced tokens, revoked devices, damaged indexes, mirrored devices and their copies.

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

// A file's times may not move when it changes again soon after they were set (a coarse clock, a clock
// ahead of this one): a row taken from a file whose times were that recent when it was hashed makes the
// next scan hash it again, so such an edit is not taken for the content hashed before. The times are
// put an hour ahead here, which holds them fixed; a time ahead counts as recent while the file's change
// is (its ctime), so the hashing clock stands still from the moment they were set: a pass that comes
// later on a loaded machine still hashes while they are recent.
TEST_F(SyncPasses, EditUnderTheSameTimesSoonAfterAHashIsStillSent) {
    struct Case {
        const char* what;
        std::size_t size;
        bool pulled;  // the row came from a pull that found the version already in place
    };
    const std::vector<Case> cases = {
        {"hashed by the scan", 1000, false},
        {"hashed during its upload", k_block_size + 1000, false},
        {"found in place by the pull", 1000, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto [a, b] = laptop_and_desktop();
        const std::string before = random_bytes(k.size, 31);
        std::string after = before;
        after[after.size() / 2] ^= 0x55;
        struct Unhook {
            ~Unhook() { set_hash_clock_test_hook({}); }
        } unhook;
        const auto ahead = [](const stdfs::path& file) {
            const std::int64_t set_at = hash_clock_ms();
            set_hash_clock_test_hook([set_at] { return set_at; });
            struct timespec times[2] {};
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec += 3600;
            times[1] = times[0];
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        };
        // Rewrites `file` with `bytes`, its times as they were.
        const auto rewrite_keeping_times = [](const stdfs::path& file, const std::string& bytes) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            test::write_text(file, bytes);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        };
        Engine& writer = k.pulled ? *b : *a;
        const stdfs::path file = k.pulled ? b->mirror_of(*a) / "f.bin" : a->docs / "f.bin";
        if (k.pulled) {
            test::write_text(a->docs / "f.bin", before);
            ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
            test::write_text(file, before);
            ahead(file);
            ASSERT_TRUE(sync_pull_pass(*b->state));
            ASSERT_EQ(b->index()->index_get(a->id, "Docs/f.bin")->hash, nodes()["nodes"][0]["hash"]);
        } else {
            test::write_text(file, before);
            ahead(file);
            ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        }

        rewrite_keeping_times(file, after);
        ASSERT_TRUE(sync_push_pass(*writer.state, std::nullopt));
        const json n = nodes();
        ASSERT_EQ(n["nodes"].size(), 1u);
        EXPECT_EQ(n["nodes"][0]["hash"], hash_file_blocks(file).value().hash);
    }
}

// A large file written long ago goes up from the bytes hashed: the names hashed meanwhile are checked
// while a block goes out, and still every block is asked about before it is sent, and sent once.
TEST_F(SyncPasses, LargeFileBlocksAreEachCheckedBeforeTheyGoUp) {
    auto a = engine("laptop");
    const std::string content = random_bytes(7 * k_block_size + 10, 41);
    test::write_text(a->docs / "movie.bin", content);
    const struct timespec long_ago[2] = {{1709622489, 0}, {1709622489, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (a->docs / "movie.bin").c_str(), long_ago, 0), 0);
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    const auto hashed = hash_file_blocks(a->docs / "movie.bin");
    ASSERT_TRUE(hashed);
    std::set<std::string> asked, sent;
    for (const auto& r : service().requests()) {
        const std::string path = r["path"];
        if (r["method"] == "POST" && path == "/api/sync/blocks/check") {
            for (const auto& h : r["json"]["hashes"]) asked.insert(h.get<std::string>());
        } else if (r["method"] == "PUT" && path.starts_with("/api/sync/blocks/")) {
            const std::string name = path.substr(std::string("/api/sync/blocks/").size());
            EXPECT_TRUE(asked.contains(name)) << name << " went up before it was checked";
            EXPECT_TRUE(sent.insert(name).second) << name << " went up twice";
        }
    }
    EXPECT_EQ(sent, std::set<std::string>(hashed->blocks.begin(), hashed->blocks.end()));
    ASSERT_EQ(nodes()["nodes"].size(), 1u);
    EXPECT_EQ(nodes()["nodes"][0]["hash"], hashed->hash);
}

// Commits go out per namespace; one refused after another was accepted keeps what was accepted.
TEST_F(SyncPasses, FailedLaterCommitKeepsTheEarlierResults) {
    auto b = engine("desktop");  // the lower id: its own namespace is committed first
    auto a = engine("laptop");
    mirror(*b, *a);
    test::write_text(a->docs / "shared.txt", "v1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(b->docs / "mine.txt", "mine");
    test::write_text(b->mirror_of(*a) / "shared.txt", "edited on the desktop");
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "removed"}});

    auto pushed = sync_push_pass(*b->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "forbidden");
    const auto mine = b->index()->index_get(b->id, "Docs/mine.txt");
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->version_id);
    service().clear_requests();
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "active"}});
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    const auto commits = requests("POST", "/api/sync/commit");
    ASSERT_EQ(commits.size(), 1u);  // only the mirror's change is sent again
    EXPECT_EQ(commits[0]["json"]["targetDeviceId"], a->id);
}

// An "ok" for new content that names no version: the row does not keep the old version as if it were
// the head. The version is looked up in the node's list; when the content is not there the file counts
// as not sent and goes with the next push, and the edit after it is no conflict.
TEST_F(SyncPasses, CommitAnswerWithoutAVersionLeavesNoStaleBase) {
    auto a = engine("laptop");
    auto head_of = [&](const std::string& path) {
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == path) return n;
        }
        return json();
    };
    auto digest = [](const std::string& s) {
        return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    test::write_text(a->docs / "doc.txt", "one");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json first = head_of("Docs/doc.txt");
    ASSERT_TRUE(first.is_object());

    test::write_text(a->docs / "doc.txt", "two, answered without a version");
    service().set_faults(json{{"path", "/api/sync/commit"},
                              {"status", 200},
                              {"body", json{{"seq", nodes()["seq"]},
                                            {"results", json::array({json{{"path", "Docs/doc.txt"},
                                                                          {"status", "ok"},
                                                                          {"nodeId", first["id"]}}})}}},
                              {"times", 1}});
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "commit_refused");
    EXPECT_EQ(a->index()->index_get(a->id, "Docs/doc.txt")->version_id, first["versionId"].get<std::int64_t>());

    EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_EQ(head_of("Docs/doc.txt")["hash"], digest("two, answered without a version"));
    test::write_text(a->docs / "doc.txt", "three");
    EXPECT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json third = head_of("Docs/doc.txt");
    EXPECT_EQ(third["hash"], digest("three"));
    EXPECT_EQ(third["hasConflict"], false);
    EXPECT_EQ(a->index()->index_get(a->id, "Docs/doc.txt")->version_id, third["versionId"].get<std::int64_t>());
}

// The same answer for content the service does hold after the base (the desktop sent it first): the
// row takes that version from the node's list, in whichever order the list comes, and the next edit
// goes up as no conflict.
TEST_F(SyncPasses, CommitAnswerWithoutAVersionTakesItFromTheVersionList) {
    for (const bool newest_first : {false, true}) {
        SCOPED_TRACE(newest_first);
        reset_service();
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "doc.txt", "one");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        test::write_text(b->mirror_of(*a) / "doc.txt", "two");
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        json node;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/doc.txt") node = n;
        }
        ASSERT_TRUE(node.is_object());
        const std::string versions_path = fmt::format("/api/sync/nodes/{}/versions", node["id"].get<std::int64_t>());
        auto listed = a->state->client().value().get(versions_path, 1 << 20);
        ASSERT_TRUE(listed);
        json versions = json::parse(listed->body);
        ASSERT_EQ(versions.size(), 2u);
        if (newest_first) std::reverse(versions.begin(), versions.end());

        test::write_text(a->docs / "doc.txt", "two");
        service().set_faults(json::array({json{{"path", "/api/sync/commit"},
                                               {"status", 200},
                                               {"body", json{{"seq", all["seq"]},
                                                             {"results", json::array({json{{"path", "Docs/doc.txt"},
                                                                                           {"status", "ok"},
                                                                                           {"nodeId", node["id"]}}})}}},
                                               {"times", 1}},
                                          json{{"path", versions_path}, {"status", 200}, {"body", versions}}}));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        service().clear_faults();
        EXPECT_EQ(a->index()->index_get(a->id, "Docs/doc.txt")->version_id, node["versionId"].get<std::int64_t>());
        test::write_text(a->docs / "doc.txt", "three");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const json after = nodes();
        for (const auto& n : after["nodes"]) {
            if (n["path"] == "Docs/doc.txt") {
                EXPECT_EQ(n["hasConflict"], false);
            }
        }
    }
}

// clients built from it, nor in the requests they sent.
TEST_F(SyncPasses, ReplacedSessionTokenLeavesNoCopyBehind) {
    auto a = engine("laptop");
    const velorn::test::MaskedSecret token(600);
    {
        std::string text = token.around("", "");
        a->state->with([&](SyncRecord& r) { r.session_token.assign(text); });
        secret_store::wipe_string(text);
    }
    for (int i = 0; i < 2; ++i) {
        auto client = a->state->client();
        ASSERT_TRUE(client);
        auto copy = *client;
        ASSERT_TRUE(copy.get("/api/sync/devices"));
    }
    EXPECT_FALSE(sync_pull_pass(*a->state));  // the stand-in does not know the token
    a->state->with([&](SyncRecord& r) { r.session_token.assign(k_token); });
    EXPECT_EQ(token.freed_copies_in_memory(), 0u);
}

TEST_F(SyncPasses, RevokedDeviceStopsTheLoopAndKeepsItsFiles) {
    auto a = engine("laptop");
    test::write_text(a->docs / "keep.txt", "keep");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "removed"}});
    a->state->with([](SyncRecord& r) { r.running = true; });
    a->events.clear();
    SyncLoop loop(*a->state, 0, 0);
    EXPECT_FALSE(loop.run_cycle());
    const auto names = a->events.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "sync:status");
    EXPECT_EQ(names.back(), "sync:device-revoked");
    EXPECT_EQ(a->events.payloads("sync:status").back()["error"], "device_revoked");
    EXPECT_FALSE(a->state->with([](SyncRecord& r) { return r.running; }));
    EXPECT_EQ(test::read_text(a->docs / "keep.txt"), "keep");
}

// An index SQLite cannot read: the passes set it aside and learn the files again; the empty index sends
// no deletion and loses no file.
TEST_F(SyncPasses, UnreadableIndexIsRebuiltWithoutDeletingAnything) {
    auto a = engine("laptop");
    test::write_text(a->docs / "a.txt", "a");
    test::write_text(a->docs / "sub" / "b.txt", "b");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->base / "state" / "index.db", std::string(8192, 'x'));
    velorn::test::capture_log();
    const std::size_t logged_before = velorn::test::logged_text().size();
    service().clear_requests();

    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    // Set aside whole, as it was found.
    EXPECT_EQ(test::read_text(a->base / "state" / "index.db.corrupt-1"), std::string(8192, 'x'));
    EXPECT_NE(velorn::test::logged_text().substr(logged_before).find("index.db.corrupt-1"), std::string::npos);
    for (const auto& commit : requests("POST", "/api/sync/commit")) {
        for (const auto& change : commit["json"]["changes"]) EXPECT_FALSE(change.value("delete", false)) << change;
    }
    const json all = nodes();
    ASSERT_EQ(all["nodes"].size(), 2u);
    for (const auto& n : all["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
    EXPECT_EQ(test::read_text(a->docs / "a.txt"), "a");
    EXPECT_EQ(test::read_text(a->docs / "sub" / "b.txt"), "b");
    EXPECT_TRUE(a->index()->index_get(a->id, "Docs/sub/b.txt"));
    EXPECT_EQ(state_of(*a), "idle");
}

// Resuming shows what the pause hid: a failed pull or a revoked device is not reported as "idle".
// A push that did not get every file to the service (an entry the commit refused, a refused commit)
// shows "error" naming it, also after the pull of the same cycle, until a push gets everything there.
TEST_F(SyncPasses, FilesThePushCouldNotSendKeepTheStatusInError) {
    struct Case {
        const char* what;
        json fault;
    };
    const json refused_entry = {{"seq", 0},
                                {"results", json::array({json{{"path", "Docs/a.txt"}, {"status", "invalid"}, {"message", "no"}}})}};
    // An answer that leaves the entry out did not take it either.
    const json entry_left_out = {{"seq", 0}, {"results", json::array({json{{"path", "Docs/other.txt"}, {"status", "ok"}}})}};
    const std::vector<Case> cases = {
        {"entry refused", json{{"path", "/api/sync/commit"}, {"body", refused_entry}, {"times", 1}}},
        {"entry left out", json{{"path", "/api/sync/commit"}, {"body", entry_left_out}, {"times", 1}}},
        {"commit refused", json{{"path", "/api/sync/commit"}, {"status", 500}, {"times", 1}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        test::write_text(a->docs / "a.txt", "a");
        service().set_faults(k.fault);
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0);
        ASSERT_TRUE(loop.run_cycle());
        ASSERT_FALSE(requests("GET", "/api/sync/changes").empty());  // the pull ran after the push
        EXPECT_EQ(state_of(*a), "error");
        EXPECT_EQ(a->events.payloads("sync:status").back()["state"], "error");
        EXPECT_EQ(a->events.payloads("sync:error").size(), 1u);
        if (k.fault.contains("body")) {
            EXPECT_NE(a->state->with([](SyncRecord& r) { return r.status.error.value_or(""); }).find("Docs/a.txt"),
                      std::string::npos);
        }

        clock.advance(k_full_scan_every + 1s);
        ASSERT_TRUE(loop.run_cycle());
        EXPECT_EQ(nodes()["nodes"].size(), 1u);
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// What a failed push was to send goes with the next push: a later push of other files that succeeds
// neither leaves it behind nor shows "idle" while it is not on the service. After a failed full scan
// the error stays until the next full scan sends what it did not.
TEST_F(SyncPasses, FilesOfAFailedPushGoWithTheNextOne) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "failed full scan" : "failed push of changed files");
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0, WatcherFactory{});  // changes come only as the test reports them
        auto changed = [&](const stdfs::path& p) {
            a->state->with([&](SyncRecord& r) { r.pending_changes[p] = clock.now(); });
            clock.advance(k_settle_time + 1s);
        };
        if (full) test::write_text(a->docs / "x.txt", "x");
        service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 500}, {"times", 1}});
        ASSERT_TRUE(loop.run_cycle());  // the first cycle's full scan
        if (!full) {
            EXPECT_EQ(state_of(*a), "idle");
            test::write_text(a->docs / "x.txt", "x");
            service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 500}, {"times", 1}});
            changed(a->docs / "x.txt");
            ASSERT_TRUE(loop.run_cycle());
        }
        EXPECT_EQ(state_of(*a), "error");

        // A file of another folder: its push looks at that folder only.
        test::write_text(a->docs / "other" / "y.txt", "y");
        changed(a->docs / "other" / "y.txt");
        ASSERT_TRUE(loop.run_cycle());
        auto paths = [&] {
            std::set<std::string> out;
            const json all = nodes();
            for (const auto& n : all["nodes"]) out.insert(n["path"].get<std::string>());
            return out;
        };
        const std::set<std::string> both{"Docs/x.txt", "Docs/other/y.txt"};
        if (full) {
            EXPECT_EQ(paths(), std::set<std::string>{"Docs/other/y.txt"});
            EXPECT_EQ(state_of(*a), "error");
            clock.advance(k_full_scan_every);
            ASSERT_TRUE(loop.run_cycle());
        }
        EXPECT_EQ(paths(), both);
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// Under a lasting push failure the paths kept for the next push stop at the bound: past it they are
// left to the next full scan, which sends them, and the error stays until it has.
TEST_F(SyncPasses, PathsOfFailedPushesPastTheBoundWaitForAFullScan) {
    test::ManualClock clock;
    auto a = engine("laptop", &clock);
    a->state->with([](SyncRecord& r) { r.running = true; });
    SyncLoop loop(*a->state, 0, 0, WatcherFactory{});
    loop.set_unsent_bound(2);
    ASSERT_TRUE(loop.run_cycle());  // the first cycle's full scan, of an empty folder
    service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 500}});
    for (const char* dir : {"a", "b", "c"}) {
        const stdfs::path file = a->docs / dir / "x.txt";
        test::write_text(file, dir);
        a->state->with([&](SyncRecord& r) { r.pending_changes[file] = clock.now(); });
        clock.advance(k_settle_time + 1s);
        ASSERT_TRUE(loop.run_cycle());
    }
    EXPECT_EQ(state_of(*a), "error");
    service().clear_faults();

    test::write_text(a->docs / "other" / "y.txt", "y");
    a->state->with([&](SyncRecord& r) { r.pending_changes[a->docs / "other" / "y.txt"] = clock.now(); });
    clock.advance(k_settle_time + 1s);
    ASSERT_TRUE(loop.run_cycle());
    auto paths = [&] {
        std::set<std::string> out;
        const json all = nodes();
        for (const auto& n : all["nodes"]) out.insert(n["path"].get<std::string>());
        return out;
    };
    EXPECT_EQ(paths(), std::set<std::string>{"Docs/other/y.txt"});
    EXPECT_EQ(state_of(*a), "error");

    clock.advance(k_full_scan_every);
    ASSERT_TRUE(loop.run_cycle());
    EXPECT_EQ(paths(), (std::set<std::string>{"Docs/a/x.txt", "Docs/b/x.txt", "Docs/c/x.txt", "Docs/other/y.txt"}));
    EXPECT_EQ(state_of(*a), "idle");
}

TEST_F(SyncPasses, ResumeShowsTheStateThePauseHid) {
    struct Case {
        const char* what;
        json fault;
        const char* device_status;
        const char* resumed;
    };
    const std::vector<Case> cases = {
        {"nothing wrong", nullptr, "active", "idle"},
        {"change feed refused", json{{"path", "/api/sync/changes"}, {"status", 500}}, "active", "error"},
        {"device revoked", nullptr, "removed", "error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto a = engine("laptop");
        test::write_text(a->docs / "a.txt", "a");
        if (!k.fault.is_null()) service().set_faults(k.fault);
        control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", k.device_status}});
        a->state->with([](SyncRecord& r) { r.running = true; });
        SyncLoop loop(*a->state, 0, 0);
        loop.run_cycle();
        const SyncStatusRec before = a->state->with([](SyncRecord& r) { return r.status; });
        EXPECT_EQ(before.state, k.resumed);

        device::sync_set_paused(*a->state, true);
        if (loop.run_cycle()) {
            EXPECT_EQ(state_of(*a), "paused");
        }
        device::sync_set_paused(*a->state, false);
        EXPECT_EQ(state_of(*a), k.resumed);
        EXPECT_EQ(a->state->with([](SyncRecord& r) { return r.status.error; }), before.error);
        EXPECT_EQ(a->events.payloads("sync:status").back()["state"], std::string(k.resumed));
    }
}

TEST_F(SyncPasses, DevicesThatLeftTheAccountStopBeingMirrored) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "x.txt", "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"status", "removed"}});
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_TRUE(b->state->with([](SyncRecord& r) { return r.config.mirrors.empty(); }));
    const auto gone = b->events.payloads("sync:devices-gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["deviceIds"], json::array({a->id}));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "x.txt"), "x");  // local copies stay
}

// Two devices of the account under one name: each one's copy has a folder of its own, and neither
// one's files are sent into the other's tree.
TEST_F(SyncPasses, DevicesOfOneNameKeepCopiesApart) {
    auto first = engine("laptop");
    auto second = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *first);
    mirror(*b, *second);
    test::write_text(first->docs / "first.txt", "from the first laptop");
    test::write_text(second->docs / "second.txt", "from the second laptop");
    ASSERT_TRUE(sync_push_pass(*first->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*second->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    EXPECT_EQ(test::read_text(b->mirrors / "laptop/Docs/first.txt"), "from the first laptop");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "laptop/Docs/second.txt"));
    EXPECT_EQ(test::read_text(b->mirrors / fmt::format("device-{}/Docs/second.txt", second->id)), "from the second laptop");
    const json after = nodes();
    std::set<std::pair<std::int64_t, std::string>> paths;
    for (const auto& n : after["nodes"]) paths.emplace(n["deviceId"].get<std::int64_t>(), n["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::pair<std::int64_t, std::string>>{{first->id, "Docs/first.txt"},
                                                                     {second->id, "Docs/second.txt"}}));
}

// A mirrored device's copy whose folder is gone (removed by the user, or the mirror root moved without
// its copies) is rebuilt from the feed: the files a new folder lacks are never taken for deletions on
// that device.
TEST_F(SyncPasses, MissingCopyOfAMirroredDeviceIsRebuiltNotDeleted) {
    struct Case {
        const char* what;
        bool share;  // the copy is a writable share of the laptop's Docs, not a mirror
        std::function<void(Engine&)> lose;
        const char* copy;  // below the desktop's base
    };
    const std::vector<Case> cases = {
        {"copy removed", false, [](Engine& e) { stdfs::remove_all(e.mirrors / "laptop"); }, "mirrors/laptop/Docs"},
        {"root's folder removed", false, [](Engine& e) { stdfs::remove_all(e.mirrors / "laptop/Docs"); },
         "mirrors/laptop/Docs"},
        {"mirror root moved", false,
         [](Engine& e) {
             stdfs::create_directories(e.base / "elsewhere");
             e.state->with([&](SyncRecord& r) {
                 r.config.mirror_root = (e.base / "elsewhere").string();
                 restart_change_feed(r);
             });
         },
         "elsewhere/laptop/Docs"},
        {"share's folder removed", true, [](Engine& e) { stdfs::remove_all(e.mirrors / "ayse/tablet/Docs"); },
         "mirrors/ayse/tablet/Docs"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto a = engine("laptop");
        auto b = engine("desktop");
        if (k.share) {
            b->state->with([&](SyncRecord& r) {
                r.config.share_mirrors.push_back(ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true});
            });
        } else {
            mirror(*b, *a);
        }
        for (const char* name : {"x.txt", "y.txt", "z.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path before = k.share ? b->mirrors / "ayse/tablet/Docs" : b->mirror_of(*a);
        ASSERT_EQ(test::read_text(before / "y.txt"), "y.txt");

        k.lose(*b);
        test::write_text(a->docs / "x.txt", "x, edited since");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(sync_pull_pass(*b->state));
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        }

        const stdfs::path copy = b->base / k.copy;
        EXPECT_EQ(test::read_text(copy / "x.txt"), "x, edited since");
        EXPECT_EQ(test::read_text(copy / "y.txt"), "y.txt");
        EXPECT_EQ(test::read_text(copy / "z.txt"), "z.txt");
        const json after = nodes();
        for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
    }
}

// A pulled file is rebuilt in a temporary file marked as this run's: what a dead run left under such a
// name beside it goes, while a file of the user's that happens to have the name, or a running writer's,
// stays and the download passes over its name.
TEST_F(SyncPasses, PullTempsOfDeadRunsGoAndOthersStay) {
    auto [a, b] = laptop_and_desktop();
    const std::string mark = fs::this_process_mark();
    const std::string dead = mark.substr(0, mark.find(' ')) + " " + std::to_string(::getpid()) + " 0";
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"x.txt.velorn-tmp", std::nullopt, true},      // the user's, at the download's own name
        {"y.txt.velorn-tmp", dead, false},             // left by a run that died
        {"x.txt~1a2b3c4d.velorn-tmp", dead, false},
        {"z.txt.velorn-tmp", mark, true},              // a running writer's
        {"notes.txt", dead, true},                     // not a temporary name
    };
    const stdfs::path copy = b->mirror_of(*a);
    stdfs::create_directories(copy);
    for (const Case& k : cases) {
        test::write_text(copy / k.name, std::string("left here: ") + k.name);
        if (k.owner && ::setxattr((copy / k.name).c_str(), "user.velorn.part-owner", k.owner->data(), k.owner->size(), 0) != 0)
            GTEST_SKIP() << "no user attributes on " << copy;
    }
    test::write_text(a->docs / "x.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));

    EXPECT_EQ(test::read_text(copy / "x.txt"), "from the laptop");
    char buf[256];
    EXPECT_LT(::getxattr((copy / "x.txt").c_str(), "user.velorn.part-owner", buf, sizeof buf), 0);
    for (const Case& k : cases) {
        EXPECT_EQ(stdfs::exists(copy / k.name), k.stays) << k.name;
        if (k.stays) {
            EXPECT_EQ(test::read_text(copy / k.name), std::string("left here: ") + k.name) << k.name;
        }
    }
    std::set<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(copy)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"x.txt", "x.txt.velorn-tmp", "z.txt.velorn-tmp", "notes.txt"}));
}

// A case-only rename cut by a crash leaves its step file ("*.velorn-mv", marked as the dead run's, with
// the names it moved between): the next scan finishes the move, or puts the file back when its new name
// is taken meanwhile, and never sends the step's name. A user's file of such a name stays as it is.
TEST_F(SyncPasses, RenameStepsOfDeadRunsAreFinishedOrUndone) {
    const std::string mark = fs::this_process_mark();
    const std::string dead = mark.substr(0, mark.find(' ')) + " " + std::to_string(::getpid()) + " 0";
    struct Case {
        const char* what;
        bool marked;
        std::optional<std::string> taken;  // what holds the new name meanwhile
        std::set<std::string> files;       // in Docs afterwards
        std::set<std::string> nodes;       // alive on the service afterwards
    };
    const std::vector<Case> cases = {
        {"finished", true, std::nullopt, {"notes.txt"}, {"Docs/notes.txt"}},
        {"undone", true, "another file", {"Notes.txt", "notes.txt"}, {"Docs/Notes.txt", "Docs/notes.txt"}},
        {"the user's", false, std::nullopt, {"notes.txt.velorn-mv"}, {"Docs/notes.txt.velorn-mv"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto a = engine("laptop");
        test::write_text(a->docs / "Notes.txt", "the notes");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        const stdfs::path step = a->docs / "notes.txt.velorn-mv";
        stdfs::rename(a->docs / "Notes.txt", step);
        if (k.marked) {
            const std::string names = "Notes.txt/notes.txt";
            if (::setxattr(step.c_str(), "user.velorn.part-owner", dead.data(), dead.size(), 0) != 0 ||
                ::setxattr(step.c_str(), "user.velorn.mv-names", names.data(), names.size(), 0) != 0)
                GTEST_SKIP() << "no user attributes on " << a->docs;
        }
        if (k.taken) test::write_text(a->docs / "notes.txt", *k.taken);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

        std::set<std::string> files;
        for (const auto& entry : stdfs::directory_iterator(a->docs)) {
            if (entry.path().filename() != k_root_marker) files.insert(entry.path().filename().string());
        }
        EXPECT_EQ(files, k.files);
        for (const std::string& name : k.files) {
            EXPECT_EQ(test::read_text(a->docs / name), name == "notes.txt" && k.taken ? *k.taken : "the notes") << name;
        }
        std::set<std::string> alive;
        const json after = nodes();
        for (const auto& n : after["nodes"]) {
            EXPECT_FALSE(n.value("isDeleted", false)) << n;
            if (!n.value("isDeleted", false)) alive.insert(n["path"].get<std::string>());
        }
        EXPECT_EQ(alive, k.nodes);
        if (k.marked && !k.taken) {
            char buf[256];
            EXPECT_LT(::getxattr((a->docs / "notes.txt").c_str(), "user.velorn.mv-names", buf, sizeof buf), 0);
        }
    }
}

// A mirrored device named like a share owner (or whose fallback folder a share owner is named like),
// whose root is its whole tree: the share stays in the owner's folder and the device's copy goes to a
// folder of its own, so the push never sends the share's files into that device's tree.
TEST_F(SyncPasses, DeviceNamedLikeAShareOwnerKeepsItsCopyApart) {
    struct Case {
        const char* slug;
        std::function<std::string(std::int64_t)> owner;
        std::function<std::string(std::int64_t)> folder;
    };
    const auto fallback = [](std::int64_t id) { return fmt::format("device-{}", id); };
    const std::vector<Case> cases = {
        {"ayse", [](std::int64_t) { return std::string("ayse"); }, fallback},
        {"laptop", fallback, [](std::int64_t id) { return fmt::format("device-{}~2", id); }},  // the laptop's name is taken
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.slug);
        reset_service();
        auto a = engine("laptop");
        auto b = engine("desktop");
        const json whole = json::array({json{{"localPath", (b->base / "elsewhere").string()}, {"relPath", ""},
                                             {"kind", "dir"}, {"mode", "rw"}, {"enabled", true}}});
        const json made = control("POST", "/__test/sync/devices", json{{"userId", k_user}, {"slug", k.slug}, {"roots", whole}});
        const std::int64_t named = made["id"].get<std::int64_t>();
        const std::string owner = k.owner(named);
        b->state->with([&](SyncRecord& r) {
            r.config.mirrors.push_back(MirrorCfg{named, "", true});
            r.config.share_mirrors.push_back(ShareMirrorCfg{1, owner, a->id, "tablet", "Docs", "dir", "rw", true});
        });
        test::write_text(a->docs / "x.txt", "shared");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(sync_pull_pass(*b->state));
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        }

        EXPECT_EQ(test::read_text(b->mirrors / owner / "tablet/Docs/x.txt"), "shared");
        EXPECT_EQ(b->state->with([&](const SyncRecord& r) {
            return device_folder_name(r.device_folder_names, named, r.config.share_mirrors);
        }), k.folder(named));
        const json after = nodes();
        for (const auto& n : after["nodes"]) EXPECT_NE(n["deviceId"], named) << n;
    }
}

// A share whose owner is named like a mirrored device that already has its copy: the copy moves out to
// a folder of its own before the share arrives, and nothing of it is downloaded again.
TEST_F(SyncPasses, ShareOfADevicesNameMovesTheCopyOut) {
    auto a = engine("laptop");
    auto c = engine("ayse");
    auto b = engine("desktop");
    mirror(*b, *c);
    test::write_text(c->docs / "y.txt", "ayse's own");
    test::write_text(a->docs / "x.txt", "shared");
    ASSERT_TRUE(sync_push_pass(*c->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(test::read_text(b->mirrors / "ayse/Docs/y.txt"), "ayse's own");

    service().clear_requests();
    device::sync_set_share_mirrors(env_of(*b), {ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true}});
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    }
    const stdfs::path copy = b->mirrors / fmt::format("device-{}", c->id);
    EXPECT_EQ(test::read_text(copy / "Docs/y.txt"), "ayse's own");
    EXPECT_EQ(test::read_text(b->mirrors / "ayse/tablet/Docs/x.txt"), "shared");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "ayse/Docs"));
    EXPECT_EQ(requests("GET", "/api/sync/versions/").size(), 1u) << "only the share's file comes down";
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}

// The copy cannot move out (something of the user's has its new folder's name): it stays where it is,
// nothing of it or of the share in its folder is fetched, written or sent (no deletion either) while it
// waits, and a later pass moves it once the name is free.
TEST_F(SyncPasses, CopyThatCannotMoveOutForAShareWaitsAndMovesLater) {
    test::ManualClock clock;
    auto a = engine("laptop");
    auto c = engine("ayse");
    auto b = engine("desktop", &clock);
    mirror(*b, *c);
    test::write_text(c->docs / "y.txt", "ayse's own");
    test::write_text(c->docs / "z.txt", "ayse's too");
    test::write_text(a->docs / "x.txt", "shared");
    ASSERT_TRUE(sync_push_pass(*c->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirrors / fmt::format("device-{}", c->id);
    test::write_text(copy / "Docs/mine.txt", "the user's own");

    service().clear_requests();
    device::sync_set_share_mirrors(env_of(*b), {ShareMirrorCfg{1, "ayse", a->id, "tablet", "Docs", "dir", "rw", true}});
    velorn::test::capture_log();
    const std::string held_line = "kopya yeni klasörüne taşınamadı";
    const auto logged_before = velorn::test::count_in(velorn::test::logged_text(), held_line);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    }
    // The wait is logged once for each device whose changes wait (the copy's and the share's owner),
    // not once a change.
    EXPECT_EQ(velorn::test::count_in(velorn::test::logged_text(), held_line) - logged_before, 2u);
    // A try to move it that fails again leaves config.json as it was.
    {
        const auto config = b->base / "state" / "config.json";
        struct stat before {};
        ASSERT_EQ(::stat(config.c_str(), &before), 0);
        auto client = b->state->client();
        ASSERT_TRUE(client);
        follow_devices(*b->state, *client, b->id);
        struct stat after {};
        ASSERT_EQ(::stat(config.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "config.json written again";
    }
    EXPECT_EQ(test::read_text(b->mirrors / "ayse/Docs/y.txt"), "ayse's own");
    EXPECT_FALSE(stdfs::exists(copy / "Docs/y.txt"));
    EXPECT_FALSE(stdfs::exists(b->mirrors / "ayse/tablet"));
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "fetched while the copy waits";
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent while the copy waits";
    // Nor does the command that downloads one version write there.
    json y_node;
    const json listed = nodes();
    for (const auto& n : listed["nodes"]) {
        if (n["path"] == "Docs/y.txt") y_node = n;
    }
    const auto downloaded = download_version(*b, c->id, "Docs/y.txt", y_node);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().text(), "Geçersiz hedef");
    EXPECT_FALSE(stdfs::exists(copy / "Docs/y.txt"));

    // A restart keeps it held.
    test::ReversingSealer sealer;
    b->state->with([&](SyncRecord& r) {
        r.config = load_sync_config(r.folder, &sealer);
        r.device_folder_names.clear();
        r.device_roots.clear();
    });
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_FALSE(stdfs::exists(copy / "Docs/y.txt"));
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "fetched after a restart";
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty()) << "sent after a restart";

    stdfs::rename(copy, b->base / "mine");
    clock.advance(24h);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    }
    EXPECT_EQ(test::read_text(copy / "Docs/y.txt"), "ayse's own");
    EXPECT_EQ(test::read_text(b->mirrors / "ayse/tablet/Docs/x.txt"), "shared");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "ayse/Docs"));
    EXPECT_EQ(requests("GET", "/api/sync/versions/").size(), 1u) << "only the share's file comes down";
    EXPECT_EQ(state_of(*b), "idle");
    EXPECT_FALSE(json::parse(test::read_text(b->base / "state" / "config.json")).contains("unmovedCopies"));
    const json after = nodes();
    for (const auto& n : after["nodes"]) {
        EXPECT_FALSE(n.value("isDeleted", false)) << n;
        EXPECT_NE(n["path"], "Docs/mine.txt") << n;
    }
}

// The mirror root the user chose is gone as a whole (its drive not mounted): nothing is written in its
// place and nothing is deleted; the changes wait and arrive once it is back.
TEST_F(SyncPasses, ChosenMirrorRootAwayWaitsForIt) {
    test::ManualClock clock;
    auto [a, b] = laptop_and_desktop(&clock);
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path unplugged = b->base / "unplugged";
    stdfs::rename(b->mirrors, unplugged);

    test::write_text(a->docs / "x.txt", "x, edited since");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_FALSE(stdfs::exists(b->mirrors));
    EXPECT_EQ(state_of(*b), "error");

    stdfs::rename(unplugged, b->mirrors);
    clock.advance(24h);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "x.txt"), "x, edited since");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "y.txt"), "y.txt");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "z.txt"), "z.txt");
    EXPECT_EQ(state_of(*b), "idle");
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}

// A mirrored device renamed on the service: its copy here moves to the folder of its new name (or
// stays where it is when that cannot be), and the files the new folder lacks are never taken for
// deletions of that device's files.
TEST_F(SyncPasses, RenamedDeviceKeepsItsCopyAndLosesNoFile) {
    struct Case {
        const char* what;
        bool new_folder_taken;  // something of the user's already has the new name
    };
    for (const Case& k : {Case{"moved", false}, Case{"folder taken", true}}) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto [a, b] = laptop_and_desktop();
        for (const char* name : {"x.txt", "y.txt", "z.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_EQ(test::read_text(b->mirror_of(*a) / "y.txt"), "y.txt");
        const stdfs::path renamed = b->mirrors / "work-laptop";
        if (k.new_folder_taken) test::write_text(renamed / "mine.txt", "the user's own");

        control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"slug", "work-laptop"}});
        test::write_text(a->docs / "x.txt", "x, edited after the rename");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

        const stdfs::path copy = (k.new_folder_taken ? b->mirrors / "laptop" : renamed) / "Docs";
        EXPECT_EQ(test::read_text(copy / "x.txt"), "x, edited after the rename");
        EXPECT_EQ(test::read_text(copy / "y.txt"), "y.txt");
        EXPECT_EQ(test::read_text(copy / "z.txt"), "z.txt");
        if (k.new_folder_taken) {
            EXPECT_EQ(test::read_text(renamed / "mine.txt"), "the user's own");
            EXPECT_FALSE(stdfs::exists(renamed / "Docs"));
        } else {
            EXPECT_FALSE(stdfs::exists(b->mirrors / "laptop"));
        }
        const json after = nodes();
        for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
    }
}

// A device renamed to the name another mirrored device's copy has: that copy (now in "device-<id>", as the
// device of the lower id takes the name) moves out first, then the renamed one moves in; no copy is left
// in a folder its device no longer has, none is downloaded again.
TEST_F(SyncPasses, DeviceRenamedToAnotherCopysNameTakesItsFolderOnceFree) {
    auto first = engine("old-pc");
    auto second = engine("laptop");
    auto b = engine("desktop");
    ASSERT_LT(first->id, second->id);
    mirror(*b, *first);
    mirror(*b, *second);
    test::write_text(first->docs / "first.txt", "from the old pc");
    test::write_text(second->docs / "second.txt", "from the laptop");
    ASSERT_TRUE(sync_push_pass(*first->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*second->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_EQ(test::read_text(b->mirrors / "laptop/Docs/second.txt"), "from the laptop");

    control("POST", "/__test/sync/devices/" + std::to_string(first->id), json{{"slug", "laptop"}});
    service().clear_requests();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    const auto folder_of = [&](const Engine& e) {
        return b->state->with([&](const SyncRecord& r) { return device_folder_name(r.device_folder_names, e.id, r.config.share_mirrors); });
    };
    EXPECT_EQ(folder_of(*first), "laptop");
    EXPECT_EQ(folder_of(*second), fmt::format("device-{}", second->id));
    std::set<std::string> folders;
    for (const auto& entry : stdfs::directory_iterator(b->mirrors)) folders.insert(entry.path().filename().string());
    // The copies' folders, beside the mirror root's marker.
    EXPECT_EQ(folders, (std::set<std::string>{folder_of(*first), folder_of(*second), std::string(k_root_marker)}));
    EXPECT_EQ(test::read_text(b->mirrors / folder_of(*first) / "Docs/first.txt"), "from the old pc");
    EXPECT_EQ(test::read_text(b->mirrors / folder_of(*second) / "Docs/second.txt"), "from the laptop");
    EXPECT_TRUE(requests("GET", "/api/sync/versions/").empty()) << "a copy was downloaded again";
    const json after = nodes();
    for (const auto& n : after["nodes"]) EXPECT_FALSE(n.value("isDeleted", false)) << n;
}

// Moving a renamed device's copy is file system work (a slow disk, a network share): the other sync
// calls go on while it waits, and the new name is recorded once the copy is there.
TEST_F(SyncPasses, SyncCallsGoOnWhileARenamedDevicesCopyMoves) {
    auto [a, b] = laptop_and_desktop();
    CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(a->docs / "x.txt", "x");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    control("POST", "/__test/sync/devices/" + std::to_string(a->id), json{{"slug", "work-laptop"}});
    mount.hold_rename_in("");

    std::optional<Result<>> pulled;
    std::thread pull([&] { pulled = sync_pull_pass(*b->state); });
    const bool held = mount.rename_held();
    std::future<std::size_t> other;
    if (held) {
        other = std::async(std::launch::async, [&] {
            return b->state->with([](const SyncRecord& r) { return r.conflicts.size(); });
        });
        EXPECT_EQ(other.wait_for(20s), std::future_status::ready) << "a sync call waited for the move";
    }
    mount.release_rename();
    pull.join();
    if (other.valid()) other.wait();
    ASSERT_TRUE(held) << "the copy was not moved";
    ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error().text() : "");
    EXPECT_EQ(test::read_text(b->mirrors / "work-laptop" / "Docs" / "x.txt"), "x");
    EXPECT_FALSE(stdfs::exists(b->mirrors / "laptop"));
    EXPECT_EQ(b->state->with([&](const SyncRecord& r) { return device_folder_name(r.device_folder_names, a->id, r.config.share_mirrors); }),
              "work-laptop");
}

// Two devices whose names differ only in case are one folder on a case-insensitive disk: the one of the
// lower id keeps the folder of its name, the other's copy goes to its own device-<id> folder.
TEST_F(SyncPasses, DevicesNamedAlikeButForCaseGetFoldersOfTheirOwn) {
    auto first = engine("Laptop");
    auto second = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *first);
    mirror(*b, *second);
    const CaseInsensitiveMount mount(b->mirrors);
    if (!mount.why().empty()) GTEST_SKIP() << mount.why();
    test::write_text(first->docs / "first.txt", "from Laptop");
    test::write_text(second->docs / "second.txt", "from laptop");
    ASSERT_TRUE(sync_push_pass(*first->state, std::nullopt));
    ASSERT_TRUE(sync_push_pass(*second->state, std::nullopt));
    const json before = nodes();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));

    const std::string own = fmt::format("device-{}", second->id);
    EXPECT_EQ(names_in(b->mirrors), (std::set<std::string>{"Laptop", own, std::string(k_root_marker)}));
    EXPECT_EQ(names_in(b->mirrors / "Laptop" / "Docs"), (std::set<std::string>{"first.txt"}));
    EXPECT_EQ(test::read_text(b->mirrors / own / "Docs" / "second.txt"), "from laptop");
    EXPECT_EQ(nodes(), before);
}

}  // namespace
}  // namespace velorn::core::sync::passes
