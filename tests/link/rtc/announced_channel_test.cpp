// Two WebRTC engines on loopback: channels announced in-band reach the other end with their label and
// delivery, carry messages both ways, close at both ends, are refused by a peer that takes none, and
// let a sender wait for its queue to drain.

#include <gtest/gtest.h>

#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/link/rtc/turn_server.hpp"

namespace velorn::test::rtc {
namespace {

class AnnouncedChannels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_devices = Devices::start(); }
    static void TearDownTestSuite() { s_devices.reset(); }
    static std::unique_ptr<Devices> s_devices;
};
std::unique_ptr<Devices> AnnouncedChannels::s_devices;

lr::ChannelOptions announced_options(std::string label, lr::Delivery delivery) {
    lr::ChannelOptions options;
    options.label = std::move(label);
    options.delivery = delivery;
    options.announced = true;
    return options;
}

// The announced channel with `label` that `peer` was handed.
std::optional<ChannelProbe> handed_to(TestPeer& peer, const std::string& label) {
    return peer.announced->take_if([&](const ChannelProbe& p) { return p.channel->label() == label; });
}

void pass_messages(ChannelProbe& from, ChannelProbe& to, std::uint8_t seed) {
    // Large messages only where nothing may be dropped.
    const bool reliable = from.channel->delivery() == lr::Delivery::Ordered;
    const std::vector<std::size_t> sizes = reliable
                                               ? std::vector<std::size_t>{1, 70'000, lr::k_max_message_bytes}
                                               : std::vector<std::size_t>{1, 1200};
    for (std::size_t size : sizes) {
        ASSERT_TRUE(from.channel->send(pattern(size, seed))) << from.channel->label() << " " << size;
        auto got = to.messages->take();
        ASSERT_TRUE(got) << to.channel->label() << ", " << size << " bytes";
        EXPECT_EQ(*got, pattern(size, seed)) << to.channel->label() << ", " << size << " bytes";
    }
}

TEST_F(AnnouncedChannels, ReachThePeerWithLabelAndDeliveryAndCarryMessagesBothWays) {
    struct Case {
        std::string label;
        lr::Delivery delivery;
    };
    const std::vector<Case> before_offer = {{"http", lr::Delivery::Ordered},
                                            {"ctl", lr::Delivery::Ordered},
                                            {"udp", lr::Delivery::UnorderedNoRetransmit}};
    std::vector<ChannelProbe> opened;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer&) {
        for (const Case& c : before_offer)
            opened.push_back(a.open_channel(announced_options(c.label, c.delivery)));
    });
    ASSERT_TRUE(pair);
    // One more once the connection is up: no renegotiation.
    opened.push_back(pair->a->open_channel(announced_options("tcp", lr::Delivery::Ordered)));

    for (std::size_t i = 0; i < opened.size(); ++i) {
        ChannelProbe& mine = opened[i];
        const std::string label = mine.channel->label();
        ASSERT_TRUE(mine.wait_open()) << label;
        auto theirs = handed_to(*pair->b, label);
        ASSERT_TRUE(theirs) << label << " never reached the peer";
        ASSERT_TRUE(theirs->wait_open()) << label;
        EXPECT_EQ(theirs->channel->delivery(), mine.channel->delivery()) << label;
        EXPECT_EQ(theirs->channel->id(), mine.channel->id()) << label;
        EXPECT_EQ(theirs->channel->state(), lr::ChannelState::Open) << label;
        pass_messages(mine, *theirs, static_cast<std::uint8_t>(i));
        pass_messages(*theirs, mine, static_cast<std::uint8_t>(i + 100));
    }
    // Two announced channels of one label are two channels.
    auto second = pair->a->open_channel(announced_options("tcp", lr::Delivery::Ordered));
    ASSERT_TRUE(second.wait_open());
    auto second_theirs = handed_to(*pair->b, "tcp");
    ASSERT_TRUE(second_theirs);
    EXPECT_NE(second.channel->id(), opened.back().channel->id());
    EXPECT_EQ(second_theirs->channel->id(), second.channel->id());
    EXPECT_EQ(pair->b->announced->size(), 0u) << "the side that announced was handed its own channels";
    EXPECT_EQ(pair->a->announced->size(), 0u) << "the side that announced was handed its own channels";
}

TEST_F(AnnouncedChannels, MessagesSentAtOnceAfterOpenWaitForTheOwnerAndArriveInOrder) {
    ChannelProbe mine;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer&) {
        mine = a.open_channel(announced_options("http", lr::Delivery::Ordered));
    });
    ASSERT_TRUE(pair);
    ASSERT_TRUE(mine.wait_open());
    for (std::uint8_t i = 0; i < 32; ++i) ASSERT_TRUE(mine.channel->send(pattern(500 + i, i)));
    auto theirs = handed_to(*pair->b, "http");
    ASSERT_TRUE(theirs);
    for (std::uint8_t i = 0; i < 32; ++i) {
        auto got = theirs->messages->take();
        ASSERT_TRUE(got) << "message " << int(i);
        EXPECT_EQ(*got, pattern(500 + i, i)) << "message " << int(i);
    }
}

// An owner that reads by pulling takes the channel with on_arrival: every message wakes it, those that
// came before it took the channel among them, and each one is there to take when it is woken.
TEST_F(AnnouncedChannels, AnOwnerTakingThemWithOnArrivalIsWokenForEveryMessage) {
    ChannelProbe mine;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer& b) {
        b.announced_by_arrival->store(true);
        mine = a.open_channel(announced_options("tcp", lr::Delivery::Ordered));
    });
    ASSERT_TRUE(pair);
    ASSERT_TRUE(mine.wait_open());
    constexpr std::uint8_t k_messages = 32;
    for (std::uint8_t i = 0; i < k_messages; ++i) ASSERT_TRUE(mine.channel->send(pattern(700 + i, i)));
    auto theirs = handed_to(*pair->b, "tcp");
    ASSERT_TRUE(theirs);
    for (std::uint8_t i = 0; i < k_messages;) {
        ASSERT_TRUE(theirs->arrivals->take()) << "no wake for message " << int(i);
        while (auto got = theirs->channel->receive()) {
            ASSERT_LT(i, k_messages) << "a message nobody sent";
            EXPECT_EQ(*got, pattern(700 + i, i)) << "message " << int(i);
            ++i;
        }
    }
    EXPECT_FALSE(theirs->channel->receive()) << "a message nobody sent";
}

TEST_F(AnnouncedChannels, ClosingEitherEndClosesBoth) {
    std::vector<ChannelProbe> opened;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer&) {
        opened.push_back(a.open_channel(announced_options("one", lr::Delivery::Ordered)));
        opened.push_back(a.open_channel(announced_options("two", lr::Delivery::Ordered)));
    });
    ASSERT_TRUE(pair);
    auto one = handed_to(*pair->b, "one");
    auto two = handed_to(*pair->b, "two");
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(opened[0].wait_open() && opened[1].wait_open());

    opened[0].channel->close();  // the side that announced closes
    EXPECT_TRUE(one->closed->take());
    EXPECT_TRUE(opened[0].closed->take());

    two->channel->close();  // the side that was handed it closes
    EXPECT_TRUE(opened[1].closed->take());
    EXPECT_TRUE(two->closed->take());
    EXPECT_FALSE(opened[1].channel->send(pattern(10, 1)));
    EXPECT_EQ(pair->a->pc->state(), lr::ConnState::Connected);
}

TEST_F(AnnouncedChannels, MessagesSentJustBeforeACloseAllArriveFirst) {
    ChannelProbe mine;
    auto pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer&) {
        mine = a.open_channel(announced_options("tcp", lr::Delivery::Ordered));
    });
    ASSERT_TRUE(pair);
    ASSERT_TRUE(mine.wait_open());
    auto theirs = handed_to(*pair->b, "tcp");
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(theirs->wait_open());

    // More than the stack's own send queue holds, sent and closed at once, as an answer's tail is.
    constexpr int k_messages = 24;  // 6 MiB
    for (int i = 0; i < k_messages; ++i)
        ASSERT_TRUE(mine.channel->send(pattern(lr::k_max_message_bytes, static_cast<std::uint8_t>(i))));
    mine.channel->close();
    for (int i = 0; i < k_messages; ++i) {
        auto got = theirs->messages->take();
        ASSERT_TRUE(got) << "message " << i << " was lost";
        EXPECT_EQ(*got, pattern(lr::k_max_message_bytes, static_cast<std::uint8_t>(i))) << "message " << i;
    }
    EXPECT_TRUE(theirs->closed->take());
    EXPECT_TRUE(mine.closed->take());
}

TEST_F(AnnouncedChannels, PeerWithoutAHandlerClosesThemAndStaysConnected) {
    ChannelProbe mine;
    ChannelProbe agreed_a;
    ChannelProbe agreed_b;
    auto pair = connect_pair(
        *s_devices, {},
        [&](TestPeer& a, TestPeer& b) {
            mine = a.open_channel(announced_options("http", lr::Delivery::Ordered));
            agreed_a = a.open_channel({900, "agreed", lr::Delivery::Ordered});
            agreed_b = b.open_channel({900, "agreed", lr::Delivery::Ordered});
        },
        /*take_announced=*/false);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(mine.closed->take()) << "an announced channel nobody takes stays open";
    ASSERT_TRUE(agreed_a.wait_open() && agreed_b.wait_open());
    pass_messages(agreed_a, agreed_b, 7);
    EXPECT_EQ(pair->b->pc->state(), lr::ConnState::Connected);
}

// A sender waits for its queue to drain below a mark on the low-water wake-ups, not on a poll. The
// pair talks through a TURN relay that the test stops while it sends, so the backlog stays put
// however slowly this thread runs, and drains once the relay goes on.
TEST_F(AnnouncedChannels, DrainWaitsUntilTheBufferedAmountIsAtTheMark) {
    std::string why;
    auto turn = TurnServer::start(&why);
    if (!turn) GTEST_SKIP() << why;
    lr::PeerConfig config;
    config.ice_servers = {{{turn->url()}, turn->user(), turn->password()}};
    config.policy = lr::IcePolicy::RelayOnly;
    ChannelProbe mine;
    auto pair = connect_pair(*s_devices, config, [&](TestPeer& a, TestPeer&) {
        mine = a.open_channel(announced_options("http", lr::Delivery::Ordered));
    });
    ASSERT_TRUE(pair);
    ASSERT_TRUE(mine.wait_open());
    auto theirs = handed_to(*pair->b, "http");
    ASSERT_TRUE(theirs);

    // Send until a backlog has built up (well within the channel's own queue limit) while nothing
    // leaves, then wait for half of it to go.
    ASSERT_TRUE(turn->pause());
    struct Resume {
        TurnServer& turn;
        ~Resume() { turn.resume(); }
    } resume_at_exit{*turn};
    constexpr std::uint64_t k_backlog = 4 * 1024 * 1024;
    constexpr int k_most_messages = 48;  // 12 MiB
    int sent = 0;
    while (sent < k_most_messages && mine.channel->buffered_amount() < k_backlog) {
        ASSERT_TRUE(mine.channel->send(pattern(lr::k_max_message_bytes, static_cast<std::uint8_t>(sent))));
        ++sent;
    }
    const std::uint64_t backlog = mine.channel->buffered_amount();
    ASSERT_GE(backlog, k_backlog);
    const std::uint64_t mark = backlog / 2;
    // A limit that has passed ends the wait at once, and says the amount is still above the mark.
    EXPECT_FALSE(run(pair->a->runtime, mine.channel->drain_to(0, std::chrono::milliseconds(0))));

    ASSERT_TRUE(turn->resume());
    EXPECT_TRUE(run(pair->a->runtime, mine.channel->drain_to(mark, k_wait)));
    EXPECT_LE(mine.channel->buffered_amount(), mark);
    EXPECT_TRUE(run(pair->a->runtime, mine.channel->drain_to(0, k_wait)));
    EXPECT_EQ(mine.channel->buffered_amount(), 0u);
    for (int i = 0; i < sent; ++i) {
        auto got = theirs->messages->take();
        ASSERT_TRUE(got) << "message " << i;
        EXPECT_EQ(*got, pattern(lr::k_max_message_bytes, static_cast<std::uint8_t>(i))) << "message " << i;
    }
}

}  // namespace
}  // namespace velorn::test::rtc
