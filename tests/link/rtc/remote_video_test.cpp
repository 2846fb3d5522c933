// A remote H.264 track from another WebRTC stack (aiortc sending ffmpeg's test pattern): its access
// units reach the peer's on_video_frame undecoded, convert into frames of the picture's size, and a
// key-frame request brings a new key frame.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/link/media/view_h264/access_unit.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/python_modules.hpp"

namespace velorn::test::rtc {
namespace remote_video_test {

using nlohmann::json;
namespace h264 = velorn::app::link::media::view_h264;

bool have_aiortc() { return velorn::test::python_has({"aiortc", "av"}); }

TEST(RemoteVideo, EncodedFramesOfAnotherStack) {
    if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/deps/rtc.list)";
    auto devices = Devices::start();
    auto frames = std::make_shared<Received<lr::EncodedVideoFrame>>();
    auto tracks = std::make_shared<Received<lr::RemoteTrack>>();
    auto gathered = std::make_shared<Received<bool>>();
    lr::PeerEvents events;
    events.on_candidate = [gathered](std::optional<lr::IceCandidate> c) {
        if (!c) gathered->push(true);
    };
    events.on_track = [tracks](lr::RemoteTrack t) { tracks->push(std::move(t)); };
    events.on_video_frame = [frames](lr::EncodedVideoFrame f) { frames->push(std::move(f)); };
    auto pc = run(devices->rt(), devices->a->create_peer(lr::PeerConfig{}, std::move(events)));
    ASSERT_TRUE(pc) << pc.error().text();
    auto peer = std::move(*pc);

    auto child = ChildProcess::spawn(
        {"/usr/bin/python3", std::string(VELORN_SOURCE_DIR) + "/tests/link/rtc/aiortc_h264_sender.py", "320", "240"});
    ASSERT_TRUE(child) << child.error().text();
    auto& sender = **child;
    auto offer_line = sender.read_line(k_wait);
    ASSERT_TRUE(offer_line) << offer_line.error().text();
    const auto offer = json::parse(*offer_line).at("offer").get<std::string>();

    ASSERT_TRUE(run(devices->rt(), peer->set_remote_description(lr::Description{lr::SdpType::Offer, offer, {}})));
    auto answer = run(devices->rt(), peer->create_answer());
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(run(devices->rt(), peer->set_local_description(*answer)));
    ASSERT_TRUE(gathered->take());
    auto local = run(devices->rt(), peer->local_description());
    ASSERT_TRUE(local);
    ASSERT_TRUE(sender.write_line(json{{"answer", local->sdp}}.dump()));

    auto track = tracks->take();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->kind, lr::TrackKind::Video);

    // Frames in order: the first usable one is a key frame carrying the picture's size.
    h264::H264TrackState state;
    std::optional<h264::H264Frame> first;
    for (int i = 0; i < 200 && !first; ++i) {
        auto f = frames->take();
        ASSERT_TRUE(f) << "no frame arrived";
        EXPECT_EQ(f->track_id, track->track_id);
        first = h264::h264_access_unit(state, f->data, f->key_frame);
    }
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key_frame);
    EXPECT_TRUE(first->description);
    EXPECT_EQ(state.width, 320u);
    EXPECT_EQ(state.height, 240u);

    // Skip past any key frame already on its way, then ask for one.
    int deltas = 0;
    while (deltas < 5) {
        auto f = frames->take();
        ASSERT_TRUE(f);
        deltas = f->key_frame ? 0 : deltas + 1;
    }
    peer->request_key_frame(track->track_id);
    auto key = frames->take_if([](const lr::EncodedVideoFrame& f) { return f.key_frame; });
    EXPECT_TRUE(key) << "no key frame after the request";

    sender.close_input();
    sender.stop();
    peer->close("done");
}

}  // namespace remote_video_test
}  // namespace velorn::test::rtc
