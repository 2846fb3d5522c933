// The video half of a view: tracks, key frames, frame messages and the picture check.

#include "app/src/link/media/view/video_receive.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view_h264/access_unit.hpp"
#include "app/src/link/media/view_h264/vp8_frame.hpp"
#include "tests/support/test_clock.hpp"
#include "tests/support/python_modules.hpp"

namespace video_receive_test {

using namespace velorn::app::link::media::view;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The fixture stream cut into its three access units: parameter sets with the IDR picture, two more.
std::vector<Bytes> fixture_units() {
    std::ifstream in(std::filesystem::path(VELORN_SOURCE_DIR) / "tests/link/view/data/high_100x60.h264", std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> units;
    Bytes current;
    for (auto nal : velorn::app::link::media::view_h264::h264_split_annexb(stream)) {
        current.insert(current.end(), {0, 0, 0, 1});
        current.insert(current.end(), nal.begin(), nal.end());
        const auto type = nal[0] & 0x1F;
        if (type == 1 || type == 5) units.push_back(std::exchange(current, {}));
    }
    return units;
}

struct Rig {
    velorn::test::TestClock clock;
    std::mutex mutex;
    std::vector<Bytes> messages;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::shared_ptr<ViewSession> session;
    int pli = 0;

    Rig() {
        ViewSession::Options o;
        o.device = 77;
        o.clock = &clock;
        o.events = [this](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(name), payload);
        };
        session = std::make_shared<ViewSession>(std::move(o));
        session->set_frame_channel([this](Bytes m) {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(m));
        });
    }
    void request(std::vector<std::string> monitors) { view_request_monitors(*session, std::move(monitors), false); }
    std::vector<nlohmann::ordered_json> events_named(std::string_view name, std::string_view kind = "") {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [n, p] : events) {
            if (n == name && (kind.empty() || p["kind"] == kind)) out.push_back(p);
        }
        return out;
    }
};

VideoFrame frame_of(const Bytes& data, std::uint64_t ts = 0) {
    VideoFrame f;
    f.data = data;
    f.timestamp_us = ts;
    return f;
}

TEST(ViewVideoReceive, TrackKeys) {
    EXPECT_EQ(view_track_monitor("video:A"), "A");
    EXPECT_EQ(view_track_monitor("A"), "A");
    EXPECT_EQ(view_track_monitor("video:"), "");
    Rig rig;
    rig.request({"A"});
    auto receiver = view_on_remote_track(rig.session, "video:A", [&] { ++rig.pli; });
    ASSERT_TRUE(receiver);
    EXPECT_EQ(rig.pli, 1) << "a key frame is asked for at once";
    EXPECT_TRUE(rig.session->state.tracks.contains("A"));

    rig.session->stopped = true;
    EXPECT_FALSE(view_on_remote_track(rig.session, "B", [&] { ++rig.pli; }));
    EXPECT_EQ(rig.pli, 1);
    EXPECT_FALSE(receiver->on_frame(frame_of({0, 0, 1, 0x65})));
}

TEST(ViewVideoReceive, WaitsForAKeyFrameThenDelivers) {
    const auto units = fixture_units();
    ASSERT_EQ(units.size(), 3u);
    Rig rig;
    rig.request({"A"});
    auto receiver = view_on_remote_track(rig.session, "video:A", [&] { ++rig.pli; });
    ASSERT_EQ(rig.pli, 1);

    // Pictures before the first key frame: nothing reaches the page; the requests keep their spacing.
    EXPECT_TRUE(receiver->on_frame(frame_of(units[1])));
    EXPECT_EQ(rig.pli, 1) << "within 300 ms of the request at arrival";
    rig.clock.advance(300ms);
    receiver->on_frame(frame_of(units[2]));
    EXPECT_EQ(rig.pli, 2);
    rig.clock.advance(100ms);
    receiver->on_frame(frame_of(units[2]));
    EXPECT_EQ(rig.pli, 2);
    EXPECT_TRUE(rig.messages.empty());

    receiver->on_frame(frame_of(units[0], 1'000'000));
    receiver->on_frame(frame_of(units[1], 1'033'333));
    receiver->on_frame(frame_of(units[2], 900'000));  // a timestamp going back is passed on as it is
    ASSERT_EQ(rig.messages.size(), 3u);
    const auto& key = rig.messages[0];
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(key[1], 3) << "key frame with its configuration";
    EXPECT_EQ(key[3], 1);
    EXPECT_EQ(key[4], 'A');
    EXPECT_EQ(key[5] | (key[6] << 8), 100);
    EXPECT_EQ(key[7] | (key[8] << 8), 60);
    EXPECT_EQ(rig.messages[1][1], 0);
    EXPECT_EQ(rig.messages[2][9] | (rig.messages[2][10] << 8) | (rig.messages[2][11] << 16), 900'000);
    EXPECT_TRUE(rig.events_named("link:view", "state").empty()) << "a first frame without warning is only logged";

    // A broken unit: dropped, and the track waits for the next key frame.
    receiver->on_frame(frame_of({0, 0, 0, 1, 0x67, 0x42, 0, 0}));
    receiver->on_frame(frame_of(units[1]));
    EXPECT_EQ(rig.messages.size(), 3u);
}

// A request inside the track's 300 ms floor (the page asking right after the view's own ask) is kept
// and goes out with the first frame after the floor, once.
TEST(ViewVideoReceive, AnEarlyRequestGoesWithTheFirstFrameAfterTheFloor) {
    const auto units = fixture_units();
    ASSERT_EQ(units.size(), 3u);
    Rig rig;
    rig.request({"A"});
    auto receiver = view_on_remote_track(rig.session, "video:A", [&] { ++rig.pli; });
    ASSERT_EQ(rig.pli, 1);
    receiver->on_frame(frame_of(units[0]));
    rig.clock.advance(100ms);
    view_request_keyframe(*rig.session, "A", true);
    EXPECT_EQ(rig.pli, 1) << "inside the floor";
    rig.clock.advance(150ms);
    receiver->on_frame(frame_of(units[1]));
    EXPECT_EQ(rig.pli, 1) << "250 ms after the last request";
    rig.clock.advance(50ms);
    receiver->on_frame(frame_of(units[2]));
    EXPECT_EQ(rig.pli, 2) << "the kept request went with the first frame after the floor";
    rig.clock.advance(300ms);
    receiver->on_frame(frame_of(units[1]));
    EXPECT_EQ(rig.pli, 2) << "once";
    EXPECT_EQ(rig.messages.size(), 4u) << "the pictures themselves went on all along";
}

// What reaches the frame channel decodes as the page decodes it: the configuration record as the
// decoder's extradata, the length-prefixed units as packets (python3-av, FFmpeg's decoder).
TEST(ViewVideoReceive, FrameChannelDecodes) {
    if (!velorn::test::python_has({"av"})) GTEST_SKIP() << "python3-av is not installed";
    const auto units = fixture_units();
    Rig rig;
    rig.request({"A"});
    auto receiver = view_on_remote_track(rig.session, "video:A", [] {});
    for (const auto& u : units) receiver->on_frame(frame_of(u));
    ASSERT_EQ(rig.messages.size(), 3u);
    const auto path = std::filesystem::temp_directory_path() / ("view_frames_" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& m : rig.messages) {
            const auto n = static_cast<std::uint32_t>(m.size());
            const char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
            out.write(len, 4);
            out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
        }
    }
    const std::string cmd = "cd / && /usr/bin/python3 " + std::string(VELORN_SOURCE_DIR) + "/tests/link/view/decode_frames.py '" +
                            path.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::filesystem::remove(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(line), "3 100x60\n");
}

// VP8 frames: a key frame of 640 x 360 and a delta frame, each with a 4-byte first partition.
const Bytes k_vp8_key = {0x90, 0, 0, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0x68, 0x01, 1, 2, 3, 4};
const Bytes k_vp8_delta = {0x91, 0, 0, 5, 6, 7, 8};

TEST(ViewVideoReceive, Vp8FrameHeaders) {
    using velorn::app::link::media::view_h264::vp8_frame_info;
    auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    struct Row {
        const char* what;
        Bytes frame;
        bool parses;
        bool key;
        std::uint32_t w, h;
    } rows[] = {
        {"key frame", k_vp8_key, true, true, 640, 360},
        {"delta frame", k_vp8_delta, true, false, 0, 0},
        {"scaling bits are not the size", with(k_vp8_key, 7, 0xC2), true, true, 640, 360},
        {"empty", {}, false, false, 0, 0},
        {"tag cut short", {0x91, 0}, false, false, 0, 0},
        {"key frame header cut short", Bytes(k_vp8_key.begin(), k_vp8_key.begin() + 9), false, false, 0, 0},
        {"no start code", with(k_vp8_key, 4, 0x02), false, false, 0, 0},
        {"width 0", with(with(k_vp8_key, 6, 0), 7, 0), false, false, 0, 0},
        {"more pixels than a picture has", with(with(with(with(k_vp8_key, 6, 0xFF), 7, 0x3F), 8, 0xFF), 9, 0x3F), false,
         false, 0, 0},
        {"first partition past the end", with(k_vp8_delta, 0, 0xF1), false, false, 0, 0},
        {"first partition empty", {0x11, 0, 0, 1}, false, false, 0, 0},
        {"version 5", with(k_vp8_delta, 0, 0x9B), false, false, 0, 0},
    };
    for (const auto& r : rows) {
        const auto info = vp8_frame_info(r.frame);
        ASSERT_EQ(info.has_value(), r.parses) << r.what;
        if (!info) continue;
        EXPECT_EQ(info->key_frame, r.key) << r.what;
        EXPECT_EQ(info->width, r.w) << r.what;
        EXPECT_EQ(info->height, r.h) << r.what;
    }
}

// A track the sender switched from H.264 to VP8 and back: each codec starts at a key frame of its own;
// VP8 messages carry codec 1, no configuration and the key frame's size.
TEST(ViewVideoReceive, ACodecChangeWaitsForAKeyFrameOfTheNewCodec) {
    const auto units = fixture_units();
    Rig rig;
    rig.request({"A"});
    auto receiver = view_on_remote_track(rig.session, "video:A", [&] { ++rig.pli; });
    auto vp8 = [](const Bytes& data, std::uint64_t ts = 0) {
        VideoFrame f = frame_of(data, ts);
        f.codec = FrameCodec::Vp8;
        return f;
    };
    receiver->on_frame(frame_of(units[0]));
    receiver->on_frame(frame_of(units[1]));
    ASSERT_EQ(rig.messages.size(), 2u);

    rig.clock.advance(300ms);
    const int asked = rig.pli;
    receiver->on_frame(vp8(k_vp8_delta));
    EXPECT_EQ(rig.messages.size(), 2u) << "a VP8 delta before its key frame";
    EXPECT_EQ(rig.pli, asked + 1);
    receiver->on_frame(vp8(k_vp8_key, 7));
    receiver->on_frame(vp8(k_vp8_delta, 8));
    ASSERT_EQ(rig.messages.size(), 4u);
    const Bytes expected_key = {1, 1, 1, 1, 'A', 0x80, 0x02, 0x68, 0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes key_message = expected_key;
    key_message.insert(key_message.end(), k_vp8_key.begin(), k_vp8_key.end());
    EXPECT_EQ(rig.messages[2], key_message);
    EXPECT_EQ(rig.messages[3][1], 0);
    EXPECT_EQ(rig.messages[3][2], 1);
    EXPECT_EQ(rig.messages[3][5] | rig.messages[3][6] << 8, 640) << "deltas keep the key frame's size";

    // Bytes that are no VP8 frame: dropped, and the track waits for the next key frame.
    receiver->on_frame(vp8({0x91, 0}));
    receiver->on_frame(vp8(k_vp8_delta));
    EXPECT_EQ(rig.messages.size(), 4u);
    receiver->on_frame(vp8(k_vp8_key));
    EXPECT_EQ(rig.messages.size(), 5u);

    // Back to H.264: its delta waits, its key frame goes out with codec 0 and its configuration.
    receiver->on_frame(frame_of(units[1]));
    EXPECT_EQ(rig.messages.size(), 5u);
    receiver->on_frame(frame_of(units[0]));
    ASSERT_EQ(rig.messages.size(), 6u);
    EXPECT_EQ(rig.messages[5][1], 3);
    EXPECT_EQ(rig.messages[5][2], 0);
}

TEST(ViewVideoReceive, DropsWhatIsNotShown) {
    Rig rig;
    rig.request({"A"});
    auto other = view_on_remote_track(rig.session, "video:B", [] {});
    const auto units = fixture_units();
    other->on_frame(frame_of(units[0]));
    EXPECT_TRUE(rig.messages.empty()) << "B is not requested";

    auto receiver = view_on_remote_track(rig.session, "A", [] {});
    VideoFrame vp9;  // a codec other than H.264 and VP8
    vp9.codec_unsupported = true;
    for (int i = 0; i < 3; ++i) receiver->on_frame(vp9);
    EXPECT_EQ(rig.events_named("link:fail").size(), 1u);
    EXPECT_EQ(rig.events_named("link:fail")[0]["cap"]["reason"]["code"], "view_codec_unsupported");
    EXPECT_TRUE(rig.messages.empty());
}

TEST(ViewVideoReceive, TrackEndsAndReplacements) {
    Rig rig;
    rig.request({"A"});
    auto first = view_on_remote_track(rig.session, "A", [] {});
    auto second = view_on_remote_track(rig.session, "A", [] {});
    first->end();
    EXPECT_TRUE(rig.session->state.tracks.contains("A")) << "the older track does not remove the newer one";
    second.reset();
    EXPECT_FALSE(rig.session->state.tracks.contains("A"));
}

TEST(ViewVideoReceive, NoPictureCheck) {
    Rig rig;
    rig.request({"A"});
    rig.clock.advance(5s);
    rig.session->state.requested_at.clear();
    view_request_monitors(*rig.session, {"A", "B", "C"}, true);
    {
        std::lock_guard lock(rig.session->mutex);
        rig.session->state.requested_at["A"] -= 10s;
        rig.session->state.requested_at["B"] -= 3s;
    }
    view_first_frame(*rig.session, "C");
    int pli_a = 0;
    auto a = view_on_remote_track(rig.session, "A", [&] { ++pli_a; });
    ASSERT_EQ(pli_a, 1);
    rig.clock.advance(1s);
    EXPECT_EQ(view_stale_monitors(*rig.session), std::vector<std::string>{"A"});
    view_no_picture_check(*rig.session);
    view_no_picture_check(*rig.session);
    auto states = rig.events_named("link:view", "state");
    ASSERT_EQ(states.size(), 1u) << "once per request";
    EXPECT_EQ(states[0]["monitor"], "A");
    EXPECT_EQ(states[0]["code"], 6);
    EXPECT_EQ(pli_a, 2) << "the track is asked for a key frame";

    // B has no track: reported too once its 8 s are up, without a key-frame request.
    rig.clock.advance(5s);
    view_no_picture_check(*rig.session);
    states = rig.events_named("link:view", "state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["monitor"], "B");

    // The first picture of a reported monitor: state 0.
    a->on_frame(frame_of(fixture_units()[0]));
    states = rig.events_named("link:view", "state");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[2]["code"], 0);
}

}  // namespace video_receive_test

namespace video_receive_stall_test {

using namespace velorn::app::link::media::view;
using namespace std::chrono_literals;
using video_receive_test::fixture_units;
using video_receive_test::frame_of;
using video_receive_test::Rig;

// What the check reported, as (monitor, code), in order.
std::vector<std::pair<std::string, int>> states_of(Rig& rig) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : rig.events_named("link:view", "state")) out.emplace_back(e["monitor"], e["code"]);
    return out;
}

// A sender that stops sending (stopped, stalled, or gone while the link has not said so yet): a still
// screen is sent again every second, so 8 s without a picture from a monitor that showed pictures is
// reported as no picture, once, unless the sender said it cannot send that monitor now; its next
// picture reports the picture back.
TEST(ViewVideoReceive, PicturesThatStopAreReportedAfterEightSeconds) {
    Rig rig;
    rig.request({"A", "B", "C"});
    const auto units = fixture_units();
    std::map<std::string, int> plis;
    std::map<std::string, std::shared_ptr<ViewTrackReceiver>> tracks;
    for (const char* m : {"A", "B", "C"}) tracks[m] = view_on_remote_track(rig.session, m, [&plis, m] { ++plis[m]; });
    for (auto& [m, t] : tracks) ASSERT_TRUE(t->on_frame(frame_of(units[0])));
    // C's sender reports it blocked (the lock screen): its pictures stop for a reason it gave.
    view_on_sender_state(*rig.session, "C", 1);
    for (int second = 1; second <= 7; ++second) {
        rig.clock.advance(1s);
        ASSERT_TRUE(tracks["B"]->on_frame(frame_of(units[1])));  // B is a still screen sent again
        view_no_picture_check(*rig.session);
    }
    rig.clock.advance(999ms);
    view_no_picture_check(*rig.session);
    EXPECT_EQ(states_of(rig), (std::vector<std::pair<std::string, int>>{})) << "7.999 s without a picture";
    const auto pli_before = plis["A"];
    rig.clock.advance(1ms);
    view_no_picture_check(*rig.session);
    view_no_picture_check(*rig.session);
    EXPECT_EQ(states_of(rig), (std::vector<std::pair<std::string, int>>{{"A", 6}}));
    EXPECT_EQ(plis["A"], pli_before + 1) << "the track is asked for a key frame";

    // C runs again: its pictures have 8 s from now (8 s). B's stopped at 7 s.
    view_on_sender_state(*rig.session, "C", 0);
    rig.clock.advance(7s);
    view_no_picture_check(*rig.session);
    EXPECT_EQ(states_of(rig), (std::vector<std::pair<std::string, int>>{{"A", 6}, {"B", 6}}));
    rig.clock.advance(1s);
    view_no_picture_check(*rig.session);
    // A's pictures come back.
    ASSERT_TRUE(tracks["A"]->on_frame(frame_of(units[0])));
    EXPECT_EQ(states_of(rig), (std::vector<std::pair<std::string, int>>{{"A", 6}, {"B", 6}, {"C", 6}, {"A", 0}}));
    // A stops again: reported again 8 s on.
    rig.clock.advance(8s);
    view_no_picture_check(*rig.session);
    EXPECT_EQ(states_of(rig).back(), (std::pair<std::string, int>{"A", 6}));
    EXPECT_EQ(states_of(rig).size(), 5u);
}

}  // namespace video_receive_stall_test
