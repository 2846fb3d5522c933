// What the "http" channels of several viewers hold together, between real WebRTC peers on loopback and
// a real site (python's http.server): bounded for the whole process, and a request whose body found no
// room is answered with an error instead of reaching the site cut short.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "core/src/share/live/channel_send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/held_bytes.hpp"
#include "core/src/share/live/http_forward.hpp"
#include "tests/rtc/rtc_peers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_home.hpp"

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
    void req(std::uint32_t id, const std::string& path = "/") const { send(control_req(id, "GET", path, {})); }
    void end(std::uint32_t id) const { send(control_plain(ControlType::End, id)); }
    void body(std::uint32_t id, std::size_t size) const {
        const std::vector<std::uint8_t> bytes(size, 'b');
        ASSERT_TRUE(tr::run(peer->runtime, p2p_channel_send(*http.channel, FrameKind::Body, id, bytes)));
    }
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
        const auto port = velorn::test::free_port(SOCK_STREAM);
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

    std::unique_ptr<Viewer> connect() {
        auto v = std::make_unique<Viewer>();
        v->peer = tr::TestPeer::create(s_devices->rt(), *s_devices->a, {}, false);
        v->sharer = tr::TestPeer::create(s_devices->rt(), *s_devices->b, {}, false, [&](lr::PeerEvents& events) {
            events.on_channel = p2p_host_channels(target, v->stop);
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

TEST_F(ShareHeldBytes, ViewersTogetherHoldNoMoreThanTheBoundAndCutBodiesNeverReachTheSite) {
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(connect());
        ASSERT_TRUE(viewers.back()) << "viewer " << i;
    }

    // Requests announced and never ended, two a viewer, each within its channel's own bound, until
    // the process holds all but 100 bytes.
    std::uint64_t left = k_held_bytes_max - share_held_bytes().held() - 100;
    for (auto& v : viewers) {
        for (std::uint32_t id = 1; id <= 2; ++id) {
            const std::uint64_t size = std::min<std::uint64_t>(48 * k_mib, left - k_head);
            v->req(id);
            v->body(id, size);
            left -= k_head + size;
        }
        v->settled(99);
    }
    ASSERT_EQ(left, 0u);

    // A head of 204 bytes does not fit, although the viewer's channel holds far less than its own bound.
    const std::string long_path = "/" + std::string(200, 'x');
    viewers[2]->req(50, long_path);
    viewers[2]->end(50);
    auto refused = viewers[2]->answer(50);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, json::parse(control_err(50, "Çok fazla istek")));

    // Room given back by another viewer serves it.
    viewers[0]->send(control_plain(ControlType::Cancel, 1));
    viewers[0]->settled(99);
    viewers[2]->req(51, long_path);
    viewers[2]->end(51);
    auto served = viewers[2]->answer(51);
    ASSERT_TRUE(served);
    EXPECT_EQ((*served)["t"], "res");

    // A body past what its channel may hold, with nothing of that channel running to give room back:
    // the request is answered with an error, not sent to the site without its end.
    const std::uint64_t room = k_channel_body_max - 2 * (k_head + 48 * k_mib) - k_head;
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

// A head of 30,000 empty headers is small on the line and not in memory: it counts as what it holds,
// so a channel is refused further heads long before its 128 requests.
TEST_F(ShareHeldBytes, ManyEmptyHeadersCountAsWhatTheyHold) {
    auto v = connect();
    ASSERT_TRUE(v);
    const HeaderList empties(30'000);
    for (std::uint32_t id = 1; id <= 100; ++id) v->send(control_req(id, "GET", "/", empties));
    auto refused = v->http.texts->take_if([](const std::string& t) {
        auto j = json::parse(t, nullptr, false);
        return j.is_object() && j["t"] == "err";
    });
    ASSERT_TRUE(refused);
    const auto j = json::parse(*refused);
    EXPECT_EQ(j["msg"], "Çok fazla istek");
    EXPECT_LE(j["id"].get<std::uint32_t>(), 64u) << "each head held at least 1.6 MB";
    v.reset();
    EXPECT_TRUE(velorn::test::core_task::eventually([] { return share_held_bytes().held() == 0; }))
        << share_held_bytes().held();
}

// WebSocket messages waiting for a site that takes nothing count with the request bytes of every viewer:
// once they hold the process's last room another viewer's head finds none, and all of it comes back when
// their viewer goes.
TEST_F(ShareHeldBytes, WebSocketMessagesWaitingForTheirSiteCountInTheBound) {
    const auto port = velorn::test::free_port(SOCK_STREAM);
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
    EXPECT_TRUE(velorn::test::core_task::eventually(
        [] { return share_held_bytes().held() > k_held_bytes_max - 2 * k_frame_payload_max; }))
        << share_held_bytes().held();
    other->req(2, "/" + std::string(2 * k_frame_payload_max, 'x'));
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
