// The serverless LAN session over one end of a Noise TCP link whose other end the test holds: what
// the peer sees of it (keep-alives), its close when the peer falls silent, and a channel open still
// waiting for the peer's answer ending with the session, and which of two live sessions of a device
// stays.

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>

#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/link/connect/lan_session.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/lan/session_link.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/noise_tcp_pair.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::link::connect {
namespace lan_session_test {

using namespace std::chrono_literals;
using test::core_task::eventually;
using test::core_task::run;

struct QuietHandler final : session::ChanHandler {
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session::ChanKind::Tunnel); }
    void on_open(const session::ChanContext&) override {}
    chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override { return {}; }
    void on_close(const CloseCause&) override {}
};

// The far end of the link: counts what arrives until the link ends.
struct FarEnd {
    std::shared_ptr<noise_tcp::NoiseTcpLink> link;
    std::atomic<int> data_messages{0};
    std::atomic<bool> ended{false};
    ctx::Pending<void> reading;

    explicit FarEnd(std::shared_ptr<noise_tcp::NoiseTcpLink> l) : link(std::move(l)) {
        reading = ctx::core_spawn(read(this));
    }
    // The reader holds this end: it goes only once the reader ended.
    ~FarEnd() {
        link->shutdown();
        (void)reading.join();
    }
    static boost::asio::awaitable<void> read(FarEnd* self) {
        for (;;) {
            auto got = co_await self->link->recv();
            if (!got) break;
            if (!got->empty() && (*got)[0] == lan::k_lan_data) self->data_messages.fetch_add(1);
        }
        self->ended.store(true);
    }
};

class LanSessionTest : public ::testing::Test {
  protected:
    std::shared_ptr<LanSession> open(LanSessionOptions options) {
        auto [near, far] = test::noise_tcp_pair();
        far_end = std::make_unique<FarEnd>(far);
        return open_over(near, std::move(options));
    }
    // The key device 9 proves; the allow list entries below are made with it.
    static noise::PublicKey peer_key() {
        noise::PublicKey key{};
        key.fill(4);
        return key;
    }
    static lan::LanSessionStart start_over(std::shared_ptr<noise_tcp::NoiseTcpLink> near,
                                           std::string session_id = "lan-0011223344556677") {
        return {lan::LanIdentity{"a", "linux", "0000 0000 0001", 5, noise::KeyPair::generate().secret},
                9, peer_key(), "peer", "linux", std::move(near), true, std::move(session_id)};
    }
    std::shared_ptr<LanSession> open_over(std::shared_ptr<noise_tcp::NoiseTcpLink> near, LanSessionOptions options) {
        auto start = start_over(std::move(near));
        options.admission = [](std::int64_t) {
            session::PeerAdmission admission;
            admission.granted.add(grants::GrantFeature::Tunnel);
            return admission;
        };
        return lan_session_open(registry, std::move(start), options);
    }
    void TearDown() override {
        for (auto& s : registry->take_all()) s->stop_now();
        if (far_end) {
            far_end->link->shutdown();
            EXPECT_TRUE(eventually([&] { return far_end->reading.is_ready(); }));
        }
    }

    std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>(ConnectEnv{});
    std::unique_ptr<FarEnd> far_end;
};

TEST_F(LanSessionTest, KeepAlivesGoOutAndASilentPeerClosesTheSession) {
    LanSessionOptions options;
    options.tick = 20ms;
    options.silence = 300ms;
    auto s = open(options);
    EXPECT_EQ(s->state(), SessionState::Ready);
    EXPECT_TRUE(registry->live(9));
    EXPECT_TRUE(eventually([&] { return far_end->data_messages.load() >= 3; })) << "keep-alives reach the peer";
    // The far end never answers: the session closes, leaves the registry and ends the link.
    EXPECT_TRUE(eventually([&] { return s->closing(); }));
    EXPECT_TRUE(eventually([&] { return !registry->live(9); }));
    EXPECT_TRUE(eventually([&] { return far_end->ended.load(); })) << "the link ends with the session";
}

// A peer that reads nothing (its own frames keep coming, or not) holds the session's writer in one
// frame: past the stall bound the session closes and ends the link, as a silent one does.
TEST_F(LanSessionTest, APeerThatNeverReadsClosesTheSession) {
    LanSessionOptions options;
    options.tick = 20ms;
    options.silence = 60s;
    options.write_stall = 300ms;
    auto [near, far] = test::noise_tcp_pair();
    auto s = open_over(near, options);
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> framed(60'000, 0);
    framed[1] = 1;
    bool full = false;
    for (int i = 0; i < 2000 && !full; ++i) {
        auto sent = session::link_frame_send(*s->link, 0, false, framed);
        full = !sent && sent.error().to_text() == "buffer_full";
    }
    EXPECT_TRUE(full) << "the line's queue fills behind the stuck write";
    EXPECT_TRUE(eventually([&] { return s->closing(); }));
    EXPECT_TRUE(eventually([&] { return !registry->live(9); }));
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) ended = !run(far->recv());
    EXPECT_TRUE(ended) << "the link ends with the session";
}

// A second dial that comes with the nonce of a session in progress (so under its id) is refused: the
// session in progress keeps its place in the registry, and the second link is ended.
TEST_F(LanSessionTest, ASecondSessionUnderAnIdInUseIsRefused) {
    LanSessionOptions options;
    options.tick = 20ms;
    auto first = open(options);
    ASSERT_TRUE(first);
    auto [near, far] = test::noise_tcp_pair();
    FarEnd second_far(far);
    auto second = open_over(near, options);
    EXPECT_FALSE(second);
    EXPECT_TRUE(eventually([&] { return second_far.ended.load(); })) << "the second link is ended";
    EXPECT_EQ(registry->session_for(9), first);
    EXPECT_EQ(registry->device_of("lan-0011223344556677"), 9);
    EXPECT_EQ(first->state(), SessionState::Ready);
    if (second) second->stop_now();

    // A handshake that ends in such a refusal fails: its dial or accept is not reported as linked.
    auto listed = std::make_shared<lan::LanPeers>();
    ctx::Key32 key{};
    key.fill(4);
    ASSERT_TRUE(listed->touch(9, key, "peer", "linux"));
    auto state = std::make_shared<lan::LanDirectState>(listed, lan_session_host(registry));
    state->set_identity(start_over(nullptr).local);
    auto [third_near, third_far] = test::noise_tcp_pair();
    FarEnd third(third_far);
    EXPECT_FALSE(state->open_session(start_over(third_near)));
    EXPECT_TRUE(eventually([&] { return third.ended.load(); }));
    EXPECT_EQ(registry->session_for(9), first);
}

// Two live LAN sessions of one device (this device is 5, the peer 9): whichever opens second, the
// one the smaller id dialled stays, of two dialled by one side the one with the smaller id; the
// other ends with its link. The peer, ranking them alike, keeps the same one.
TEST_F(LanSessionTest, OfTwoLiveSessionsOfADeviceBothSidesKeepTheSameOne) {
    struct Opening {
        bool dialled;
        std::string session_id;
    };
    struct Case {
        const char* what;
        Opening first, second;
        bool first_stays;
    };
    const Case cases[] = {
        {"dialled here, then by the peer", {true, "lan-0000000000000002"}, {false, "lan-0000000000000001"}, true},
        {"dialled by the peer, then here", {false, "lan-0000000000000001"}, {true, "lan-0000000000000002"}, false},
        {"both dialled here, the smaller id first", {true, "lan-0000000000000001"}, {true, "lan-0000000000000002"}, true},
        {"both dialled by the peer, the smaller id second", {false, "lan-0000000000000002"}, {false, "lan-0000000000000001"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto here = std::make_shared<SessionRegistry>(ConnectEnv{});
        std::vector<std::unique_ptr<FarEnd>> ends;
        std::vector<std::shared_ptr<LanSession>> opened;
        for (const auto* o : {&c.first, &c.second}) {
            auto [near, far] = test::noise_tcp_pair();
            ends.push_back(std::make_unique<FarEnd>(far));
            auto start = start_over(near, o->session_id);
            start.dialled = o->dialled;
            opened.push_back(lan_session_open(here, std::move(start)));
            ASSERT_TRUE(opened.back());
        }
        const std::size_t stays = c.first_stays ? 0 : 1;
        const std::size_t ends_now = 1 - stays;
        const auto kept = here->session_for(9);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->session_id(), opened[stays]->session_id());
        EXPECT_EQ(opened[1]->session_id(), kept->session_id()) << "the open answers with the session kept";
        EXPECT_TRUE(eventually([&] { return ends[ends_now]->ended.load(); })) << "the other link ends";
        EXPECT_TRUE(eventually([&] { return !here->device_of((ends_now ? c.second : c.first).session_id); }));
        EXPECT_FALSE(kept->closing());
        EXPECT_FALSE(ends[stays]->ended.load());
        for (auto& s : here->take_all()) s->stop_now();
    }
}

TEST_F(LanSessionTest, AnOpenWaitingForThePeerEndsWhenTheSessionCloses) {
    auto s = open({});
    auto opening = ctx::core_spawn(s->link->open_channel(static_cast<std::uint8_t>(session::ChanKind::Tunnel),
                                                         std::string("\x1f\x90", 2), std::make_unique<QuietHandler>()));
    ASSERT_TRUE(eventually([&] { return s->link->pending_opens.with([](const auto& t) { return !t.empty(); }); }))
        << "the open request went out and waits";
    EXPECT_FALSE(opening.is_ready());
    run(s->close(CloseCause::local()));
    ASSERT_TRUE(eventually([&] { return opening.is_ready(); }, 5s)) << "the open ends with the session, not at its 35 s";
    auto opened = opening.join();
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
}

// A device that leaves the allow list (the service ended a session as revoked, or no longer lists
// the device) loses its live LAN session too: the allow list was what let it in.
TEST_F(LanSessionTest, APeerThatLeavesTheAllowListLosesItsLanSession) {
    for (const bool by_listing : {false, true}) {
        SCOPED_TRACE(by_listing ? "not listed" : "forgotten");
        auto peers = std::make_shared<lan::LanPeers>();
        ctx::Key32 key{};
        key.fill(4);
        ASSERT_TRUE(peers->touch(9, key, "peer", "linux"));
        ASSERT_TRUE(peers->touch(11, key, "other", "linux"));
        LanSessionOptions options;
        options.silence = 120s;  // the far end's silence is not what ends it
        auto state = std::make_shared<lan::LanDirectState>(peers, lan_session_host(registry, options));
        state->set_identity(start_over(nullptr).local);
        auto [near, far] = test::noise_tcp_pair();
        FarEnd far_end_of(far);
        ASSERT_TRUE(state->open_session(start_over(near, by_listing ? "lan-0000000000000002" : "lan-0000000000000001")));
        auto s = registry->session_for(9);
        ASSERT_TRUE(s);
        if (by_listing) {
            ASSERT_TRUE(peers->retain({11}));
        } else {
            ASSERT_TRUE(peers->forget(9));
        }
        EXPECT_TRUE(eventually([&] { return s->closing() && !registry->live(9); })) << "the LAN session ends";
        EXPECT_TRUE(eventually([&] { return far_end_of.ended.load(); })) << "its link ends with it";
    }
}

// Signing out ends the LAN road: the live LAN session closes with its link, the allow list and its
// file empty, the identity goes, and neither a handshake that finishes afterwards nor a learnt peer
// is taken up until a sign-in brings an identity back.
TEST_F(LanSessionTest, SignOutEndsTheLanSessionsAndEmptiesTheAllowList) {
    test::TempHome home;
    auto peers = std::make_shared<lan::LanPeers>();
    peers->load(home.root());
    ctx::Key32 key{};
    key.fill(4);
    ASSERT_TRUE(peers->touch(9, key, "peer", "linux"));
    ASSERT_TRUE(peers->touch(11, key, "other", "linux"));
    auto state = std::make_shared<lan::LanDirectState>(peers, lan_session_host(registry));
    state->set_identity(start_over(nullptr).local);

    auto [near, far] = test::noise_tcp_pair();
    FarEnd first_far(far);
    ASSERT_TRUE(state->open_session(start_over(near)));
    auto s = registry->session_for(9);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state(), SessionState::Ready);

    state->sign_out();
    EXPECT_TRUE(state->signed_out());
    EXPECT_FALSE(state->identity());
    EXPECT_TRUE(eventually([&] { return s->closing() && !registry->live(9); })) << "the LAN session ends";
    EXPECT_TRUE(eventually([&] { return first_far.ended.load(); })) << "its link ends with it";
    EXPECT_FALSE(peers->lookup(9));
    EXPECT_FALSE(peers->lookup(11));
    lan::LanPeers reread;
    reread.load(home.root());
    EXPECT_FALSE(reread.lookup(9)) << "the file is emptied too";
    EXPECT_FALSE(reread.lookup(11));
    EXPECT_EQ(*core::fs::read_file(home.root() / lan::k_allow_file), lan::lan_allow_write({}));

    // Signed out: a handshake's link is shut rather than opened, and no peer is learnt.
    auto [late_near, late_far] = test::noise_tcp_pair();
    FarEnd late(late_far);
    EXPECT_FALSE(state->open_session(start_over(late_near, "lan-8899aabbccddeeff")));
    EXPECT_TRUE(eventually([&] { return late.ended.load(); }));
    EXPECT_FALSE(registry->live(9));
    ASSERT_TRUE(peers->touch(9, key, "peer", "linux"));
    EXPECT_FALSE(peers->lookup(9));
    EXPECT_FALSE(state->adopt_identity(start_over(nullptr).local)) << "no identity while signed out";

    // Signed in again, with the identity looked up after it.
    state->sign_in();
    EXPECT_FALSE(state->identity());
    ASSERT_TRUE(state->adopt_identity(start_over(nullptr).local));
    ASSERT_TRUE(peers->touch(9, key, "peer", "linux"));
    EXPECT_TRUE(peers->lookup(9));
    auto [again_near, again_far] = test::noise_tcp_pair();
    FarEnd again(again_far);
    EXPECT_TRUE(state->open_session(start_over(again_near, "lan-0102030405060708")));
    EXPECT_TRUE(registry->live(9));
}

}  // namespace lan_session_test
}  // namespace velorn::core::link::connect
