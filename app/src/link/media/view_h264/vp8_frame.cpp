#include "app/src/link/media/view_h264/vp8_frame.hpp"

#include "app/src/link/media/view_h264/sps.hpp"

namespace velorn::app::link::media::view_h264 {

std::optional<Vp8Info> vp8_frame_info(std::span<const std::uint8_t> f) {
    if (f.size() < 3) return std::nullopt;
    const std::uint32_t tag = f[0] | std::uint32_t{f[1]} << 8 | std::uint32_t{f[2]} << 16;
    const bool key = (tag & 1) == 0;
    const std::uint32_t version = (tag >> 1) & 7;
    const std::uint32_t first_partition = tag >> 5;
    const std::size_t header = key ? 10 : 3;
    if (version > 3 || f.size() < header || first_partition == 0 || first_partition > f.size() - header) {
        return std::nullopt;
    }
    Vp8Info info;
    info.key_frame = key;
    if (key) {
        if (f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return std::nullopt;
        info.width = (f[6] | std::uint32_t{f[7]} << 8) & 0x3fff;
        info.height = (f[8] | std::uint32_t{f[9]} << 8) & 0x3fff;
        if (info.width == 0 || info.height == 0) return std::nullopt;
        const auto macroblocks = std::uint64_t{(info.width + 15) / 16} * ((info.height + 15) / 16);
        if (macroblocks > k_max_picture_macroblocks) return std::nullopt;
    }
    return info;
}

}  // namespace velorn::app::link::media::view_h264
