// In-band negotiation between two sessions over WebRTC on loopback: a media track added on one side
// renegotiates over the control channel, offers at the same moment settle (the smaller device id's
// offer wins), and a peer that never answers ends the session as Transport once the retries run out.

#include <atomic>

#include <gtest/gtest.h>

#include "core/src/link/session/negotiation.hpp"
#include "tests/link/session/session_pair.hpp"

namespace velorn::test::session_pair {
namespace session_negotiation_test {

// Counts what the session tells the media side.
struct CountingMediaSender : core::link::media_tx::MediaSender {
    std::atomic<int> renegotiations{0};
    std::atomic<int> stops{0};
    void renegotiated() override { ++renegotiations; }
    void stop() override { ++stops; }
};

class SessionNegotiation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_rig = Rig::start(); }
    static void TearDownTestSuite() { s_rig.reset(); }
    static std::unique_ptr<Rig> s_rig;

    void connect() {
        std::string why;
        pair = make_pair(*s_rig, options, &why);
        ASSERT_TRUE(pair) << why;
    }

    static lr::SignalingState signaling(Side& side) {
        return run(side.pc->signaling_state());
    }
    bool settled() {
        return signaling(pair->a) == lr::SignalingState::Stable && signaling(pair->b) == lr::SignalingState::Stable;
    }

    // Waits until no renegotiation of either side runs an exchange, and keeps it so until released.
    void hold_negotiations() {
        (void)pair->a.session->negotiation.lock().join();
        (void)pair->b.session->negotiation.lock().join();
    }
    void release_negotiations() {
        pair->b.session->negotiation.unlock();
        pair->a.session->negotiation.unlock();
    }

    PairOptions options;
    std::unique_ptr<Pair> pair;
};
std::unique_ptr<Rig> SessionNegotiation::s_rig;

TEST_F(SessionNegotiation, ATrackAddedOnOneSideReachesTheOther) {
    connect();
    auto media_a = std::make_shared<CountingMediaSender>();
    auto media_b = std::make_shared<CountingMediaSender>();
    pair->a.session->media.set(media_a);
    pair->b.session->media.set(media_b);
    ASSERT_TRUE(run(pair->a.pc->add_track(lr::TrackKind::Video, "video:0")));
    ASSERT_TRUE(eventually([&] { return pair->b.track_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(pair->a.session->renegotiation_failures.load(), 0u);
    // The greater id asks first ("may"), then offers.
    ASSERT_TRUE(run(pair->b.pc->add_track(lr::TrackKind::Audio, "audio:0")));
    ASSERT_TRUE(eventually([&] { return pair->a.track_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(pair->b.session->renegotiation_failures.load(), 0u);
    EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);

    // Each completed negotiation reaches both media senders; the close stops each once.
    EXPECT_TRUE(eventually([&] { return media_a->renegotiations >= 2 && media_b->renegotiations >= 2; }))
        << media_a->renegotiations << " " << media_b->renegotiations;
    EXPECT_EQ(media_a->stops, 0);
    run(pair->a.session->close(ls::CloseCause::local()));
    run(pair->a.session->close(ls::CloseCause::transport()));
    EXPECT_EQ(media_a->stops, 1);
}

TEST_F(SessionNegotiation, OffersAtTheSameMomentSettleWithoutThePermissionExchange) {
    options.peer_flags = ls::k_peer_channels;  // neither side asks: both offer at once
    connect();
    auto ta = core::ctx::core_spawn(pair->a.pc->add_track(lr::TrackKind::Video, "video:a"));
    auto tb = core::ctx::core_spawn(pair->b.pc->add_track(lr::TrackKind::Video, "video:b"));
    ASSERT_TRUE(eventually([&] { return pair->a.track_count() == 1 && pair->b.track_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);
    EXPECT_EQ(pair->b.session->state(), ls::SessionState::Ready);
    (void)ta;
    (void)tb;
}

TEST_F(SessionNegotiation, BothSidesLeftInHaveLocalOfferSettle) {
    options.peer_flags = ls::k_peer_channels;
    connect();
    for (Side* side : {&pair->a, &pair->b}) {
        ASSERT_TRUE(run(side->pc->add_track(lr::TrackKind::Audio, "audio:x")));
    }
    // The tracks scheduled renegotiations of their own, and the glare between them retries: both are
    // stable between two exchanges too. Only with both negotiation locks held does none run.
    ASSERT_TRUE(eventually([&] {
        hold_negotiations();
        if (pair->a.track_count() == 1 && pair->b.track_count() == 1 && settled()) return true;
        release_negotiations();
        return false;
    }));
    for (Side* side : {&pair->a, &pair->b}) {
        // Each side holds an offer of its own that the other never saw.
        auto offer = run(side->pc->create_offer());
        EXPECT_TRUE(offer);
        EXPECT_TRUE(offer && run(side->pc->set_local_description(*offer)));
        EXPECT_EQ(signaling(*side), lr::SignalingState::HaveLocalOffer);
    }
    release_negotiations();
    ASSERT_FALSE(HasFailure());
    ls::link_renegotiate_schedule(pair->a.session);
    ls::link_renegotiate_schedule(pair->b.session);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(pair->a.session->state(), ls::SessionState::Ready);
    EXPECT_EQ(pair->b.session->state(), ls::SessionState::Ready);
}

TEST_F(SessionNegotiation, APeerThatNeverAnswersEndsTheSessionOnceRetriesRunOut) {
    options.raw_b = true;
    options.timings.offer_reply = 50ms;
    connect();
    ls::link_renegotiate_schedule(pair->a.session);
    ASSERT_TRUE(eventually([&] { return pair->a.session->state() == ls::SessionState::Closed; }));
    EXPECT_EQ(pair->a.session->renegotiation_failures.load(), ls::k_renegotiate_max_failures);
}

}  // namespace session_negotiation_test
}  // namespace velorn::test::session_pair
