// Two WebRTC engines on loopback: a peer that renegotiates more tracks in than the config's bound gets
// the ones past it refused (and stopped); tracks it stops end on this side, which makes room again.

#include <gtest/gtest.h>

#include "core/src/link/rtc/media_sender_rtc.hpp"
#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::test::rtc {
namespace remote_track_bound_test {

struct TrackLog {
    std::shared_ptr<Received<lr::RemoteTrack>> told = std::make_shared<Received<lr::RemoteTrack>>();
    std::shared_ptr<Received<lr::RemoteTrack>> ended = std::make_shared<Received<lr::RemoteTrack>>();
    std::shared_ptr<Received<lr::RemoteTrack>> refused = std::make_shared<Received<lr::RemoteTrack>>();

    // Takes `n` events of one kind; false when fewer came.
    static bool take(Received<lr::RemoteTrack>& from, std::size_t n, lr::TrackKind kind) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!from.take_if([kind](const lr::RemoteTrack& t) { return t.kind == kind; })) return false;
        }
        return true;
    }
};

TEST(RemoteTrackBound, TracksPastTheBoundAreRefusedAndEndedOnesMakeRoom) {
    auto devices = Devices::start();
    TrackLog log;
    lr::PeerConfig bounded;
    bounded.max_remote_video = 3;
    bounded.max_remote_audio = 1;
    auto a = TestPeer::create(devices->rt(), *devices->a, {});
    auto b = TestPeer::create(devices->rt(), *devices->b, bounded, true, [&log](lr::PeerEvents& events) {
        events.on_track = [told = log.told](lr::RemoteTrack t) { told->push(std::move(t)); };
        events.on_track_ended = [ended = log.ended](lr::RemoteTrack t) { ended->push(std::move(t)); };
        events.on_track_refused = [refused = log.refused](lr::RemoteTrack t) { refused->push(std::move(t)); };
    });
    ChannelProbe a_ch = a->open_channel(lr::ChannelOptions{});
    ChannelProbe b_ch = b->open_channel(lr::ChannelOptions{});
    ASSERT_TRUE(negotiate(*a, *b));
    ASSERT_TRUE(a->wait_state(lr::ConnState::Connected));
    ASSERT_TRUE(b->wait_state(lr::ConnState::Connected));

    // Five screens and two sound tracks in one renegotiation.
    auto changes = std::make_shared<Received<bool>>();
    auto media = lr::rtc_media_sender(a->pc, [changes] { changes->push(true); });
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(media->add_video_track("video:m" + std::to_string(i)));
        ASSERT_TRUE(changes->take());
    }
    for (const char* id : {"audio0", "audio1"}) {
        auto added = run(devices->rt(), a->pc->add_track(lr::TrackKind::Audio, id));
        ASSERT_TRUE(added) << added.error().text();
    }
    ASSERT_TRUE(negotiate(*a, *b));
    EXPECT_TRUE(TrackLog::take(*log.told, 3, lr::TrackKind::Video));
    EXPECT_TRUE(TrackLog::take(*log.told, 1, lr::TrackKind::Audio));
    EXPECT_TRUE(TrackLog::take(*log.refused, 2, lr::TrackKind::Video));
    EXPECT_TRUE(TrackLog::take(*log.refused, 1, lr::TrackKind::Audio));
    EXPECT_EQ(log.told->size(), 0U) << "no track past the bound is told";

    // The refused transceivers were stopped here: the next answer turns them away, and the peer's
    // stopping two of the accepted screens ends them.
    media->renegotiated();
    media->remove_track("video:m0");
    media->remove_track("video:m1");
    ASSERT_TRUE(changes->take());
    ASSERT_TRUE(negotiate(*a, *b));
    EXPECT_TRUE(TrackLog::take(*log.ended, 2, lr::TrackKind::Video));

    // Room for two again.
    media->renegotiated();
    for (int i = 5; i < 8; ++i) {
        ASSERT_TRUE(media->add_video_track("video:m" + std::to_string(i)));
        ASSERT_TRUE(changes->take());
    }
    ASSERT_TRUE(negotiate(*a, *b));
    EXPECT_TRUE(TrackLog::take(*log.told, 2, lr::TrackKind::Video));
    EXPECT_TRUE(TrackLog::take(*log.refused, 1, lr::TrackKind::Video));
    EXPECT_EQ(log.told->size(), 0U);
    EXPECT_EQ(b->pc->state(), lr::ConnState::Connected);
    media->stop();
}

// A screen replaced (the old one stopped, a new one added in the same renegotiation) is accepted at the
// bound, however often the peer does it.
TEST(RemoteTrackBound, AReplacedScreenIsAcceptedAtTheBound) {
    auto devices = Devices::start();
    TrackLog log;
    lr::PeerConfig bounded;
    bounded.max_remote_video = 2;
    auto a = TestPeer::create(devices->rt(), *devices->a, {});
    auto b = TestPeer::create(devices->rt(), *devices->b, bounded, true, [&log](lr::PeerEvents& events) {
        events.on_track = [told = log.told](lr::RemoteTrack t) { told->push(std::move(t)); };
        events.on_track_ended = [ended = log.ended](lr::RemoteTrack t) { ended->push(std::move(t)); };
        events.on_track_refused = [refused = log.refused](lr::RemoteTrack t) { refused->push(std::move(t)); };
    });
    ChannelProbe a_ch = a->open_channel(lr::ChannelOptions{});
    ChannelProbe b_ch = b->open_channel(lr::ChannelOptions{});
    ASSERT_TRUE(negotiate(*a, *b));
    ASSERT_TRUE(b->wait_state(lr::ConnState::Connected));

    auto changes = std::make_shared<Received<bool>>();
    auto media = lr::rtc_media_sender(a->pc, [changes] { changes->push(true); });
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(media->add_video_track("video:m" + std::to_string(i)));
        ASSERT_TRUE(changes->take());
    }
    ASSERT_TRUE(negotiate(*a, *b));
    ASSERT_TRUE(TrackLog::take(*log.told, 2, lr::TrackKind::Video));

    for (int i = 2; i < 8; ++i) {
        SCOPED_TRACE(i);
        media->renegotiated();
        media->remove_track("video:m" + std::to_string(i - 2));
        ASSERT_TRUE(media->add_video_track("video:m" + std::to_string(i)));
        ASSERT_TRUE(changes->take());
        ASSERT_TRUE(negotiate(*a, *b));
        EXPECT_TRUE(TrackLog::take(*log.ended, 1, lr::TrackKind::Video));
        EXPECT_TRUE(TrackLog::take(*log.told, 1, lr::TrackKind::Video));
        EXPECT_EQ(log.refused->size(), 0U) << "the replacement is not refused";
    }
    EXPECT_EQ(b->pc->state(), lr::ConnState::Connected);
    media->stop();
}

}  // namespace remote_track_bound_test
}  // namespace velorn::test::rtc
