// Two WebRTC engines on loopback: pre-negotiated channels, whole messages, the message limit, an
// unordered channel and the selected candidate pair.

#include <gtest/gtest.h>

#include <set>

#include "core/src/link/rtc/dc_transport.hpp"
#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::test::rtc {
namespace {

class WebrtcLoopback : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_devices = Devices::start(); }
    static void TearDownTestSuite() { s_devices.reset(); }
    static std::unique_ptr<Devices> s_devices;
};
std::unique_ptr<Devices> WebrtcLoopback::s_devices;

lr::ChannelOptions reliable(std::uint16_t id) {
    return {id, "vq" + std::to_string(id), lr::Delivery::Ordered};
}

TEST_F(WebrtcLoopback, ChannelsOpenedBeforeTheOfferAndAfterTheConnectionCarryWholeMessagesInOrder) {
    std::vector<ChannelProbe> a_channels;
    std::vector<ChannelProbe> b_channels;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer& b) {
        for (std::uint16_t id = 0; id < 3; ++id) {
            a_channels.push_back(a.open_channel(reliable(id)));
            b_channels.push_back(b.open_channel(reliable(id)));
        }
    });
    ASSERT_TRUE(pair);
    for (auto& probe : a_channels) ASSERT_TRUE(probe.wait_open()) << probe.channel->label();
    for (auto& probe : b_channels) ASSERT_TRUE(probe.wait_open()) << probe.channel->label();

    // A fourth id once the connection is up: no renegotiation needed.
    a_channels.push_back(pair->a->open_channel(reliable(3)));
    b_channels.push_back(pair->b->open_channel(reliable(3)));
    ASSERT_TRUE(a_channels[3].wait_open());
    ASSERT_TRUE(b_channels[3].wait_open());

    const std::vector<std::size_t> sizes = {1, 16 * 1024, 65'535, 262'144};
    for (std::uint16_t id = 0; id < 4; ++id) {
        auto& from = a_channels[id];
        auto& to = b_channels[id];
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            ASSERT_TRUE(from.channel->send(pattern(sizes[i], static_cast<std::uint8_t>(id * 16 + i))))
                << "channel " << id << ", " << sizes[i] << " bytes";
        }
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            auto got = to.messages->take();
            ASSERT_TRUE(got) << "channel " << id << ", message " << i;
            EXPECT_EQ(*got, pattern(sizes[i], static_cast<std::uint8_t>(id * 16 + i)))
                << "channel " << id << ", message " << i << " of " << sizes[i] << " bytes";
        }
    }
    // And back the other way on the channel added last.
    ASSERT_TRUE(b_channels[3].channel->send(pattern(300, 7)));
    auto back = a_channels[3].messages->take();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pattern(300, 7));
}

TEST_F(WebrtcLoopback, MessageOverTheLimitIsRefusedAndTheChannelStaysOpen) {
    ChannelProbe a_ch;
    ChannelProbe b_ch;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer& b) {
        a_ch = a.open_channel(reliable(0));
        b_ch = b.open_channel(reliable(0));
    });
    ASSERT_TRUE(pair);
    ASSERT_TRUE(a_ch.wait_open());
    ASSERT_TRUE(b_ch.wait_open());

    auto refused = a_ch.channel->send(pattern(lr::k_max_message_bytes + 1, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "too_large");
    EXPECT_EQ(a_ch.channel->state(), lr::ChannelState::Open);

    ASSERT_TRUE(a_ch.channel->send(pattern(lr::k_max_message_bytes, 2)));
    auto got = b_ch.messages->take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pattern(lr::k_max_message_bytes, 2));
    EXPECT_FALSE(a_ch.closed->take(0ms));
    EXPECT_FALSE(b_ch.closed->take(0ms));
}

TEST_F(WebrtcLoopback, UnorderedChannelWithoutRetransmitsCarriesMessages) {
    const lr::ChannelOptions unordered{9, "vq9", lr::Delivery::UnorderedNoRetransmit};
    ChannelProbe a_ch;
    ChannelProbe b_ch;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer& b) {
        a_ch = a.open_channel(unordered);
        b_ch = b.open_channel(unordered);
    });
    ASSERT_TRUE(pair);
    ASSERT_TRUE(a_ch.wait_open());
    ASSERT_TRUE(b_ch.wait_open());
    EXPECT_EQ(a_ch.channel->delivery(), lr::Delivery::UnorderedNoRetransmit);

    std::set<std::vector<std::uint8_t>> sent;
    for (std::uint8_t i = 0; i < 16; ++i) {
        sent.insert(pattern(1000 + i, i));
        ASSERT_TRUE(a_ch.channel->send(pattern(1000 + i, i)));
    }
    std::set<std::vector<std::uint8_t>> received;
    while (received.size() < sent.size()) {
        auto got = b_ch.messages->take();
        ASSERT_TRUE(got) << received.size() << " of " << sent.size() << " arrived";
        received.insert(std::move(*got));
    }
    EXPECT_EQ(received, sent);
}

TEST_F(WebrtcLoopback, SelectedPairOnLoopbackIsHost) {
    // A connection needs something to carry: one channel.
    auto pair = connect_pair(*s_devices, {}, [](TestPeer& a, TestPeer& b) {
        a.open_channel(reliable(0));
        b.open_channel(reliable(0));
    });
    ASSERT_TRUE(pair);
    auto selected = run(s_devices->rt(), pair->a->pc->selected_pair());
    ASSERT_TRUE(selected) << selected.error().text();
    ASSERT_TRUE(*selected);
    EXPECT_EQ((*selected)->local.type, lr::CandidateType::Host);
    EXPECT_EQ((*selected)->remote.type, lr::CandidateType::Host);

    auto described = run(s_devices->rt(), lr::rtc_selected_pair(*pair->a->pc));
    ASSERT_TRUE(described);
    EXPECT_EQ(described->path_class, lr::LinkPath::Host);
    ASSERT_TRUE(described->local && described->remote);
    EXPECT_TRUE(described->local->ip.is_loopback());
    EXPECT_TRUE(described->remote->ip.is_loopback());
}

// A peer whose candidates never arrive is known to the other only as peer-reflexive; the stack's
// statistics leave such a candidate's address out, yet the pair is a direct one between loopback
// addresses and is described as a host pair with both addresses.
TEST_F(WebrtcLoopback, SelectedPairWithAPeerReflexiveRemoteIsHost) {
    auto pair = connect_pair(*s_devices, {}, [](TestPeer& a, TestPeer& b) {
        a.open_channel(reliable(0));
        b.open_channel(reliable(0));
        b.withhold_candidates();
    });
    ASSERT_TRUE(pair);
    auto selected = run(s_devices->rt(), pair->a->pc->selected_pair());
    ASSERT_TRUE(selected) << selected.error().text();
    ASSERT_TRUE(*selected);
    EXPECT_EQ((*selected)->remote.type, lr::CandidateType::Prflx);

    auto described = run(s_devices->rt(), lr::rtc_selected_pair(*pair->a->pc));
    ASSERT_TRUE(described);
    EXPECT_EQ(described->path_class, lr::LinkPath::Host);
    ASSERT_TRUE(described->local && described->remote);
    EXPECT_TRUE(described->local->ip.is_loopback());
    EXPECT_TRUE(described->remote->ip.is_loopback());
    EXPECT_NE(described->remote->port, 0);
}

// The stack reads statistics partly on its network thread, which is also the one a close runs on:
// a close asked for while statistics are read (before any pair is selected the selected pair is read
// from them) ends the connection instead of waiting forever for their network part, and the engine's
// thread goes on answering.
TEST_F(WebrtcLoopback, CloseWhileStatisticsAreReadEndsTheConnection) {
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        auto peer = TestPeer::create(s_devices->rt(), *s_devices->a, {});
        std::vector<core::ctx::Pending<Result<std::optional<lr::CandidatePair>>>> asked;
        for (int i = 0; i < 4; ++i) asked.push_back(core::ctx::spawn_on(s_devices->rt(), peer->pc->selected_pair()));
        peer->pc->close("test");
        ASSERT_TRUE(peer->wait_state(lr::ConnState::Closed));
        for (auto& answer : asked) (void)answer.join();
    }
}

// A close asked for while statistics are under way waits for them however many turns of the rtc
// thread they take, without giving up, and ends the connection once they are delivered.
TEST_F(WebrtcLoopback, CloseWaitsForStatisticsUnderWayAndEndsOnceTheyAreDelivered) {
    auto peer = TestPeer::create(s_devices->rt(), *s_devices->a, {});
    auto deliver = lr::detail::hold_stats(*peer->pc);
    peer->pc->close("test");
    // Each question is answered on the rtc thread, behind the waiting close.
    for (int turn = 0; turn < 256; ++turn) {
        ASSERT_NE(run(s_devices->rt(), peer->pc->signaling_state()), lr::SignalingState::Closed) << turn;
    }
    deliver();
    auto closed = peer->wait_state(lr::ConnState::Closed);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(closed->error);
    EXPECT_EQ(closed->error->detail, "test");
}

// Statistics that never come hold a close, and an engine's stop, only for a bounded time.
TEST_F(WebrtcLoopback, StatisticsThatNeverComeDelayTheCloseAndTheStopOnlyBriefly) {
    auto engine = lr::Engine::start({lr::Networks::LoopbackOnly, s_devices->rt()});
    ASSERT_TRUE(engine);
    auto closing = TestPeer::create(s_devices->rt(), **engine, {});
    auto stopped = TestPeer::create(s_devices->rt(), **engine, {});
    (void)lr::detail::hold_stats(*closing->pc);
    (void)lr::detail::hold_stats(*stopped->pc);
    closing->pc->close("test");
    ASSERT_TRUE(closing->wait_state(lr::ConnState::Closed));
    (*engine)->stop();
    auto closed = stopped->wait_state(lr::ConnState::Closed);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(closed->error);
    EXPECT_EQ(closed->error->detail, "rtc engine stopped");
}

// Adding media after the connection is up renegotiates it; this once aborted inside the stack when
// its worker thread was not the network thread.
TEST_F(WebrtcLoopback, TracksAddedLaterRenegotiateToH264AndOpus) {
    ChannelProbe a_ch;
    ChannelProbe b_ch;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer& b) {
        a_ch = a.open_channel(reliable(0));
        b_ch = b.open_channel(reliable(0));
    });
    ASSERT_TRUE(pair);
    auto video = run(s_devices->rt(), pair->a->pc->add_track(lr::TrackKind::Video, "screen0"));
    ASSERT_TRUE(video) << video.error().text();
    auto audio = run(s_devices->rt(), pair->a->pc->add_track(lr::TrackKind::Audio, "audio0"));
    ASSERT_TRUE(audio) << audio.error().text();
    ASSERT_TRUE(negotiate(*pair->a, *pair->b));

    auto local = run(s_devices->rt(), pair->a->pc->local_description());
    ASSERT_TRUE(local);
    EXPECT_NE(local->sdp.find("H264/90000"), std::string::npos);
    EXPECT_NE(local->sdp.find("opus/48000"), std::string::npos);
    EXPECT_EQ(local->sdp.find("VP8"), std::string::npos);
    EXPECT_TRUE(local->fingerprint.starts_with("sha-256 ")) << local->fingerprint;

    // The channel may open after the connection does: wait for it as the other cases do.
    ASSERT_TRUE(a_ch.wait_open());
    ASSERT_TRUE(b_ch.wait_open());
    ASSERT_TRUE(a_ch.channel->send(pattern(10, 1)));
    auto got = b_ch.messages->take();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pattern(10, 1));
    EXPECT_EQ(pair->a->pc->state(), lr::ConnState::Connected);
}

// Remote candidates a peer or the hub hands in: an address no peer can have (multicast, broadcast,
// unspecified) is refused, and so is every candidate past the connection's bound, however many come.
// So is a name, which this end would look up (asking the network's name servers whatever the peer
// chose) and then dial at whatever it stands for: the numbers the system's resolver reads as an
// address ("4294967295" is 255.255.255.255, "3758096635" 224.0.0.251) would pass the check above.
// Devices of the link never hand out names.
TEST_F(WebrtcLoopback, RemoteCandidatesAtAddressesNoPeerHasOrPastTheBoundAreRefused) {
    auto pair = connect_pair(*s_devices, {}, [](TestPeer& a, TestPeer& b) {
        a.open_channel(reliable(0));
        b.open_channel(reliable(0));
    });
    ASSERT_TRUE(pair);
    auto add = [&](const std::string& address, int port) {
        const std::string line = "candidate:7 1 udp 2122260223 " + address + " " + std::to_string(port) + " typ host";
        return run(s_devices->rt(), pair->a->pc->add_remote_candidate(lr::IceCandidate{"0", 0, line}));
    };
    for (const char* address : {"224.0.0.251", "239.255.255.250", "255.255.255.255", "0.0.0.0", "ff02::1", "::",
                                "4294967295", "3758096635", "2130706433", "localhost"}) {
        auto added = add(address, 9);
        ASSERT_FALSE(added) << address;
        EXPECT_EQ(added.error().code, "bad_candidate") << address;
    }
    std::size_t accepted = 0;
    std::size_t refused = 0;
    for (int i = 0; i < static_cast<int>(lr::k_remote_candidates_max) + 50; ++i) {
        auto added = add("127.0.0.1", 20'000 + i);
        if (added) {
            ++accepted;
        } else {
            EXPECT_EQ(added.error().code, "too_many_candidates");
            ++refused;
        }
    }
    EXPECT_LE(accepted, lr::k_remote_candidates_max);
    EXPECT_GE(refused, 50u);
    EXPECT_EQ(pair->a->pc->state(), lr::ConnState::Connected);
}

// The candidates a remote description carries itself ("a=candidate" lines of an offer or answer
// from the hub, or of a renegotiation) are checked as trickled ones are: those refused above are
// taken out before the description reaches the stack, and the connection comes up on the rest.
TEST_F(WebrtcLoopback, CandidatesADescriptionCarriesAreCheckedAsTrickledOnesAre) {
    auto a = TestPeer::create(s_devices->rt(), *s_devices->a, {});
    auto b = TestPeer::create(s_devices->rt(), *s_devices->b, {});
    a->open_channel(reliable(0));
    b->open_channel(reliable(0));
    // No check would leave loopback: the names stand for 127.0.0.1, and nothing is sent to the
    // unspecified or the broadcast address.
    const std::vector<std::string> refused = {"2130706433 9", "localhost 9", "0.0.0.0 9", "255.255.255.255 9"};
    const std::string kept = "127.0.0.1 9";
    ASSERT_TRUE(negotiate(*a, *b, [&](lr::Description& answer) {
        std::string lines;
        int foundation = 70;
        for (const auto& r : refused)
            lines += "a=candidate:" + std::to_string(foundation++) + " 1 udp 2122260223 " + r + " typ host\r\n";
        lines += "a=candidate:79 1 udp 2122260223 " + kept + " typ host\r\n";
        const auto mid = answer.sdp.find("a=mid:");
        ASSERT_NE(mid, std::string::npos);
        answer.sdp.insert(answer.sdp.find("\r\n", mid) + 2, lines);
    }));
    ASSERT_TRUE(a->wait_state(lr::ConnState::Connected));
    auto remote = run(s_devices->rt(), a->pc->remote_description());
    ASSERT_TRUE(remote);
    for (const auto& r : refused) EXPECT_EQ(remote->sdp.find(" " + r + " typ host"), std::string::npos) << r;
    EXPECT_NE(remote->sdp.find(" " + kept + " typ host"), std::string::npos) << remote->sdp;
}

}  // namespace
}  // namespace velorn::test::rtc
