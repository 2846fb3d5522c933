#include "core/src/link/session/registry.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_link.hpp"

namespace velorn::core::link::session {
namespace {

using test::FakeLink;

std::shared_ptr<FakeLink> fake(noise_tcp::PathCode path, bool media) {
    return std::make_shared<FakeLink>(PeerRecord{}, SessionState::Ready, path, media);
}

TEST(LiveSessions, LooksUpTheDevicesLink) {
    LinkState state;
    EXPECT_EQ(live_session_for_device(state, 7), nullptr);
    auto link = fake(noise_tcp::PathCode::Host, false);
    state.insert_live(7, link);
    EXPECT_EQ(live_session_for_device(state, 7), link);
    EXPECT_EQ(live_session_for_device(state, 7), live_session_for_device(state, 7));

    auto held = live_session_for_device(state, 7);
    state.remove_live(7, fake(noise_tcp::PathCode::Host, false).get());  // not the one entered
    EXPECT_EQ(live_session_for_device(state, 7), link);
    state.remove_live(7, link.get());
    EXPECT_EQ(live_session_for_device(state, 7), nullptr);
    EXPECT_EQ(held->path(), noise_tcp::PathCode::Host);  // the holder's reference stays valid
}

TEST(ConsentHandOver, SendsOneConsentRecordToTheLiveLink) {
    LinkState state;
    session_notify_consent(state, 9, 5, ConsentDecision::Granted);  // no link: nothing, no failure
    auto link = fake(noise_tcp::PathCode::Relay, false);
    state.insert_live(9, link);
    session_notify_consent(state, 9, 5, ConsentDecision::Granted);
    link->fail_sends = true;
    session_notify_consent(state, 9, 1, ConsentDecision::Refused);  // the failure is dropped
    ASSERT_EQ(link->sent.size(), 2u);
    ASSERT_EQ(link->sent[0].size(), 1u);
    EXPECT_EQ(link->sent[0][0].kind, 0x86);
    EXPECT_EQ(link->sent[0][0].payload, (std::vector<std::uint8_t>{5, 1}));
    EXPECT_EQ(link->sent[1][0].payload, (std::vector<std::uint8_t>{1, 2}));
}

TEST(MediaSenderLookup, AnswersTheSenderAndThePath) {
    LinkState state;
    EXPECT_EQ(link_media_sender_for_device(state, 1).path, k_path_no_media);
    state.insert_live(1, fake(noise_tcp::PathCode::Ws, false));
    EXPECT_EQ(link_media_sender_for_device(state, 1).path, k_path_no_media);  // no media on this link
    EXPECT_EQ(link_media_sender_for_device(state, 1).sender, nullptr);
    auto ws = fake(noise_tcp::PathCode::Ws, true);
    state.insert_live(2, ws);
    EXPECT_EQ(link_media_sender_for_device(state, 2).path, 3);
    EXPECT_EQ(link_media_sender_for_device(state, 2).sender, ws->media_sender());
    state.insert_live(3, fake(noise_tcp::PathCode::Unknown, true));
    EXPECT_EQ(link_media_sender_for_device(state, 3).path, 255);
}

}  // namespace
}  // namespace velorn::core::link::session
