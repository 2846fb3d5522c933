// Sending on a share's "http" channel between two WebRTC peers on loopback: bodies cut into frames,
// control messages as text, raw sends only on an open channel, and senders held at the high-water
// mark until the channel drains.

#include "core/src/share/live/channel/send.hpp"

#include <gtest/gtest.h>

#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::core::share {
namespace channel_send_test {

namespace tr = velorn::test::rtc;
using tr::lr::DataChannel;

class ShareChannelSend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_devices = tr::Devices::start(); }
    static void TearDownTestSuite() { s_devices.reset(); }
    static std::unique_ptr<tr::Devices> s_devices;

    // An "http" channel the first peer announces, and the second peer's end of it.
    struct Link {
        tr::ConnectedPair pair;
        tr::ChannelProbe sender;
        tr::ChannelProbe receiver;
    };
    static std::optional<Link> open_http() {
        tr::ChannelProbe sender;
        auto pair = tr::connect_pair(*s_devices, {}, [&](tr::TestPeer& a, tr::TestPeer&) {
            tr::lr::ChannelOptions options;
            options.label = "http";
            options.announced = true;
            sender = a.open_channel(options);
        });
        if (!pair || !sender.wait_open()) return std::nullopt;
        auto receiver = pair->b->announced->take();
        if (!receiver) return std::nullopt;
        return Link{*pair, sender, *receiver};
    }
    template <class T>
    static T on_runtime(const Link& link, boost::asio::awaitable<T> task) {
        return tr::run(link.pair.a->runtime, std::move(task));
    }
};
std::unique_ptr<tr::Devices> ShareChannelSend::s_devices;

TEST_F(ShareChannelSend, BodiesGoAsFramesOfAtMostOnePieceAndControlMessagesAsText) {
    auto link = open_http();
    ASSERT_TRUE(link);
    DataChannel& channel = *link->sender.channel;

    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
    };
    for (const Case& c : std::vector<Case>{
             {0, {}}, {16'384, {16'384}}, {16'385, {16'384, 1}}, {40'000, {16'384, 16'384, 7'232}}}) {
        const auto body = tr::pattern(c.size, static_cast<std::uint8_t>(c.size));
        ASSERT_TRUE(on_runtime(*link, p2p_channel_send(channel, FrameKind::Body, 300, body))) << c.size;
        // A control message after the body marks its end: nothing else may come before it.
        ASSERT_TRUE(p2p_channel_send_json(channel, control_plain(ControlType::End, 300)));
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            auto message = link->receiver.messages->take();
            ASSERT_TRUE(message) << c.size << ": frame " << i;
            auto frame = read_frame(*message);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->kind, FrameKind::Body);
            EXPECT_EQ(frame->id, 300u);
            EXPECT_EQ(frame->payload.size(), c.frames[i]) << c.size << ": frame " << i;
            joined.insert(joined.end(), frame->payload.begin(), frame->payload.end());
        }
        EXPECT_EQ(joined, body) << c.size;
        EXPECT_EQ(link->receiver.texts->take(), std::optional<std::string>(R"({"t":"end","id":300})"));
        EXPECT_EQ(link->receiver.messages->size(), 0u) << c.size << ": more frames than pieces";
    }

    const auto raw = tr::pattern(70'000, 9);
    ASSERT_TRUE(on_runtime(*link, p2p_channel_send_open(channel, raw)));
    EXPECT_EQ(link->receiver.messages->take(), std::optional(raw)) << "a raw send goes whole and unframed";
}

TEST_F(ShareChannelSend, SendersWaitAtTheHighWaterMarkAndClosedChannelsFail) {
    auto link = open_http();
    ASSERT_TRUE(link);
    DataChannel& channel = *link->sender.channel;

    // Many frames at once: each waits for the queue to fall to the mark before it goes.
    const auto body = tr::pattern(6 * 1024 * 1024, 3);
    ASSERT_TRUE(on_runtime(*link, p2p_channel_send(channel, FrameKind::WsBinary, 1, body)));
    EXPECT_LE(channel.buffered_amount(), k_send_high_water + k_frame_header_bytes + k_frame_payload_max);
    std::size_t received = 0;
    while (received < body.size()) {
        auto message = link->receiver.messages->take();
        ASSERT_TRUE(message) << received << " of " << body.size();
        received += message->size() - k_frame_header_bytes;
    }

    channel.close();
    ASSERT_TRUE(link->sender.closed->take());
    auto raw = on_runtime(*link, p2p_channel_send_open(channel, tr::pattern(10, 1)));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().text(), "kanal kapalı");
    auto framed = on_runtime(*link, p2p_channel_send(channel, FrameKind::Body, 1, tr::pattern(10, 1)));
    ASSERT_FALSE(framed);
    EXPECT_EQ(framed.error().code, "closed");
    EXPECT_FALSE(p2p_channel_send_json(channel, control_plain(ControlType::End, 1)));
}

}  // namespace channel_send_test
}  // namespace velorn::core::share
