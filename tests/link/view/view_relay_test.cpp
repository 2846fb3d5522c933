// A screen track over a TURN relay (coturn on loopback, relay-only policy at both ends): only relay
// candidates are signalled, the selected pair is relay at both ends, its path byte picks the relay
// rows of the bitrate table, and the viewing side's view gets the pictures as H.264 key frames
// through the relay.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/src/link/media/rate/screen_rate.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/track_hook.hpp"
#include "core/src/link/connect/live/remote_video_events.hpp"
#include "core/src/link/media_rx/remote_video.hpp"
#include "core/src/link/rtc/dc_transport.hpp"
#include "core/src/link/rtc/media_sender_rtc.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/link/rtc/turn_server.hpp"

namespace view_relay_test {

namespace view = velorn::app::link::media::view;
namespace rate = velorn::app::link::media::rate;
namespace mt = velorn::core::link::media_tx;
namespace media_rx = velorn::core::link::media_rx;
using namespace velorn::test::rtc;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t k_device = 5151;
constexpr std::uint32_t k_w = 640;
constexpr std::uint32_t k_h = 360;

// The candidate types ("host", "srflx", "relay", ...) of a description's candidate lines.
std::set<std::string> candidate_types(const std::string& sdp) {
    std::set<std::string> types;
    for (std::size_t at = sdp.find(" typ "); at != std::string::npos; at = sdp.find(" typ ", at + 5)) {
        const auto from = at + 5;
        types.insert(sdp.substr(from, sdp.find_first_of(" \r\n", from) - from));
    }
    return types;
}

TEST(ViewRelay, AScreenTrackThroughTurnUsesTheRelayTableAndReachesTheView) {
    std::string why;
    auto turn = TurnServer::start(&why);
    if (!turn) GTEST_SKIP() << why;

    media_rx::link_set_remote_video_hook(view::view_track_hook());
    auto messages = std::make_shared<Received<Bytes>>();
    view::ViewSession::Options options;
    options.device = k_device;
    auto session = std::make_shared<view::ViewSession>(std::move(options));
    session->set_frame_channel([messages](Bytes m) { messages->push(std::move(m)); });
    session->state.requested = {"MON-1"};
    (void)view::view_table_insert(session);

    auto devices = Devices::start();
    lr::PeerConfig config;
    config.ice_servers = {{{turn->url()}, turn->user(), turn->password()}};
    config.policy = lr::IcePolicy::RelayOnly;
    auto b_pc = std::make_shared<std::weak_ptr<lr::PeerConnection>>();
    auto a = TestPeer::create(devices->rt(), *devices->a, config);
    auto b = TestPeer::create(devices->rt(), *devices->b, config, true, [b_pc](lr::PeerEvents& events) {
        velorn::core::link::connect::link_remote_video_events(events, k_device,
                                                              [b_pc] { return b_pc->lock(); });
    });
    *b_pc = b->pc;
    ChannelProbe a_ch = a->open_channel(lr::ChannelOptions{});
    ChannelProbe b_ch = b->open_channel(lr::ChannelOptions{});
    ASSERT_TRUE(negotiate(*a, *b));
    ASSERT_TRUE(a->wait_state(lr::ConnState::Connected)) << "no connection through the relay";

    auto renegotiations = std::make_shared<Received<bool>>();
    auto media = lr::rtc_media_sender(a->pc, [renegotiations] { renegotiations->push(true); });
    auto input = media->add_video_track("video:MON-1");
    ASSERT_TRUE(input);
    ASSERT_TRUE(renegotiations->take());
    ASSERT_TRUE(negotiate(*a, *b));
    media->renegotiated();

    // Only the relay's addresses were offered, and the pair in use is relay at both ends.
    for (auto* peer : {a.get(), b.get()}) {
        auto local = run(devices->rt(), peer->pc->local_description());
        ASSERT_TRUE(local);
        EXPECT_EQ(candidate_types(local->sdp), std::set<std::string>{"relay"}) << local->sdp;
    }
    auto selected = run(devices->rt(), a->pc->selected_pair());
    ASSERT_TRUE(selected && *selected);
    EXPECT_EQ((*selected)->local.type, lr::CandidateType::Relay);
    EXPECT_EQ((*selected)->remote.type, lr::CandidateType::Relay);
    auto described = run(devices->rt(), lr::rtc_selected_pair(*a->pc));
    ASSERT_TRUE(described);
    ASSERT_EQ(described->path_class, lr::LinkPath::Relay);

    // The relay rows: 6,000 of 8,000 kbit/s for one monitor, divided by the monitors shared.
    const auto path = static_cast<std::uint8_t>(described->path_class);
    struct Row {
        std::uint32_t monitors, first, ceiling;
    } rows[] = {{1, 6000, 8000}, {2, 3000, 4000}, {4, 1500, 2000}};
    for (const auto& r : rows) {
        EXPECT_EQ(rate::first_bitrate(path, r.monitors), r.first) << r.monitors;
        EXPECT_EQ(rate::running_ceiling(path, r.monitors), r.ceiling) << r.monitors;
    }
    (*input)->set_max_bitrate(rate::first_bitrate(path, 1));

    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        Bytes picture(std::size_t(k_w) * k_h * 3 / 2, 128);
        for (std::uint32_t y = 100; y < 200; ++y)
            for (std::uint32_t x = 0; x < k_w; ++x) picture[std::size_t(y) * k_w + x] = 235;
        while (!stop.load()) {
            (void)(*input)->push({picture.data(), k_w, k_h});
            std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the capture's frame pace
        }
    });
    auto key = messages->take_if([](const Bytes& m) { return m.size() > 4 && m[0] == 1 && (m[1] & 3) == 3; });
    EXPECT_TRUE(key) << "no key frame came through the relay";
    if (key) {
        EXPECT_EQ(std::string(key->begin() + 4, key->begin() + 4 + (*key)[3]), "MON-1");
        EXPECT_EQ((*key)[4 + (*key)[3]] | (*key)[5 + (*key)[3]] << 8, static_cast<int>(k_w));
    }
    // Several more pictures follow on the same road.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(messages->take()) << "picture " << i;
    stop.store(true);
    pusher.join();

    media->stop();
    session->stopped = true;
    view::view_table_remove(*session);
    media_rx::link_set_remote_video_hook(nullptr);
}

}  // namespace view_relay_test
