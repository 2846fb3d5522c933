// Texts received from peers reach the clipboard newest last, even when the write of the first one is
// slow; one still waiting when a newer one arrives is replaced by it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/kvm/clipboard_ports.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/support/first_call_hold.hpp"
#include "tests/support/test_clock.hpp"

namespace kvm_clip_apply_test {
namespace {

using namespace velorn;

// An in-memory clipboard whose first write waits for the test; it keeps the texts written, in order.
class SlowFirstWrite final : public platform::Clipboard {
public:
    void read_text(TextDone done) override { m_board.read_text(std::move(done)); }
    void write_text(std::string text, WriteDone done) override {
        hold.enter();
        {
            std::lock_guard lock(m_mutex);
            m_written.push_back(text);
        }
        m_board.write_text(std::move(text), std::move(done));
    }
    void read_targets(TargetsDone done) override { m_board.read_targets(std::move(done)); }
    void read_target(std::string target, BytesDone done) override { m_board.read_target(std::move(target), std::move(done)); }
    void write_image(std::string bytes, WriteDone done) override { m_board.write_image(std::move(bytes), std::move(done)); }
    void write_files(std::vector<std::string> paths, WriteDone done) override {
        m_board.write_files(std::move(paths), std::move(done));
    }
    void on_owner_change(std::function<void()> changed) override { m_board.on_owner_change(std::move(changed)); }

    std::vector<std::string> written() {
        std::lock_guard lock(m_mutex);
        return m_written;
    }
    std::optional<std::string> text() const { return m_board.text(); }

    test::FirstCallHold hold;

private:
    platform::MemoryClipboard m_board;
    std::mutex m_mutex;
    std::vector<std::string> m_written;
};

TEST(KvmClipApply, ALaterTextWaitsForTheSlowWriteOfAnEarlierOne) {
    auto board = std::make_shared<SlowFirstWrite>();
    test::TestClock clock;
    auto clip = std::make_shared<app::clipsync::ClipSyncFeature>(board, clock);
    std::mutex mutex;
    std::condition_variable told;
    std::vector<nlohmann::json> events;
    // Two threads: one held in the first write, one free for anything else posted.
    core::ctx::BlockingPool pool({"clip-apply-test", 2});
    {
        app::kvm::KvmClipApply line([&](const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            events.push_back(payload);
            told.notify_all();
        });
        line.apply(pool, clip, "first");
        ASSERT_TRUE(board->hold.wait_held());
        line.apply(pool, clip, "second");
        line.apply(pool, clip, "third");
        // Queued behind whatever the later texts put on the pool: once it ran, a write of one that did
        // not wait for the first has happened.
        std::promise<void> behind;
        pool.post([&behind] { behind.set_value(); });
        behind.get_future().wait();
        EXPECT_TRUE(board->written().empty());
        board->hold.release();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() == 2; }));
    }
    EXPECT_EQ(board->written(), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(board->text(), "third");
    for (const auto& e : events) EXPECT_EQ(e, (nlohmann::json{{"direction", "in"}, {"ok", true}}));
}

}  // namespace
}  // namespace kvm_clip_apply_test
