#include "core/src/link/rtc/h264_slices.hpp"

#include <algorithm>

namespace velorn::core::link::rtc::detail {

unsigned h264_slice_threads(std::uint32_t width, std::uint32_t height, unsigned cores) {
    const std::uint64_t area = std::uint64_t{width} * height;
    unsigned wanted = 1;
    if (area >= 3840ull * 2160) {
        wanted = 8;
    } else if (area >= 1920ull * 1080) {
        wanted = 4;
    } else if (area >= 1280ull * 720) {
        wanted = 2;
    }
    // Each thread needs rows of its own: at least 16 macroblock rows per slice.
    const unsigned by_rows = std::max(1u, ((height + 15) / 16) / 16);
    return std::max(1u, std::min({wanted, std::max(cores, 1u), by_rows}));
}

}  // namespace velorn::core::link::rtc::detail
