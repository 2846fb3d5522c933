// The focus announcement between two live sessions: every open link hears record 0x87, the media gets
// the peer driven, and a peer's malformed records are dropped while the session reads on. The listener
// lists are process-wide: ctest runs each case in its own process.

#include <gtest/gtest.h>

#include "core/src/kvm/ctl/focus/announce.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/session/listeners.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test::session_pair {
namespace kvm_focus_test {

namespace ctl = core::kvm::ctl;

// The 0x87 records the control listeners heard, with the sending peer.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, ls::LinkRecord>> records;

    std::size_t size() {
        std::lock_guard lock(mutex);
        return records.size();
    }
    std::pair<std::int64_t, ls::LinkRecord> at(std::size_t i) {
        std::lock_guard lock(mutex);
        return records.at(i);
    }
};

class KvmFocusLinks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_log();
        s_rig = Rig::start();
    }
    static void TearDownTestSuite() { s_rig.reset(); }
    static std::unique_ptr<Rig> s_rig;

    void start(bool raw_b) {
        options.raw_b = raw_b;
        std::string why;
        pair = make_pair(*s_rig, options, &why);
        ASSERT_TRUE(pair) << why;
        ctl::focus::kvm_focus_listen_register();
        handle = ls::link_add_control_listener(std::make_shared<const ls::ControlListener>(
            [heard = heard](std::int64_t device, const ls::LinkRecord& r) {
                if (r.kind != ctl::focus::k_record_kvm_focus) return;
                std::lock_guard lock(heard->mutex);
                heard->records.emplace_back(device, r);
            }));
    }

    PairOptions options;
    std::unique_ptr<Pair> pair;
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    ListenerHandle handle;
};
std::unique_ptr<Rig> KvmFocusLinks::s_rig;

TEST_F(KvmFocusLinks, EveryLiveLinkHearsWhereKeyboardAndMouseAct) {
    start(false);
    std::vector<std::optional<std::int64_t>> media;
    const auto record_media = [&media](std::optional<std::int64_t> d) { media.push_back(d); };
    // a (100) drives b (200), then comes back.
    ctl::focus::kvm_focus_announce(100, {200, ctl::focus::k_focus_pointer}, record_media, *pair->a.registry);
    ASSERT_TRUE(eventually([&] { return heard->size() >= 1; }));
    ctl::focus::kvm_focus_announce(100, {100, ctl::focus::k_focus_local}, record_media, *pair->a.registry);
    ASSERT_TRUE(eventually([&] { return heard->size() >= 2; }));
    EXPECT_EQ(media, (std::vector<std::optional<std::int64_t>>{200, std::nullopt}));
    const auto [from, first] = heard->at(0);
    EXPECT_EQ(from, 100);
    EXPECT_EQ(first.payload, (Bytes{200, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(ctl::focus::kvm_focus_read(heard->at(1).second), (ctl::focus::KvmFocus{100, ctl::focus::k_focus_local}));
    // The record is one the session leaves to its listeners: it closes nothing and logs no short record.
    EXPECT_EQ(pair->b.session->state(), ls::SessionState::Ready);
    EXPECT_EQ(logged_text().find("kısa kayıt 0x87"), std::string::npos);
}

TEST_F(KvmFocusLinks, MalformedRecordsFromAPeerAreDroppedAndTheSessionReadsOn) {
    start(true);
    auto bad = [](Bytes payload) { return ls::LinkRecord{ctl::focus::k_record_kvm_focus, std::move(payload)}; };
    const std::vector<ls::LinkRecord> records = {
        bad({}),
        bad({7, 0, 0, 0, 0, 0, 0, 0}),           // truncated
        bad({7, 0, 0, 0, 0, 0, 0, 0, 1, 9}),     // trailing byte
        bad({7, 0, 0, 0, 0, 0, 0, 0, 3}),        // unknown mode
        ctl::focus::kvm_focus_record({7, ctl::focus::k_focus_view}),
    };
    raw_send(pair->b, 0, core::link::frame::control_frame(records));
    ASSERT_TRUE(eventually([&] { return heard->size() >= records.size(); }));
    std::vector<std::optional<ctl::focus::KvmFocus>> read;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(heard->at(i).first, 200);
        read.push_back(ctl::focus::kvm_focus_read(heard->at(i).second));
    }
    EXPECT_EQ(read, (std::vector<std::optional<ctl::focus::KvmFocus>>{std::nullopt, std::nullopt, std::nullopt,
                                                                std::nullopt, ctl::focus::KvmFocus{7, 2}}));
    // Logged once for the peer, however many it sends.
    EXPECT_EQ(count_in(logged_text(), "kvm: eş 200: bozuk odak kaydı"), 1u);
    EXPECT_NE(logged_text().find("kvm: eş 200: bozuk odak kaydı (0 bayt), yok sayıldı"), std::string::npos);
    // The session still answers a keep-alive ping.
    ls::LinkRecord ping{ls::k_record_keepalive, {}};
    core::link::frame::put_u32le(ping.payload, 7);
    core::link::frame::put_u32le(ping.payload, 0);
    raw_send(pair->b, 0, core::link::frame::control_frame(std::vector<ls::LinkRecord>{ping}));
    auto pong = raw_await_record(pair->b, [](const ls::LinkRecord& r) { return r.kind == ls::k_record_keepalive; });
    ASSERT_TRUE(pong);
    EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);
}

}  // namespace kvm_focus_test
}  // namespace velorn::test::session_pair
