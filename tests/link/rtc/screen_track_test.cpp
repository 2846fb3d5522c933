// Video tracks of the screen against another WebRTC stack: aiortc (tests/link/rtc/aiortc_screen_peer.py)
// answers the offer, decodes the pictures with python3-av and reports their colours and the first
// sequence parameter set, which must agree with the profile-level-id the track was offered under. A
// render node that does not answer makes the hardware encoder fail at its start: x264 takes over,
// the stream still decodes, and the node is kept out of later tracks.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/src/ctx/runtime.hpp"
#include "core/src/link/rtc/engine.hpp"
#include "core/src/link/rtc/hardware_encoder.hpp"
#include "core/src/link/rtc/media_sender_rtc.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/python_modules.hpp"

namespace velorn::test::rtc {
namespace screen_track_test {

using nlohmann::json;
namespace mt = velorn::core::link::media_tx;

bool have_aiortc() { return velorn::test::python_has({"aiortc"}); }

std::string peer_script() { return std::string(VELORN_SOURCE_DIR) + "/tests/link/rtc/aiortc_screen_peer.py"; }

// A 1920 x 1080 picture in four quadrants: red, green / blue, white (NV12, BT.709 limited range).
constexpr std::uint32_t k_w = 1920;
constexpr std::uint32_t k_h = 1080;
struct Yuv {
    std::uint8_t y, u, v;
};
constexpr Yuv k_quadrants[4] = {{63, 102, 240}, {172, 42, 26}, {32, 240, 118}, {235, 128, 128}};
constexpr int k_rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

std::vector<std::uint8_t> quadrant_picture() {
    std::vector<std::uint8_t> p(std::size_t(k_w) * k_h * 3 / 2);
    auto quadrant = [](std::uint32_t x, std::uint32_t y) { return (y >= k_h / 2 ? 2 : 0) + (x >= k_w / 2 ? 1 : 0); };
    for (std::uint32_t y = 0; y < k_h; ++y)
        for (std::uint32_t x = 0; x < k_w; ++x) p[std::size_t(y) * k_w + x] = k_quadrants[quadrant(x, y)].y;
    std::uint8_t* uv = p.data() + std::size_t(k_w) * k_h;
    for (std::uint32_t y = 0; y < k_h / 2; ++y)
        for (std::uint32_t x = 0; x < k_w / 2; ++x) {
            const Yuv& c = k_quadrants[quadrant(2 * x, 2 * y)];
            uv[std::size_t(y) * k_w + 2 * x] = c.u;
            uv[std::size_t(y) * k_w + 2 * x + 1] = c.v;
        }
    return p;
}

// The points whose colours the peer reports: the middle of each quadrant.
json quadrant_points() {
    return json::array({{k_w / 4, k_h / 4}, {3 * k_w / 4, k_h / 4}, {k_w / 4, 3 * k_h / 4}, {3 * k_w / 4, 3 * k_h / 4}});
}

bool colours_match(const json& at) {
    if (at.size() != 4) return false;
    for (int q = 0; q < 4; ++q)
        for (int c = 0; c < 3; ++c)
            if (std::abs(at[q][c].get<int>() - k_rgb[q][c]) > 24) return false;
    return true;
}

// The profile-level-id of the first H.264 format in a description.
std::string profile_level_id(const std::string& sdp) {
    const auto at = sdp.find("profile-level-id=");
    return at == std::string::npos ? std::string() : sdp.substr(at + 17, 6);
}

// The codec names of a description's "a=rtpmap:" lines. A bare search for "VP8" is no test of the
// formats: the description's random ICE password and user fragment can hold those letters.
std::vector<std::string> rtpmap_codecs(const std::string& sdp) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = sdp.find("a=rtpmap:", at)) != std::string::npos) {
        const auto space = sdp.find(' ', at);
        const auto slash = sdp.find('/', space);
        if (space == std::string::npos || slash == std::string::npos) break;
        names.push_back(sdp.substr(space + 1, slash - space - 1));
        at = slash;
    }
    return names;
}

TEST(ScreenTrack, CodecNamesComeFromTheRtpmapLinesOnly) {
    const std::string sdp =
        "v=0\r\na=ice-ufrag:xVP8\r\na=ice-pwd:aVP8bcdefghijklmnopqrstu\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"
        "a=rtpmap:102 H264/90000\r\na=fmtp:102 profile-level-id=42e034\r\na=rtpmap:103 rtx/90000\r\n";
    EXPECT_EQ(rtpmap_codecs(sdp), (std::vector<std::string>{"H264", "rtx"}));
}

struct Sender {
    std::unique_ptr<core::ctx::Runtime> runtime;
    std::unique_ptr<lr::Engine> engine;
    std::shared_ptr<lr::PeerConnection> pc;
    std::shared_ptr<mt::MediaSender> media;
    std::shared_ptr<Received<bool>> gathered = std::make_shared<Received<bool>>();
    std::shared_ptr<Received<bool>> renegotiations = std::make_shared<Received<bool>>();

    explicit Sender(std::string render_node) {
        std::string error;
        runtime = core::ctx::Runtime::start({"screen-track-test", 2, 4}, &error);
        if (!runtime) throw std::runtime_error("runtime: " + error);
        lr::EngineOptions options{lr::Networks::LoopbackOnly, runtime->handle()};
        options.render_node = std::move(render_node);
        auto started = lr::Engine::start(std::move(options));
        if (!started) throw std::runtime_error("engine did not start");
        engine = std::move(*started);
        lr::PeerEvents events;
        events.on_candidate = [g = gathered](std::optional<lr::IceCandidate> c) {
            if (!c) g->push(true);
        };
        auto made = run(runtime->handle(), engine->create_peer({}, std::move(events)));
        if (!made) throw std::runtime_error("peer: " + made.error().text());
        pc = *made;
        media = lr::rtc_media_sender(pc, [r = renegotiations] { r->push(true); });
    }
    ~Sender() {
        if (media) media->stop();
        if (pc) pc->close("test end");
        engine.reset();
    }
    std::string offer() {
        auto offer = run(runtime->handle(), pc->create_offer());
        if (!offer) throw std::runtime_error("offer: " + offer.error().text());
        auto set = run(runtime->handle(), pc->set_local_description(*offer));
        if (!set) throw std::runtime_error("local: " + set.error().text());
        if (!gathered->take()) throw std::runtime_error("gathering did not end");
        auto local = run(runtime->handle(), pc->local_description());
        return local ? local->sdp : std::string();
    }
};

// Pushes the quadrant picture at about 30 per second until stopped, as a capture would.
// How the pusher hands its pictures over: copied by push(), or written by push_filled() into the
// track's own (recycled) buffers.
enum class Handover { Copy, InPlace };

class Pusher {
  public:
    explicit Pusher(std::shared_ptr<mt::VideoTrackInput> input, Handover handover = Handover::Copy)
        : m_input(std::move(input)) {
        m_thread = std::thread([this, handover] {
            const auto picture = quadrant_picture();
            const auto fill = [&](std::span<std::uint8_t> nv12) {
                if (nv12.size() == picture.size()) std::copy(picture.begin(), picture.end(), nv12.begin());
            };
            while (!m_stop.load()) {
                const bool live = handover == Handover::Copy ? m_input->push({picture.data(), k_w, k_h})
                                                             : m_input->push_filled(k_w, k_h, fill);
                if (!live) m_refused.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the capture's frame pace
            }
        });
    }
    ~Pusher() {
        m_stop.store(true);
        m_thread.join();
    }
    bool refused() const { return m_refused.load(); }

  private:
    std::shared_ptr<mt::VideoTrackInput> m_input;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_refused{false};
    std::thread m_thread;
};

struct PeerReport {
    std::optional<json> sps;
    bool matched = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads the peer's lines until the first SPS and a picture whose colours match have come.
// Reads the peer's lines until the first SPS (unless it came before) and a picture whose colours match have come.
PeerReport read_until_matched(velorn::test::ChildProcess& peer, bool sps_seen = false) {
    PeerReport report;
    if (sps_seen) report.sps = json::object();
    while (!(report.sps && report.matched)) {
        auto line = peer.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(k_wait));
        if (!line) break;
        auto record = json::parse(*line, nullptr, false);
        if (record.contains("sps")) report.sps = record["sps"];
        if (record.contains("picture") && colours_match(record["picture"]["at"])) {
            report.matched = true;
            report.width = record["picture"]["w"];
            report.height = record["picture"]["h"];
        }
    }
    return report;
}

// Offers the track to a fresh aiortc peer and answers; the peer, or nullptr.
// `points`: where the peer reads the colours of each picture (none: it does not convert them).
std::unique_ptr<velorn::test::ChildProcess> connect_peer(Sender& sender, std::string* offer_sdp,
                                                         const json& points = quadrant_points()) {
    *offer_sdp = sender.offer();
    auto peer = velorn::test::ChildProcess::spawn({"/usr/bin/python3", peer_script()});
    if (!peer) return nullptr;
    (void)(*peer)->write_line(json{{"offer", *offer_sdp}, {"points", points}}.dump());
    auto line = (*peer)->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(k_wait));
    if (!line) return nullptr;
    auto answer = json::parse(*line, nullptr, false);
    if (!answer.contains("answer")) return nullptr;
    auto set = run(sender.runtime->handle(),
                   sender.pc->set_remote_description({lr::SdpType::Answer, answer["answer"].get<std::string>(), {}}));
    if (!set) return nullptr;
    sender.media->renegotiated();
    return std::move(*peer);
}

#define SKIP_WITHOUT_AIORTC() \
    if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/deps/rtc.list)"

TEST(ScreenTrack, PicturesArriveDecodableUnderTheProfileTheyWereOfferedWith) {
    SKIP_WITHOUT_AIORTC();
    Sender sender("");
    auto added = sender.media->add_video_track("video:MON-1a2b3c");
    ASSERT_TRUE(added) << added.error().text();
    auto input = *added;
    EXPECT_EQ(input->track_id(), "video:MON-1a2b3c");
    ASSERT_TRUE(sender.renegotiations->take()) << "the stack never took the track";

    std::string offer;
    auto peer = connect_peer(sender, &offer);
    ASSERT_TRUE(peer);
    EXPECT_NE(offer.find("a=msid:velorn video:MON-1a2b3c"), std::string::npos) << offer;
    EXPECT_EQ(profile_level_id(offer), "42e034");

    Pusher pusher(input);
    const PeerReport report = read_until_matched(*peer);
    ASSERT_TRUE(report.matched) << "no decoded picture showed the four colours";
    EXPECT_EQ(report.width, k_w);
    EXPECT_EQ(report.height, k_h);
    ASSERT_TRUE(report.sps);
    // Constrained Baseline (profile 66 with constraint_set1) at no more than the offered level 5.2,
    // with the constraint flags the profile-level-id names (e0).
    EXPECT_EQ((*report.sps)["profile_idc"], 0x42);
    EXPECT_EQ((*report.sps)["constraints"].get<int>() & 0xfc, 0xe0);
    EXPECT_LE((*report.sps)["level_idc"].get<int>(), 52);
    // 1080p needs more than level 3.1, the level a fixed 42e01f would have promised.
    EXPECT_GT((*report.sps)["level_idc"].get<int>(), 31);
    // The pictures are BT.709 studio range, and the stream says so (primaries, transfer, matrix 1).
    EXPECT_EQ((*report.sps)["colour"], (json{{"primaries", 1}, {"transfer", 1}, {"matrix", 1}, {"full_range", false}}));

    // The completed negotiation asked for a key frame; the peer's picture loss indications count too.
    std::uint64_t version = 0;
    EXPECT_GE(input->feedback(&version).key_frame_requests, 1u);
    EXPECT_GT(version, 0u);
    (void)peer->write_line(json{{"pli", 3}}.dump());
    bool counted = false;
    for (int i = 0; i < 400 && !counted; ++i) {
        counted = input->feedback(nullptr).key_frame_requests >= 4;
        if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // stats are read every 250 ms
    }
    EXPECT_TRUE(counted) << "the peer's PLIs never reached the feedback";
    // A flood of them changes nothing for the stream: pictures keep coming and decoding.
    (void)peer->write_line(json{{"pli", 300}}.dump());
    EXPECT_TRUE(read_until_matched(*peer, true).matched) << "no picture after the PLI flood";
    EXPECT_FALSE(pusher.refused());
    (void)peer->write_line(json{{"stop", true}}.dump());
    peer->stop();
}

// Pictures written in place arrive like copied ones, through buffers the track recycles.
TEST(ScreenTrack, PicturesFilledInPlaceArriveWithTheirColours) {
    SKIP_WITHOUT_AIORTC();
    Sender sender("");
    auto added = sender.media->add_video_track("video:MON-1a2b3c");
    ASSERT_TRUE(added) << added.error().text();
    ASSERT_TRUE(sender.renegotiations->take()) << "the stack never took the track";
    std::string offer;
    auto peer = connect_peer(sender, &offer);
    ASSERT_TRUE(peer);
    Pusher pusher(*added, Handover::InPlace);
    const PeerReport report = read_until_matched(*peer);
    EXPECT_TRUE(report.matched) << "no decoded picture showed the four colours";
    EXPECT_EQ(report.width, k_w);
    EXPECT_EQ(report.height, k_h);
    // More pictures than the track has buffers: recycled ones decode the same.
    EXPECT_TRUE(read_until_matched(*peer, true).matched);
    EXPECT_FALSE(pusher.refused());
    (void)peer->write_line(json{{"stop", true}}.dump());
    peer->stop();
}

// The RTP side against the bare peer: the video line carries H.264 at the 90 kHz clock, the pictures'
// RTP timestamps grow with the time they were pushed at that clock, and each picture loss indication
// of the peer is answered with an IDR picture.
TEST(ScreenTrack, RtpTimestampsRunAt90kHzAndAPliIsAnsweredWithAKeyFrame) {
    SKIP_WITHOUT_AIORTC();
    Sender sender("");
    auto added = sender.media->add_video_track("video:MON-1");
    ASSERT_TRUE(added);
    ASSERT_TRUE(sender.renegotiations->take());
    std::string offer;
    auto peer = connect_peer(sender, &offer, json::array());
    ASSERT_TRUE(peer);
    EXPECT_NE(offer.find(" H264/90000\r\n"), std::string::npos) << offer;
    EXPECT_NE(offer.find("packetization-mode=1"), std::string::npos);
    EXPECT_EQ(offer.find("VP8"), std::string::npos);

    Pusher pusher(*added);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(k_wait);
    // About three seconds of pictures: timestamps against arrival times.
    std::vector<std::pair<std::uint32_t, double>> pictures;
    while (pictures.size() < 90) {
        auto line = peer->read_line(wait);
        ASSERT_TRUE(line) << "the pictures stopped";
        auto record = json::parse(*line, nullptr, false);
        if (!record.contains("picture")) continue;
        pictures.emplace_back(record["picture"]["pts"].get<std::int64_t>() & 0xFFFFFFFF,
                              record["picture"]["t"].get<double>());
    }
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        const std::uint32_t step = pictures[i].first - pictures[i - 1].first;  // wraps like RTP
        EXPECT_GT(step, 0u) << "picture " << i;
        EXPECT_LT(step, 0x80000000u) << "picture " << i << " went back";
    }
    const double rtp_seconds =
        static_cast<std::uint32_t>(pictures.back().first - pictures.front().first) / 90'000.0;
    const double wall_seconds = pictures.back().second - pictures.front().second;
    ASSERT_GT(wall_seconds, 1.0);
    EXPECT_GT(rtp_seconds / wall_seconds, 0.75)
        << rtp_seconds << " s of RTP time in " << wall_seconds << " s";
    EXPECT_LT(rtp_seconds / wall_seconds, 1.33)
        << rtp_seconds << " s of RTP time in " << wall_seconds << " s";

    // Each PLI: after the peer has sent it, an IDR picture comes. The sender takes one request per
    // 300 ms, so each round first lets 15 pictures (at least 500 ms of them) pass.
    for (int round = 0; round < 2; ++round) {
        for (int pictures_seen = 0; pictures_seen < 15;) {
            auto line = peer->read_line(wait);
            ASSERT_TRUE(line) << "the pictures stopped";
            if (json::parse(*line, nullptr, false).contains("picture")) ++pictures_seen;
        }
        (void)peer->write_line(json{{"pli", 1}}.dump());
        bool sent = false;
        bool key = false;
        while (!key) {
            auto line = peer->read_line(wait);
            ASSERT_TRUE(line) << "no key frame answered PLI " << round;
            auto record = json::parse(*line, nullptr, false);
            if (record.contains("pli")) sent = true;
            if (sent && record.contains("key")) key = true;
        }
    }
    (void)peer->write_line(json{{"stop", true}}.dump());
    peer->stop();
}

// A peer asking for key frames again and again gets at most about two a second, and its last request
// still gets one. The requests go one per picture (about 30 a second), each answered by a key frame
// without a floor on the sending side.
TEST(ScreenTrack, ABurstOfKeyFrameRequestsGetsAFewKeyFramesAndTheLastOneAnswered) {
    SKIP_WITHOUT_AIORTC();
    Sender sender("");
    auto added = sender.media->add_video_track("video:MON-1");
    ASSERT_TRUE(added);
    ASSERT_TRUE(sender.renegotiations->take());
    std::string offer;
    auto peer = connect_peer(sender, &offer, json::array());
    ASSERT_TRUE(peer);
    Pusher pusher(*added);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(k_wait);
    const auto next = [&]() -> json {
        auto line = peer->read_line(wait);
        if (!line) return nullptr;
        return json::parse(*line, nullptr, false);
    };
    // Past the first key frame and the floor it starts.
    for (int pictures_seen = 0; pictures_seen < 30;) {
        auto record = next();
        ASSERT_FALSE(record.is_null()) << "the pictures stopped";
        if (record.contains("picture")) ++pictures_seen;
    }
    int asked = 0, echoed = 0, keys = 0;
    double first_t = 0, last_t = 0;
    (void)peer->write_line(json{{"pli", 1}}.dump());
    ++asked;
    int pictures_after = 0;  // after the last request went
    while (echoed < 100) {
        auto record = next();
        ASSERT_FALSE(record.is_null()) << "the pictures stopped";
        ASSERT_LT(pictures_after, 300) << "only " << echoed << " of the requests went";
        if (record.contains("pli")) ++echoed;
        if (echoed > 0 && record.contains("key")) ++keys;
        if (record.contains("picture")) {
            const double t = record["picture"]["t"].get<double>();
            if (echoed > 0 && first_t == 0) first_t = t;
            last_t = t;
            if (asked < 100) {
                (void)peer->write_line(json{{"pli", 1}}.dump());
                ++asked;
            } else {
                ++pictures_after;
            }
        }
    }
    ASSERT_GT(last_t - first_t, 2.0) << "the requests were not spread out";
    // One per 500 ms, and one more for the edges of the span.
    EXPECT_LE(keys, static_cast<int>((last_t - first_t) / 0.5) + 2) << keys << " in " << last_t - first_t << " s";
    // Within the floor's gap, and a little more for the picture pace.
    bool key = false;
    for (int pictures_seen = 0; !key;) {
        auto record = next();
        ASSERT_FALSE(record.is_null()) << "the pictures stopped";
        ASSERT_LT(pictures_seen, 60) << "no key frame answered the last request";
        if (record.contains("picture")) ++pictures_seen;
        key = record.contains("key");
    }
    (void)peer->write_line(json{{"stop", true}}.dump());
    peer->stop();
}

// A still screen pushes no picture, and the stack answers a picture loss indication only with the next
// one: the producer hears of the request as its RTCP arrives, with no picture pushed meanwhile.
TEST(ScreenTrack, AStillTrackHearsThePeersKeyFrameRequestAsItArrives) {
    SKIP_WITHOUT_AIORTC();
    Sender sender("");
    auto added = sender.media->add_video_track("video:MON-1");
    ASSERT_TRUE(added);
    auto input = *added;
    ASSERT_TRUE(sender.renegotiations->take());
    std::string offer;
    auto peer = connect_peer(sender, &offer);
    ASSERT_TRUE(peer);
    {
        Pusher pusher(input);
        ASSERT_TRUE(read_until_matched(*peer).matched);
    }
    auto heard = std::make_shared<Received<bool>>();
    input->on_key_frame_request([heard] { heard->push(true); });
    // The sender is routed by the SSRC its statistics name, read when the producer reads the feedback
    // (as the screen's actor does all the time): each round reads it, then the peer asks.
    bool got = false;
    for (int round = 0; round < 40 && !got; ++round) {
        (void)input->feedback(nullptr);
        (void)peer->write_line(json{{"pli", 1}}.dump());
        got = heard->take(std::chrono::milliseconds(500)).has_value();
    }
    EXPECT_TRUE(got) << "no key frame request reached the producer";
    input->on_key_frame_request({});
    (void)peer->write_line(json{{"stop", true}}.dump());
    peer->stop();
}

TEST(ScreenTrack, TrackIdsAreNotReusedAndARemovedTrackRefusesPictures) {
    Sender sender("");
    auto first = sender.media->add_video_track("video:MON-1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(sender.renegotiations->take());
    auto second = sender.media->add_video_track("video:MON-1");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->track_id(), "video:MON-1~1");
    const std::vector<std::uint8_t> picture(64 * 64 * 3 / 2, 128);
    EXPECT_FALSE((*first)->push({picture.data(), 64, 64})) << "the replaced track still takes pictures";
    EXPECT_TRUE((*second)->push({picture.data(), 64, 64}));
    // The replaced track's capture ending (another screen channel's, say) leaves the newer one.
    sender.media->remove_track_of("video:MON-1", (*first)->track_id());
    EXPECT_TRUE((*second)->push({picture.data(), 64, 64})) << "an older track's removal took the newer one";
    sender.media->remove_track_of("video:MON-1", (*second)->track_id());
    EXPECT_FALSE((*second)->push({picture.data(), 64, 64}));
    auto third = sender.media->add_video_track("video:MON-1");
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)->track_id(), "video:MON-1~2");
    sender.media->stop();
    EXPECT_FALSE((*third)->push({picture.data(), 64, 64}));
    auto after = sender.media->add_video_track("video:MON-2");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, "peer_offline");
}

TEST(ScreenTrack, ARenderNodeThatDoesNotAnswerLeavesTheStreamToTheSoftwareEncoder) {
    SKIP_WITHOUT_AIORTC();
    velorn::test::TempHome home;
    const std::string node = (home.root() / "renderD128").string();
    std::ofstream(node) << "not a device";
    ASSERT_FALSE(core::link::rtc::hardware_encoder_blocked(node));
    Sender sender(node);
    auto added = sender.media->add_video_track("video:MON-1");
    ASSERT_TRUE(added);
    ASSERT_TRUE(sender.renegotiations->take());
    std::string offer;
    auto peer = connect_peer(sender, &offer);
    ASSERT_TRUE(peer);
    Pusher pusher(*added);
    const PeerReport report = read_until_matched(*peer);
    EXPECT_TRUE(report.matched) << "the software encoder did not take over";
    EXPECT_TRUE(core::link::rtc::hardware_encoder_blocked(node));
    // Kept out for 600 s, then tried again.
    EXPECT_FALSE(core::link::rtc::hardware_encoder_blocked(
        node, std::chrono::steady_clock::now() + core::link::rtc::k_hardware_retry_after));
    (void)peer->write_line(json{{"stop", true}}.dump());
    peer->stop();
}

// Two ends of this program with a video track sent from a to b, negotiated (a channel each gives the
// first offer its transport).
struct SentVideo {
    std::unique_ptr<Devices> devices = Devices::start();
    ChannelProbe a_ch;
    ChannelProbe b_ch;
    std::optional<ConnectedPair> pair;
    std::shared_ptr<mt::MediaSender> media;
};

// Whether every step of the sending came; the test is failed where one did not.
bool send_video(SentVideo& v) {
    v.pair = connect_pair(*v.devices, {}, [&](TestPeer& a, TestPeer& b) {
        v.a_ch = a.open_channel(lr::ChannelOptions{});
        v.b_ch = b.open_channel(lr::ChannelOptions{});
    });
    if (!v.pair) {
        ADD_FAILURE() << "the two ends did not connect";
        return false;
    }
    auto renegotiations = std::make_shared<Received<bool>>();
    v.media = lr::rtc_media_sender(v.pair->a->pc, [renegotiations] { renegotiations->push(true); });
    if (!v.media->add_video_track("video:MON-1")) {
        ADD_FAILURE() << "the video track was not added";
        return false;
    }
    if (!renegotiations->take()) {
        ADD_FAILURE() << "the track asked for no renegotiation";
        return false;
    }
    auto negotiated = negotiate(*v.pair->a, *v.pair->b);
    if (!negotiated) ADD_FAILURE() << negotiated.error().text();
    return negotiated.has_value();
}

// Two ends of this program: the answer takes the track's format whole, so the level both agree on is
// the one the encoder works to.
TEST(ScreenTrack, TwoEndsOfThisProgramAgreeOnTheTracksProfileAndLevel) {
    SentVideo sent;
    ASSERT_TRUE(send_video(sent));
    auto answer = run(sent.devices->rt(), sent.pair->b->pc->local_description());
    ASSERT_TRUE(answer);
    EXPECT_EQ(profile_level_id(answer->sdp), "42e034") << answer->sdp;
    const auto codecs = rtpmap_codecs(answer->sdp);
    EXPECT_FALSE(codecs.empty()) << answer->sdp;
    EXPECT_EQ(std::ranges::count(codecs, "VP8"), 0) << answer->sdp;
    sent.media->stop();
}

// The names of this process's threads under a real-time policy (FIFO or round-robin).
std::vector<std::string> real_time_threads() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        const int policy = ::sched_getscheduler(tid);
        if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name + " (" + std::to_string(tid) + ")");
    }
    return out;
}

// With a track sent one way, both ends hold the stack's encoder, decoder and pacing queues. None of
// their threads runs ahead of the ordinary ones: a picture's encode there would keep the sound's
// device threads and the input threads off the processors. (Where the process may take a real-time
// policy, as root does, the stack's own factory gives them one.)
TEST(ScreenTrack, TheStacksQueuesRunUnderTheOrdinaryPolicy) {
    SentVideo sent;
    ASSERT_TRUE(send_video(sent));
    EXPECT_EQ(real_time_threads(), std::vector<std::string>{});
    sent.media->stop();
}

// The payload types of a description's "a=rtpmap:" lines for `codec`.
std::vector<std::string> payload_types(const std::string& sdp, const std::string& codec) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = sdp.find("a=rtpmap:", at)) != std::string::npos) {
        at += 9;
        const auto space = sdp.find(' ', at);
        if (space == std::string::npos) break;
        if (sdp.compare(space + 1, codec.size() + 1, codec + "/") == 0) out.push_back(sdp.substr(at, space - at));
    }
    return out;
}

bool has_line(const std::string& sdp, const std::string& line) { return sdp.find(line + "\r\n") != std::string::npos; }

// Under loss a packet sent again and the stack's padding travel apart from the pictures (a
// retransmission format for every H.264 one, the sender's second SSRC grouped with its first), and
// both ends send receiver reference times, so that the receive-only end learns the round trip that
// times its requests for lost packets.
TEST(ScreenTrack, TwoEndsOfThisProgramRetransmitApartAndLearnTheRoundTrip) {
    SentVideo sent;
    ASSERT_TRUE(send_video(sent));
    auto offer = run(sent.devices->rt(), sent.pair->a->pc->local_description());
    auto answer = run(sent.devices->rt(), sent.pair->b->pc->local_description());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(answer);
    for (const auto* sdp : {&offer->sdp, &answer->sdp}) {
        const auto h264 = payload_types(*sdp, "H264");
        const auto rtx = payload_types(*sdp, "rtx");
        ASSERT_FALSE(h264.empty()) << *sdp;
        EXPECT_EQ(rtx.size(), h264.size()) << *sdp;
        for (const auto& pt : h264) {
            EXPECT_TRUE(has_line(*sdp, "a=rtcp-fb:" + pt + " nack")) << pt << "\n" << *sdp;
            EXPECT_TRUE(has_line(*sdp, "a=rtcp-fb:" + pt + " rrtr")) << pt << "\n" << *sdp;
            EXPECT_EQ(std::ranges::count_if(rtx, [&](const std::string& r) { return has_line(*sdp, "a=fmtp:" + r + " apt=" + pt); }), 1)
                << pt << "\n" << *sdp;
        }
    }
    EXPECT_NE(offer->sdp.find("a=ssrc-group:FID "), std::string::npos) << offer->sdp;
    sent.media->stop();
}

}  // namespace screen_track_test
}  // namespace velorn::test::rtc
