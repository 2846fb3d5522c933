// Two WebRTC engines in one process: the serving side's screen track reaches the viewing side's view
// through the link's received-video wiring (the same handlers a link session installs) and the
// view's hook, and arrives on the view's frame channel as an H.264 key frame with its parameter sets.
// A track added again under the same key ("key~1") reaches the same monitor.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/track_hook.hpp"
#include "app/src/link/media/view_h264/access_unit.hpp"
#include "app/src/link/media/view_h264/sps.hpp"
#include "core/src/link/connect/live/remote_video_events.hpp"
#include "core/src/link/media_rx/remote_video.hpp"
#include "core/src/link/rtc/media_sender_rtc.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/support/python_modules.hpp"

namespace view_track_rtc_test {

namespace view = velorn::app::link::media::view;
namespace h264 = velorn::app::link::media::view_h264;
namespace mt = velorn::core::link::media_tx;
namespace media_rx = velorn::core::link::media_rx;
using namespace velorn::test::rtc;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t k_device = 4242;
constexpr std::uint32_t k_w = 640;
constexpr std::uint32_t k_h = 360;

// A frame message of the view's channel, read back (layout in view_h264/frame_message.hpp).
struct FrameMessage {
    std::uint8_t type = 0, flags = 0;
    std::string monitor;
    std::uint16_t w = 0, h = 0;
    Bytes config;
};

std::optional<FrameMessage> read_message(const Bytes& b) {
    if (b.size() < 4 || b[0] != 1) return std::nullopt;
    FrameMessage m{b[0], b[1], {}, 0, 0, {}};
    std::size_t at = 4 + b[3];
    if (b.size() < at + 14) return std::nullopt;
    m.monitor.assign(b.begin() + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
    m.w = static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
    m.h = static_cast<std::uint16_t>(b[at + 2] | b[at + 3] << 8);
    at += 12;
    const std::size_t n = b[at] | b[at + 1] << 8;
    at += 2;
    if (b.size() < at + n) return std::nullopt;
    m.config.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    return m;
}

// The first SPS of a configuration record (header byte included).
std::optional<Bytes> config_sps(const Bytes& c) {
    if (c.size() < 8 || (c[5] & 0x1F) == 0) return std::nullopt;
    const std::size_t n = c[6] << 8 | c[7];
    if (c.size() < 8 + n) return std::nullopt;
    return Bytes(c.begin() + 8, c.begin() + 8 + static_cast<std::ptrdiff_t>(n));
}

// Pushes a grey picture with a bright bar at a capture's pace until stopped.
class Pusher {
  public:
    explicit Pusher(std::shared_ptr<mt::VideoTrackInput> input) : m_input(std::move(input)) {
        m_thread = std::thread([this] {
            Bytes picture(std::size_t(k_w) * k_h * 3 / 2, 128);
            for (std::uint32_t y = 100; y < 200; ++y)
                for (std::uint32_t x = 0; x < k_w; ++x) picture[std::size_t(y) * k_w + x] = 235;
            while (!m_stop.load()) {
                (void)m_input->push({picture.data(), k_w, k_h});
                std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the capture's frame pace
            }
        });
    }
    ~Pusher() {
        m_stop.store(true);
        m_thread.join();
    }

  private:
    std::shared_ptr<mt::VideoTrackInput> m_input;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(ViewTrackRtc, TheServingSidesTrackReachesTheViewAsH264KeyFrames) {
    media_rx::link_set_remote_video_hook(view::view_track_hook());
    auto messages = std::make_shared<Received<Bytes>>();
    view::ViewSession::Options options;
    options.device = k_device;
    auto session = std::make_shared<view::ViewSession>(std::move(options));
    session->set_frame_channel([messages](Bytes m) { messages->push(std::move(m)); });
    session->state.requested = {"MON-1a2b3c"};
    (void)view::view_table_insert(session);

    auto devices = Devices::start();
    // The viewing side (b) gets the handlers a link session installs.
    auto b_pc = std::make_shared<std::weak_ptr<lr::PeerConnection>>();
    auto a = TestPeer::create(devices->rt(), *devices->a, {});
    auto b = TestPeer::create(devices->rt(), *devices->b, {}, true, [b_pc](lr::PeerEvents& events) {
        velorn::core::link::connect::link_remote_video_events(events, k_device, [b_pc] { return b_pc->lock(); });
    });
    *b_pc = b->pc;
    ChannelProbe a_ch = a->open_channel(lr::ChannelOptions{});  // gives the first offer its transport
    ChannelProbe b_ch = b->open_channel(lr::ChannelOptions{});
    ASSERT_TRUE(negotiate(*a, *b));
    ASSERT_TRUE(a->wait_state(lr::ConnState::Connected));
    ASSERT_TRUE(b->wait_state(lr::ConnState::Connected));

    auto renegotiations = std::make_shared<Received<bool>>();
    auto media = lr::rtc_media_sender(a->pc, [renegotiations] { renegotiations->push(true); });
    auto expect_key_frames = [&](const std::string& track_id) {
        auto input = media->add_video_track("video:MON-1a2b3c");
        ASSERT_TRUE(input);
        EXPECT_EQ((*input)->track_id(), track_id);
        ASSERT_TRUE(renegotiations->take());
        ASSERT_TRUE(negotiate(*a, *b));
        media->renegotiated();
        while (messages->take(std::chrono::milliseconds(0))) {
        }  // what an earlier track sent
        Pusher pusher(*input);
        auto key = messages->take_if([](const Bytes& m) {
            auto read = read_message(m);
            return read && (read->flags & 0x03) == 0x03;
        });
        ASSERT_TRUE(key) << "no key frame with its configuration reached the view";
        auto message = read_message(*key);
        EXPECT_EQ(message->monitor, "MON-1a2b3c");
        EXPECT_EQ(message->w, k_w);
        EXPECT_EQ(message->h, k_h);
        auto sps = config_sps(message->config);
        ASSERT_TRUE(sps);
        auto info = h264::h264_parse_sps(h264::h264_unescape_rbsp(*sps));  // the record holds it escaped
        ASSERT_TRUE(info);
        EXPECT_EQ(info->profile_idc, 66) << "Constrained Baseline";
        EXPECT_EQ(info->width, k_w);
        EXPECT_EQ(info->height, k_h);
    };
    expect_key_frames("video:MON-1a2b3c");
    {
        std::lock_guard lock(session->mutex);
        EXPECT_TRUE(session->state.tracks.contains("MON-1a2b3c"));
        EXPECT_TRUE(session->state.frames_seen.contains("MON-1a2b3c"));
    }

    // The same monitor again: the sender's next id for the key, registered anew under the monitor.
    const auto serial = [&] {
        std::lock_guard lock(session->mutex);
        return session->state.tracks.at("MON-1a2b3c").serial;
    };
    const auto first_serial = serial();
    media->remove_track("video:MON-1a2b3c");
    expect_key_frames("video:MON-1a2b3c~1");
    EXPECT_NE(serial(), first_serial);

    media->stop();
    session->stopped = true;
    view::view_table_remove(*session);
    media_rx::link_set_remote_video_hook(nullptr);
}

// The first payload type of the offer's video line and its codec name.
std::string first_video_codec(const std::string& sdp) {
    const auto m = sdp.find("m=video ");
    if (m == std::string::npos) return "";
    const auto line_end = sdp.find("\r\n", m);
    const std::string line = sdp.substr(m, line_end - m);
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) at = line.find(' ', at) + 1;
    const std::string pt = line.substr(at, line.find(' ', at) - at);
    const auto map = sdp.find("a=rtpmap:" + pt + " ");
    if (map == std::string::npos) return "";
    const auto name = map + 10 + pt.size();
    return sdp.substr(name, sdp.find('/', name) - name);
}

// Decodes frame messages as the page would (tests/link/view/decode_frames.py, python3-av): "n WxH".
std::string decode_messages(const std::vector<Bytes>& messages) {
    const auto path =
        std::filesystem::temp_directory_path() / ("view_vp8_" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& m : messages) {
            const auto n = static_cast<std::uint32_t>(m.size());
            const char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
            out.write(len, 4);
            out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
        }
    }
    const std::string cmd = "cd / && /usr/bin/python3 " + std::string(VELORN_SOURCE_DIR) +
                            "/tests/link/view/decode_frames.py '" + path.string() + "'";
    std::string result;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, pipe)) result = line;
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    return result;
}

// Reads the track's statistics (feedback() polls them every 250 ms) until `ok` holds for its figures.
bool figures_become(mt::VideoTrackInput& input, const std::function<bool(const mt::EncoderFigures&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + k_wait;
    while (std::chrono::steady_clock::now() < until) {
        (void)input.feedback(nullptr);
        if (ok(input.encoder_figures())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the statistics' own period is 250 ms
    }
    return false;
}

// A track its producer switches to VP8: the next offer puts VP8 first, the view gets VP8 frames from a
// key frame on (codec byte 1, the picture's size), and the H.264 and VP8 frames both decode.
TEST(ViewTrackRtc, ATrackSwitchedToVp8ReachesTheViewFromAVp8KeyFrame) {
    if (!velorn::test::python_has({"av"}))
        GTEST_SKIP() << "python3-av is not installed";
    media_rx::link_set_remote_video_hook(view::view_track_hook());
    auto messages = std::make_shared<Received<Bytes>>();
    view::ViewSession::Options options;
    options.device = k_device + 7;
    auto session = std::make_shared<view::ViewSession>(std::move(options));
    session->set_frame_channel([messages](Bytes m) { messages->push(std::move(m)); });
    session->state.requested = {"MON-1a2b3c"};
    (void)view::view_table_insert(session);

    auto devices = Devices::start();
    auto b_pc = std::make_shared<std::weak_ptr<lr::PeerConnection>>();
    auto a = TestPeer::create(devices->rt(), *devices->a, {});
    auto b = TestPeer::create(devices->rt(), *devices->b, {}, true, [b_pc](lr::PeerEvents& events) {
        velorn::core::link::connect::link_remote_video_events(events, k_device + 7,
                                                              [b_pc] { return b_pc->lock(); });
    });
    *b_pc = b->pc;
    ChannelProbe a_ch = a->open_channel(lr::ChannelOptions{});
    ChannelProbe b_ch = b->open_channel(lr::ChannelOptions{});
    ASSERT_TRUE(negotiate(*a, *b));
    ASSERT_TRUE(a->wait_state(lr::ConnState::Connected));

    auto renegotiations = std::make_shared<Received<bool>>();
    auto media = lr::rtc_media_sender(a->pc, [renegotiations] { renegotiations->push(true); });
    auto input = media->add_video_track("video:MON-1a2b3c");
    ASSERT_TRUE(input);
    ASSERT_TRUE(renegotiations->take());
    ASSERT_TRUE(negotiate(*a, *b));
    media->renegotiated();
    auto offer = run(devices->rt(), a->pc->local_description());
    ASSERT_TRUE(offer);
    EXPECT_EQ(first_video_codec(offer->sdp), "H264");
    EXPECT_EQ(offer->sdp.find("VP8"), std::string::npos) << "VP8 is offered only once the track switches";

    Pusher pusher(*input);
    std::vector<Bytes> seen;
    // The messages in order up to the first key frame of `codec`, which is returned.
    auto until_key = [&](std::uint8_t codec) -> std::optional<Bytes> {
        while (auto m = messages->take()) {
            seen.push_back(*m);
            if (m->size() > 4 && (*m)[0] == 1 && ((*m)[1] & 1) && (*m)[2] == codec) return m;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(until_key(0)) << "no H.264 key frame";
    seen.erase(seen.begin(), seen.end() - 1);  // what the page gets from the key frame on
    EXPECT_TRUE(figures_become(**input, [](const mt::EncoderFigures& f) {
        return f.codec == mt::VideoCodec::H264 && f.software && f.input_fps > 0 && f.encoded_fps > 0;
    })) << "the H.264 encoder's figures never came";

    ASSERT_TRUE((*input)->use_codec(mt::VideoCodec::Vp8));
    ASSERT_TRUE(renegotiations->take()) << "the switch asks for a negotiation";
    ASSERT_TRUE(negotiate(*a, *b));
    media->renegotiated();
    offer = run(devices->rt(), a->pc->local_description());
    ASSERT_TRUE(offer);
    EXPECT_EQ(first_video_codec(offer->sdp), "VP8") << offer->sdp;
    EXPECT_NE(offer->sdp.find("H264"), std::string::npos) << "H.264 stays the second choice";

    auto key = until_key(1);
    ASSERT_TRUE(key) << "no VP8 key frame reached the view";
    auto message = read_message(*key);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->monitor, "MON-1a2b3c");
    EXPECT_EQ(message->w, k_w);
    EXPECT_EQ(message->h, k_h);
    EXPECT_TRUE(message->config.empty());
    for (int i = 0; i < 10; ++i) {
        auto next = messages->take();
        ASSERT_TRUE(next);
        seen.push_back(*next);
        EXPECT_EQ((*next)[2], 1) << "a VP8 track stays VP8";
    }
    EXPECT_TRUE(
        figures_become(**input, [](const mt::EncoderFigures& f) { return f.codec == mt::VideoCodec::Vp8; }));

    // Each frame message from the H.264 key frame on is one picture of the capture's size: none lost
    // in the switch, none the decoder could not read.
    const auto frames = std::count_if(seen.begin(), seen.end(), [](const Bytes& m) { return !m.empty() && m[0] == 1; });
    const std::string decoded = decode_messages(seen);
    const int pictures = std::atoi(decoded.c_str());
    EXPECT_GE(pictures, 12) << decoded;
    EXPECT_EQ(pictures, frames) << decoded;
    EXPECT_EQ(decoded, std::to_string(frames) + " 640x360\n");

    media->stop();
    session->stopped = true;
    view::view_table_remove(*session);
    media_rx::link_set_remote_video_hook(nullptr);
}

TEST(ViewTrackRtc, TrackKeysLoseTheSendersSuffix) {
    struct Row {
        const char* id;
        const char* key;
    } rows[] = {{"video:MON-1", "video:MON-1"}, {"video:MON-1~1", "video:MON-1"}, {"video:MON-1~12", "video:MON-1"},
                {"video:A~b", "video:A~b"},     {"video:A~", "video:A~"},          {"~3", ""}};
    for (const auto& r : rows) EXPECT_EQ(media_rx::remote_track_key(r.id), r.key) << r.id;
}

// A track that came before its view reaches the view once it runs, and a stopped view lets the
// next one take the track.
TEST(ViewTrackRtc, ATrackBeforeItsViewIsOfferedAgainAtItsNextFrame) {
    media_rx::link_set_remote_video_hook(view::view_track_hook());
    std::ifstream in(std::filesystem::path(VELORN_SOURCE_DIR) / "tests/link/view/data/high_100x60.h264", std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    media_rx::RemoteVideoFrame key;
    for (auto nal : h264::h264_split_annexb(stream)) {
        key.data.insert(key.data.end(), {0, 0, 0, 1});
        key.data.insert(key.data.end(), nal.begin(), nal.end());
        if ((nal[0] & 0x1F) == 5) break;
    }
    key.key_frame = true;
    auto requests = std::make_shared<std::atomic<int>>(0);
    media_rx::RemoteVideoRouter router(k_device + 1, [requests](const std::string&) { ++*requests; });
    router.on_track("video:A~2");
    router.on_frame("video:A~2", key);  // no view yet: dropped

    auto start_view = [](std::shared_ptr<Received<Bytes>> messages) {
        view::ViewSession::Options options;
        options.device = k_device + 1;
        auto session = std::make_shared<view::ViewSession>(std::move(options));
        session->set_frame_channel([messages](Bytes m) { messages->push(std::move(m)); });
        session->state.requested = {"A"};
        (void)view::view_table_insert(session);
        return session;
    };
    for (int round = 0; round < 2; ++round) {
        auto messages = std::make_shared<Received<Bytes>>();
        auto session = start_view(messages);
        const int asked = requests->load();
        router.on_frame("video:A~2", key);
        auto got = messages->take(std::chrono::milliseconds(0));
        ASSERT_TRUE(got) << "round " << round;
        auto message = read_message(*got);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->monitor, "A");
        EXPECT_EQ(message->flags & 0x03, 0x03);
        EXPECT_GT(requests->load(), asked) << "a new receiver asks for a key frame";
        session->stopped = true;
        view::view_table_remove(*session);
        router.on_frame("video:A~2", key);  // the stopped view lets go of the track
        EXPECT_FALSE(messages->take(std::chrono::milliseconds(0)));
    }
    media_rx::link_set_remote_video_hook(nullptr);
}

}  // namespace view_track_rtc_test
