#include "app/src/link/media/view_h264/frame_message.hpp"

#include <algorithm>

namespace velorn::app::link::media::view_h264 {
namespace {

void put_le(std::uint8_t*& at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> frame_message(std::string_view monitor, std::uint8_t codec, bool key,
                                        std::span<const std::uint8_t> config, bool has_config,
                                        std::span<const std::uint8_t> picture, std::uint32_t width,
                                        std::uint32_t height, std::uint64_t timestamp_us) {
    const std::size_t n = std::min<std::size_t>(monitor.size(), 255);
    // A record longer than a u16 length cannot be built from parameter sets of at most 16,384 bytes.
    const std::size_t m = std::min<std::size_t>(config.size(), 65'535);
    std::vector<std::uint8_t> out(18 + n + m + picture.size());
    std::uint8_t* at = out.data();
    *at++ = k_frame_msg_video;
    *at++ = static_cast<std::uint8_t>((key ? k_frame_flag_key : 0) | (has_config ? k_frame_flag_config : 0));
    *at++ = codec;
    *at++ = static_cast<std::uint8_t>(n);
    at = std::copy_n(monitor.data(), n, at);
    put_le(at, std::min<std::uint32_t>(width, 65'535), 2);
    put_le(at, std::min<std::uint32_t>(height, 65'535), 2);
    put_le(at, timestamp_us, 8);
    put_le(at, m, 2);
    if (m) at = std::copy_n(config.data(), m, at);
    std::copy(picture.begin(), picture.end(), at);
    return out;
}

}  // namespace

std::vector<std::uint8_t> view_frame_message(std::string_view monitor, const H264Frame& frame,
                                             std::uint32_t width, std::uint32_t height,
                                             std::uint64_t timestamp_us) {
    const std::span<const std::uint8_t> config = frame.description
                                                     ? std::span<const std::uint8_t>(*frame.description)
                                                     : std::span<const std::uint8_t>();
    return frame_message(monitor, k_frame_codec_h264, frame.key_frame, config, frame.description.has_value(),
                         frame.data, width, height, timestamp_us);
}

std::vector<std::uint8_t> view_vp8_frame_message(std::string_view monitor,
                                                 std::span<const std::uint8_t> frame, bool key_frame,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint64_t timestamp_us) {
    return frame_message(monitor, k_frame_codec_vp8, key_frame, {}, false, frame, width, height,
                         timestamp_us);
}

}  // namespace velorn::app::link::media::view_h264
