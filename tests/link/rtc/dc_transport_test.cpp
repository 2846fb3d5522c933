// The data-channel transport of links over two connected engines: pieces of chunked messages, the
// unchunked limit, labels and delivery.

#include "core/src/link/rtc/dc_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::test::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

class WebrtcDcTransport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_devices = Devices::start(); }
    static void TearDownTestSuite() { s_devices.reset(); }
    static std::unique_ptr<Devices> s_devices;

    // Creates channel `byte` on both peers before the offer, connects, and detaches both ends.
    struct Ends {
        std::optional<ConnectedPair> pair;
        std::shared_ptr<lr::DetachedChannel> a;
        std::shared_ptr<lr::DetachedChannel> b;
        lr::PathHolder path = lr::make_path_holder();
    };
    static Ends connect_channel(std::uint8_t byte, lr::Delivery delivery) {
        Ends ends;
        std::optional<lr::PendingChannel> pa;
        std::optional<lr::PendingChannel> pb;
        ends.pair = connect_pair(*s_devices, {}, [&](TestPeer& a, TestPeer& b) {
            auto ca = run(s_devices->rt(), lr::rtc_dc_create(*a.pc, byte, delivery));
            auto cb = run(s_devices->rt(), lr::rtc_dc_create(*b.pc, byte, delivery));
            if (ca) pa = std::move(*ca);
            if (cb) pb = std::move(*cb);
        });
        if (!ends.pair || !pa || !pb) return ends;
        EXPECT_EQ(pa->channel->label(), "vq" + std::to_string(byte));
        EXPECT_EQ(pa->channel->id(), byte);
        EXPECT_EQ(pa->chunked, delivery == lr::Delivery::Ordered);
        auto da = run(s_devices->rt(), lr::rtc_dc_detach(std::move(*pa), ends.path));
        auto db = run(s_devices->rt(), lr::rtc_dc_detach(std::move(*pb), ends.path));
        if (da) ends.a = *da;
        if (db) ends.b = *db;
        return ends;
    }
};
std::unique_ptr<Devices> WebrtcDcTransport::s_devices;

TEST_F(WebrtcDcTransport, ChunkedChannelCarriesMessagesOfEverySizeWhole) {
    auto ends = connect_channel(1, lr::Delivery::Ordered);
    ASSERT_TRUE(ends.a && ends.b);
    EXPECT_TRUE(ends.a->chunked());
    // empty, one piece exactly, one byte into a second piece, many pieces
    const std::vector<std::size_t> sizes = {0, 1, lr::k_dc_piece, lr::k_dc_piece + 1, 1'000'000};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto sent =
            run(s_devices->rt(), lr::rtc_dc_send(*ends.a, pattern(sizes[i], static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(sent) << sizes[i] << " bytes: " << sent.error().text();
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto got = run(s_devices->rt(), lr::rtc_dc_recv(*ends.b));
        ASSERT_TRUE(got) << sizes[i] << " bytes: " << got.error().text();
        EXPECT_EQ(*got, pattern(sizes[i], static_cast<std::uint8_t>(i))) << sizes[i] << " bytes";
    }
}

TEST_F(WebrtcDcTransport, ChunkedMessagesSentAtOnceArriveWholeNotInterleaved) {
    auto ends = connect_channel(3, lr::Delivery::Ordered);
    ASSERT_TRUE(ends.a && ends.b);
    // Several many-piece messages started together: each arrives whole.
    constexpr int k_senders = 6;
    std::vector<Bytes> messages;
    for (int i = 0; i < k_senders; ++i)
        messages.push_back(pattern(lr::k_dc_piece * (12 + i) + static_cast<std::size_t>(i), static_cast<std::uint8_t>(30 + i)));
    auto a = ends.a;
    auto send = [a](const Bytes* m) { return lr::rtc_dc_send(*a, *m); };
    std::vector<core::ctx::Pending<Result<void>>> sends;
    for (const auto& m : messages) sends.push_back(core::ctx::spawn_on(s_devices->rt(), send(&m)));
    for (auto& p : sends) ASSERT_TRUE(p.join().value()) << "send";
    std::vector<Bytes> got;
    for (int i = 0; i < k_senders; ++i) {
        auto m = run(s_devices->rt(), lr::rtc_dc_recv(*ends.b));
        ASSERT_TRUE(m) << m.error().text();
        got.push_back(std::move(*m));
    }
    std::sort(got.begin(), got.end(), [](const Bytes& x, const Bytes& y) { return x.size() < y.size(); });
    for (int i = 0; i < k_senders; ++i) EXPECT_TRUE(got[i] == messages[i]) << "message " << i << " mixed with another";
}

TEST_F(WebrtcDcTransport, UnchunkedChannelRefusesMessagesAboveItsLimit) {
    auto ends = connect_channel(7, lr::Delivery::UnorderedNoRetransmit);
    ASSERT_TRUE(ends.a && ends.b);
    EXPECT_FALSE(ends.a->chunked());
    EXPECT_EQ(ends.a->channel().delivery(), lr::Delivery::UnorderedNoRetransmit);

    auto refused = run(s_devices->rt(), lr::rtc_dc_send(*ends.a, pattern(lr::k_dc_unchunked_max + 1, 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "too_large");

    ASSERT_TRUE(run(s_devices->rt(), lr::rtc_dc_send(*ends.a, pattern(lr::k_dc_unchunked_max, 2))));
    auto got = run(s_devices->rt(), lr::rtc_dc_recv(*ends.b));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, pattern(lr::k_dc_unchunked_max, 2));
}

TEST_F(WebrtcDcTransport, ReceiverSeesClosedWhenThePeerClosesTheChannel) {
    auto ends = connect_channel(2, lr::Delivery::Ordered);
    ASSERT_TRUE(ends.a && ends.b);
    lr::rtc_close(*ends.a);
    auto got = run(s_devices->rt(), lr::rtc_dc_recv(*ends.b));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "closed");
}

// Sends `count` messages of `size` bytes with the transport's flow control; the bytes that went out
// before the first failure, and that failure.
boost::asio::awaitable<std::pair<std::size_t, std::optional<Error>>> flood(std::shared_ptr<lr::DetachedChannel> to,
                                                                           std::size_t size, int count) {
    const Bytes message = pattern(size, 9);
    std::size_t sent = 0;
    for (int i = 0; i < count; ++i) {
        auto r = co_await lr::rtc_dc_send(*to, message);
        if (!r) co_return std::pair{sent, std::optional<Error>(r.error())};
        sent += size;
    }
    co_return std::pair{sent, std::optional<Error>()};
}

boost::asio::awaitable<std::size_t> read_all(std::shared_ptr<lr::DetachedChannel> from, std::size_t size, int count) {
    std::size_t whole = 0;
    for (int i = 0; i < count; ++i) {
        auto got = co_await lr::rtc_dc_recv(*from);
        if (got && *got == pattern(size, 9)) ++whole;
    }
    co_return whole;
}

TEST_F(WebrtcDcTransport, PeerFloodingAChannelNobodyReadsGetsItClosedNotBuffered) {
    auto ends = connect_channel(4, lr::Delivery::Ordered);
    ASSERT_TRUE(ends.a && ends.b);
    // Twice the receive limit, sent as fast as the sender's own flow control lets it; nobody reads.
    constexpr std::size_t k_size = 1 << 20;
    constexpr int k_count = static_cast<int>(2 * lr::k_max_received_bytes / k_size);
    auto [sent, error] = run(s_devices->rt(), flood(ends.a, k_size, k_count));
    ASSERT_TRUE(error) << "all " << sent << " bytes went out to a reader that never reads";
    EXPECT_EQ(error->text(), "closed");
    EXPECT_LT(sent, 2 * lr::k_max_received_bytes);
    // The waiting bytes were dropped with the channel, and the reader learns that it ended.
    EXPECT_EQ(ends.b->channel().received_amount(), 0u);
    auto got = run(s_devices->rt(), lr::rtc_dc_recv(*ends.b));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "closed");
}

TEST_F(WebrtcDcTransport, ReaderKeepingUpReceivesMoreThanTheLimitWhole) {
    auto ends = connect_channel(5, lr::Delivery::Ordered);
    ASSERT_TRUE(ends.a && ends.b);
    constexpr std::size_t k_size = 1 << 20;
    constexpr int k_count = static_cast<int>(2 * lr::k_max_received_bytes / k_size);
    auto reader = core::ctx::spawn_on(s_devices->rt(), read_all(ends.b, k_size, k_count));
    auto [sent, error] = run(s_devices->rt(), flood(ends.a, k_size, k_count));
    EXPECT_FALSE(error) << error->text();
    EXPECT_EQ(sent, k_size * k_count);
    auto whole = reader.join();
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, static_cast<std::size_t>(k_count));
}

boost::asio::awaitable<std::pair<std::vector<Bytes>, std::string>> read_until_closed(
    std::shared_ptr<lr::DetachedChannel> from) {
    std::vector<Bytes> got;
    for (;;) {
        auto message = co_await lr::rtc_dc_recv(*from);
        if (!message) co_return std::pair{std::move(got), message.error().text()};
        got.push_back(std::move(*message));
    }
}

boost::asio::awaitable<bool> send_all(std::shared_ptr<lr::DetachedChannel> to, std::vector<Bytes> messages) {
    for (const auto& m : messages)
        if (!co_await lr::rtc_dc_send(*to, m)) co_return false;
    lr::rtc_close(*to);
    co_return true;
}

// The reader is woken from the stack's thread straight on its own one-worker runtime: every message
// the peer sent before closing arrives once, in order, and then the close.
TEST_F(WebrtcDcTransport, AReaderOnARuntimeOfItsOwnGetsEverythingSentBeforeTheCloseInOrder) {
    auto ends = connect_channel(7, lr::Delivery::Ordered);
    ASSERT_TRUE(ends.a && ends.b);
    std::string error;
    auto own = core::ctx::Runtime::start({.thread_name = "dc-reader", .workers = 1}, &error);
    ASSERT_TRUE(own) << error;
    auto reader = core::ctx::spawn_on(own->handle(), read_until_closed(ends.b));
    std::vector<Bytes> sent;
    for (std::uint32_t i = 0; i < 2'000; ++i)
        sent.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7, 7});
    ASSERT_TRUE(run(s_devices->rt(), send_all(ends.a, sent)));
    auto read = reader.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->second, "closed");
    EXPECT_EQ(read->first, sent);
}

TEST_F(WebrtcDcTransport, PathReadsTheSessionHolder) {
    auto ends = connect_channel(0, lr::Delivery::Ordered);
    ASSERT_TRUE(ends.a);
    EXPECT_EQ(ends.a->path(), 5) << "no path yet (255) reads as 5";
    ends.path->store(static_cast<std::uint8_t>(lr::LinkPath::Relay));
    EXPECT_EQ(ends.a->path(), 2);
}

}  // namespace
}  // namespace velorn::test::rtc
