// Texts received from peers reach the clipboard newest last, even when the write of the first one is
// slow; one still waiting when a newer one arrives is replaced by it. A copy made here after a text's
// crossing began is kept over the text.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/kvm/clipboard_ports.hpp"
#include "core/src/clipsync/hashes.hpp"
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

// The events the line tells, awaited one by one.
struct Told {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<nlohmann::json> events;

    void push(const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        events.push_back(payload);
        cv.notify_all();
    }
    // The `n`th event (from 1), once told.
    nlohmann::json nth(std::size_t n) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= n; })) return nullptr;
        return events[n - 1];
    }
};

TEST(KvmClipApply, ACopyMadeHereAfterTheCrossingKeepsThePeersTextOff) {
    auto board = std::make_shared<platform::MemoryClipboard>();
    test::TestClock clock;
    auto clip = std::make_shared<app::clipsync::ClipSyncFeature>(board, clock);
    core::ctx::BlockingPool pool({"clip-apply-test", 1});
    Told told;
    app::kvm::KvmClipApply line([&](const nlohmann::json& payload) { told.push(payload); });
    const nlohmann::json kept = {{"direction", "in"}, {"ok", false}, {"reason", "changed"}};
    const nlohmann::json put = {{"direction", "in"}, {"ok", true}};

    // The pointer crosses, the user copies here, then the peer's text arrives: the copy stays.
    const auto crossing = board->change_count();
    ASSERT_TRUE(crossing);
    board->set_text("kullanıcının kopyası");
    line.apply(pool, clip, "A'nın metni", crossing);
    EXPECT_EQ(told.nth(1), kept);
    EXPECT_EQ(board->text(), "kullanıcının kopyası");

    // Nothing changed since the crossing: the text is put there.
    line.apply(pool, clip, "ikinci geçiş", board->change_count());
    EXPECT_EQ(told.nth(2), put);
    EXPECT_EQ(board->text(), "ikinci geçiş");

    // A text of an earlier crossing written after the next one began is this line's own change: the
    // next crossing's text still lands over it, but a copy made after either does not give way.
    const auto next = board->change_count();
    line.apply(pool, clip, "önceki geçişin metni", next);
    EXPECT_EQ(told.nth(3), put);
    line.apply(pool, clip, "sonraki geçişin metni", next);
    EXPECT_EQ(told.nth(4), put);
    EXPECT_EQ(board->text(), "sonraki geçişin metni");
    const auto last = board->change_count();
    board->set_text("yeni kopya");
    line.apply(pool, clip, "son metin", last);
    EXPECT_EQ(told.nth(5), kept);
    EXPECT_EQ(board->text(), "yeni kopya");
    // A text kept off is not taken for this computer's own by clipboard sync: the last one written is.
    EXPECT_EQ(clip->hashes.snapshot().last_remote_hash, core::clipsync::text_fingerprint("sonraki geçişin metni"));
}

}  // namespace
}  // namespace kvm_clip_apply_test
