#pragma once
// The frame fan-out's memory of each stream the scene windows show (one remote monitor of one device):
// its newest key frame and the frames after it. A window that starts showing a stream is handed them
// first, after a stream-start message, so it draws at once instead of waiting for the peer's next key
// frame. Bounded: once the frames after a key frame pass the limits, the stream keeps nothing until its
// next key frame (a window then waits for a fresh one, which a long run would not beat).
// Not locked: its one user, the fan-out, holds its own lock around it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorn::app::link::media::scenes {

// At 30 pictures a second, a second of them: decoding more than that in a page takes longer than the
// peer takes to send a key frame.
inline constexpr std::size_t k_stream_cache_frames = 30;
inline constexpr std::size_t k_stream_cache_bytes = 16u << 20;

// The frame channel message that begins a new stream in a window: [4][n][n bytes of the monitor id].
// Everything after it belongs to that stream; the page waits for its key frame.
std::vector<std::uint8_t> scene_stream_start_message(std::string_view monitor);

// A frame channel message's video fields the cache needs: none for other messages or short ones.
struct SceneVideoInfo {
    std::string monitor;
    bool key = false;
};
std::optional<SceneVideoInfo> scene_video_info(const std::vector<std::uint8_t>& message);

class SceneStreamCache {
  public:
    // A video frame message of the device's stream: a key frame starts the stream's list afresh; a
    // later one joins it while the limits hold, else the list is dropped.
    void note(std::int64_t device, const SceneVideoInfo& info, const std::vector<std::uint8_t>& message);
    // The stream's key frame and the frames after it, oldest first; empty when none is kept.
    const std::vector<std::vector<std::uint8_t>>& frames(std::int64_t device, const std::string& monitor) const;
    // Every stream of the device (its view stopped or was released).
    void forget(std::int64_t device);

  private:
    struct Stream {
        std::vector<std::vector<std::uint8_t>> frames;
        std::size_t bytes = 0;
    };
    std::map<std::pair<std::int64_t, std::string>, Stream> m_streams;
};

}  // namespace velorn::app::link::media::scenes
