// What the "http" channels of several viewers hold together, between real WebRTC peers on loopback and
// a real site (python's http.server): bounded for the whole process and for each viewer, bodies that
// stop moving given up, and a request whose body found no room, or went past its limit, answered with
// an error instead of reaching the site cut short. Also the time limits of a WebSocket's opening.

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/held_bytes.hpp"
#include "core/src/share/live/http_forward.hpp"
#include "core/src/share/live/ws/feed.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::share {
namespace held_bytes_test {

namespace tr = velorn::test::rtc;
namespace lr = velorn::core::link::rtc;
using nlohmann::json;

// One viewer connection of the share: its peer, the sharer's, and the "http" channel it opened.
struct Viewer {
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::shared_ptr<tr::TestPeer> peer;
    std::shared_ptr<tr::TestPeer> sharer;
    tr::ChannelProbe http;

    ~Viewer() { stop->raise(); }

    void send(const std::string& text) const { ASSERT_TRUE(p2p_channel_send_json(*http.channel, text)); }
    // For many large messages: waits, as the share's own senders do, until the channel's buffer has room.
    void send_when_room(const std::string& text) const {
        ASSERT_TRUE(tr::run(peer->runtime,
                            [](lr::DataChannel& channel, std::string t) -> boost::asio::awaitable<Result<void>> {
                                co_await p2p_wait_buffered(channel);
                                co_return p2p_channel_send_json(channel, t);
                            }(*http.channel, text)));
    }
    void req(std::uint32_t id, const std::string& path = "/") const { send(control_req(id, "GET", path, {})); }
    void end(std::uint32_t id) const { send(control_plain(ControlType::End, id)); }
    // The sharer's channel closes when more than its receive limit waits unread, and nothing on the wire
    // holds the viewer back: a large body goes in slices, each once the sharer has read the one before.
    void body(std::uint32_t id, std::size_t size) const {
        constexpr std::size_t k_slice = 8 * 1024 * 1024;
        const std::vector<std::uint8_t> bytes(std::min(size, k_slice), 'b');
        for (std::size_t sent = 0; sent < size;) {
            if (sent > 0) {
                settled(k_slice_settle);
                if (::testing::Test::HasFatalFailure()) return;
            }
            const std::size_t n = std::min(k_slice, size - sent);
            ASSERT_TRUE(tr::run(peer->runtime, p2p_channel_send(*http.channel, FrameKind::Body, id,
                                                                std::span(bytes).first(n))));
            sent += n;
        }
    }
    static constexpr std::uint32_t k_slice_settle = 4'000'000;
    // The sharer's first "res" or "err" for `id`: {t, rest}.
    std::optional<json> answer(std::uint32_t id) const {
        auto text = http.texts->take_if([&](const std::string& t) {
            auto j = json::parse(t, nullptr, false);
            return j.is_object() && j.value("id", 0u) == id && (j["t"] == "res" || j["t"] == "err");
        });
        if (!text) return std::nullopt;
        return json::parse(*text);
    }
    // A request the site answers: every message sent before it on the channel has been read.
    void settled(std::uint32_t id) const {
        req(id);
        end(id);
        auto got = answer(id);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["t"], "res") << got->dump();
    }
};

class ShareHeldBytes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_devices = tr::Devices::start(); }
    static void TearDownTestSuite() { s_devices.reset(); }
    static std::unique_ptr<tr::Devices> s_devices;

    void SetUp() override {
        const auto root = home.root() / "site";
        std::filesystem::create_directories(root);
        std::ofstream(root / "index.html") << "merhaba";
        const velorn::test::HeldTcpPort port_held;
        const auto port = port_held.port();
        auto started = velorn::test::ChildProcess::spawn({"/usr/bin/python3", "-u", "-m", "http.server", "--bind",
                                                          "127.0.0.1", "--directory", root.string(),
                                                          std::to_string(port)});
        ASSERT_TRUE(started);
        site = std::move(*started);
        ASSERT_TRUE(site->read_line(std::chrono::seconds(30)));  // "Serving HTTP on ..."
        target.code = "oda-h";
        target.scheme = "http";
        target.host = target.address = "127.0.0.1";
        target.port = port;
        target.kind = "http";
    }

    std::unique_ptr<Viewer> connect(const Clock& clock = SystemClock::instance()) {
        auto v = std::make_unique<Viewer>();
        v->peer = tr::TestPeer::create(s_devices->rt(), *s_devices->a, {}, false);
        v->sharer = tr::TestPeer::create(s_devices->rt(), *s_devices->b, {}, false, [&](lr::PeerEvents& events) {
            events.on_channel = p2p_host_channels(target, v->stop, clock);
        });
        lr::ChannelOptions options;
        options.label = "http";
        options.announced = true;
        v->http = v->peer->open_channel(options);
        if (!tr::negotiate(*v->peer, *v->sharer) || !v->peer->wait_state(lr::ConnState::Connected) ||
            !v->http.wait_open())
            return nullptr;
        return v;
    }

    velorn::test::TempHome home;
    std::unique_ptr<velorn::test::ChildProcess> site;
    ShareSettings target;
};
std::unique_ptr<tr::Devices> ShareHeldBytes::s_devices;

constexpr std::size_t k_mib = 1024 * 1024;
constexpr std::uint64_t k_head = 4;  // "GET" and "/"

// What this process's connection to the site on 127.0.0.1:`port` may still take, once its window is
// shut for good and its send buffer (nearly) full: bytes wait in it and none is in flight, so no
// acknowledgement will make room (the site never reads), and the kernel takes at most the rest of the
// buffer, the rest of its last segment and one more (64 KiB each on loopback). None before, or without
// such a connection.
std::optional<std::uint64_t> site_connection_room(std::uint16_t port) {
    constexpr std::uint64_t k_segments_past = 2 * 64 * 1024;
    constexpr std::uint64_t k_buffer_left_max = 48 * 1024;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
            peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(peer.sin_port) != port)
            continue;
        tcp_info info{};
        socklen_t info_size = sizeof info;
        std::uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t memory_size = sizeof memory;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) != 0 ||
            ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &memory_size) != 0 || info.tcpi_state != TCP_ESTABLISHED)
            continue;
        const std::uint64_t queued = memory[SK_MEMINFO_WMEM_QUEUED];
        const std::uint64_t buffer = memory[SK_MEMINFO_SNDBUF];
        const std::uint64_t left = buffer > queued ? buffer - queued : 0;
        if (info.tcpi_unacked != 0 || queued == 0 || left > k_buffer_left_max) return std::nullopt;
        return left + k_segments_past;
    }
    return std::nullopt;
}

// A tcp viewer's "ctl" channels are kept open unread; past a few, more are closed, not kept.
TEST_F(ShareHeldBytes, ATcpViewerKeepsOnlyAFewControlChannels) {
    target.kind = "tcp";
    auto stop = std::make_shared<StopSignal>();
    auto viewer = tr::TestPeer::create(s_devices->rt(), *s_devices->a, {}, false);
    auto sharer = tr::TestPeer::create(s_devices->rt(), *s_devices->b, {}, false, [&](lr::PeerEvents& events) {
        events.on_channel = p2p_host_channels(target, stop);
    });
    std::vector<tr::ChannelProbe> ctl;
    for (unsigned i = 0; i < k_ctl_channels_max + 3; ++i) {
        lr::ChannelOptions options;
        options.label = "ctl";
        options.announced = true;
        ctl.push_back(viewer->open_channel(options));
    }
    ASSERT_TRUE(tr::negotiate(*viewer, *sharer));
    ASSERT_TRUE(viewer->wait_state(lr::ConnState::Connected));
    for (unsigned i = k_ctl_channels_max; i < ctl.size(); ++i) EXPECT_TRUE(ctl[i].closed->take()) << "channel " << i;
    for (unsigned i = 0; i < k_ctl_channels_max; ++i) {
        EXPECT_EQ(ctl[i].closed->size(), 0u) << "channel " << i;
        EXPECT_EQ(ctl[i].channel->state(), lr::ChannelState::Open) << "channel " << i;
    }
    stop->raise();
}

TEST_F(ShareHeldBytes, ViewersTogetherHoldNoMoreThanTheBoundAndCutBodiesNeverReachTheSite) {
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 5; ++i) {
        viewers.push_back(connect());
        ASSERT_TRUE(viewers.back()) << "viewer " << i;
    }

    // Requests announced and never ended, two a viewer, each within the viewer's own bound, until the
    // process holds all but 100 bytes.
    constexpr std::uint64_t k_body = 26 * k_mib;
    std::uint64_t left = k_held_bytes_max - share_held_bytes().held() - 100;
    for (auto& v : viewers) {
        for (std::uint32_t id = 1; id <= 2; ++id) {
            const std::uint64_t size = std::min<std::uint64_t>(k_body, left - k_head);
            v->req(id);
            v->body(id, size);
            left -= k_head + size;
        }
        v->settled(99);
    }
    ASSERT_EQ(left, 0u);

    // A head of 204 bytes does not fit, although the viewer holds far less than its own bound.
    Viewer& last = *viewers.back();
    const std::string long_path = "/" + std::string(200, 'x');
    last.req(50, long_path);
    last.end(50);
    auto refused = last.answer(50);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, json::parse(control_err(50, "Çok fazla istek")));

    // Room given back by another viewer serves it.
    viewers[0]->send(control_plain(ControlType::Cancel, 1));
    viewers[0]->settled(99);
    last.req(51, long_path);
    last.end(51);
    auto served = last.answer(51);
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["t"], "res");

    // A body past what its viewer may hold, with nothing of that viewer's channel running to give room
    // back: the request is answered with an error, not sent to the site without its end.
    const std::uint64_t room = k_viewer_held_max - 2 * (k_head + k_body) - k_head;
    viewers[1]->req(7);
    viewers[1]->body(7, room + 20);
    viewers[1]->end(7);
    auto lost = viewers[1]->answer(7);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, json::parse(control_err(7, "İstek gövdesi tutulamadı")));

    // Every channel gives its bytes back once it has ended.
    viewers.clear();
    EXPECT_TRUE(velorn::test::core_task::eventually([] { return share_held_bytes().held() == 0; }))
        << share_held_bytes().held();
}

// One viewer holds at most its part of the process's bound, however many requests it leaves unended:
// the rest stays for the others.
TEST_F(ShareHeldBytes, OneViewerHoldsNoMoreThanItsPart) {
    auto greedy = connect();
    auto other = connect();
    ASSERT_TRUE(greedy && other);
    const std::uint64_t before = share_held_bytes().held();
    greedy->req(1);
    greedy->body(1, 40 * k_mib);
    greedy->req(2);
    greedy->body(2, 30 * k_mib);
    greedy->end(2);
    auto lost = greedy->answer(2);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, json::parse(control_err(2, "İstek gövdesi tutulamadı")));
    other->req(3);
    other->body(3, 30 * k_mib);
    other->settled(4);
    EXPECT_EQ(share_held_bytes().held() - before, (k_head + 40 * k_mib) + (k_head + 30 * k_mib));
}

// A body one byte past the request's limit is never sent to the site cut short; its bytes go back at
// once, before its end.
TEST_F(ShareHeldBytes, ABodyPastItsLimitFailsItsRequest) {
    auto v = connect();
    ASSERT_TRUE(v);
    const std::uint64_t before = share_held_bytes().held();
    v->req(1);
    v->body(1, k_request_body_max + 1);
    v->settled(99);
    EXPECT_EQ(share_held_bytes().held() - before, k_head);
    v->end(1);
    auto lost = v->answer(1);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, json::parse(control_err(1, "İstek gövdesi tutulamadı")));
}

// A request whose body stops moving is given up once it has been still for a minute, and its bytes go
// back; one whose body still moves is not.
TEST_F(ShareHeldBytes, ABodyThatStopsMovingIsGivenUp) {
    velorn::test::TestClock clock;
    auto v = connect(clock);
    ASSERT_TRUE(v);
    const std::uint64_t before = share_held_bytes().held();
    v->req(1);
    v->body(1, k_mib);
    v->req(2);
    v->body(2, 10);
    v->settled(99);
    clock.advance(k_body_stall - std::chrono::seconds(20));
    v->body(2, 10);
    v->settled(98);
    clock.advance(std::chrono::seconds(20) + k_stall_look);
    auto stalled = v->answer(1);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(*stalled, json::parse(control_err(1, "İstek gövdesi tutulamadı")));
    EXPECT_TRUE(velorn::test::core_task::eventually(
        [&] { return share_held_bytes().held() - before == k_head + 20; }))
        << share_held_bytes().held() - before;
    v->end(2);
    auto served = v->answer(2);
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["t"], "res");
}

// While the reader waits for room for one body piece, no other piece is read: a request whose body
// may wait unread behind it is not given up as stalled.
TEST_F(ShareHeldBytes, ABodyWaitingBehindTheReaderIsNotGivenUp) {
    velorn::test::TestClock clock;
    auto v = connect(clock);
    ASSERT_TRUE(v);
    v->req(1);
    v->body(1, 10);
    v->req(2);
    v->settled(99);
    struct Taken {
        std::uint64_t n = 0;
        void give_back() { share_held_bytes().give(std::exchange(n, 0)); }
        ~Taken() { give_back(); }
    } taken;
    taken.n = k_held_bytes_max - share_held_bytes().held();
    ASSERT_TRUE(share_held_bytes().take(taken.n));
    v->body(2, 100);
    v->end(2);
    // A second at a time until the reader, waiting for room from the moment the piece arrived, gives up.
    std::optional<json> lost;
    EXPECT_TRUE(velorn::test::core_task::eventually([&] {
        clock.advance(std::chrono::seconds(1));
        auto text = v->http.texts->take_if(
            [](const std::string& t) {
                auto j = json::parse(t, nullptr, false);
                return j.is_object() && j.value("id", 0u) == 2u && j["t"] == "err";
            },
            std::chrono::milliseconds(50));
        if (text) lost = json::parse(*text);
        return lost.has_value();
    }));
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, json::parse(control_err(2, "İstek gövdesi tutulamadı")));
    taken.give_back();
    v->end(1);
    auto served = v->answer(1);
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["t"], "res") << served->dump();
}

// A forward gives its request's bytes back before the site's answer streams: a body piece that finds
// the viewer's own bound full while an answer still streams has nothing to wait for and loses its
// request at once, on a clock that never reaches the minute.
TEST_F(ShareHeldBytes, AStreamingAnswerGivesNoRoomToWaitFor) {
    const velorn::test::HeldTcpPort port_held;
    const auto port = port_held.port();
    auto slow = velorn::test::ChildProcess::spawn({"/usr/bin/python3", "-u",
                                                   std::string(VELORN_SOURCE_DIR) + "/tests/share/slow_site.py",
                                                   "serve", std::to_string(port)});
    ASSERT_TRUE(slow);
    ASSERT_TRUE((*slow)->read_line(std::chrono::seconds(30)));  // "ready"
    target.port = port;
    velorn::test::TestClock clock;
    auto v = connect(clock);
    ASSERT_TRUE(v);
    v->req(1, "/slow");
    v->end(1);
    auto streaming = v->answer(1);
    ASSERT_TRUE(streaming);
    ASSERT_EQ((*streaming)["t"], "res") << streaming->dump();
    v->req(2);
    v->body(2, 40 * k_mib);
    v->req(3);
    v->body(3, 30 * k_mib);  // past the viewer's 64 MiB
    v->end(3);
    auto lost = v->answer(3);
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, json::parse(control_err(3, "İstek gövdesi tutulamadı")));
    v->end(2);
    auto served = v->answer(2);
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["t"], "res") << served->dump();
}

// A WebSocket message that finds no room for a minute closes its WebSocket toward the site, and so
// toward the viewer, instead of going on without the message.
TEST_F(ShareHeldBytes, AWebSocketMessageWithoutRoomClosesItsWebSocket) {
    const velorn::test::HeldTcpPort port_held;
    const auto port = port_held.port();
    auto echo = velorn::test::ChildProcess::spawn({"/usr/bin/python3", "-u",
                                                   std::string(VELORN_SOURCE_DIR) + "/tests/share/ws_echo.py",
                                                   "serve", std::to_string(port)});
    ASSERT_TRUE(echo);
    ASSERT_TRUE((*echo)->read_line(std::chrono::seconds(30)));  // "ready"
    target.port = port;
    velorn::test::TestClock clock;
    auto v = connect(clock);
    ASSERT_TRUE(v);
    v->send(control_ws(1, "/", {}));
    ASSERT_TRUE(v->http.texts->take_if([](const std::string& t) { return json::parse(t)["t"] == "ws-ok"; }));

    struct Taken {
        std::uint64_t n = 0;
        ~Taken() { share_held_bytes().give(n); }
    } taken;
    taken.n = k_held_bytes_max - share_held_bytes().held();
    ASSERT_TRUE(share_held_bytes().take(taken.n));
    const std::vector<std::uint8_t> message(100, 'w');
    ASSERT_TRUE(tr::run(v->peer->runtime, p2p_channel_send(*v->http.channel, FrameKind::WsBinary, 1, message)));
    // A minute at a time until the reader, waiting for room from the moment the message arrived, gives up.
    std::optional<std::string> closed;
    EXPECT_TRUE(velorn::test::core_task::eventually([&] {
        clock.advance(k_room_wait);
        closed = v->http.texts->take_if([](const std::string& t) { return json::parse(t)["t"] == "ws-close"; },
                                        std::chrono::milliseconds(20));
        return closed.has_value();
    }));
    ASSERT_TRUE(closed);
    EXPECT_EQ(json::parse(*closed), json::parse(control_ws_close(1, 1000)));
    EXPECT_EQ(v->http.messages->size(), 0u) << "the message reached the site";
}

// A WebSocket whose site takes the connection and never answers its handshake, plain or over TLS, is
// given up with "WS zaman aşımı" once its minute has passed on the channel's clock.
TEST_F(ShareHeldBytes, AWebSocketWhoseSiteNeverAnswersTimesOut) {
    // Listens and never accepts: the kernel completes each connection, nothing is ever written back.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{silent};
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &size), 0);
    target.port = ntohs(at.sin_port);
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        target.scheme = scheme;
        velorn::test::TestClock clock;
        auto v = connect(clock);
        ASSERT_TRUE(v);
        v->send(control_ws(1, "/", {}));
        // A minute at a time until the opening, timed from whenever it began, gives up.
        std::optional<json> failed;
        EXPECT_TRUE(velorn::test::core_task::eventually([&] {
            clock.advance(std::chrono::minutes(1));
            auto text = v->http.texts->take(std::chrono::milliseconds(20));
            if (text) failed = json::parse(*text);
            return failed.has_value();
        }));
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, json::parse(control_err(1, "WS zaman aşımı")));
    }
}

// A head of 30,000 empty headers is small on the line and not in memory: it counts as what it holds,
// so a channel is refused further heads long before its 128 requests.
TEST_F(ShareHeldBytes, ManyEmptyHeadersCountAsWhatTheyHold) {
    auto v = connect();
    ASSERT_TRUE(v);
    const HeaderList empties(30'000);
    // Sixteen heads at a time, then a small request whose answer says the sharer has read them: a sharer
    // slowed by a loaded machine would otherwise find more than its receive limit unread and close.
    // Heads are 1..100, the small requests 1001 on; the first refusal may fall on either.
    std::map<std::uint32_t, std::uint32_t> heads_before;
    std::optional<json> refused;
    for (std::uint32_t id = 1; id <= 100 && !refused; ++id) {
        v->send_when_room(control_req(id, "GET", "/", empties));
        if (id % 16 != 0) continue;
        const std::uint32_t marker = 1000 + id / 16;
        heads_before[marker] = id;
        v->req(marker);
        v->end(marker);
        auto got = v->answer(marker);
        ASSERT_TRUE(got) << "the sharer read no further than head " << id;
        if ((*got)["t"] == "err") refused = *got;
    }
    if (auto head = v->http.texts->take_if([](const std::string& t) {
            auto j = json::parse(t, nullptr, false);
            return j.is_object() && j["t"] == "err" && j.value("id", 0u) <= 100u;
        }, std::chrono::milliseconds(refused ? 0 : 30'000)))
        refused = json::parse(*head);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["msg"], "Çok fazla istek");
    const auto id = (*refused)["id"].get<std::uint32_t>();
    EXPECT_LE(id > 1000 ? heads_before[id] : id, 64u) << "each head held at least 1.6 MB";
    v.reset();
    EXPECT_TRUE(velorn::test::core_task::eventually([] { return share_held_bytes().held() == 0; }))
        << share_held_bytes().held();
}

// WebSocket messages waiting for a site that takes nothing count with the request bytes of every viewer:
// once they hold the process's last room another viewer's head finds none, and all of it comes back when
// their viewer goes.
TEST_F(ShareHeldBytes, WebSocketMessagesWaitingForTheirSiteCountInTheBound) {
    const velorn::test::HeldTcpPort port_held;
    const auto port = port_held.port();
    auto still = velorn::test::ChildProcess::spawn({"/usr/bin/python3", "-u",
                                                    std::string(VELORN_SOURCE_DIR) + "/tests/share/ws_echo.py",
                                                    "hold", std::to_string(port)});
    ASSERT_TRUE(still);
    ASSERT_TRUE((*still)->read_line(std::chrono::seconds(30)));  // "ready"
    auto other = connect();
    ASSERT_TRUE(other);
    target.port = port;
    auto v = connect();
    ASSERT_TRUE(v);
    v->send(control_ws(1, "/", {}));
    ASSERT_TRUE(v->http.texts->take_if([](const std::string& t) { return json::parse(t)["t"] == "ws-ok"; }));

    // Others hold all but 1 MiB.
    struct Taken {
        std::uint64_t n = 0;
        void give_back() { share_held_bytes().give(std::exchange(n, 0)); }
        ~Taken() { give_back(); }
    } taken;
    const std::uint64_t others = k_held_bytes_max - share_held_bytes().held() - k_mib;
    ASSERT_TRUE(share_held_bytes().take(others));
    taken.n = others;

    // Messages of 16 KiB: the site's socket takes a few MiB, its feed what room is left, and the rest
    // waits in the channel.
    const std::vector<std::uint8_t> messages(12 * k_mib, 'w');
    ASSERT_TRUE(
        tr::run(v->peer->runtime, p2p_channel_send(*v->http.channel, FrameKind::WsBinary, 1, messages)));
    std::optional<std::uint64_t> socket_room;
    EXPECT_TRUE(velorn::test::core_task::eventually([&] { return (socket_room = site_connection_room(port)).has_value(); }))
        << "the connection to the site never filled";
    ASSERT_TRUE(socket_room);
    EXPECT_TRUE(velorn::test::core_task::eventually(
        [] { return share_held_bytes().held() > k_held_bytes_max - 2 * k_frame_payload_max; }))
        << share_held_bytes().held();
    // The forward may still take a few messages out of the feed, for what the socket takes yet (and one
    // it holds while it writes): a head larger than the room left and that finds none. Were the
    // messages not counted, it would fit in the 1 MiB the others left.
    const std::uint64_t room = k_held_bytes_max - share_held_bytes().held();
    const std::uint64_t head = room + *socket_room + 2 * (k_frame_payload_max + sizeof(WsFeedMessage));
    ASSERT_LT(head, lr::k_max_message_bytes - 1024);  // one message, with the request's own members
    other->req(2, "/" + std::string(head, 'x'));
    auto refused = other->answer(2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, json::parse(control_err(2, "Çok fazla istek")));

    v.reset();
    other.reset();
    taken.give_back();
    EXPECT_TRUE(velorn::test::core_task::eventually([] { return share_held_bytes().held() == 0; }))
        << share_held_bytes().held();
}

}  // namespace held_bytes_test
}  // namespace velorn::core::share
