#include "app/src/link/media/scenes/stream_cache.hpp"

#include <algorithm>

namespace velorn::app::link::media::scenes {
namespace {

const std::vector<std::vector<std::uint8_t>>& no_frames() {
    static const std::vector<std::vector<std::uint8_t>> none;
    return none;
}

}  // namespace

std::vector<std::uint8_t> scene_stream_start_message(std::string_view monitor) {
    const auto n = std::min<std::size_t>(monitor.size(), 255);
    std::vector<std::uint8_t> out{4, static_cast<std::uint8_t>(n)};
    out.insert(out.end(), monitor.begin(), monitor.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::optional<SceneVideoInfo> scene_video_info(const std::vector<std::uint8_t>& m) {
    // [1][flags][codec][n][monitor][u16 w][u16 h][u64 timestamp][u16 config length]...
    if (m.size() < 4 || m[0] != 1) return std::nullopt;
    const std::size_t n = m[3];
    if (m.size() < 18 + n) return std::nullopt;
    return SceneVideoInfo{std::string(m.begin() + 4, m.begin() + 4 + static_cast<std::ptrdiff_t>(n)), (m[1] & 1) != 0};
}

void SceneStreamCache::note(std::int64_t device, const SceneVideoInfo& info, const std::vector<std::uint8_t>& message) {
    const auto key = std::make_pair(device, info.monitor);
    if (info.key) {
        auto& s = m_streams[key];
        s.frames.clear();
        s.bytes = 0;
    }
    auto it = m_streams.find(key);
    if (it == m_streams.end()) return;  // nothing kept since the limits were passed
    auto& s = it->second;
    if (s.frames.size() >= k_stream_cache_frames || s.bytes + message.size() > k_stream_cache_bytes) {
        m_streams.erase(it);
        return;
    }
    s.frames.push_back(message);
    s.bytes += message.size();
}

const std::vector<std::vector<std::uint8_t>>& SceneStreamCache::frames(std::int64_t device, const std::string& monitor) const {
    auto it = m_streams.find(std::make_pair(device, monitor));
    return it == m_streams.end() ? no_frames() : it->second.frames;
}

void SceneStreamCache::forget(std::int64_t device) {
    std::erase_if(m_streams, [device](const auto& kv) { return kv.first.first == device; });
}

}  // namespace velorn::app::link::media::scenes
