// The fan-out's kept frames per stream: what a video frame message gives it, a key frame starting the
// list afresh, the limits, and messages too short for their fields.

#include <gtest/gtest.h>

#include "app/src/link/media/scenes/stream_cache.hpp"

namespace scene_stream_cache_test {

using namespace velorn::app::link::media::scenes;
using Bytes = std::vector<std::uint8_t>;

// A video frame message as the view sends it: [1][flags][codec][n][monitor][w][h][timestamp][config
// length 0] and `payload` bytes of data.
Bytes video(const std::string& monitor, bool key, std::size_t payload = 1, std::uint8_t tag = 0) {
    Bytes m{1, static_cast<std::uint8_t>(key ? 1 : 0), 0, static_cast<std::uint8_t>(monitor.size())};
    m.insert(m.end(), monitor.begin(), monitor.end());
    m.resize(m.size() + 14, 0);
    m.resize(m.size() + payload, tag);
    return m;
}

TEST(SceneStreamCache, VideoInfoReadsOnlyWholeVideoMessages) {
    const Bytes whole = video("A", true);
    struct Case {
        const char* what;
        Bytes message;
        bool video;
    };
    const Case cases[] = {
        {"a key frame", whole, true},
        {"empty", {}, false},
        {"a pointer position", {2, 1, 'A', 0, 0, 0, 0, 1, 0, 0, 0, 0}, false},
        {"the stream start", {4, 1, 'A'}, false},
        {"shorter than its header", Bytes(whole.begin(), whole.begin() + 18), false},
        {"a monitor length past the end", {1, 1, 0, 200, 'A'}, false},
        {"no data after the header", Bytes(whole.begin(), whole.begin() + 19), true},
    };
    for (const auto& c : cases) {
        const auto info = scene_video_info(c.message);
        EXPECT_EQ(info.has_value(), c.video) << c.what;
        if (info) {
            EXPECT_EQ(info->monitor, "A") << c.what;
        }
    }
    EXPECT_TRUE(scene_video_info(video("A", true))->key);
    EXPECT_FALSE(scene_video_info(video("A", false))->key);
}

TEST(SceneStreamCache, StartMessageNamesTheMonitor) {
    EXPECT_EQ(scene_stream_start_message("MON-1"), (Bytes{4, 5, 'M', 'O', 'N', '-', '1'}));
    EXPECT_EQ(scene_stream_start_message(std::string(300, 'x')).size(), 2u + 255u) << "cut to what one byte counts";
}

TEST(SceneStreamCache, KeepsTheNewestKeyFrameAndTheFramesAfterIt) {
    SceneStreamCache cache;
    auto note = [&cache](std::int64_t device, const Bytes& m) { cache.note(device, *scene_video_info(m), m); };
    note(1, video("A", false, 1, 1));
    EXPECT_TRUE(cache.frames(1, "A").empty()) << "frames before any key frame cannot be decoded";
    note(1, video("A", true, 1, 2));
    note(1, video("A", false, 1, 3));
    note(1, video("B", true, 1, 4));
    note(2, video("A", true, 1, 5));
    EXPECT_EQ(cache.frames(1, "A"), (std::vector<Bytes>{video("A", true, 1, 2), video("A", false, 1, 3)}));
    note(1, video("A", true, 1, 6));
    EXPECT_EQ(cache.frames(1, "A"), (std::vector<Bytes>{video("A", true, 1, 6)})) << "a new key frame starts afresh";
    EXPECT_EQ(cache.frames(1, "B").size(), 1u);
    cache.forget(1);
    EXPECT_TRUE(cache.frames(1, "A").empty());
    EXPECT_TRUE(cache.frames(1, "B").empty());
    EXPECT_EQ(cache.frames(2, "A").size(), 1u) << "another device keeps its own";
}

TEST(SceneStreamCache, KeepsNothingOncePastItsLimitsUntilTheNextKeyFrame) {
    struct Case {
        const char* what;
        std::size_t key_bytes;
        std::size_t delta_bytes;
        std::size_t deltas;  // after the key frame
        bool kept;
    };
    const Case cases[] = {
        {"a full list", 100, 100, k_stream_cache_frames - 1, true},
        {"one frame too many", 100, 100, k_stream_cache_frames, false},
        {"bytes up to the limit", k_stream_cache_bytes / 2, k_stream_cache_bytes / 2 - 64, 1, true},
        {"bytes past the limit", k_stream_cache_bytes / 2, k_stream_cache_bytes / 2, 1, false},
        {"a key frame over the limit alone", k_stream_cache_bytes + 1, 10, 0, false},
    };
    for (const auto& c : cases) {
        SceneStreamCache cache;
        auto note = [&cache](const Bytes& m) { cache.note(7, *scene_video_info(m), m); };
        note(video("A", true, c.key_bytes));
        for (std::size_t i = 0; i < c.deltas; ++i) note(video("A", false, c.delta_bytes));
        EXPECT_EQ(!cache.frames(7, "A").empty(), c.kept) << c.what;
        note(video("A", false, 1));
        if (!c.kept) {
            EXPECT_TRUE(cache.frames(7, "A").empty()) << c.what << ": nothing joins until a key frame";
        }
        note(video("A", true, 1));
        EXPECT_EQ(cache.frames(7, "A").size(), 1u) << c.what << ": the next key frame is kept again";
    }
}

}  // namespace scene_stream_cache_test
