#include "core/src/link/frame/link_frame.hpp"

namespace velorn::core::link::frame {

std::optional<FrameView> frame_parse(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2 || frame[1] > k_codec_max) return std::nullopt;
    return FrameView{frame[0], frame[1], frame.subspan(2)};
}

std::vector<std::uint8_t> frame_build(std::uint8_t channel, std::uint8_t codec,
                                      std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(2 + body.size());
    out.push_back(channel);
    out.push_back(codec);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> control_frame(std::span<const LinkRecord> records) {
    std::vector<std::uint8_t> out{k_control_channel, k_codec_records};
    for (const auto& r : records) link_record_write(r, out);
    return out;
}

LinkRecord chan_code_record(std::uint8_t kind, std::uint8_t channel, std::uint8_t code) {
    return {kind, {channel, code}};
}

}  // namespace velorn::core::link::frame
