// This computer's clipboard handed to a session's peer: hand-overs asked for faster than they are
// sent (a peer that keeps giving the pointer back) do not pile up. The text's running one stops at its
// next pause and only the newest waiting one follows it; the copied files' offers of one device run
// one at a time, the requests made meanwhile folded into one more.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/kvm/clipboard_ports.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/link/clip_files_offer.hpp"
#include "core/src/ctx/spawn.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/first_call_hold.hpp"

namespace kvm_clip_send_test {
namespace {

using namespace velorn;
namespace ctl = core::kvm::ctl;
namespace ki = core::kvm::input;

// The pieces a plane was given, by offer id: the first call held until the test lets it go.
struct PlaneRecord {
    test::FirstCallHold hold;
    std::mutex mutex;
    std::condition_variable told;
    std::map<std::uint32_t, std::vector<std::uint32_t>> pieces;  // offer id → offsets (the offer as max)

    ctl::PlaneSender plane() {
        return [this](ctl::PlaneCommand cmd) {
            hold.enter();
            const auto* batch = std::get_if<ctl::PlaneBatch>(&cmd);
            if (!batch) return true;
            std::lock_guard lock(mutex);
            for (const auto& m : batch->msgs) {
                if (const auto* o = std::get_if<ki::ClipOffer>(&m)) pieces[o->id].push_back(UINT32_MAX);
                if (const auto* c = std::get_if<ki::ClipChunk>(&m)) pieces[c->id].push_back(c->offset);
            }
            told.notify_all();
            return true;
        };
    }
};

TEST(KvmClipSend, HandOversFasterThanTheyAreSentLeaveTheFirstAndTheNewest) {
    auto board = std::make_shared<platform::MemoryClipboard>();
    board->set_text(std::string(3 * ki::k_max_chunk_bytes, 'x'));  // an offer and three chunks
    test::AppHarness::Options options;
    options.before_setup = [board](app::lib::App& app) {
        app.states().manage(std::make_shared<app::clipsync::ClipSyncFeature>(board, app.clock()));
    };
    test::AppHarness h(options);
    PlaneRecord rec;
    const auto job = [&](std::uint32_t id) {
        return ctl::ClipSendJob{"0f0e-5a", rec.plane(), std::nullopt, 1 << 20, id};
    };
    app::kvm::kvm_clipboard_send(h.app(), job(1));
    ASSERT_TRUE(rec.hold.wait_held());
    for (std::uint32_t id = 2; id <= 200; ++id) app::kvm::kvm_clipboard_send(h.app(), job(id));
    rec.hold.release();
    const std::vector<std::uint32_t> whole{UINT32_MAX, 0, 12'288, 24'576};
    std::unique_lock lock(rec.mutex);
    ASSERT_TRUE(rec.told.wait_for(lock, std::chrono::seconds(60), [&] { return rec.pieces[200] == whole; }));
    // The first stopped at its first pause, every one between never started.
    EXPECT_EQ(rec.pieces.size(), 2u);
    EXPECT_EQ(rec.pieces[1], (std::vector<std::uint32_t>{UINT32_MAX, 0}));
}

// A clipboard whose first read of the file list waits for the test; it counts those reads.
class HeldFileList final : public platform::Clipboard {
public:
    void read_text(TextDone done) override { m_board.read_text(std::move(done)); }
    void write_text(std::string text, WriteDone done) override { m_board.write_text(std::move(text), std::move(done)); }
    void read_targets(TargetsDone done) override { m_board.read_targets(std::move(done)); }
    void read_target(std::string target, BytesDone done) override {
        if (target == "text/uri-list") {
            hold.enter();
            std::lock_guard lock(m_mutex);
            ++m_lists;
            m_told.notify_all();
        }
        m_board.read_target(std::move(target), std::move(done));
    }
    void write_image(std::string bytes, WriteDone done) override { m_board.write_image(std::move(bytes), std::move(done)); }
    void write_files(std::vector<std::string> paths, WriteDone done) override {
        m_board.write_files(std::move(paths), std::move(done));
    }
    void on_owner_change(std::function<void()> changed) override { m_board.on_owner_change(std::move(changed)); }

    bool wait_lists(int n) {
        std::unique_lock lock(m_mutex);
        return m_told.wait_for(lock, std::chrono::seconds(60), [&] { return m_lists >= n; });
    }
    int lists() {
        std::lock_guard lock(m_mutex);
        return m_lists;
    }

    test::FirstCallHold hold;

private:
    platform::MemoryClipboard m_board;
    std::mutex m_mutex;
    std::condition_variable m_told;
    int m_lists = 0;
};

TEST(KvmClipSend, FileOffersAskedForWhileOneRunsAreFoldedIntoOneMore) {
    auto board = std::make_shared<HeldFileList>();
    test::AppHarness::Options options;
    options.before_setup = [board](app::lib::App& app) {
        app.states().manage(std::make_shared<app::clipsync::ClipSyncFeature>(board, app.clock()));
    };
    test::AppHarness h(options);
    app::link::clip_files_offer_start(h.app(), 77);
    ASSERT_TRUE(board->hold.wait_held());
    for (int i = 0; i < 200; ++i) app::link::clip_files_offer_start(h.app(), 77);
    board->hold.release();
    ASSERT_TRUE(board->wait_lists(2));
    // Behind whatever the requests put on the pool: once it ran, every one of them has been taken.
    std::promise<void> behind;
    ASSERT_TRUE(core::ctx::spawn_runtime().blocking().post([&behind] { behind.set_value(); }));
    behind.get_future().wait();
    app::link::clip_files_offer_start(h.app(), 78);  // another device's offer is its own
    ASSERT_TRUE(board->wait_lists(3));
    EXPECT_EQ(board->lists(), 3);
}

}  // namespace
}  // namespace kvm_clip_send_test
