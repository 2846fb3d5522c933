// The same connection through a TURN relay: coturn on loopback, relay-only policy on both peers.

#include <gtest/gtest.h>

#include "core/src/link/rtc/dc_transport.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/link/rtc/turn_server.hpp"

namespace velorn::test::rtc {
namespace {

// Both ways to the relay: over UDP, and over TCP (the connections have no TCP ports of their own,
// which a TCP relay needs none of).
TEST(WebrtcRelay, RelayOnlyPeersConnectThroughTurnAndReportRelay) {
    std::string why;
    auto turn = TurnServer::start(&why);
    if (!turn) GTEST_SKIP() << why;
    auto devices = Devices::start();

    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        std::string url = turn->url();
        url.replace(url.rfind("udp"), 3, transport);
        lr::PeerConfig config;
        config.ice_servers = {{{url}, turn->user(), turn->password()}};
        config.policy = lr::IcePolicy::RelayOnly;
        ChannelProbe a_ch;
        ChannelProbe b_ch;
        auto pair = connect_pair(*devices, config, [&](TestPeer& a, TestPeer& b) {
            a_ch = a.open_channel({0, "vq0", lr::Delivery::Ordered});
            b_ch = b.open_channel({0, "vq0", lr::Delivery::Ordered});
        });
        ASSERT_TRUE(pair) << "no connection through the relay";
        ASSERT_TRUE(a_ch.wait_open());
        ASSERT_TRUE(b_ch.wait_open());

        const std::vector<std::size_t> sizes = {1, 16 * 1024, 65'535, 262'144};
        for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(a_ch.channel->send(pattern(sizes[i], 40 + i)));
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto got = b_ch.messages->take();
            ASSERT_TRUE(got) << "message " << i;
            EXPECT_EQ(*got, pattern(sizes[i], 40 + i));
        }

        auto selected = run(devices->rt(), pair->a->pc->selected_pair());
        ASSERT_TRUE(selected && *selected);
        EXPECT_EQ((*selected)->local.type, lr::CandidateType::Relay);
        EXPECT_EQ((*selected)->remote.type, lr::CandidateType::Relay);
        auto described = run(devices->rt(), lr::rtc_selected_pair(*pair->b->pc));
        ASSERT_TRUE(described);
        EXPECT_EQ(described->path_class, lr::LinkPath::Relay);
        EXPECT_FALSE(described->local);
        EXPECT_FALSE(described->remote);
        pair->a->pc->close("done");
        pair->b->pc->close("done");
    }
}

}  // namespace
}  // namespace velorn::test::rtc
