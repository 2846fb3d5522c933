// The LAN bulk line between two devices on loopback (the test host lets loopback count as private):
// the offer over a bulk channel, the listening and connecting tasks, the Noise handshake bound to the
// session and the token, and the refusals (bad offers, low ports, public addresses, wrong token).

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/link/bulk/bulk_line.hpp"
#include "core/src/link/bulk/handshake_race.hpp"
#include "core/src/link/bulk/link_local_scope.hpp"

namespace velorn::test::bulk_test {

using velorn::test::core_task::run;
using velorn::test::core_task::eventually;

namespace lb = core::link::bulk;
namespace ls = core::link::session;
namespace asio = boost::asio;
using asio::ip::tcp;
using core::link::chan::ChanError;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const auto k_keys_a = core::link::noise::KeyPair::generate();
const auto k_keys_b = core::link::noise::KeyPair::generate();

// Both devices' sessions as one host: device 100 (a) and 200 (b) on 127.0.0.1.
struct TwoHosts final : lb::BulkLineHost {
    std::optional<lb::BulkLineDetails> bulk_info(std::int64_t device_id) override {
        std::lock_guard lock(mutex);
        if (!present) return std::nullopt;
        lb::BulkLineDetails d;
        d.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        d.test_host = test_host;
        // The device asked about is the peer; this host answers as the other device.
        const bool about_b = device_id == 200;
        const auto at = [](const std::string& a) { return tcp::endpoint(asio::ip::make_address(a), 40000); };
        d.local_address = at(about_b ? address : b_seen_by_b);
        d.peer_address = at(about_b ? b_seen_by_a : address);
        if (!about_b)
            for (const auto& h : b_hosts) d.local_host_addresses.push_back(asio::ip::make_address(h));
        d.local_id = about_b ? 100 : 200;
        d.local_private = about_b ? k_keys_a.secret : k_keys_b.secret;
        d.peer_public = about_b ? k_keys_b.public_key : k_keys_a.public_key;
        return d;
    }
    std::uint8_t attach(std::int64_t device_id, std::shared_ptr<core::link::noise_tcp::NoiseTcpLink> line) override {
        std::lock_guard lock(mutex);
        lines[device_id] = std::move(line);
        return 255;
    }
    void line_closed(std::int64_t device_id, const ChanError& error) override {
        std::lock_guard lock(mutex);
        failures.emplace_back(device_id, error.to_text());
    }
    void drop_line(std::int64_t device_id) override {
        std::lock_guard lock(mutex);
        lines.erase(device_id);
        ++drops;
    }
    std::size_t line_count() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
    std::vector<std::pair<std::int64_t, std::string>> failed() {
        std::lock_guard lock(mutex);
        return failures;
    }

    std::mutex mutex;
    bool present = true;
    bool test_host = true;
    std::string address = "127.0.0.1";
    // Each side's selected pair names b (the listener) by its own checks: b's view, a's view, and
    // b's host addresses in the session.
    std::string b_seen_by_b = "127.0.0.1";
    std::string b_seen_by_a = "127.0.0.1";
    std::vector<std::string> b_hosts;
    std::map<std::int64_t, std::shared_ptr<core::link::noise_tcp::NoiseTcpLink>> lines;
    std::vector<std::pair<std::int64_t, std::string>> failures;
    int drops = 0;
};

// Hands every message the acceptor sends straight to the opener's handler (the bulk channel).
struct Relay final : ls::ChannelSink {
    core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(codec, Bytes(body.begin(), body.end()));
        if (to) return to->on_message(body, codec);
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    std::mutex mutex;
    ls::ChanHandler* to = nullptr;
    std::vector<std::pair<std::uint8_t, Bytes>> sent;
};

// The port and the token of an offer.
std::uint16_t port_of(const Bytes& offer) { return static_cast<std::uint16_t>(offer[0] << 8 | offer[1]); }
lb::Token token_of(const Bytes& offer) {
    lb::Token token{};
    std::copy(offer.begin() + 2, offer.end(), token.begin());
    return token;
}

class Bulk : public ::testing::Test {
  protected:
    void SetUp() override { lb::bulk_set_host(host); }
    void TearDown() override { lb::bulk_set_host(nullptr); }

    // A bulk channel that a (100) opened to b (200), open at both ends: b's acceptor listens and
    // offers, the relay hands the offer to a's opener (unless `relay_offer` is false: the test hands
    // it on itself, with `hand_offer`).
    struct Channel {
        std::unique_ptr<ls::ChanHandler> opener, acceptor;
        std::shared_ptr<Relay> relay = std::make_shared<Relay>();
    };
    static Channel open_channel(std::unique_ptr<ls::ChanHandler> acceptor, bool relay_offer = true) {
        Channel c{lb::bulk_chan_handler(200, lb::BulkRole::Opener), std::move(acceptor)};
        if (relay_offer) c.relay->to = c.opener.get();
        ls::ChanContext context;
        context.sink = c.relay;
        context.channel = 17;
        c.opener->on_open(context);
        c.acceptor->on_open(context);
        return c;
    }
    // The offer b's acceptor sent on `c`, once it did (empty when it did not within the wait).
    static Bytes offer_of(Channel& c) {
        Bytes offer;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(c.relay->mutex);
            if (!c.relay->sent.empty()) offer = c.relay->sent[0].second;
            return !offer.empty();
        }));
        return offer;
    }
    static void hand_offer(Channel& c, const Bytes& offer) { EXPECT_TRUE(c.opener->on_message(offer, 2)); }

    // b's listening side alone (no opener dials it) and its offer.
    static std::pair<std::unique_ptr<ls::ChanHandler>, Bytes> listening_side() {
        auto relay = std::make_shared<Relay>();
        auto acceptor = lb::bulk_chan_handler(100, lb::BulkRole::Acceptor);
        ls::ChanContext context;
        context.sink = relay;
        context.channel = 17;
        acceptor->on_open(context);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(relay->mutex);
            return relay->sent.size() == 1;
        }));
        std::lock_guard lock(relay->mutex);
        return std::pair{std::move(acceptor), relay->sent.empty() ? Bytes(lb::k_offer_len) : relay->sent[0].second};
    }

    std::shared_ptr<TwoHosts> host = std::make_shared<TwoHosts>();
};

TEST_F(Bulk, TheOfferBringsUpOneLineAtEachEnd) {
    auto accepted = lb::bulk_channel_service()->accept(ls::PeerRecord{"a", "linux", "", 100}, "");
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)->kind(), 9) << "the handler reports the bulk kind";
    auto [opener, acceptor, relay] = open_channel(std::move(*accepted));
    ASSERT_TRUE(eventually([&] { return host->line_count() == 2; })) << testing::PrintToString(host->failed());
    {
        std::lock_guard lock(relay->mutex);
        ASSERT_EQ(relay->sent.size(), 1u);
        EXPECT_EQ(relay->sent[0].first, 2);
        EXPECT_EQ(relay->sent[0].second.size(), lb::k_offer_len);
    }
    // The two lines are the ends of one link.
    auto to_b = host->lines[200];
    auto to_a = host->lines[100];
    EXPECT_EQ(to_b->path(), core::link::noise_tcp::PathCode::Bulk);
    ASSERT_TRUE(run(to_b->send(Bytes{1, 2, 3})));
    auto got = run(to_a->recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{1, 2, 3}));

    // A second offer on the same channel is ignored; closing the channel drops the line.
    EXPECT_TRUE(opener->on_message(relay->sent[0].second, 2));
    opener->on_close(ls::CloseCause::local());
    EXPECT_EQ(host->drops, 1);
    EXPECT_TRUE(host->failed().empty());
}

TEST_F(Bulk, BadOffersAndRefusals) {
    struct Offer {
        const char* what;
        Bytes body;
        std::uint8_t codec;
    };
    const std::vector<Offer> offers = {
        {"17 bytes", Bytes(17, 1), 2}, {"19 bytes", Bytes(19, 1), 2}, {"codec 0", Bytes(18, 1), 0}, {"codec 1", Bytes(18, 1), 1}};
    for (const auto& o : offers) {
        auto opener = lb::bulk_chan_handler(200, lb::BulkRole::Opener);
        auto r = opener->on_message(o.body, o.codec);
        ASSERT_FALSE(r) << o.what;
        EXPECT_EQ(r.error().to_text(), "proto:bulk_offer") << o.what;
    }
    // The acceptor ignores every message.
    EXPECT_TRUE(lb::bulk_chan_handler(200, lb::BulkRole::Acceptor)->on_message(Bytes(3, 0), 0));

    // Port 1023 is refused without a connection; the connecting side reports it.
    lb::Token token{};
    auto low = run(lb::bulk_connect_task(token, 200, 1023));
    EXPECT_EQ(low.error().to_text(), "cap:transport_too_weak");
    // Loopback without the test host flag is not private.
    host->test_host = false;
    EXPECT_EQ(run(lb::bulk_connect_task(token, 200, 4000)).error().to_text(), "cap:transport_too_weak");
    host->test_host = true;
    // No details: the acceptor refuses the channel, the tasks end "closed".
    host->present = false;
    auto refused = lb::bulk_channel_service()->accept(ls::PeerRecord{"a", "linux", "", 100}, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<core::link::caps_registry::CapUnsupported>(refused.error()).reason.code, "transport_too_weak");
    EXPECT_EQ(run(lb::bulk_connect_task(token, 200, 4000)).error(), ChanError::closed());
    EXPECT_EQ(host->failed().size(), 3u);
    host->present = true;

    // A peer that lacks the token cannot finish the handshake: the listener keeps waiting, then
    // its window ends (shortened here by refusing the connection instead: the connecting side's
    // handshake fails with the wrong token).
    const auto [acceptor, offer] = listening_side();
    lb::Token wrong{};
    wrong.fill(7);
    auto bad = run(lb::bulk_connect_task(wrong, 200, port_of(offer)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(host->line_count(), 0u);
    // The right token still gets in within the same window.
    auto good = run(lb::bulk_connect_task(token_of(offer), 200, port_of(offer)));
    ASSERT_TRUE(good) << good.error().to_text();
    EXPECT_TRUE(eventually([&] { return host->line_count() == 2; }));
}

// Each side lives only as long as its channel: once the channel closed, the listener's addresses
// refuse connections and even the right token brings up no line.
TEST_F(Bulk, AClosedChannelsSidesBringUpNoLine) {
    auto [acceptor, offer] = listening_side();
    acceptor->on_close(ls::CloseCause::local());
    ASSERT_TRUE(eventually([&] {
        asio::io_context io;
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect({asio::ip::make_address("127.0.0.1"), port_of(offer)}, ec);
        return ec == asio::error::connection_refused;
    }, std::chrono::seconds(5))) << "the listener still takes connections (its window is 15 s)";
    auto late = run(lb::bulk_connect_task(token_of(offer), 200, port_of(offer)));
    EXPECT_FALSE(late);
    EXPECT_EQ(host->line_count(), 0u);

    // The dialling side whose channel closed meanwhile attaches no line and reports no failure (which
    // would close the device's bulk channels, a newer one among them).
    auto [open_acceptor, open_offer] = listening_side();
    const auto failures = host->failed().size();
    auto closed = std::make_shared<lb::LineStop>();
    closed->stop();
    auto dialled = run(lb::bulk_connect_task(token_of(open_offer), 200, port_of(open_offer), closed));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), ChanError::closed());
    {
        std::lock_guard lock(host->mutex);
        EXPECT_FALSE(host->lines.contains(200));
        EXPECT_EQ(host->failures.size(), failures);
    }
    // Nobody dialled the open side: its close ends it before its window would report a time-out.
    open_acceptor->on_close(ls::CloseCause::local());
}

// A TCP socket bound to 127.0.0.1:`port` without SO_REUSEADDR, not listening: while it is open no
// other socket of this machine takes that address (nor that port as its own end of a dial there), so a
// dial to it is refused whatever else runs here. -1 when another socket has the address already.
int hold_loopback_v4(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Whether `n` bytes came in on `fd` within `limit` (whole, before the other end closed).
bool read_within(int fd, std::uint8_t* to, std::size_t n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const auto got = ::recv(fd, to, n, 0);
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Another program at the address the opener dials: it listens on `held` (from the call on) and
// answers its first connection's first frame with that frame again, as one that speaks the line's
// framing but holds none of the listener's keys would, then waits for the dialler to hang up. Whether
// it was dialled and answered.
std::future<bool> answer_as_stranger(int held) {
    const bool listening = ::listen(held, 1) == 0;
    return std::async(std::launch::async, [held, listening] {
        if (!listening) return false;
        pollfd p{held, POLLIN, 0};
        if (::poll(&p, 1, 20'000) <= 0) return false;
        const int conn = ::accept4(held, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        std::uint8_t header[4];
        Bytes frame;
        bool answered = read_within(conn, header, 4, 10s);
        if (answered) {
            const std::size_t n = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                                  std::size_t{header[2]} << 8 | header[3];
            frame.assign(header, header + 4);
            frame.resize(4 + std::min<std::size_t>(n, 1 << 16));
            answered = n <= (1 << 16) && read_within(conn, frame.data() + 4, n, 10s) &&
                       ::send(conn, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
        }
        if (answered) {
            std::uint8_t rest = 0;
            (void)read_within(conn, &rest, 1, 10s);  // ends when the dialler gives up
        }
        ::close(conn);
        return answered;
    });
}

// The two sides' selected pairs need not name the same address of the listener (one side's checks
// settle on the IPv4 pair, the other's on the IPv6 one): the opener's dial still reaches the line when
// it names one of the listener's host addresses, and only then. What answers where the listener does
// not listen is the test's own (this machine runs other servers, which may hold the same port number
// on IPv4 while the listener holds it on IPv6 alone): nothing, which refuses the dial, or a stranger
// speaking the line's framing without the listener's keys, whom the handshake refuses.
TEST_F(Bulk, TheOpenerReachesTheListenerAtTheAddressItsOwnPairNames) {
    enum class AtV4 { Listener, Nothing, Stranger };  // what answers at 127.0.0.1 at the listener's port
    struct Case {
        const char* b_seen_by_b;
        const char* b_seen_by_a;
        std::vector<std::string> b_hosts;
        AtV4 at_v4;
        const char* failure;  // how a's dial fails (the start of its text), when it does
    };
    const std::vector<Case> cases = {
        {"::1", "127.0.0.1", {"::1", "127.0.0.1"}, AtV4::Listener, nullptr},
        {"127.0.0.1", "::1", {"127.0.0.1", "::1"}, AtV4::Listener, nullptr},
        // A public or unusable host address is left out; the pair's own address still serves.
        {"127.0.0.1", "127.0.0.1", {"203.0.113.9", "fe80::1", "127.0.0.1"}, AtV4::Listener, nullptr},
        {"::1", "127.0.0.1", {"::1"}, AtV4::Nothing, "tcp_connect: "},
        {"::1", "127.0.0.1", {"::1"}, AtV4::Stranger, "proto:handshake_failed"},
    };
    {
        asio::io_context io;
        tcp::acceptor probe(io);
        boost::system::error_code ec;
        probe.open(tcp::v6(), ec);
        if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    }
    for (const auto& c : cases) {
        const std::string what = std::string(c.b_seen_by_b) + " / " + c.b_seen_by_a + " / " +
                                 (c.failure ? c.failure : "line");
        {
            std::lock_guard lock(host->mutex);
            host->b_seen_by_b = c.b_seen_by_b;
            host->b_seen_by_a = c.b_seen_by_a;
            host->b_hosts = c.b_hosts;
            host->lines.clear();
            host->failures.clear();
        }
        if (c.at_v4 == AtV4::Listener) {
            auto channel = open_channel(lb::bulk_chan_handler(100, lb::BulkRole::Acceptor));
            EXPECT_TRUE(eventually([&] { return host->line_count() == 2; }))
                << what << ": " << testing::PrintToString(host->failed());
            continue;
        }
        // The listener's port is held at 127.0.0.1 before a hears the offer; a port another socket
        // has there already takes a fresh listener.
        Channel channel;
        Bytes offer;
        int held = -1;
        for (int attempt = 0; attempt < 20 && held < 0; ++attempt) {
            channel = open_channel(lb::bulk_chan_handler(100, lb::BulkRole::Acceptor), false);
            offer = offer_of(channel);
            ASSERT_FALSE(offer.empty()) << what;
            held = hold_loopback_v4(port_of(offer));
            if (held < 0) channel.acceptor->on_close(ls::CloseCause::local());
        }
        ASSERT_GE(held, 0) << what << ": every listener's port was taken at 127.0.0.1";
        std::future<bool> stranger;
        if (c.at_v4 == AtV4::Stranger) stranger = answer_as_stranger(held);
        hand_offer(channel, offer);
        ASSERT_TRUE(eventually([&] { return !host->failed().empty(); })) << what;
        if (stranger.valid()) {
            EXPECT_TRUE(stranger.get()) << what << ": the stranger was not dialled";
        }
        ::close(held);
        const auto failure = host->failed()[0];
        EXPECT_EQ(failure.first, 200) << what;
        EXPECT_TRUE(failure.second.starts_with(c.failure)) << what << ": " << failure.second;
        {
            std::lock_guard lock(host->mutex);
            EXPECT_FALSE(host->lines.contains(200)) << what << ": a took the stranger for b";
            EXPECT_FALSE(host->lines.contains(100)) << what;
        }
        // The listener still takes its own pair's address within its window.
        host->b_seen_by_a = c.b_seen_by_b;
        auto again = run(lb::bulk_connect_task(token_of(offer), 200, port_of(offer)));
        EXPECT_TRUE(again) << what << ": " << again.error().to_text();
        EXPECT_TRUE(eventually([&] { return host->line_count() == 2; }))
            << what << ": " << testing::PrintToString(host->failed());
    }
}

// A TCP connection from `from` to 127.0.0.1:`port` that sends nothing; -1 when it cannot connect.
int stalling_connection(const char* from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &at.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end closes `fd` within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Hosts of the network that connect and stall hold the real peer off no longer than its own
// handshake takes: handshakes run side by side, a connection over one address's bound is closed at
// once, and the stalled ones are shut when the peer's line is up.
TEST_F(Bulk, StallingConnectionsDoNotHoldThePeerOff) {
    const auto [acceptor, offer] = listening_side();
    std::vector<int> stalls;
    for (std::size_t i = 0; i <= lb::k_handshakes_per_address; ++i) {
        stalls.push_back(stalling_connection("127.0.0.2", port_of(offer)));
        ASSERT_GE(stalls.back(), 0) << "cannot connect from 127.0.0.2";
    }
    // The handshake wait of a stalled connection is 10 s; each check waits for less.
    EXPECT_TRUE(closed_within(stalls.back(), 5s)) << "the connection over the bound is still open";
    auto good = run(lb::bulk_connect_task(token_of(offer), 200, port_of(offer)));
    ASSERT_TRUE(good) << good.error().to_text();
    EXPECT_TRUE(eventually([&] { return host->line_count() == 2; }));
    for (std::size_t i = 0; i + 1 < stalls.size(); ++i) EXPECT_TRUE(closed_within(stalls[i], 5s)) << i;
    for (int fd : stalls) ::close(fd);
    EXPECT_TRUE(host->failed().empty()) << testing::PrintToString(host->failed());
}

// A host of the network with several addresses (IPv4 aliases, IPv6 addresses on the link) fills
// every handshake slot with connections that send nothing: the real peer still gets in, taking the
// slot of one of them, and the rest are shut once its line is up.
TEST_F(Bulk, AHostWithSeveralAddressesCannotFillEverySlot) {
    const auto [acceptor, offer] = listening_side();
    std::vector<int> stalls;
    for (std::size_t i = 0; i < lb::k_handshakes; ++i) {
        const auto from = "127.0.0." + std::to_string(2 + i / lb::k_handshakes_per_address);
        stalls.push_back(stalling_connection(from.c_str(), port_of(offer)));
        ASSERT_GE(stalls.back(), 0) << "cannot connect from " << from;
    }
    // The listener takes connections in the order they came: the peer's is the ninth.
    auto good = run(lb::bulk_connect_task(token_of(offer), 200, port_of(offer)));
    ASSERT_TRUE(good) << good.error().to_text();
    EXPECT_TRUE(eventually([&] { return host->line_count() == 2; }));
    for (std::size_t i = 0; i < stalls.size(); ++i) EXPECT_TRUE(closed_within(stalls[i], 5s)) << i;
    for (int fd : stalls) ::close(fd);
    EXPECT_TRUE(host->failed().empty()) << testing::PrintToString(host->failed());
}

// A full race makes room for a new connection by shutting the oldest one that has sent nothing, else
// the oldest; a connection whose address is at its own bound gets no slot even then.
TEST(BulkHandshakeRace, AFullRaceShutsTheOldestSilentConnection) {
    struct Case {
        const char* what;
        std::vector<std::size_t> heard;
        std::size_t shut;
    };
    const std::vector<Case> cases = {
        {"none heard", {}, 0},
        {"the oldest heard", {0}, 1},
        {"all but the newest heard", {0, 1, 2, 3, 4, 5, 6}, 7},
        {"all heard", {0, 1, 2, 3, 4, 5, 6, 7}, 0},
    };
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto address = [](std::size_t i) { return asio::ip::make_address("127.0.0." + std::to_string(2 + i)); };
    for (const auto& c : cases) {
        // Our end of each connection goes into the race; the far end shows whether it was shut.
        std::vector<tcp::socket> ours, theirs;
        const auto connect = [&] {
            theirs.emplace_back(io).connect(listener.local_endpoint());
            ours.push_back(listener.accept());
        };
        lb::HandshakeRace race;
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < lb::k_handshakes; ++i) {
            connect();
            const auto id = race.admit(address(i / lb::k_handshakes_per_address), ours.back());
            ASSERT_TRUE(id) << c.what << " " << i;
            ids.push_back(*id);
        }
        for (auto i : c.heard) race.heard(ids[i]);
        connect();
        EXPECT_FALSE(race.admit(address(0), ours.back())) << c.what << ": its address is at its bound";
        ASSERT_TRUE(race.admit(address(lb::k_handshakes), ours.back())) << c.what;
        EXPECT_EQ(race.running(), lb::k_handshakes) << c.what;
        EXPECT_TRUE(closed_within(theirs[c.shut].native_handle(), 5s)) << c.what;
        for (std::size_t i = 0; i < lb::k_handshakes; ++i) {
            if (i == c.shut) continue;
            pollfd p{theirs[i].native_handle(), POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0) << c.what << ": " << i << " was shut too";
        }
        EXPECT_FALSE(race.finish(ids[c.shut])) << c.what;
        EXPECT_TRUE(race.finish(ids[(c.shut + 1) % lb::k_handshakes])) << c.what;
    }
}

// A listening socket on 127.0.0.1 and its port.
std::pair<int, std::uint16_t> loopback_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    socklen_t size = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        return {-1, 0};
    return {fd, ntohs(at.sin_port)};
}

// Copies bytes both ways between `a` and `b` until one of them ends.
void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[4096];
    for (;;) {
        if (::poll(p, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            const auto n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

// The peer's connection came within the listening window and its handshake message after it: the
// handshake under way finishes within its own wait and brings up the line. A relay between the two
// holds the peer's first bytes back past the window's end.
TEST_F(Bulk, AHandshakeUnderWayWhenTheWindowEndsFinishes) {
    const auto [acceptor, offer] = listening_side();
    const auto offered = std::chrono::steady_clock::now();  // the window ends before offered + 15 s
    const auto [relay_fd, relay_port] = loopback_listener();
    ASSERT_GE(relay_fd, 0);
    // The opener's and the listener's handshake waits (10 s) both span the window's end.
    std::this_thread::sleep_until(offered + lb::k_listen_window - 4500ms);
    std::optional<core::link::chan::ChanResult<void>> dialled;
    std::thread opener([&, port = relay_port] { dialled = run(lb::bulk_connect_task(token_of(offer), 200, port)); });
    pollfd ready{relay_fd, POLLIN, 0};
    const int from = ::poll(&ready, 1, 5000) == 1 ? ::accept4(relay_fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    std::this_thread::sleep_until(offered + lb::k_listen_window - 4s);
    const int to = stalling_connection("127.0.0.1", port_of(offer));
    std::this_thread::sleep_until(offered + lb::k_listen_window + 1s);
    std::thread relay([from, to] { pump(from, to); });
    opener.join();
    const bool both = dialled && *dialled && eventually([&] { return host->line_count() == 2; });
    for (int fd : {from, to}) ::shutdown(fd, SHUT_RDWR);
    relay.join();
    for (int fd : {from, to, relay_fd}) ::close(fd);
    ASSERT_TRUE(dialled && *dialled) << (dialled ? dialled->error().to_text() : "no answer");
    EXPECT_TRUE(both);
    EXPECT_TRUE(host->failed().empty()) << testing::PrintToString(host->failed());
}

// Whether something listens on 127.0.0.1:`port` (read from /proc, without connecting).
bool listening_on_loopback(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    const std::string local = fmt::format("0100007F:{:04X}", port);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, at, remote, state;
        fields >> slot >> at >> remote >> state;
        if (at == local && state == "0A") return true;
    }
    return false;
}

using SideResult = core::link::chan::ChanResult<void>;

// Runs a side on a strand of the core runtime, as the channel's handler does; its answer, to wait for
// with a bound.
std::future<SideResult> spawned(asio::awaitable<SideResult> task) {
    auto ended = std::make_shared<std::promise<SideResult>>();
    auto answer = ended->get_future();
    asio::co_spawn(asio::make_strand(core::ctx::spawn_runtime().io()), std::move(task),
                   [ended](std::exception_ptr failed, SideResult r) {
                       if (failed) return ended->set_exception(failed);
                       ended->set_value(std::move(r));
                   });
    return answer;
}

// Whether the side ends "closed" within 5 s (less than a stalled handshake's own wait).
bool ends_closed(std::future<SideResult>& answer) {
    if (answer.wait_for(5s) != std::future_status::ready) return false;
    const auto got = answer.get();
    return !got && got.error() == ChanError::closed();
}

// A handshake under way when the window ended keeps the listening side waiting for it: the channel's
// close in that wait ends the side at once, "closed", and shuts the handshake, rather than when the
// handshake's own wait (10 s) runs out.
TEST_F(Bulk, AChannelClosedAfterTheWindowEndsTheListeningSideAtOnce) {
    auto relay = std::make_shared<Relay>();
    auto stop = std::make_shared<lb::LineStop>();
    auto result = spawned(lb::bulk_listen_task(relay, 17, 100, stop, 2s));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(relay->mutex);
        return relay->sent.size() == 1;
    }));
    const std::uint16_t port = [&] {
        std::lock_guard lock(relay->mutex);
        return port_of(relay->sent[0].second);
    }();
    const int stall = stalling_connection("127.0.0.2", port);
    ASSERT_GE(stall, 0) << "cannot connect from 127.0.0.2";
    // The window's end closes the listeners.
    ASSERT_TRUE(eventually([&] { return !listening_on_loopback(port); }));
    stop->stop();
    EXPECT_TRUE(ends_closed(result)) << "the listening side outlived its channel";
    EXPECT_TRUE(closed_within(stall, 5s)) << "the handshake under way is still open";
    ::close(stall);
    // Its handshake was under way (else the window's end would have reported a time-out).
    EXPECT_TRUE(host->failed().empty()) << testing::PrintToString(host->failed());
    EXPECT_EQ(host->line_count(), 0u);
}

// The dialling side's channel closes while its handshake waits for the listener's answer: the side
// ends at once, "closed", and shuts its connection, rather than when the handshake's wait runs out.
TEST_F(Bulk, AChannelClosedDuringTheHandshakeEndsTheDiallingSideAtOnce) {
    const auto [listen_fd, port] = loopback_listener();
    ASSERT_GE(listen_fd, 0);
    auto stop = std::make_shared<lb::LineStop>();
    auto result = spawned(lb::bulk_connect_task(lb::Token{}, 200, port, stop));
    pollfd dialled{listen_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&dialled, 1, 5000), 1);
    const int peer = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    // Its first handshake message: the dialling side now waits for the answer.
    pollfd first{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 5000), 1);
    char message[512];
    ASSERT_GT(::recv(peer, message, sizeof message, 0), 0);
    stop->stop();
    EXPECT_TRUE(ends_closed(result)) << "the dialling side outlived its channel";
    EXPECT_TRUE(closed_within(peer, 5s)) << "the connection is still open";
    for (int fd : {peer, listen_fd}) ::close(fd);
    EXPECT_TRUE(host->failed().empty()) << testing::PrintToString(host->failed());
    EXPECT_EQ(host->line_count(), 0u);
}

TEST(BulkAddresses, PrivateClassesAndTheBindingString) {
    struct Case {
        const char* address;
        bool loopback;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"172.15.0.1", false, false}, {"172.32.0.1", false, false}, {"172.16.0.1", false, true},
        {"172.31.255.255", false, true}, {"169.254.3.4", false, true}, {"10.1.2.3", false, true},
        {"192.168.1.1", false, true}, {"8.8.8.8", false, false}, {"127.0.0.1", false, false},
        {"127.0.0.1", true, true}, {"::1", false, false}, {"::1", true, true}, {"fd00::1", false, true},
        {"fe80::1", false, true}, {"fec0::1", false, false}, {"::ffff:10.0.0.1", false, false},
        {"0.0.0.0", true, false}, {"::", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lb::lan_private(asio::ip::make_address(c.address), c.loopback), c.expected) << c.address << " " << c.loopback;

    const Bytes token = {0xff, 0x00};
    const auto one = lb::link_binding_string("vlink-bulk/1", "sid", 200, -5, token);
    const auto two = lb::link_binding_string("vlink-bulk/1", "sid", -5, 200, token);
    EXPECT_EQ(one, two);
    const std::string text = "vlink-bulk/1|sid|-5|200|";
    Bytes expected(text.begin(), text.end());
    expected.push_back(0xff);
    expected.push_back(0x00);
    EXPECT_EQ(one, expected);
}

// A link-local side of the pair is dialled and listened on at the interface that holds this device's
// address of the pair; a pair whose link-local side has no such interface is refused with the reason.
TEST(BulkAddresses, LinkLocalPairsGetTheLocalInterface) {
    // fe80::d is on two interfaces, as a VLAN's address is on its parent's too.
    const std::vector<lb::InterfaceAddress> interfaces = {{asio::ip::make_address("fe80::a"), 3},
                                                          {asio::ip::make_address("fe80::d"), 4},
                                                          {asio::ip::make_address("fe80::b"), 7},
                                                          {asio::ip::make_address("fe80::d"), 9}};
    struct Case {
        const char* local;
        const char* peer;
        const char* listen;  // "!" + the reason when refused
        const char* dial;
    };
    const std::vector<Case> cases = {
        {"fe80::a", "fe80::2", "fe80::a%3", "fe80::2%3"},
        {"fe80::b", "fe80::2", "fe80::b%7", "fe80::2%7"},
        {"fe80::d", "fe80::2", "fe80::d%4 fe80::d%9", "fe80::2%4 fe80::2%9"},
        {"fe80::c", "fe80::2", "!link-local address fe80::c is on no interface",
         "!link-local address fe80::c is on no interface"},
        {"fd00::1", "fe80::2", "fd00::1", "!link-local address fe80::2 without a link-local address of ours"},
        {"fe80::a", "fd00::2", "fe80::a%3", "fd00::2"},
        {"fd00::1", "fd00::2", "fd00::1", "fd00::2"},
        {"192.168.1.2", "192.168.1.3", "192.168.1.2", "192.168.1.3"},
    };
    // The scopes as numbers (to_string would print an interface name where the index has one).
    const auto text = [](const auto& r) {
        if (!r) return "!" + r.error();
        std::string out;
        for (const auto& a : *r) {
            if (!out.empty()) out += " ";
            if (!a.is_v6() || a.to_v6().scope_id() == 0) out += a.to_string();
            else out += asio::ip::address_v6(a.to_v6().to_bytes()).to_string() + "%" + std::to_string(a.to_v6().scope_id());
        }
        return out;
    };
    for (const auto& c : cases) {
        const auto local = asio::ip::make_address(c.local);
        EXPECT_EQ(text(lb::bulk_local_address(local, interfaces)), c.listen) << c.local;
        EXPECT_EQ(text(lb::bulk_peer_address(asio::ip::make_address(c.peer), &local, interfaces)), c.dial)
            << c.local << " " << c.peer;
    }
    EXPECT_EQ(text(lb::bulk_peer_address(asio::ip::make_address("fe80::2"), nullptr, interfaces)),
              "!link-local address fe80::2 without a link-local address of ours");
    // A scope the pair's text gave is not trusted: the interface's is used.
    EXPECT_EQ(text(lb::bulk_local_address(asio::ip::make_address("fe80::a%9"), interfaces)), "fe80::a%3");
}

}  // namespace velorn::test::bulk_test
