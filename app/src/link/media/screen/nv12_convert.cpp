#include "app/src/link/media/screen/nv12_convert.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include "app/src/link/media/screen/band_pool.hpp"

namespace velorn::app::link::media::screen {
namespace {

constexpr std::uint64_t k_band_min_area = 640 * 480;
constexpr std::size_t k_band_max_threads = 8;

inline std::uint8_t luma_of(int r, int g, int b) { return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }

}  // namespace

std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
    return std::size_t{width & ~1u} * std::size_t{height & ~1u} * 3 / 2;
}

std::size_t nv12_band_count(std::uint32_t width, std::uint32_t height, std::size_t pool_threads) {
    if (std::uint64_t{width & ~1u} * std::uint64_t{height & ~1u} < k_band_min_area) return 1;
    return std::max<std::size_t>(1, pool_threads);
}

std::vector<std::pair<std::size_t, std::size_t>> nv12_bands(std::size_t pairs, std::size_t bands) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (pairs == 0 || bands == 0) return out;
    const std::size_t size = (pairs + bands - 1) / bands;
    for (std::size_t first = 0; first < pairs; first += size) out.emplace_back(first, std::min(size, pairs - first));
    return out;
}

void nv12_rows_convert(const std::uint8_t* src, std::size_t stride, std::uint8_t* luma, std::uint8_t* chroma,
                       std::size_t pairs, std::size_t first_pair, std::size_t w) {
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::uint8_t* top = src + (2 * (first_pair + i)) * stride;
        const std::uint8_t* bottom = top + stride;
        std::uint8_t* y0 = luma + 2 * i * w;
        std::uint8_t* y1 = y0 + w;
        std::uint8_t* uv = chroma + i * w;
        for (std::size_t x = 0; x < w; x += 2) {
            const std::uint8_t* a = top + 4 * x;
            const std::uint8_t* b = bottom + 4 * x;
            y0[x] = luma_of(a[2], a[1], a[0]);
            y0[x + 1] = luma_of(a[6], a[5], a[4]);
            y1[x] = luma_of(b[2], b[1], b[0]);
            y1[x + 1] = luma_of(b[6], b[5], b[4]);
            const int r = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
            const int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
            const int bl = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
            // >> of a negative sum floors (arithmetic shift), as the coefficients assume.
            uv[x] = static_cast<std::uint8_t>(((-26 * r - 86 * g + 112 * bl + 128) >> 8) + 128);
            uv[x + 1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * bl + 128) >> 8) + 128);
        }
    }
}

void bgra_to_nv12(std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> dst, BandPool& pool) {
    if (width < 2 || height < 2) return;
    const std::size_t w = width & ~1u, h = height & ~1u;
    if (dst.size() < w * h * 3 / 2) return;
    if (src.size() < stride * (h - 1) + 4 * w) return;
    const auto bands = nv12_bands(h / 2, nv12_band_count(width, height, pool.threads()));
    std::uint8_t* luma = dst.data();
    std::uint8_t* chroma = dst.data() + w * h;
    const auto convert = [&](std::size_t k) {
        const auto [first, pairs] = bands[k];
        nv12_rows_convert(src.data(), stride, luma + 2 * first * w, chroma + first * w, pairs, first, w);
    };
    if (bands.size() == 1) {
        convert(0);
        return;
    }
    pool.run(bands.size(), convert);
}

BandPool& nv12_band_pool() {
    static BandPool pool([] {
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? std::size_t{2} : std::min<std::size_t>(n, k_band_max_threads);
    }());
    return pool;
}

}  // namespace velorn::app::link::media::screen
