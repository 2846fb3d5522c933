#include "core/src/sync/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "core/src/sync/state.hpp"
#include "core/src/sync/sync_loop.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher reports, and lets a test wait for a path.
class Collector {
public:
    WatchHandler handler() {
        return [this](const Result<WatchEvent>& ev) {
            std::unique_lock lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_gate.wait(lock, [&] { return m_open; });
            if (ev) {
                for (const auto& p : ev->paths) m_paths.insert(p);
                m_overflow = m_overflow || ev->overflow;
            }
            m_changed.notify_all();
        };
    }
    bool wait_for(const stdfs::path& p) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_paths.contains(p); });
    }
    bool wait_for_overflow() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_overflow; });
    }
    // Waits until the watcher's thread is inside the handler.
    bool wait_entered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_entered; });
    }
    void hold() {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_gate.notify_all();
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_paths.clear();
    }
    bool has(const stdfs::path& p) {
        std::lock_guard lock(m_mutex);
        return m_paths.contains(p);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_gate;
    bool m_open = true;
    bool m_entered = false;
    bool m_overflow = false;
    std::set<stdfs::path> m_paths;
};

TEST(Watcher, ReportsCreateModifyRenameAndDeleteBelowTheRoot) {
    velorn::test::TempDir dir;
    const stdfs::path root = stdfs::canonical(dir.path());
    stdfs::create_directories(root / "old");
    Collector seen;
    auto watcher = make_inotify_watcher(seen.handler());
    ASSERT_TRUE(watcher) << watcher.error().text();
    (*watcher)->watch(root);

    test::write_text(root / "old/a.txt", "a");
    EXPECT_TRUE(seen.wait_for(root / "old/a.txt"));
    std::ofstream(root / "old/a.txt", std::ios::app) << "more";
    seen.clear();
    std::ofstream(root / "old/a.txt", std::ios::app) << "again";
    EXPECT_TRUE(seen.wait_for(root / "old/a.txt"));
    stdfs::rename(root / "old/a.txt", root / "old/b.txt");
    EXPECT_TRUE(seen.wait_for(root / "old/a.txt"));
    EXPECT_TRUE(seen.wait_for(root / "old/b.txt"));
    stdfs::remove(root / "old/b.txt");
    seen.clear();
    test::write_text(root / "old/c.txt", "c");
    stdfs::remove(root / "old/c.txt");
    EXPECT_TRUE(seen.wait_for(root / "old/c.txt"));

    // A folder made later, and one moved in from outside, are watched too.
    stdfs::create_directories(root / "new");
    EXPECT_TRUE(seen.wait_for(root / "new"));  // reported after its watch was added
    stdfs::create_directories(root / "new/deeper");
    EXPECT_TRUE(seen.wait_for(root / "new/deeper"));
    test::write_text(root / "new/deeper/d.txt", "d");
    EXPECT_TRUE(seen.wait_for(root / "new/deeper/d.txt"));
    stdfs::create_directories(root.parent_path() / (root.filename().string() + "-out/inner"));
    stdfs::rename(root.parent_path() / (root.filename().string() + "-out"), root / "moved-in");
    EXPECT_TRUE(seen.wait_for(root / "moved-in"));
    test::write_text(root / "moved-in/inner/e.txt", "e");
    EXPECT_TRUE(seen.wait_for(root / "moved-in/inner/e.txt"));

    // After unwatching, nothing more is reported. Another root stays watched: the kernel queues the
    // watcher's events in order, so once a change made there later has been reported, one below the
    // unwatched root would have been as well.
    velorn::test::TempDir other_dir;
    const stdfs::path other = stdfs::canonical(other_dir.path());
    (*watcher)->watch(other);
    (*watcher)->unwatch(root);
    seen.clear();
    test::write_text(root / "old/after.txt", "x");
    test::write_text(root / "new/deeper/after.txt", "x");
    test::write_text(root / "moved-in/inner/after.txt", "x");
    test::write_text(other / "later.txt", "y");
    ASSERT_TRUE(seen.wait_for(other / "later.txt"));
    for (const char* name : {"old/after.txt", "new/deeper/after.txt", "moved-in/inner/after.txt", "old", "new"})
        EXPECT_FALSE(seen.has(root / name)) << name;
}

TEST(Watcher, SingleFileRootSeesAReplacingSave) {
    velorn::test::TempDir dir;
    const stdfs::path folder = stdfs::canonical(dir.path());
    test::write_text(folder / "notes.txt", "1");
    Collector seen;
    auto watcher = make_inotify_watcher(seen.handler());
    ASSERT_TRUE(watcher);
    (*watcher)->watch(folder / "notes.txt");
    test::write_text(folder / "notes.txt.new", "2");
    stdfs::rename(folder / "notes.txt.new", folder / "notes.txt");
    EXPECT_TRUE(seen.wait_for(folder / "notes.txt"));
}

// The kernel drops events when its queue is full: the watcher reports an overflow.
TEST(Watcher, QueueOverflowIsReported) {
    velorn::test::TempDir dir;
    const stdfs::path root = stdfs::canonical(dir.path());
    int limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    Collector seen;
    auto watcher = make_inotify_watcher(seen.handler());
    ASSERT_TRUE(watcher);
    (*watcher)->watch(root);
    seen.hold();  // the reader thread stops at its first event, so the kernel queue fills
    test::write_text(root / "first", "1");
    ASSERT_TRUE(seen.wait_entered());
    for (int i = 0; i < limit / 2 + 100; ++i) {
        const int fd = ::open((root / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    seen.release();
    EXPECT_TRUE(seen.wait_for_overflow());
}

TEST(Watcher, ForwardingKeepsOrderAndDropsFailures) {
    ChangeChannel channel;
    forward_watch_event(channel, WatchEvent{{"/a", "/b", "/c"}, false});
    forward_watch_event(channel, fail("io", "x"));
    auto drained = channel.drain();
    EXPECT_EQ(drained.paths, (std::vector<stdfs::path>{"/a", "/b", "/c"}));
    EXPECT_FALSE(drained.overflow);
    forward_watch_event(channel, WatchEvent{{}, true});
    EXPECT_TRUE(channel.drain().overflow);
}

// The loop: events settle for 3 s before a push; a lost-events mark turns the next push into a full scan.
class LoopWatching : public ::testing::Test {
protected:
    void SetUp() override {
        base = stdfs::canonical(dir.path());
        root = base / "Docs";
        stdfs::create_directories(root);
        state = std::make_unique<SyncState>(SyncStateOptions{&clock, events.emitter(), {}, {}, {}});
        state->with([&](SyncRecord& r) {
            r.folder = base / "state";
            r.running = true;
            r.config.device_id = 1;
            r.config.roots = {RootCfg{root.string(), "Docs", "dir", "rw", true, std::nullopt}};
        });
    }
    // The `queued` of the push passes run in the cycle (each fails: no service here).
    std::vector<std::uint64_t> pushes() {
        std::vector<std::uint64_t> out;
        for (const auto& s : events.payloads("sync:status")) {
            if (s["state"] == "syncing") out.push_back(s["queued"].get<std::uint64_t>());
        }
        events.clear();
        return out;
    }

    velorn::test::TempDir dir;
    test::ManualClock clock;
    test::EventLog events;
    stdfs::path base;
    stdfs::path root;
    std::unique_ptr<SyncState> state;
};

TEST_F(LoopWatching, SettledChangesAndOverflow) {
    test::write_text(root / "a/1.txt", "1");
    test::write_text(root / "b/2.txt", "2");
    SyncLoop loop(*state, 0, 0);
    ASSERT_TRUE(loop.run_cycle());  // first cycle: full scan of both files
    EXPECT_EQ(pushes(), std::vector<std::uint64_t>{2});
    EXPECT_TRUE(loop.watched().contains(root));

    test::write_text(root / "a/3.txt", "3");
    // The watcher reports from its own thread: cycle (the clock standing still) until the path is in.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!state->with([&](SyncRecord& r) { return r.pending_changes.contains(root / "a/3.txt"); }) &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(loop.run_cycle());
        std::this_thread::sleep_for(20ms);
    }
    clock.advance(1s);
    ASSERT_TRUE(loop.run_cycle());
    EXPECT_TRUE(pushes().empty());  // not quiet for 3 s yet
    clock.advance(3s);
    ASSERT_TRUE(loop.run_cycle());
    EXPECT_EQ(pushes(), std::vector<std::uint64_t>{2});  // folder a only: 1.txt and 3.txt (never committed)

    state->with([](SyncRecord& r) { r.full_scan_requested = true; });  // what a drained overflow sets
    clock.advance(1s);
    ASSERT_TRUE(loop.run_cycle());
    EXPECT_EQ(pushes(), std::vector<std::uint64_t>{3});
}

TEST_F(LoopWatching, PausedLoopCollectsButDoesNotPush) {
    state->with([](SyncRecord& r) { r.config.paused = true; });
    SyncLoop loop(*state, 0, 0);
    auto wait = loop.run_cycle();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 5s);
    EXPECT_EQ(events.payloads("sync:status").back()["state"], "paused");
    EXPECT_TRUE(pushes().empty());
    state->with([](SyncRecord& r) { r.running = false; });
    EXPECT_FALSE(loop.run_cycle());
}

}  // namespace
}  // namespace velorn::core::sync
