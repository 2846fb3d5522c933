#include "app/src/link/media/view_h264/frame_message.hpp"

#include <algorithm>

namespace velorn::app::link::media::view_h264 {
namespace {

void put_le(std::uint8_t*& at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> view_frame_message(std::string_view monitor, const H264Frame& frame, std::uint32_t width,
                                             std::uint32_t height, std::uint64_t timestamp_us) {
    const std::size_t n = std::min<std::size_t>(monitor.size(), 255);
    // A record longer than a u16 length cannot be built from parameter sets of at most 16,384 bytes.
    const std::size_t m = frame.description ? std::min<std::size_t>(frame.description->size(), 65'535) : 0;
    std::vector<std::uint8_t> out(18 + n + m + frame.data.size());
    std::uint8_t* at = out.data();
    *at++ = k_frame_msg_video;
    *at++ = static_cast<std::uint8_t>((frame.key_frame ? k_frame_flag_key : 0) |
                                      (frame.description ? k_frame_flag_config : 0));
    *at++ = 0;
    *at++ = static_cast<std::uint8_t>(n);
    at = std::copy_n(monitor.data(), n, at);
    put_le(at, std::min<std::uint32_t>(width, 65'535), 2);
    put_le(at, std::min<std::uint32_t>(height, 65'535), 2);
    put_le(at, timestamp_us, 8);
    put_le(at, m, 2);
    if (m) at = std::copy_n(frame.description->data(), m, at);
    std::copy(frame.data.begin(), frame.data.end(), at);
    return out;
}

}  // namespace velorn::app::link::media::view_h264
