// Connections that must not come up: a tampered DTLS fingerprint, and a peer that never answers.

#include <gtest/gtest.h>

#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::test::rtc {
namespace {

class WebrtcConnectFailure : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_devices = Devices::start(); }
    static void TearDownTestSuite() { s_devices.reset(); }
    static std::unique_ptr<Devices> s_devices;
};
std::unique_ptr<Devices> WebrtcConnectFailure::s_devices;

// Changes one hex digit of the first fingerprint line.
void tamper_fingerprint(lr::Description& desc) {
    auto line = desc.sdp.find("a=fingerprint:");
    ASSERT_NE(line, std::string::npos);
    auto colon = desc.sdp.find(':', desc.sdp.find(' ', line));
    ASSERT_NE(colon, std::string::npos);
    char& digit = desc.sdp[colon + 1];
    digit = digit == '0' ? '1' : '0';
}

TEST_F(WebrtcConnectFailure, TamperedFingerprintInTheAnswerIsRefusedAndBothSidesLiveOn) {
    lr::PeerConfig config;
    config.connect_timeout = 5s;  // the answerer may never hear why the offerer gave up
    auto a = TestPeer::create(s_devices->rt(), *s_devices->a, config);
    auto b = TestPeer::create(s_devices->rt(), *s_devices->b, config);
    a->open_channel({0, "vq0", lr::Delivery::Ordered});
    b->open_channel({0, "vq0", lr::Delivery::Ordered});
    ASSERT_TRUE(negotiate(*a, *b, tamper_fingerprint));

    auto failed = a->wait_state(lr::ConnState::Failed);
    ASSERT_TRUE(failed) << "the offerer accepted a certificate that does not match the answer";
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->code, "dtls_failed");
    EXPECT_TRUE(b->wait_state(lr::ConnState::Failed)) << "the answerer neither failed nor gave up";
    EXPECT_FALSE(a->states->take_if(
        [](const lr::StateChange& c) { return c.state == lr::ConnState::Connected; }, 0ms));

    // Closing and dropping connections whose DTLS failed must leave the process and both engines up.
    a->pc->close("test");
    b->pc->close("test");
    ASSERT_TRUE(a->wait_state(lr::ConnState::Closed));
    ASSERT_TRUE(b->wait_state(lr::ConnState::Closed));
    a.reset();
    b.reset();

    ChannelProbe a_ch;
    ChannelProbe b_ch;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& x, TestPeer& y) {
        a_ch = x.open_channel({0, "vq0", lr::Delivery::Ordered});
        b_ch = y.open_channel({0, "vq0", lr::Delivery::Ordered});
    });
    ASSERT_TRUE(pair) << "the engines no longer connect after the refused certificate";
    ASSERT_TRUE(a_ch.wait_open());
    ASSERT_TRUE(b_ch.wait_open());
    ASSERT_TRUE(a_ch.channel->send(pattern(100, 3)));
    auto got = b_ch.messages->take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pattern(100, 3));
}

TEST_F(WebrtcConnectFailure, PeerThatNeverAnswersHitsTheConnectDeadline) {
    lr::PeerConfig config;
    config.connect_timeout = 1500ms;
    auto a = TestPeer::create(s_devices->rt(), *s_devices->a, config);
    a->open_channel({0, "vq0", lr::Delivery::Ordered});
    auto offered =
        run(s_devices->rt(), [](std::shared_ptr<TestPeer> peer) -> boost::asio::awaitable<Result<void>> {
            auto offer = co_await peer->pc->create_offer();
            if (!offer) co_return std::unexpected(offer.error());
            co_return co_await peer->pc->set_local_description(std::move(*offer));
        }(a));
    ASSERT_TRUE(offered) << offered.error().text();

    auto failed = a->wait_state(lr::ConnState::Failed);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(failed->error->code, "timeout");
    EXPECT_EQ(a->pc->state(), lr::ConnState::Failed);

    // The connection is gone: later calls answer "closed".
    auto late = run(s_devices->rt(), a->pc->create_offer());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "closed");
}

}  // namespace
}  // namespace velorn::test::rtc
