// Sync passes against the stand-in service: moves, stops, feed pages and answers that are refused,
// unsafe paths, places that cannot be written, roots and drives that are away, deletions that spare
// newer files, files saved over while they change.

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

// A file moved elsewhere onto a name that holds a file made here: that file is kept as a conflict
// copy, the moved file arrives at its new name, and no copy of it stays at the old one.
TEST_F(SyncPasses, MoveOntoAFileMadeHereLeavesNothingAtTheOldName) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "a.txt", "moved content");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    test::write_text(b->mirror_of(*a) / "b.txt", "made here");
    stdfs::rename(a->docs / "a.txt", a->docs / "b.txt");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "a.txt"));
    EXPECT_FALSE(b->index()->index_get(a->id, "Docs/a.txt"));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "b.txt"), "moved content");
    std::multiset<std::string> contents;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) contents.insert(test::read_text(entry.path()));
    EXPECT_EQ(contents, (std::multiset<std::string>{"made here", "moved content"}));
}

// A file renamed and edited elsewhere whose new content does not come at once: the file is moved and
// keeps its row, so the push sends nothing and the later try replaces it without a conflict copy.
TEST_F(SyncPasses, MovedFileWhoseNewContentWaitsKeepsItsRow) {
    test::ManualClock clock;
    auto [a, b] = laptop_and_desktop(&clock);
    test::write_text(a->docs / "x.txt", "before the move");
    test::write_text(a->docs / "other.txt", "content after the move");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    json node;
    json other;
    const json all = nodes();
    for (const auto& n : all["nodes"]) {
        if (n["path"] == "Docs/x.txt") node = n;
        if (n["path"] == "Docs/other.txt") other = n;
    }
    json change = node;
    for (const char* key : {"versionId", "hash", "size"}) change[key] = other[key];
    feed(change, "Docs/y.txt", node["id"].get<std::int64_t>());
    service().set_faults(json{{"path", fmt::format("/api/sync/versions/{}/download", other["versionId"].get<std::int64_t>())},
                              {"status", 404}, {"times", 1}});

    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path m = b->mirror_of(*a);
    EXPECT_EQ(test::read_text(m / "y.txt"), "before the move");
    EXPECT_FALSE(stdfs::exists(m / "x.txt"));
    ASSERT_EQ(b->index()->retry_list().size(), 1u);
    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());

    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(m / "y.txt"), "content after the move");
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(m)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other.txt", "y.txt"}));
    EXPECT_EQ(state_of(*b), "idle");
}

TEST_F(SyncPasses, FeedRestartDuringAPullWins) {
    auto a = engine("laptop");
    auto b = engine("desktop");
    mirror(*b, *a);
    test::write_text(a->docs / "big.txt", "slow to come");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    service().set_faults(json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_TRUE(sync_pull_pass(*b->state)); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
    // A new mirror is set while the page is being applied.
    b->state->with([](SyncRecord& r) { restart_change_feed(r); });
    service().release_delays();
    pass.join();
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), 0);
    EXPECT_TRUE(b->state->pull_requested().load());
}

// Stopping sync (unlinking the device, binding another account) does not wait for the pull to read
// the rest of a long feed: the pass ends after the change it is applying, and the next one goes on
// from where the last kept page ended.
TEST_F(SyncPasses, PullEndsSoonAfterSyncIsStopped) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "1");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(a->docs / "two.txt", "2");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
    ASSERT_TRUE(whole);
    const json feed = json::parse(whole->body);
    ASSERT_EQ(feed["changes"].size(), 2u);
    service().clear_requests();
    const json first_page = {{"seq", feed["changes"][0]["seq"]}, {"more", true}, {"changes", json::array({feed["changes"][0]})}};
    service().set_faults(json::array({json{{"path", "/api/sync/changes"}, {"body", first_page}, {"times", 1}},
                                      json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}}}));
    std::thread pass([&] { EXPECT_TRUE(sync_pull_pass(*b->state)); });
    EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
    b->state->stop_loop_and_wait();
    service().release_delays();
    pass.join();
    EXPECT_EQ(requests("GET", "/api/sync/changes").size(), 1u);
    EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "two.txt"));

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "one.txt"), "1");
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "two.txt"), "2");
}

// A stop does not wait for the version on its way: a download the service holds, a held range under a
// bandwidth limit and the limit's wait after a range all end with the stop, leaving nothing applied.
TEST_F(SyncPasses, StopCutsTheVersionDownloadUnderWay) {
    struct Case {
        const char* name;
        std::uint32_t kbps;
        bool held;
    };
    for (const Case& k : {Case{"whole", 0, true}, Case{"range", 1'000'000, true}, Case{"paced", 8, false}}) {
        SCOPED_TRACE(k.name);
        auto a = engine(fmt::format("laptop-{}", k.name));
        auto b = engine(fmt::format("desktop-{}", k.name));
        mirror(*b, *a);
        b->state->throttle().set_limit_kbps(k.kbps);
        // At 8 kbit/s these bytes take over a minute.
        test::write_text(a->docs / "big.txt", std::string(64 * 1024, 'x'));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        service().clear_requests();
        if (k.held) service().set_faults(json{{"path", "/api/sync/versions/*"}, {"delayMs", 30000}, {"times", 1}});
        std::thread pass([&] { EXPECT_TRUE(sync_pull_pass(*b->state)); });
        EXPECT_TRUE(wait_request("GET", "/api/sync/versions/"));
        b->state->stop_loop_and_wait();
        pass.join();
        EXPECT_FALSE(stdfs::exists(b->mirror_of(*a) / "big.txt"));
        service().release_delays();
        service().clear_faults();
    }
}

// The push too ends soon after sync is stopped: no block goes up after the one on its way, and nothing
// is committed.
TEST_F(SyncPasses, PushEndsSoonAfterSyncIsStopped) {
    auto a = engine("laptop");
    test::write_text(a->docs / "one.txt", "1");
    test::write_text(a->docs / "two.txt", "2");
    service().set_faults(json{{"method", "PUT"}, {"path", "/api/sync/blocks/*"}, {"delayMs", 30000}, {"times", 1}});
    std::thread pass([&] { EXPECT_FALSE(sync_push_pass(*a->state, std::nullopt)); });
    EXPECT_TRUE(wait_request("PUT", "/api/sync/blocks/"));
    a->state->stop_loop_and_wait();
    service().release_delays();
    pass.join();
    EXPECT_EQ(requests("PUT", "/api/sync/blocks/").size(), 1u);
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
}

// A feed page that reaches a seq below the one asked for is refused: the pass ends without going back
// and applies nothing of it, and the next pass asks again from where the last good page ended.
TEST_F(SyncPasses, FeedPageThatGoesBackIsRefused) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "one.txt", "1");
    test::write_text(a->docs / "two.txt", "22");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const std::int64_t reached = b->state->with([](SyncRecord& r) { return r.config.last_seq; });
    ASSERT_GT(reached, 1);
    for (const bool more : {true, false}) {
        SCOPED_TRACE(more);
        const json lie = {{"seq", 1}, {"more", more}, {"changes", json::array()}};
        service().set_faults(json{{"path", "/api/sync/changes"}, {"body", lie}, {"times", 1}});
        service().clear_requests();
        EXPECT_FALSE(sync_pull_pass(*b->state));
        EXPECT_EQ(requests("GET", "/api/sync/changes").size(), 1u);
        EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), reached);
        EXPECT_EQ(json::parse(test::read_text(b->base / "state" / "config.json"))["lastSeq"], reached);
    }
    service().clear_faults();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), reached);
}

// The changes of a page count in the order of their `seq`, and one at or below the `seq` asked for was
// read before: a page that reorders a node's versions, or brings an older one again, never takes the
// copy back to it.
TEST_F(SyncPasses, FeedThatReordersOrRepeatsChangesNeverTakesAFileBack) {
    enum class Lie { Reordered, RepeatedLater };
    for (const auto& [lie, what] : {std::pair{Lie::Reordered, "reordered in a page"}, std::pair{Lie::RepeatedLater, "repeated in a later page"}}) {
        SCOPED_TRACE(what);
        reset_service();
        service().clear_faults();
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "x.txt", "first words");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        test::write_text(a->docs / "x.txt", "second, newer words");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        auto whole = a->state->client().value().get("/api/sync/changes?since=0&limit=500");
        ASSERT_TRUE(whole);
        json feed = json::parse(whole->body);
        ASSERT_EQ(feed["changes"].size(), 2u);
        json page;
        if (lie == Lie::Reordered) {
            page = {{"seq", feed["seq"]}, {"more", false}, {"changes", json::array({feed["changes"][1], feed["changes"][0]})}};
        } else {
            ASSERT_TRUE(sync_pull_pass(*b->state));
            page = {{"seq", feed["seq"].get<std::int64_t>() + 1}, {"more", false}, {"changes", json::array({feed["changes"][0]})}};
        }
        service().set_faults(json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}});
        ASSERT_TRUE(sync_pull_pass(*b->state));
        EXPECT_EQ(test::read_text(b->mirror_of(*a) / "x.txt"), "second, newer words");
        const auto row = b->index()->index_get(a->id, "Docs/x.txt");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->hash, hash_file_blocks(a->docs / "x.txt")->hash);
    }
}

// A feed page far larger than any page of 500 changes is refused before it is read into memory and
// parsed (which costs many times its size), and nothing of it is applied.
TEST_F(SyncPasses, OversizedFeedPageIsRefused) {
    auto b = engine("desktop");
    const json dir = {{"id", 1}, {"deviceId", b->id}, {"path", "Docs/x"}, {"kind", "dir"}, {"seq", 1}};
    const json page = {{"seq", 1}, {"more", false}, {"changes", json::array({dir})}, {"note", std::string(17u << 20, 'n')}};
    service().set_faults(json{{"path", "/api/sync/changes"}, {"body", page}, {"times", 1}});
    const auto pulled = sync_pull_pass(*b->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "too_large");
    EXPECT_FALSE(stdfs::exists(b->docs / "x"));
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), 0);
}

// An answer of the wrong form fails with the kind of answer that was wrong; nothing of its text (which
// may carry anything the service or a box on the way put there) reaches the error or the log.
TEST_F(SyncPasses, BadAnswersAreNamedNotQuoted) {
    const std::string mark = "QUOTED-7f3a";
    struct Case {
        const char* what;
        bool push;
        json fault;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"feed value", false,
         json{{"path", "/api/sync/changes"}, {"body", {{"seq", mark}, {"more", false}, {"changes", json::array()}}}},
         "the change feed page is not of the expected form"},
        {"feed text", false, json{{"path", "/api/sync/changes"}, {"text", "{\"seq\":\"" + mark}}, "the change feed page is not JSON"},
        {"feed key", false,
         json{{"path", "/api/sync/changes"}, {"text", "{\"" + mark + "\":1,\"" + mark + "\":2}"}},
         "the change feed page repeats a field"},
        {"commit value", true,
         json{{"path", "/api/sync/commit"},
              {"body", {{"seq", 1}, {"results", json::array({json{{"path", "Docs/x.txt"}, {"status", "ok"}, {"nodeId", mark}}})}}}},
         "the commit answer is not of the expected form"},
    };
    velorn::test::capture_log();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto a = engine("laptop");
        if (k.push) test::write_text(a->docs / "x.txt", "x");
        const std::size_t logged_before = velorn::test::logged_text().size();
        json fault = k.fault;
        fault["times"] = 1;
        service().set_faults(fault);
        const auto passed = k.push ? sync_push_pass(*a->state, std::nullopt) : sync_pull_pass(*a->state);
        service().clear_faults();
        ASSERT_FALSE(passed);
        EXPECT_EQ(passed.error().code, "decode");
        EXPECT_NE(passed.error().text().find(k.says), std::string::npos) << passed.error().text();
        EXPECT_EQ(passed.error().text().find(mark), std::string::npos) << passed.error().text();
        EXPECT_EQ(velorn::test::logged_text().substr(logged_before).find(mark), std::string::npos);
    }
}

TEST_F(SyncPasses, UnsafePathsFromTheFeedAreNeverWritten) {
    auto b = engine("desktop");
    auto a = engine("laptop");
    mirror(*b, *a);
    test::write_text(a->docs / "ok.txt", "ok");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    const json good = nodes()["nodes"][0];
    const std::vector<std::string> bad_paths = {"../escape.txt", "Docs/../../escape.txt", "/tmp/escape.txt",
                                                "Docs/aux.txt", "Docs/a\\..\\escape.txt", "Docs/c:escape.txt",
                                                "Docs//escape.txt", std::string("Docs/escape.txt\0.sh", 19)};
    for (const std::string& bad : bad_paths) feed(good, bad, 99999);
    velorn::test::capture_log();
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_NE(velorn::test::logged_text().find("sync: güvensiz yol atlandı: \"Docs/../../escape.txt\""),
              std::string::npos);
    std::vector<std::string> written;
    for (const auto& entry : stdfs::recursive_directory_iterator(b->base)) {
        if (entry.is_regular_file()) written.push_back(entry.path().lexically_relative(b->base).string());
    }
    for (const auto& w : written) EXPECT_EQ(w.find("escape"), std::string::npos) << w;
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "ok.txt"), "ok");
    // Not written, and not passed off as synced.
    EXPECT_EQ(state_of(*b), "error");
    EXPECT_FALSE(b->events.payloads("sync:error").empty());
}

// A feed that never stops bringing changes that cannot be applied: the pass stops holding more past its
// bound and ends with "too_large"; the next one goes on from where it stopped.
TEST_F(SyncPasses, UnappliedChangesOfAFeedThatNeverEndsAreBounded) {
    auto b = engine("desktop");
    auto a = engine("laptop");
    mirror(*b, *a);
    test::write_text(a->docs / "ok.txt", "ok");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    json good = nodes()["nodes"][0];
    json changes = json::array();
    for (std::size_t i = 0; i <= k_pull_unapplied_max; ++i) {
        good["id"] = 100000 + static_cast<std::int64_t>(i);
        good["path"] = fmt::format("../escape-{}.txt", i);
        changes.push_back(good);
    }
    control("POST", "/__test/sync/feed", json{{"userId", k_user}, {"changes", changes}});

    auto pulled = sync_pull_pass(*b->state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().code, "too_large");
    EXPECT_LT(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    EXPECT_EQ(state_of(*b), "error");
}

// Conflicts the service reports without end: the list keeps the newest ones up to its bound and says
// in the log that it dropped the oldest.
TEST_F(SyncPasses, ConflictListIsBounded) {
    auto a = engine("laptop");
    test::write_text(a->docs / "doc.txt", "mine");
    json results = json::array();
    for (std::size_t i = 0; i <= k_conflicts_max; ++i) {
        results.push_back(json{{"path", fmt::format("Docs/c{}.txt", i)}, {"status", "conflict"}, {"nodeId", i + 1}});
    }
    results.push_back(json{{"path", "Docs/doc.txt"}, {"status", "conflict"}, {"nodeId", 999999}});
    service().set_faults(json{{"path", "/api/sync/commit"}, {"status", 200},
                              {"body", json{{"seq", 1}, {"results", results}}}, {"times", 1}});
    velorn::test::capture_log();
    (void)sync_push_pass(*a->state, std::nullopt);
    const auto kept = a->state->with([](SyncRecord& r) { return r.conflicts; });
    ASSERT_EQ(kept.size(), k_conflicts_max);
    EXPECT_EQ(kept.front().path, "Docs/c2.txt");
    EXPECT_EQ(kept.back().path, "Docs/doc.txt");
    EXPECT_NE(velorn::test::logged_text().find("sync: çakışma listesi dolu"), std::string::npos);
}

// Places a change cannot be written to, made by the user or by a hostile feed: each change waits for
// another try, the rest of the feed is applied, nothing outside the root is touched, and the pass says
// it did not apply them instead of "idle".
TEST_F(SyncPasses, PlacesThatCannotBeWrittenWaitAndAreReported) {
    test::ManualClock clock;
    auto [a, b] = laptop_and_desktop(&clock);
    test::write_text(a->docs / "ok.txt", "ok");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path m = b->mirror_of(*a);
    const stdfs::path outside = b->base / "outside";
    stdfs::create_directories(outside);
    test::write_text(outside / "secret.txt", "keep");

    struct Case {
        const char* what;
        std::string path;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"a file where a folder is wanted", "Docs/x/y.txt", [&] { test::write_text(m / "x", "local edits"); }},
        {"a name no folder entry holds", "Docs/" + std::string(300, 'n') + ".txt", [] {}},
        {"a link out of the root on the way", "Docs/out/new.txt", [&] { stdfs::create_directory_symlink(outside, m / "out"); }},
        {"the target is a link", "Docs/secret.txt", [&] { stdfs::create_symlink(outside / "secret.txt", m / "secret.txt"); }},
        {"a folder in the way", "Docs/dir.txt", [&] { stdfs::create_directories(m / "dir.txt"); }},
    };
    json change = nodes()["nodes"][0];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].arrange();
        feed(change, cases[i].path, 90000 + static_cast<std::int64_t>(i));
    }
    test::write_text(a->docs / "later.txt", "made after");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(m / "later.txt"), "made after");
    EXPECT_EQ(test::read_text(m / "x"), "local edits");
    EXPECT_EQ(test::read_text(outside / "secret.txt"), "keep");
    EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
    EXPECT_TRUE(stdfs::is_directory(m / "dir.txt"));
    std::set<std::string> waiting;
    for (const PullRetry& r : b->index()->retry_list()) waiting.insert(r.change.path);
    for (const Case& c : cases) EXPECT_TRUE(waiting.contains(c.path)) << c.what;
    const SyncStatusRec status = b->state->with([](SyncRecord& r) { return r.status; });
    EXPECT_EQ(status.state, "error");
    EXPECT_NE(status.error.value_or("").find(fmt::format("{} dosya uygulanamadı", cases.size())), std::string::npos)
        << status.error.value_or("");
    EXPECT_FALSE(b->events.payloads("sync:error").empty());
    EXPECT_EQ(b->state->with([](SyncRecord& r) { return r.config.last_seq; }), nodes()["seq"].get<std::int64_t>());
    // A push of the desktop's own edits meanwhile does not pass them off as synced either.
    test::write_text(b->docs / "mine.txt", "mine");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    EXPECT_EQ(state_of(*b), "error");

    // The user clears the way: the next try after the wait writes the file, the others still wait.
    stdfs::remove(m / "dir.txt");
    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(m / "dir.txt"), "ok");
    EXPECT_EQ(b->index()->retry_list().size(), cases.size() - 1);
    EXPECT_EQ(test::read_text(outside / "secret.txt"), "keep");
}

// Names that fit a folder entry only just: the temporary file and the conflict copy still fit.
TEST_F(SyncPasses, LongNamesArriveWithTheirLocalEditsKept) {
    auto [a, b] = laptop_and_desktop();
    std::string name;
    for (int i = 0; i < 120; ++i) name += "ğ";
    name += "-uzun.txt";
    test::write_text(a->docs / name, "from the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    test::write_text(b->mirror_of(*a) / name, "written here, never synced");

    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / name), "from the laptop");
    std::vector<std::string> others;
    for (const auto& entry : stdfs::directory_iterator(b->mirror_of(*a))) {
        if (entry.path().filename() != name) others.push_back(test::read_text(entry.path()));
    }
    EXPECT_EQ(others, std::vector<std::string>{"written here, never synced"});
    EXPECT_EQ(state_of(*b), "idle");
}

// An own root whose folder is gone (removed or renamed), or is empty and has lost its marker while the
// index knows its files (a drive not mounted): pulled files and deletions wait instead of landing in a
// bare mount point, being forgotten or failing the pass, and are applied once the folder is back.
TEST_F(SyncPasses, PullWaitsWhileAnOwnRootIsAway) {
    for (const bool leave_mount_point : {false, true}) {
        SCOPED_TRACE(leave_mount_point);
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        test::write_text(a->docs / "a.txt", "on the drive");
        test::write_text(a->docs / "sub" / "c.txt", "in a folder deleted elsewhere");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(stdfs::exists(a->docs / ".velorn-root"));
        test::write_text(a->docs / "b.txt", "deleted elsewhere meanwhile");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        json b_node;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/b.txt") b_node = n;
        }
        json change;
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/a.txt") change = n;
        }
        change["authorDeviceId"] = a->id + 1000;
        feed(change, "Docs/new.txt", 90000);
        change["kind"] = "dir";
        feed(change, "Docs/folder", 90001);
        b_node["isDeleted"] = true;
        b_node["authorDeviceId"] = a->id + 1000;
        feed(b_node, "Docs/b.txt", b_node["id"].get<std::int64_t>());
        json moved = change;
        moved["kind"] = "file";
        feed(moved, "Docs/b.txt", change["id"].get<std::int64_t>());  // a.txt renamed to the deleted name
        change["isDeleted"] = true;
        feed(change, "Docs/sub", 90002);
        const stdfs::path drive = a->base / "drive";
        stdfs::rename(a->docs, drive);
        if (leave_mount_point) stdfs::create_directories(a->docs);

        ASSERT_TRUE(sync_pull_pass(*a->state));
        EXPECT_TRUE(!stdfs::exists(a->docs) || stdfs::is_empty(a->docs));
        EXPECT_EQ(a->index()->retry_list().size(), 4u);
        EXPECT_TRUE(a->index()->index_get(a->id, "Docs/b.txt"));
        EXPECT_TRUE(a->index()->index_get(a->id, "Docs/sub/c.txt"));
        EXPECT_EQ(state_of(*a), "error");

        stdfs::remove(a->docs);
        stdfs::rename(drive, a->docs);
        clock.advance(pull_retry_delay(1) + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));
        EXPECT_EQ(test::read_text(a->docs / "new.txt"), "on the drive");
        // Applied in the order of the feed: the deletion, then the rename onto its name.
        EXPECT_EQ(test::read_text(a->docs / "b.txt"), "on the drive");
        EXPECT_FALSE(stdfs::exists(a->docs / "a.txt"));
        EXPECT_FALSE(stdfs::exists(a->docs / "sub"));
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
        // The deletions it applied late do not send the files back up as new ones.
        service().clear_requests();
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
    }
}

// A drive for a folder inside a root: a tmpfs of its own (`media`, beside the root) that `plug`
// mounts on `drive` (the root's folder "drive") and that unmounting leaves as a bare folder. Needs root.
struct DriveInRoot {
    stdfs::path media;
    stdfs::path drive;
    bool made = false;
    explicit DriveInRoot(const Engine& e) : media(e.base / "media"), drive(e.docs / "drive") {
        stdfs::create_directories(media);
        stdfs::create_directories(drive);
        made = ::mount("tmpfs", media.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~DriveInRoot() {
        ::umount2(drive.c_str(), MNT_DETACH);
        ::umount2(media.c_str(), MNT_DETACH);
    }
    bool plug() const { return ::mount(media.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr) == 0; }
};

// A drive mounted on a folder inside a root and then not mounted: the push keeps its files at the
// service (held, with the folder named), and the pull waits with what comes for that folder instead of
// writing it onto the disk below, until the drive is back.
// Bytes this process has read so far (files, sockets): /proc/self/io "rchar".
std::uint64_t bytes_read_by_process() {
    const std::string io = test::read_text("/proc/self/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// While a root is away each change waits, and finding that out looks up one row of the index, not every
// row of the root: a pass over many changes reads far less than the index holds.
TEST_F(SyncPasses, ChangesWhileARootIsAwayReadLittleOfTheIndex) {
    constexpr int k_rows = 40000;
    constexpr int k_changes = 20;
    for (const bool mirror_root : {false, true}) {
        SCOPED_TRACE(mirror_root ? "mirror root away" : "own root away");
        reset_service();
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / "a.txt", "a");
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        Engine& e = mirror_root ? *b : *a;
        {
            auto db = e.index();
            db->begin_writes();
            const std::string hash(64, 'a');
            for (int i = 0; i < k_rows; ++i) {
                db->index_upsert(a->id, fmt::format("Docs/many/{:0>100}.txt", i), FileRow{1, 1, hash, 1, hash}, std::nullopt);
            }
            db->end_writes();
        }
        json change;
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == "Docs/a.txt") change = n;
        }
        change["authorDeviceId"] = a->id + 1000;
        for (int i = 0; i < k_changes; ++i) feed(change, fmt::format("Docs/new-{}.txt", i), 90000 + i);
        if (mirror_root) {
            stdfs::rename(e.mirrors, e.base / "unplugged");
        } else {
            stdfs::rename(e.docs, e.base / "drive");
            stdfs::create_directories(e.docs);  // the mount point, empty
        }

        const std::uint64_t before = bytes_read_by_process();
        ASSERT_TRUE(sync_pull_pass(*e.state));
        const std::uint64_t read = bytes_read_by_process() - before;
        EXPECT_EQ(e.index()->retry_list().size(), static_cast<std::size_t>(k_changes));
        EXPECT_LT(read, stdfs::file_size(e.base / "state" / "index.db")) << read << " bytes: the index was read again and again";
    }
}

// Many changes waiting for another try (here for a day): a pass reads those it needs, not all of them
// again for each change it applies; a page of folder deletions reads the index a few times over, not
// once for each folder.
TEST_F(SyncPasses, ManyWaitingChangesAreNotReadForEachFolderDeleted) {
    constexpr int k_waiting = 40000;
    constexpr int k_folders = 50;
    auto a = engine("laptop");
    ASSERT_TRUE(sync_pull_pass(*a->state));
    {
        auto db = a->index();
        db->begin_writes();
        const std::int64_t tomorrow = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          (std::chrono::system_clock::now() + 24h).time_since_epoch()).count();
        for (int i = 0; i < k_waiting; ++i) {
            NodeChange c;
            c.id = 1000000 + i;
            c.device_id = a->id;
            c.path = fmt::format("Docs/waiting/{:0>100}.bin", i);
            c.version_id = 2000000 + i;
            c.size = 1;
            c.hash = std::string(64, 'a');
            c.seq = 1;
            db->retry_put(PullRetry{c, 3, tomorrow, std::nullopt});
        }
        db->end_writes();
    }
    for (int i = 0; i < k_folders; ++i)
        feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}}, fmt::format("Docs/gone{}", i), 70000 + i);
    std::uint64_t index_bytes = 0;
    for (const char* name : {"index.db", "index.db-wal"}) {
        std::error_code ec;
        const auto size = stdfs::file_size(a->base / "state" / name, ec);
        if (!ec) index_bytes += size;
    }

    const std::uint64_t before = bytes_read_by_process();
    ASSERT_TRUE(sync_pull_pass(*a->state));
    const std::uint64_t read = bytes_read_by_process() - before;
    EXPECT_EQ(a->index()->retry_count(), static_cast<std::size_t>(k_waiting));
    EXPECT_LT(read, 10 * index_bytes) << read << " bytes of an index of " << index_bytes;
}

TEST_F(SyncPasses, FolderOfADriveNotMountedIsAwayForBothPasses) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root here";
    test::ManualClock clock;
    auto a = engine("laptop", &clock);
    DriveInRoot mounted(*a);
    ASSERT_TRUE(mounted.made);
    const stdfs::path& media = mounted.media;
    const stdfs::path& drive = mounted.drive;
    auto plug = [&] { return mounted.plug(); };
    test::write_text(media / "x.txt", "on the drive");
    test::write_text(media / "y.txt", "moved out elsewhere");
    ASSERT_TRUE(plug());
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    auto node_at = [&](const std::string& path) {
        const json all = nodes();
        for (const auto& n : all["nodes"]) {
            if (n["path"] == path) return n;
        }
        return json();
    };
    const json x_node = node_at("Docs/drive/x.txt");
    ASSERT_FALSE(x_node.is_null());

    ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0);
    auto pushed = sync_push_pass(*a->state, std::nullopt);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "deletes_held");
    EXPECT_NE(pushed.error().text().find(drive.string()), std::string::npos);
    EXPECT_FALSE(node_at("Docs/drive/x.txt").value("isDeleted", true));

    json change = x_node;
    change["authorDeviceId"] = a->id + 1000;
    feed(change, "Docs/drive/new.txt", 90000);
    json y_node = node_at("Docs/drive/y.txt");
    y_node["authorDeviceId"] = a->id + 1000;
    feed(y_node, "Docs/y.txt", y_node["id"].get<std::int64_t>());  // moved out of the drive's folder
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_TRUE(stdfs::is_empty(drive));
    EXPECT_FALSE(stdfs::exists(a->docs / "y.txt"));
    EXPECT_EQ(a->index()->retry_list().size(), 2u);

    ASSERT_TRUE(plug());
    clock.advance(pull_retry_delay(1) + 1s);
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(test::read_text(media / "new.txt"), "on the drive");
    EXPECT_EQ(test::read_text(a->docs / "y.txt"), "moved out elsewhere");
    EXPECT_FALSE(stdfs::exists(media / "y.txt"));
    EXPECT_TRUE(a->index()->retry_list().empty());
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
}

// A file moved by another device out of a drive mounted inside the root, where the old file cannot be
// removed (the drive is read-only): the move fails and the old file keeps its row, so the next push
// sends no second copy of it.
TEST_F(SyncPasses, MoveOffADriveThatKeepsTheOldFileSendsNoCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root here";
    auto a = engine("laptop");
    DriveInRoot mounted(*a);
    ASSERT_TRUE(mounted.made);
    const stdfs::path& media = mounted.media;
    const stdfs::path& drive = mounted.drive;
    test::write_text(media / "y.txt", "moved out elsewhere");
    ASSERT_TRUE(mounted.plug());
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_EQ(::mount(nullptr, drive.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    json y_node = nodes()["nodes"][0];
    ASSERT_EQ(y_node["path"], "Docs/drive/y.txt");
    y_node["authorDeviceId"] = a->id + 1000;
    feed(y_node, "Docs/y.txt", y_node["id"].get<std::int64_t>());
    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_TRUE(stdfs::exists(drive / "y.txt"));
    EXPECT_TRUE(a->index()->index_get(a->id, "Docs/drive/y.txt"));

    service().clear_requests();
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    EXPECT_TRUE(requests("POST", "/api/sync/commit").empty());
}

// While an own root is away another device deletes a file (or the service a folder) there and then
// makes a new file at that place. Once the root is back, the deletion that waited removes the old copy
// only: the new file and its row stay, whether the deletion's wait is over or not.
TEST_F(SyncPasses, DeletionThatWaitedForItsRootSparesAFileMadeThereSince) {
    struct Case {
        const char* what;
        bool folder;
        bool wait_over;
    };
    const Case cases[] = {{"file, wait over", false, true}, {"file, still waiting", false, false},
                          {"folder, wait over", true, true}, {"folder, still waiting", true, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_service();
        test::ManualClock clock;
        auto a = engine("laptop", &clock);
        auto b = engine("desktop");
        mirror(*b, *a);
        for (const char* name : {"gone.txt", "sub/old.txt", "k1.txt", "k2.txt", "k3.txt"}) test::write_text(a->docs / name, name);
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path copy = b->mirror_of(*a);
        ASSERT_TRUE(stdfs::exists(copy / "gone.txt"));

        const stdfs::path drive = a->base / "drive";
        stdfs::rename(a->docs, drive);
        const std::string made = k.folder ? "Docs/sub/new.txt" : "Docs/gone.txt";
        if (k.folder) {
            json folder{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                        {"authorDeviceId", b->id}};
            feed(folder, "Docs/sub", 95000);
        } else {
            stdfs::remove(copy / "gone.txt");
            ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        }
        ASSERT_TRUE(sync_pull_pass(*a->state));
        ASSERT_EQ(a->index()->retry_list().size(), 1u);

        test::write_text(b->mirrors / a->slug / made, "made while the drive was away");
        ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
        stdfs::rename(drive, a->docs);
        if (k.wait_over) clock.advance(pull_retry_delay(1) + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));
        clock.advance(k_pull_retry_max + 1s);
        ASSERT_TRUE(sync_pull_pass(*a->state));

        const stdfs::path local = a->base / made;
        EXPECT_EQ(test::read_text(local), "made while the drive was away");
        const auto row = a->index()->index_get(a->id, made);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->hash, hash_file_blocks(local)->hash);
        if (k.folder) {
            EXPECT_FALSE(stdfs::exists(a->docs / "sub" / "old.txt"));
        }
        EXPECT_TRUE(a->index()->retry_list().empty());
        EXPECT_EQ(state_of(*a), "idle");
    }
}

// A file deleted on another device and edited here before this device pulled went up again as a new
// file: the deletion that arrives afterwards leaves that file and its row alone.
TEST_F(SyncPasses, DeletionElsewhereSparesTheFileThisDeviceSentAgain) {
    auto [a, b] = laptop_and_desktop();
    for (const char* name : {"plan.txt", "k1.txt", "k2.txt", "k3.txt"}) test::write_text(a->docs / name, name);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*a->state));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    stdfs::remove(b->mirror_of(*a) / "plan.txt");
    ASSERT_TRUE(sync_push_pass(*b->state, std::nullopt));
    test::write_text(a->docs / "plan.txt", "edited on the laptop");
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    ASSERT_TRUE(sync_pull_pass(*a->state));
    EXPECT_EQ(test::read_text(a->docs / "plan.txt"), "edited on the laptop");
    const auto row = a->index()->index_get(a->id, "Docs/plan.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->hash, hash_file_blocks(a->docs / "plan.txt")->hash);
    ASSERT_TRUE(sync_pull_pass(*b->state));
    EXPECT_EQ(test::read_text(b->mirror_of(*a) / "plan.txt"), "edited on the laptop");
}

// A deletion from elsewhere removes a file only while it is the one found unchanged: a program that saves
// over it (a new file renamed into its place) while the pull reads it keeps what it saved.
TEST_F(SyncPasses, FileSavedOverWhileItsDeletionReadsItStays) {
    struct Case {
        const char* what;
        const char* rel;      // in the laptop's root
        bool folder_deleted;  // the service deletes its folder, else the file
    };
    for (const Case& k : {Case{"file deleted", "big.bin", false}, Case{"folder deleted", "sub/big.bin", true}}) {
        SCOPED_TRACE(k.what);
        reset_service();
        auto [a, b] = laptop_and_desktop();
        test::write_text(a->docs / k.rel, random_bytes(24 << 20, 41));
        ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        ASSERT_TRUE(sync_pull_pass(*b->state));
        const stdfs::path copy = b->mirror_of(*a) / k.rel;
        ASSERT_TRUE(stdfs::exists(copy));
        if (k.folder_deleted) {
            feed(json{{"deviceId", a->id}, {"kind", "dir"}, {"isDeleted", true}, {"hasConflict", false},
                      {"authorDeviceId", a->id}},
                 "Docs/sub", 96000);
        } else {
            stdfs::remove(a->docs / k.rel);
            ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
        }

        // The save comes as soon as the pull opens the file to read it.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, copy.c_str(), IN_OPEN), 0);
        std::thread saver([&] {
            struct pollfd p {watch, POLLIN, 0};
            if (::poll(&p, 1, 60'000) != 1) return;
            const stdfs::path saved = copy.parent_path() / ".big.bin.saving";
            test::write_text(saved, "saved while the pull read it");
            stdfs::rename(saved, copy);
        });
        const auto pulled = sync_pull_pass(*b->state);
        saver.join();
        ::close(watch);
        ASSERT_TRUE(pulled) << pulled.error().text();
        EXPECT_EQ(test::read_text(copy), "saved while the pull read it");
    }
}

// A new version replaces a file only as it was found synced: a program that saves over the file while
// the pull reads it, once the new version is on its way, keeps what it saved beside the new version.
TEST_F(SyncPasses, FileSavedOverWhileANewVersionReplacesItIsKept) {
    auto [a, b] = laptop_and_desktop();
    test::write_text(a->docs / "big.bin", random_bytes(24 << 20, 42));
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));
    ASSERT_TRUE(sync_pull_pass(*b->state));
    const stdfs::path copy = b->mirror_of(*a) / "big.bin";
    const std::string edited = random_bytes(1000, 43);
    test::write_text(a->docs / "big.bin", edited);
    ASSERT_TRUE(sync_push_pass(*a->state, std::nullopt));

    // The save comes with the first read of the file after the new version's temporary file was made.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, copy.parent_path().c_str(), IN_CREATE | IN_OPEN), 0);
    std::thread saver([&] {
        bool arriving = false;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            struct pollfd p {watch, POLLIN, 0};
            if (::poll(&p, 1, 60'000) != 1) return;
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                const std::string name = ev->len > 0 ? ev->name : "";
                if ((ev->mask & IN_CREATE) && name.ends_with(".velorn-tmp")) arriving = true;
                if (arriving && (ev->mask & IN_OPEN) && name == "big.bin") {
                    const stdfs::path saved = copy.parent_path() / ".big.bin.saving";
                    test::write_text(saved, "saved while the pull read it");
                    stdfs::rename(saved, copy);
                    return;
                }
            }
        }
    });
    const auto pulled = sync_pull_pass(*b->state);
    saver.join();
    ::close(watch);
    ASSERT_TRUE(pulled) << pulled.error().text();
    EXPECT_EQ(test::read_text(copy), edited);
    bool kept = false;
    for (const auto& entry : stdfs::directory_iterator(copy.parent_path())) {
        kept = kept || test::read_text(entry.path()) == "saved while the pull read it";
    }
    EXPECT_TRUE(kept) << "the save was replaced";
}

}  // namespace
}  // namespace velorn::core::sync::passes
