// This computer's clipboard handed to a session's peer: hand-overs asked for faster than they are
// sent (a peer that keeps giving the pointer back) do not pile up; the running one stops at its next
// pause and only the newest waiting one follows it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/kvm/clipboard_ports.hpp"
#include "app/src/lib/app.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/first_call_hold.hpp"

namespace kvm_clip_send_test {
namespace {

using namespace velorn;
namespace ctl = core::kvm_ctl;
namespace ki = core::kvm_input;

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

}  // namespace
}  // namespace kvm_clip_send_test
